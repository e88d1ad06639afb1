import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { fail, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { loadLanguage, currentLanguage, isEnglishAllowed, setLanguagePreference } from "../i18n/language";
import { chooseBanner, historyNotSavedBanner, updateNotification, type BannerInputs } from "./banners";
import {
  compareVersions,
  defaultConfigState,
  downloadUrl,
  gate,
  loadConfig,
  normaliseConfig,
  REMOTE_CONFIG_KEY,
  updateKnown,
  type ConfigState,
} from "./remoteConfig";

// English texts are checked here, not the loading of the language.
beforeAll(() => loadLanguage("en"));

let shell: FakeShell;
const NOON = Date.UTC(2026, 0, 1, 12, 0, 0);
const MIN = 60_000;
const offline = { code: "network_unavailable", message: "no network", status: 0 };

beforeEach(() => {
  localStorage.clear();
  shell = installFakeShell();
});
afterEach(() => shell.remove());

const good = { serviceEnabled: true, minimumAppVersion: "1.0.0", latestAppVersion: "1.6.7", features: { uiEnglish: true } };
const stateOf = (raw: Record<string, unknown>, extra: Partial<ConfigState> = {}): ConfigState => ({
  config: normaliseConfig(raw)!,
  stale: false,
  expired: false,
  fetchedAt: NOON,
  ...extra,
});

describe("loading the configuration", () => {
  it("bridges an outage with the stored copy for five minutes from the last good fetch", async () => {
    shell.on("api_public_get", ok(good));
    const first = await loadConfig(NOON);
    expect(first).toMatchObject({ stale: false, expired: false, fetchedAt: NOON });
    shell.on("api_public_get", fail(offline));
    for (const [at, expired] of [
      [NOON + 2 * MIN, false],
      [NOON + 4 * MIN, false],
      [NOON + 5 * MIN, false],
      [NOON + 5 * MIN + 1, true],
    ] as const) {
      const state = await loadConfig(at);
      expect(state).toMatchObject({ stale: true, expired, fetchedAt: NOON, error: "Нет связи с сервером ВЕЛОРА." });
      expect(gate(state, "1.6.7").allowed).toBe(!expired);
    }
  });

  it("uses the defaults with no copy and blocks tasks as offline", async () => {
    shell.on("api_public_get", fail(offline));
    const state = await loadConfig(NOON);
    expect(state).toMatchObject({ stale: true, expired: true, fetchedAt: 0 });
    expect(state.config.limits.maxOutputTokens).toBe(8192);
    expect(state.config.features.webSearch).toBe(true);
    expect(state.config.signup.guestEnabled).toBe(true);
    expect(gate(state, "1.6.7")).toEqual({
      allowed: false,
      reason: "Нет связи с сервером ВЕЛОРА. Новые задачи временно недоступны.",
    });
  });

  it("asks with the token first and falls back to the public path when that fails", async () => {
    shell.on("api_request", fail({ code: "unauthorized", message: "x", status: 401 }));
    shell.on("api_public_get", ok({ ...good, sections: { notes: true } }));
    const state = await loadConfig(NOON, true);
    expect(shell.calls("api_request")[0].args).toMatchObject({ method: "GET", path: "/config" });
    expect(state.stale).toBe(false);
    expect(state.config.features.sections).toEqual({ notes: true });
  });

  it.each([
    ["a text", "<html>502</html>"],
    ["a list", [1, 2]],
    ["null", null],
  ])("treats %s as a failed fetch", async (_, reply) => {
    shell.on("api_public_get", ok(good));
    await loadConfig(NOON);
    shell.on("api_public_get", ok(reply));
    const state = await loadConfig(NOON + MIN);
    expect(state).toMatchObject({ stale: true, expired: false });
    expect(state.config.latestAppVersion).toBe("1.6.7");
  });

  it("removes a stored copy that does not read", async () => {
    localStorage.setItem(REMOTE_CONFIG_KEY, "{not json");
    shell.on("api_public_get", fail(offline));
    const state = await loadConfig(NOON);
    expect(state.fetchedAt).toBe(0);
    expect(localStorage.getItem(REMOTE_CONFIG_KEY)).toBeNull();
  });

  it("hands the English switch to the language logic on a good fetch", async () => {
    setLanguagePreference("en");
    shell.on("api_public_get", ok({ ...good, features: { uiEnglish: false } }));
    await loadConfig(NOON);
    expect(isEnglishAllowed()).toBe(false);
    expect(currentLanguage()).toBe("ru");
    shell.on("api_public_get", ok(good));
    await loadConfig(NOON);
    expect(currentLanguage()).toBe("en");
    setLanguagePreference("ru");
  });
});

describe("normalising a record", () => {
  it("gives fields of the wrong type their defaults and keeps unknown fields", () => {
    const c = normaliseConfig({
      serviceEnabled: "no",
      minimumAppVersion: 3,
      limits: { maxOutputTokens: "lots", maxTaskCostUsd: 2 },
      voice: { enabled: "yes", sampleRateHertz: -1 },
      signup: { guestEnabled: "false", emailCodeEnabled: false, emailCodeResendSeconds: "30" },
      downloads: { linux: 5, "linux-x86_64": "https://x/velora.deb" },
      extra: { kept: true },
    })!;
    expect(c.serviceEnabled).toBe(true);
    expect(c.minimumAppVersion).toBe("0.0.0");
    expect(c.limits).toMatchObject({ maxOutputTokens: 8192, maxTaskCostUsd: 2 });
    expect(c.voice).toMatchObject({ enabled: false, sampleRateHertz: 16000 });
    expect(c.signup).toEqual({ emailCodeEnabled: false });
    expect(c.downloads).toEqual({ "linux-x86_64": "https://x/velora.deb" });
    expect(c.extra).toEqual({ kept: true });
  });
});

describe("versions and the gate", () => {
  it.each([
    ["1.4.0-beta.2", "1.4.0", 0],
    ["1.3.9", "1.4.0", -1],
    ["2.0", "2.0.0", 0],
    ["1.10.0", "1.9.9", 1],
    ["x.2", "0.2.0", 0],
    ["1.2.3.9", "1.2.3", 0],
  ])("%s against %s is %d", (a, b, order) => {
    expect(compareVersions(a, b)).toBe(order);
  });

  it("blocks on the service switch, then expiry, then an old version", () => {
    const min = { ...good, minimumAppVersion: "1.4.0" };
    expect(gate(stateOf({ ...min, serviceEnabled: false, serviceMessage: "Работы до 15:00" }), "1.0.0")).toEqual({
      allowed: false,
      reason: "Работы до 15:00",
    });
    expect(gate(stateOf({ ...min, serviceEnabled: false }), "1.0.0").reason).toBe("Сервис временно недоступен. Попробуйте позже.");
    expect(gate(stateOf(min, { expired: true, stale: true }), "1.0.0").reason).toMatch(/^Нет связи/);
    expect(gate(stateOf(min), "1.3.9").reason).toBe("Для продолжения необходимо обновить приложение.");
    expect(gate(stateOf(min), "1.4.0-beta.2").allowed).toBe(true);
    expect(gate(stateOf(min), "").allowed).toBe(true);
    expect(updateKnown(stateOf({ ...good, latestAppVersion: "2.0" }), "2.0.0")).toBe(false);
    expect(updateKnown(stateOf({ ...good, latestAppVersion: "2.0.1" }), "2.0.0")).toBe(true);
  });

  it("offers a Linux user only a Linux download", () => {
    const all = stateOf({ downloads: { "windows-x86_64": "W", "linux-x86_64": "L64", linux: "L", "macos-aarch64": "M" } });
    const windowsOnly = stateOf({ downloads: { "windows-x86_64": "W" } });
    expect(downloadUrl(all, "linux")).toBe("L64");
    expect(downloadUrl(stateOf({ downloads: { linux: "L", "windows-x86_64": "W" } }), "linux")).toBe("L");
    expect(downloadUrl(windowsOnly, "linux")).toBeNull();
    expect(downloadUrl(windowsOnly, "windows")).toBe("W");
    expect(downloadUrl(windowsOnly, null)).toBe("W");
    expect(downloadUrl(all, "macos")).toBe("M");
  });
});

describe("the banner line", () => {
  const base = (over: Partial<BannerInputs> = {}): BannerInputs => ({
    signedIn: true,
    signedOutReason: null,
    configState: stateOf(good),
    appVersion: "1.6.7",
    os: "linux",
    updater: { phase: "idle" },
    updateDismissed: false,
    emailProblem: null,
    emailProblemDismissed: null,
    settingsOpen: false,
    ...over,
  });
  const minimum = stateOf({ ...good, minimumAppVersion: "2.0.0", downloads: { linux: "https://d/velora.deb" } });

  it.each<[string, Partial<BannerInputs>, string | null, string]>([
    ["offline sign-out wins over all", { signedIn: false, signedOutReason: "offline", configState: stateOf({ serviceEnabled: false }) }, "offline", "Не удаётся связаться"],
    ["service off", { configState: stateOf({ serviceEnabled: false, serviceMessage: "Стоп" }) }, "service_disabled", "Стоп"],
    ["expired copy", { configState: stateOf(good, { stale: true, expired: true }) }, "offline", "Нет связи с сервером ВЕЛОРА. Новые"],
    ["old version", { configState: minimum }, "update_required", "Для продолжения"],
    ["old version, update downloading", { configState: minimum, updater: { phase: "downloading", progress: 41.6 } }, "update_required", "Загружаем обязательное обновление в фоне… 42%"],
    ["update ready", { updater: { phase: "ready", version: "1.7.0" } }, "update_available", "Обновление 1.7.0 готово к установке."],
    ["update on exit", { updater: { phase: "ready", version: "1.7.0", installsOnExit: true } }, "update_available", "Обновление 1.7.0 установится, когда"],
    ["newer version known", { configState: stateOf({ ...good, latestAppVersion: "1.7.0" }) }, "update_available", "Доступна новая версия ВЕЛОРА 1.7.0."],
    ["e-mail problem", { emailProblem: { email: "a@b.c" } }, "email_problem", "Письмо на a@b.c не дошло"],
    ["e-mail problem dismissed", { emailProblem: { email: "a@b.c" }, emailProblemDismissed: "a@b.c" }, null, ""],
    ["e-mail problem with settings open", { emailProblem: { email: "a@b.c" }, settingsOpen: true }, null, ""],
    ["nothing", {}, null, ""],
  ])("%s", (_, over, kind, start) => {
    const banner = chooseBanner(base(over));
    expect(banner?.kind ?? null).toBe(kind);
    if (banner) expect(banner.message.startsWith(start)).toBe(true);
  });

  it("gives the update-required banner its download link only while no update is on its way", () => {
    expect(chooseBanner(base({ configState: minimum }))?.download).toBe("https://d/velora.deb");
    expect(chooseBanner(base({ configState: minimum, updater: { phase: "ready", version: "2.0.0" } }))).toMatchObject({
      download: null,
      primary: { action: "install" },
      alert: true,
    });
  });

  // What the chat store answered for a refused save, as the line above the chat reads it: the
  // store's sentences in the interface's language with no system words; anything else inside the
  // history sentence.
  const file = "/home/анна/.velora/chats/c.json";
  it.each<[string, string, string, string]>([
    [
      "read-only disk",
      `Диск только для чтения: ${file} не записан.`,
      `Диск только для чтения: ${file} не записан. Запись повторится сама.`,
      `The disk is read-only: ${file} was not written. It will be tried again.`,
    ],
    [
      "no permission",
      `Нет прав на запись: ${file} не записан.`,
      `Нет прав на запись: ${file} не записан. Запись повторится сама.`,
      `No permission to write: ${file} was not written. It will be tried again.`,
    ],
    [
      "full disk",
      `На диске не хватает места: ${file} не записан. Освободите место и повторите.`,
      `На диске не хватает места: ${file} не записан. Освободите место и повторите.`,
      `Not enough disk space: ${file} was not written. Free some space and try again.`,
    ],
    [
      "another failure",
      "Input/output error (os error 5)",
      "История задач не записана на диск: Input/output error (os error 5). Запись повторится сама.",
      "The task history wasn't written to disk: Input/output error (os error 5). It will be tried again.",
    ],
  ])("a refused history save, %s", (_, text, russian, english) => {
    try {
      for (const [language, expected] of [["ru", russian], ["en", english]] as const) {
        setLanguagePreference(language);
        expect(historyNotSavedBanner({ text, failures: 1 }, 0)?.message).toBe(expected);
      }
    } finally {
      setLanguagePreference("ru");
    }
    expect(historyNotSavedBanner({ text, failures: 1 }, 1)).toBeNull();
  });

  it("builds the update item of the notifications list", () => {
    expect(updateNotification(stateOf({ ...good, latestAppVersion: "1.7.0" }), "1.6.7", "linux", { phase: "idle" })).toMatchObject({
      id: "update:1.7.0",
      title: "Новая версия ВЕЛОРА 1.7.0",
      action: null,
    });
    expect(updateNotification(defaultConfigState(), "1.6.7", "linux", { phase: "installing", version: "1.7.0" })).toMatchObject({
      id: "update:1.7.0",
      status: "Устанавливается…",
      action: null,
    });
  });
});
