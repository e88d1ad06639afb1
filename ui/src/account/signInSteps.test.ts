// The sign-in form's sentences for the backend's refusals, as the session hands them to the form:
// the failure record turned into an error by the session's own mapping, then worded by the form.

import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { loadLanguage, setLanguagePreference } from "../i18n/language";
import { backendFailure, type BackendError } from "../platform/backend";
import { errorText } from "./signInSteps";

beforeAll(() => loadLanguage("en"));
beforeEach(() => setLanguagePreference("ru"));

const refusal = (code: string, message: string, status: number, details?: Record<string, unknown>): BackendError => ({
  code,
  message,
  status,
  ...(details ? { details } : {}),
});

describe("the sign-in form's sentence for a refusal", () => {
  it.each([
    ["a wrong password", refusal("invalid_credentials", "Неверный e-mail или пароль", 401), "Неверная почта или пароль.", "Wrong email or password."],
    ["a short password", refusal("password_too_short", "Пароль слишком короткий", 400), "Пароль должен быть не короче 8 символов.", "The password must be at least 8 characters long."],
    ["a wrong code with attempts left", refusal("code_invalid", "Неверный код", 400, { attemptsLeft: 4 }), "Код не подошёл. Осталось попыток: 4.", "The code didn't work. Attempts left: 4."],
    ["a wrong code with the last attempt", refusal("code_invalid", "Неверный код", 400, { attemptsLeft: 1 }), "Код не подошёл. Осталось попыток: 1.", "The code didn't work. Attempts left: 1."],
    ["a wrong code without a count", refusal("code_invalid", "Неверный код", 400), "Код не подошёл.", "The code didn't work."],
    ["a wrong code with none left", refusal("code_invalid", "Неверный код", 400, { attemptsLeft: 0 }), "Код не подошёл.", "The code didn't work."],
    ["an address already taken", refusal("conflict", "Аккаунт с таким адресом уже есть", 409), "Аккаунт с таким адресом уже есть", "It didn't work due to an internal error."],
    ["no connection", refusal("network_unavailable", "Нет связи с сервером: Could not connect", 0), "Нет связи с сервером ВЕЛОРЫ.", "No connection to the VELORA server."],
    ["the server broken", refusal("internal", "boom", 500), "Не получилось из-за внутренней ошибки.", "It didn't work due to an internal error."],
  ])("%s", (_what, record, ru, en) => {
    expect(errorText(backendFailure(record))).toBe(ru);
    setLanguagePreference("en");
    expect(errorText(backendFailure(record))).toBe(en);
  });

  it("never says a refused password is an internal error", () => {
    const text = errorText(backendFailure(refusal("invalid_credentials", "Неверный e-mail или пароль", 401)));
    expect(text).not.toContain("внутренней ошибки");
  });
});
