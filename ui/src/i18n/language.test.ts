import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";

type LanguageModule = typeof import("./language");

// A fresh language state per test, as a fresh page would have.
async function freshLanguage(): Promise<LanguageModule> {
  vi.resetModules();
  return import("./language");
}

function setWebviewLanguages(languages: string[]) {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
  vi.spyOn(navigator, "language", "get").mockReturnValue(languages[0] ?? "");
}

let shell: FakeShell | null = null;
beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("lang");
});
afterEach(() => {
  shell?.remove();
  shell = null;
});

describe("system language", () => {
  it.each([
    [["de-DE", "uk-UA"], "ru"],
    [["de-DE"], "en"],
    [["en_GB", "ru"], "en"],
    [[" KK-kz "], "ru"],
    [[], "en"],
  ])("%j gives %s", async (tags, expected) => {
    const { systemLanguageFrom } = await freshLanguage();
    expect(systemLanguageFrom(tags)).toBe(expected);
  });
});

describe("main window start", () => {
  it("stores 'system' on a first start and 'ru' for a page used before", async () => {
    setWebviewLanguages(["en-US"]);
    let lang = await freshLanguage();
    lang.initMainWindow();
    await lang.languageReady();
    expect(localStorage.getItem("velora-locale")).toBe("system");
    expect(lang.currentLanguage()).toBe("en");
    expect(document.documentElement.lang).toBe("en");

    localStorage.clear();
    localStorage.setItem("velora-theme", "dark");
    lang = await freshLanguage();
    lang.initMainWindow();
    expect(localStorage.getItem("velora-locale")).toBe("ru");
    expect(lang.currentLanguage()).toBe("ru");
  });

  it("reads an unknown stored preference as 'system'", async () => {
    setWebviewLanguages(["ru-RU"]);
    localStorage.setItem("velora-locale", "fr");
    const lang = await freshLanguage();
    lang.initMainWindow();
    expect(lang.currentPreference()).toBe("system");
    expect(lang.currentLanguage()).toBe("ru");
  });

  it("stays Russian while the cached configuration forbids English, keeping the stored choice", async () => {
    setWebviewLanguages(["en-US"]);
    localStorage.setItem("velora-locale", "en");
    localStorage.setItem("velora-remote-config", JSON.stringify({ config: { features: { uiEnglish: false } } }));
    const lang = await freshLanguage();
    lang.initMainWindow();
    expect(lang.currentLanguage()).toBe("ru");
    expect(lang.currentPreference()).toBe("en");
    lang.applyRemoteFeatures({ uiEnglish: true });
    await lang.languageReady();
    expect(lang.currentLanguage()).toBe("en");
  });

  it("inside the shell tells native code its language and takes the system locale", async () => {
    setWebviewLanguages(["en-US"]);
    shell = installFakeShell();
    shell.on("set_ui_locale", ok());
    shell.on("system_locale", ok("ru-RU"));
    const lang = await freshLanguage();
    await lang.loadLanguage("en");
    lang.initMainWindow();
    await flush();
    expect(lang.currentLanguage()).toBe("ru");
    expect(shell.calls("set_ui_locale").map((c) => c.args)).toEqual([{ locale: "en" }, { locale: "ru" }]);
  });

  it("setting the preference stores it, notifies listeners once per change and tells every window", async () => {
    setWebviewLanguages(["en-US"]);
    shell = installFakeShell();
    shell.on("set_ui_locale", ok());
    shell.on("system_locale", ok(null));
    const lang = await freshLanguage();
    await lang.loadLanguage("en");
    lang.initMainWindow();
    const seen: string[] = [];
    lang.subscribe((l) => seen.push(l));
    lang.setLanguagePreference("en"); // system is already English: nothing visible changes
    lang.setLanguagePreference("ru");
    await flush();
    expect(seen).toEqual(["ru"]);
    expect(localStorage.getItem("velora-locale")).toBe("ru");
    expect(shell.emits().map((e) => [e.emit, e.target, e.payload])).toEqual([
      ["velora://locale-changed", null, "en"],
      ["velora://locale-changed", null, "ru"],
    ]);
  });
});

describe("secondary window start", () => {
  it("follows the main window's changes and never writes the preference", async () => {
    setWebviewLanguages(["ru-RU"]);
    shell = installFakeShell();
    shell.on("system_locale", ok(null));
    const lang = await freshLanguage();
    const stop = lang.initSecondaryWindow();
    await flush();
    expect(localStorage.getItem("velora-locale")).toBeNull();
    shell.event("velora://locale-changed", "en");
    await lang.languageReady();
    expect(lang.currentLanguage()).toBe("en");
    shell.event("velora://locale-changed", "klingon");
    expect(lang.currentPreference()).toBe("system");
    expect(lang.currentLanguage()).toBe("ru");
    stop();
    shell.event("velora://locale-changed", "en");
    expect(lang.currentLanguage()).toBe("ru");
    expect(shell.calls("set_ui_locale")).toHaveLength(0);
  });

  it("a stop before the registration finished still removes the listener", async () => {
    setWebviewLanguages(["ru-RU"]);
    shell = installFakeShell();
    shell.on("system_locale", ok(null));
    const lang = await freshLanguage();
    lang.initSecondaryWindow()();
    await flush();
    shell.event("velora://locale-changed", "en");
    expect(lang.currentLanguage()).toBe("ru");
  });
});

describe("the English dictionary", () => {
  it("is loaded only when wanted, and the language switches once it is in", async () => {
    setWebviewLanguages(["ru-RU"]);
    const lang = await freshLanguage();
    lang.initMainWindow();
    expect(lang.isLanguageReady()).toBe(true);
    const seen: string[] = [];
    lang.subscribe((l) => seen.push(l));
    lang.setLanguagePreference("en");
    // Until the dictionary is in, every text and the page's language stay Russian.
    expect(lang.isLanguageReady()).toBe(false);
    expect(lang.currentLanguage()).toBe("ru");
    expect(lang.dictionary().chat.titles.newTask).toBe("Новая задача");
    expect(document.documentElement.lang).toBe("ru");
    expect(seen).toEqual([]);
    await lang.languageReady();
    expect(lang.currentLanguage()).toBe("en");
    expect(lang.dictionary().chat.titles.newTask).toBe("New task");
    expect(lang.dictionaryFor("ru").chat.titles.newTask).toBe("Новая задача");
    expect(document.documentElement.lang).toBe("en");
    expect(seen).toEqual(["en"]);
  });

  it("a stored English choice is loaded at the start, and a switch back while it loads stays Russian", async () => {
    setWebviewLanguages(["ru-RU"]);
    localStorage.setItem("velora-locale", "en");
    let lang = await freshLanguage();
    lang.initMainWindow();
    await lang.languageReady();
    expect(lang.currentLanguage()).toBe("en");

    localStorage.clear();
    lang = await freshLanguage();
    lang.initMainWindow();
    const seen: string[] = [];
    lang.subscribe((l) => seen.push(l));
    lang.setLanguagePreference("en");
    lang.setLanguagePreference("ru");
    await lang.loadLanguage("en");
    await flush();
    expect(lang.currentLanguage()).toBe("ru");
    expect(seen).toEqual([]);
  });

  it("tells native code the language only once it is in", async () => {
    setWebviewLanguages(["ru-RU"]);
    localStorage.setItem("velora-locale", "en");
    shell = installFakeShell();
    shell.on("set_ui_locale", ok());
    shell.on("system_locale", ok("ru-RU"));
    const lang = await freshLanguage();
    lang.initMainWindow();
    await lang.languageReady();
    await flush();
    expect(shell.calls("set_ui_locale").map((c) => c.args)).toEqual([{ locale: "en" }]);
  });
});
