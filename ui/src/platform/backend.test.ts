import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { loadLanguage, setLanguagePreference } from "../i18n/language";
import { fail, flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import {
  apiRequest,
  backendFailure,
  changeBouncedEmail,
  clearExplanations,
  describeError,
  errorTextAfter,
  explainError,
  isBackendError,
  isCallInFlightError,
  isProviderUnavailableError,
  isRefundInFlightError,
  isShowableMessage,
  isTransientBackendError,
  restoreSession,
  retryAfterSeconds,
  uploadTrace,
} from "./backend";

// English texts are checked here, not the loading of the language.
beforeAll(() => loadLanguage("en"));

const GENERIC_RU = "Не получилось из-за внутренней ошибки.";
const GENERIC_EN = "It didn't work due to an internal error.";
const SERVER_RU = "Сервер ВЕЛОРЫ временно не ответил.";

let shell: FakeShell | null = null;
beforeEach(() => {
  setLanguagePreference("ru");
  clearExplanations();
});
afterEach(() => {
  shell?.remove();
  shell = null;
  vi.useRealTimers();
});

const record = (code: string, message = "m", status = 0, details?: Record<string, unknown>) => ({
  code,
  message,
  status,
  ...(details ? { details } : {}),
});

describe("describeError for backend records", () => {
  it.each([
    ["internal with 500: generic, known", record("internal", "boom", 500), "ru", GENERIC_RU, true, true],
    ["unknown code with 503: server unavailable", record("weird", "x", 503), "ru", SERVER_RU, true, false],
    ["unknown code with status 0: generic, not known", record("weird", "x", 0), "ru", GENERIC_RU, false, true],
    [
      "showable Russian message of a showable code",
      record("free_seat_unavailable", "Мест нет до завтра."),
      "ru",
      "Мест нет до завтра.",
      true,
      false,
    ],
    [
      "the same record in English uses the code's text",
      record("free_seat_unavailable", "Мест нет до завтра."),
      "en",
      "There are no free spots right now.",
      true,
      false,
    ],
    [
      "a technical message falls back to the code's text",
      record("forbidden", "JSON body invalid"),
      "ru",
      "Нет доступа к этому действию.",
      true,
      false,
    ],
    [
      "a code not in the showable set never shows its message",
      record("rate_limited", "Подождите немного."),
      "ru",
      "Слишком много запросов подряд — нужна короткая пауза.",
      true,
      false,
    ],
    [
      "guest_linked with a masked address",
      record("guest_linked", "x", 409, { masked_email: "iv***@mail.ru" }),
      "ru",
      "Этот компьютер привязан к аккаунту iv***@mail.ru — нужно войти в него.",
      true,
      false,
    ],
    [
      "guest_linked with a malformed address",
      record("guest_linked", "Компьютер уже привязан.", 409, { masked_email: "ivan@mail.ru" }),
      "en",
      "This computer is already linked to an account — please sign in to it.",
      true,
      false,
    ],
    [
      "the not-desktop record reads from the dictionary",
      { code: "not_desktop", message: "ВЕЛОРА работает только в desktop-приложении.", status: 0 },
      "ru",
      "ВЕЛОРА работает только в приложении на компьютере.",
      true,
      false,
    ],
  ] as const)("%s", (_name, value, language, text, known, generic) => {
    setLanguagePreference(language);
    const description = describeError(value);
    expect(description.text).toBe(text);
    expect(description.known).toBe(known);
    expect(description.generic === true).toBe(generic);
  });

  it("builds the diagnostic of each shape and cuts long ones", () => {
    expect(describeError(record("timeout", "slow", 504)).diagnostic).toBe("timeout 504: slow");
    expect(describeError(record("timeout", "slow", 0)).diagnostic).toBe("timeout: slow");
    expect(describeError(new TypeError("bad")).diagnostic).toBe("TypeError: bad");
    expect(describeError({ a: 1 }).diagnostic).toBe('{"a":1}');
    const long = describeError("x".repeat(2500)).diagnostic;
    expect(long).toHaveLength(2001);
    expect(long.endsWith("…")).toBe(true);
  });
});

describe("native failure texts", () => {
  it.each([
    ["Text file busy (os error 26)", "Файл открыт в другой программе."],
    ["The process cannot access the file because it is used by another process", "Файл открыт в другой программе."],
    ["Permission denied (os error 13)", "Нет доступа к файлу или папке."],
    ["Operation not permitted (os error 1)", "Нет доступа к файлу или папке."],
    ["No such file or directory (os error 2)", "Файл или папка не найдены."],
    ["No space left on device (os error 28)", "На диске закончилось место."],
    ["File exists (os error 17)", "Файл с таким именем уже есть."],
    ["Файл уже существует", "Файл с таким именем уже есть."],
    ["operation timed out", "Действие не успело завершиться вовремя."],
    ["Failed to fetch", "Нет связи с сервером ВЕЛОРЫ."],
    ["нет программы для этого типа", "Нет программы, которая открывает такие файлы."],
  ])("%j -> %j", (message, text) => {
    expect(describeError(new Error(message)).text).toBe(text);
    expect(describeError(message).known).toBe(true);
  });

  it.each([
    "Input/output error (os error 5)",
    "No such process (os error 3)",
    "Broken pipe (os error 32)",
    "Host is down (os error 112)",
    "something (os error 50)",
    "os error 130",
  ])("%j is not mistaken for a file failure", (message) => {
    const description = describeError(new Error(message));
    expect(description.text).toBe(GENERIC_RU);
    expect(description.known).toBe(false);
  });

  it("speaks the interface language", () => {
    setLanguagePreference("en");
    expect(describeError(new Error("Permission denied (os error 13)")).text).toBe("No access to the file or folder.");
  });

  it("says which file a full disk kept from being written, in the interface language", async () => {
    const sentence = "На диске не хватает места: /home/u/.velora/chats/c1.json не записан. Освободите место и повторите.";
    expect(describeError(sentence)).toMatchObject({ text: sentence, known: true });
    await loadLanguage("en");
    setLanguagePreference("en");
    expect(describeError(new Error(sentence))).toMatchObject({
      text: "Not enough disk space: /home/u/.velora/chats/c1.json was not written. Free some space and try again.",
      known: true,
    });
  });
});

describe("describeError takes anything", () => {
  it("never throws", () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const hostile = {
      get code() {
        throw new Error("no");
      },
    };
    const badError = new Error("x");
    Object.defineProperty(badError, "message", {
      get() {
        throw new Error("no");
      },
    });
    for (const value of [null, undefined, 0, 12n, Symbol("s"), cyclic, hostile, badError, "x".repeat(1e6), () => 1]) {
      expect(() => describeError(value)).not.toThrow();
      expect(describeError(value).text).toBe(GENERIC_RU);
    }
  });
});

describe("isShowableMessage", () => {
  it.each([
    ["Можно открыть файл в Excel или сохранить как PDF.", "ru", true],
    ["Откройте страницу в Chrome.", "ru", false],
    ["Нужен Wi-Fi и VPN.", "ru", true],
    ["ExcelX не поддерживается.", "ru", false],
    ["Please try again later.", "en", true],
    ["Please try again: Привет.", "en", false],
    ["", "ru", false],
    ["а".repeat(401), "ru", false],
    ["Ошибка провайдера.", "ru", false],
    ["WebKit crashed.", "en", false],
    ["The api is down.", "en", false],
    ["Rapid change.", "en", true],
    ["Value was null here.", "en", false],
    ["The toolbar broke.", "en", true],
    ["The tool broke.", "en", false],
    ["Ошибка с кодом: A12", "ru", false],
    ["Ошибка код(42)", "ru", false],
    ["Штрихкод 12345 принят.", "ru", true],
    ["Сервер ответил 502 ошибкой.", "ru", false],
    ["Осталось 450 кредитов.", "ru", true],
    ["Осталось 450\u00a0₽.", "ru", true],
    ["Итого 1 450 рублей.", "ru", true],
    ["Загружено 404 файла.", "ru", true],
    ["You have 450 credits left.", "en", true],
    ["Failed with 503.", "en", false],
    ["Took 450 s.", "en", true],
    ["Took 450 sx.", "en", false],
    ["Всего 2026 шт.", "ru", true],
  ] as const)("%j in %s: %s", (text, language, expected) => {
    expect(isShowableMessage(text, language)).toBe(expected);
  });
});

describe("predicates and helpers", () => {
  it("classifies records and nothing else", () => {
    expect(isBackendError({ code: "x", message: "y" })).toBe(true);
    expect(isBackendError({ code: "x" })).toBe(false);
    expect(isBackendError(new Error("x"))).toBe(false);
    expect(isTransientBackendError(record("http_error", "", 404))).toBe(true);
    expect(isTransientBackendError(record("http_error", "", 400))).toBe(false);
    expect(isTransientBackendError(record("timeout"))).toBe(true);
    expect(isProviderUnavailableError(record("http_error", "", 502))).toBe(true);
    expect(isProviderUnavailableError(record("http_error", "", 429))).toBe(false);
    expect(isCallInFlightError(record("conflict", "", 409, { reason: "call_in_flight" }))).toBe(true);
    expect(isRefundInFlightError(record("bad_request", "ВОЗВРАТ ДЕНЕГ УЖЕ ОФОРМЛЯЕТСЯ"))).toBe(true);
  });

  it.each([
    [record("rate_limited", "", 429, { retryAfterSeconds: 0.2 }), undefined, 1],
    [record("rate_limited", "", 429, { retryAfterSeconds: 120 }), undefined, 60],
    [record("rate_limited", "", 429, { retryAfterSeconds: -5 }), undefined, 15],
    [record("rate_limited", "", 429, { retryAfterSeconds: "7" }), 30, 30],
    [record("rate_limited", "", 429, { retryAfterSeconds: Infinity }), undefined, 15],
    ["text", 3, 3],
  ])("retryAfterSeconds(%j, %s) = %s", (value, fallback, expected) => {
    expect(retryAfterSeconds(value, fallback)).toBe(expected);
  });

  it("builds failures and prefixed texts", () => {
    const failure = backendFailure(record("forbidden", "nope", 403, { a: 1 }));
    expect(failure.message).toBe("Нет доступа к этому действию.");
    expect([failure.code, failure.status, failure.details]).toEqual(["forbidden", 403, { a: 1 }]);
    expect(errorTextAfter("Не удалось сохранить", record("internal"))).toBe("Не удалось сохранить.");
    expect(errorTextAfter("Не удалось сохранить", record("timeout"))).toBe(
      "Не удалось сохранить. Сервер ВЕЛОРЫ не ответил вовремя.",
    );
  });
});

describe("backend calls", () => {
  it("apiRequest sends body null when none is given", async () => {
    shell = installFakeShell();
    shell.on("api_request", ok({ fine: true }));
    await expect(apiRequest("GET", "/me")).resolves.toEqual({ fine: true });
    expect(shell.calls("api_request")[0].args).toEqual({ method: "GET", path: "/me", body: null });
  });

  it("outside the shell the required calls reject with the not-desktop record, the optional ones answer null", async () => {
    await expect(apiRequest("GET", "/me")).rejects.toMatchObject({ code: "not_desktop", status: 0 });
    await expect(restoreSession()).resolves.toBeNull();
    await expect(uploadTrace("t", "{}")).resolves.toBeNull();
  });

  it("changeBouncedEmail reads both answers", async () => {
    shell = installFakeShell();
    shell.on("api_request", (args) =>
      (args.body as { code?: string }).code
        ? ok({ user: { user_id: "u" }, resent: 1 })
        : ok({ code_sent: true, resend_after: 30, debug_code: "123456" }),
    );
    await expect(changeBouncedEmail("a@b.ru")).resolves.toEqual({
      done: false,
      codeSent: { sent: true, expires_in: 600, resend_after: 30, code_length: 6, debug_code: "123456" },
    });
    await expect(changeBouncedEmail("a@b.ru", "111111")).resolves.toEqual({
      done: true,
      user: { user_id: "u" },
      resent: false,
    });
    expect(shell.calls("api_request").map((c) => c.args.body)).toEqual([
      { email: "a@b.ru" },
      { email: "a@b.ru", code: "111111" },
    ]);
  });
});

describe("explainError", () => {
  it("answers a known failure at once without asking", async () => {
    shell = installFakeShell();
    await expect(explainError(record("timeout"))).resolves.toBe("Сервер ВЕЛОРЫ не ответил вовремя.");
    expect(shell.calls("api_request")).toHaveLength(0);
  });

  it("shares one cached explanation across paths and numbers", async () => {
    shell = installFakeShell();
    shell.on("api_request", ok({ text: "  Файл повреждён, откройте другой.  " }));
    const first = await explainError(new Error("bad header in /home/u/a1.xlsx at 12"), { surface: "files", action: "open" });
    const second = await explainError(new Error("bad header in C:\\w\\b.xlsx at 977"), { surface: "files" });
    expect([first, second]).toEqual(["Файл повреждён, откройте другой.", "Файл повреждён, откройте другой."]);
    const calls = shell.calls("api_request");
    expect(calls).toHaveLength(1);
    expect(calls[0].args).toEqual({
      method: "POST",
      path: "/errors/explain",
      body: { code: "Error", message: "Error: bad header in /home/u/a1.xlsx at 12", surface: "files", action: "open" },
    });
  });

  it("falls back to the generic text on an unshowable answer, a failure and a time-out", async () => {
    shell = installFakeShell();
    shell.on("api_request", ok({ text: "HTTP 500 from provider" }));
    await expect(explainError("odd one")).resolves.toBe(GENERIC_RU);
    shell.on("api_request", fail(record("network_unavailable")));
    await expect(explainError("odd two")).resolves.toBe(GENERIC_RU);

    vi.useFakeTimers();
    shell.on("api_request", "pending");
    setLanguagePreference("en");
    const slow = explainError("odd three", {}, { timeoutMs: 1000 });
    let settled = false;
    void slow.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(slow).resolves.toBe(GENERIC_EN);
    // A failed explanation is not cached: the next one asks again.
    shell.on("api_request", ok({ text: "Try a smaller file." }));
    await expect(explainError("odd three")).resolves.toBe("Try a smaller file.");
  });

  it("takes anything without throwing", async () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    for (const value of [null, 5, cyclic, "y".repeat(100_000)]) {
      await expect(explainError(value)).resolves.toBe(GENERIC_RU);
    }
    await flush();
  });
});
