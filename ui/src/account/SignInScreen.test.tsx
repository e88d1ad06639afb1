import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SignInScreen, type SignInOperations, type SignupSwitchesView } from "./SignInScreen";
import { cleanCode, cleanEmail, cleanPhone, formatWait } from "./signInSteps";

const on: SignupSwitchesView = {
  guestEnabled: true,
  registrationEnabled: true,
  emailCodeEnabled: true,
  flashCallEnabled: true,
  freeSeatsAvailable: true,
};
const user = { user_id: "u1", email: "a@b.c" };
const failure = (code: string, details?: Record<string, unknown>) => Object.assign(new Error(`ошибка ${code}`), { code, details });

function ops(over: Partial<SignInOperations> = {}): SignInOperations {
  return {
    signIn: vi.fn(async () => user),
    register: vi.fn(async () => user),
    signInAsGuest: vi.fn(async () => user),
    requestEmailCode: vi.fn(async () => ({ resend_after: 90, debug_code: "123456" })),
    signInWithCode: vi.fn(async () => user),
    requestFlashCall: vi.fn(async () => ({ resend_after: 30, debug_code: "4321", phone_display: "+7 900 000-00-00" })),
    signInWithFlashCall: vi.fn(async () => user),
    resetPassword: vi.fn(async () => user),
    ...over,
  };
}

const flush = () => act(async () => {
  await Promise.resolve();
  await Promise.resolve();
});
const input = (name: string) => document.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
const type = (name: string, value: string) => fireEvent.change(input(name), { target: { value } });
const press = (text: string) => fireEvent.click(screen.getByText(text));

beforeEach(() => vi.useFakeTimers({ now: Date.UTC(2026, 0, 1) }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function toCodeStep(o: SignInOperations) {
  render(<SignInScreen info={null} signup={on} ops={o} />);
  type("email", " a@b. c\n");
  press("Получить код");
  await flush();
}

describe("field rules", () => {
  it.each([
    ["12a3-45 678", 6, "123456"],
    ["1234567", 6, "123456"],
    ["12 34 5", 4, "1234"],
  ])("code %s keeps %s digits", (raw, length, code) => {
    expect(cleanCode(raw, length)).toBe(code);
  });
  it("cleans addresses and phone numbers", () => {
    expect(cleanEmail(" a@b. c\n")).toBe("a@b.c");
    expect(cleanPhone("79001234567")).toBe("+79001234567");
    expect(cleanPhone("(900) 123")).toBe("(900) 123");
    expect(cleanPhone("+7 900")).toBe("+7 900");
  });
  it("shows waits of a minute and more as m:ss", () => {
    expect(formatWait(90)).toBe("1:30");
    expect(formatWait(60)).toBe("1:00");
    expect(formatWait(59.2)).toBe("1:00");
    expect(formatWait(45)).toBe("45 с");
  });
});

describe("e-mail code", () => {
  it("sends the code, shows the local code and counts the resend down", async () => {
    const o = ops();
    await toCodeStep(o);
    expect(o.requestEmailCode).toHaveBeenCalledWith("a@b.c", "login");
    expect(screen.getByText("Отправили шестизначный код на a@b.c")).toBeTruthy();
    expect(screen.getByText("Локальная сборка без почты: код 123456")).toBeTruthy();
    expect(screen.getByText("Отправить снова через 1:30")).toBeTruthy();
    await act(async () => {
      vi.advanceTimersByTime(31_000);
    });
    expect(screen.getByText("Отправить снова через 59 с")).toBeTruthy();
  });

  it("counts the resend from the code's request, not from the screen's opening", async () => {
    render(<SignInScreen info={null} signup={on} ops={ops()} />);
    type("email", "a@b.c");
    // Time on the address step before the code is asked for.
    await act(async () => {
      vi.advanceTimersByTime(8_000);
    });
    press("Получить код");
    await flush();
    expect(screen.getByText("Отправить снова через 1:30")).toBeTruthy();
  });

  it("signs in at the sixth digit; a pasted longer code is cut and letters dropped", async () => {
    const o = ops();
    await toCodeStep(o);
    type("code", "12a34");
    expect(input("code").value).toBe("1234");
    expect(o.signInWithCode).not.toHaveBeenCalled();
    type("code", "98-76-54-32");
    await flush();
    expect(o.signInWithCode).toHaveBeenCalledOnce();
    expect(o.signInWithCode).toHaveBeenCalledWith("a@b.c", "987654");
  });

  it("shows the attempts left after a wrong code", async () => {
    const o = ops({ signInWithCode: vi.fn(async () => Promise.reject(failure("code_invalid", { attemptsLeft: 2 }))) });
    await toCodeStep(o);
    type("code", "111111");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Код не подошёл. Осталось попыток: 2.");
  });

  it("waits the backend's retry-after on a too-soon refusal, at most a minute", async () => {
    const o = ops({ requestEmailCode: vi.fn(async () => Promise.reject(failure("code_resend_too_soon", { retryAfterSeconds: 12.2 }))) });
    await toCodeStep(o);
    expect(document.querySelector(".signin-screen")!.getAttribute("data-step")).toBe("code");
    expect(screen.getByText("Отправить снова через 13 с")).toBeTruthy();
  });

  it.each([
    ["mail_failed", "Письмо с кодом не ушло."],
    ["code_disabled", "Вход по коду из письма сейчас выключен."],
  ])("%s moves to the password with the registration tabs", async (code, line) => {
    const o = ops({ requestEmailCode: vi.fn(async () => Promise.reject(failure(code))) });
    await toCodeStep(o);
    expect(document.querySelector(".signin-screen")!.getAttribute("data-step")).toBe("password");
    expect(screen.getByText(`${line} Войти и создать аккаунт можно с паролем.`)).toBeTruthy();
    expect(screen.getByRole("tab", { name: "Регистрация" })).toBeTruthy();
    expect(screen.queryByText("Забыли пароль?")).toBeNull();
  });
});

describe("password and registration", () => {
  it("opens on the password with tabs when e-mail codes are off, and registers with 8 characters", async () => {
    const o = ops();
    render(<SignInScreen info={{ base_url: "", device_id: "abcdef0123456789", app_version: "1.6.7", os: "linux", os_version: "", has_stored_session: false }} signup={{ ...on, emailCodeEnabled: false }} ops={o} />);
    expect(screen.getByText("Версия 1.6.7")).toBeTruthy();
    expect(screen.getByTitle("abcdef0123456789").textContent).toBe("Устройство abcdef01");
    fireEvent.click(screen.getByRole("tab", { name: "Регистрация" }));
    type("email", "new@b.c");
    type("password", "short");
    expect(screen.getByText("Пароль должен быть не короче 8 символов.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Создать аккаунт" })).toHaveProperty("disabled", true);
    type("password", "long enough");
    fireEvent.click(screen.getByRole("button", { name: "Создать аккаунт" }));
    await flush();
    expect(o.register).toHaveBeenCalledWith("new@b.c", "long enough");
  });

  it("clears the password after a failed sign-in, keeps the address, puts the focus back and signs in with the right one", async () => {
    const signIn = vi.fn(async (_email: string, password: string) => (password === "rightpass" ? user : Promise.reject(failure("invalid_credentials"))));
    const signedIn = vi.fn();
    const o = ops({ signIn });
    render(<SignInScreen info={null} signup={on} ops={o} onSignedIn={signedIn} />);
    press("Войти с паролем");
    type("email", "a@b.c");
    type("password", "wrongpass");
    fireEvent.click(screen.getByRole("button", { name: "Войти" }));
    await flush();
    expect(input("password").value).toBe("");
    expect(input("email").value).toBe("a@b.c");
    expect(document.activeElement).toBe(input("password"));
    expect(screen.getByRole("alert").textContent).toBe("ошибка invalid_credentials");
    expect(screen.queryByRole("tab", { name: "Регистрация" })).toBeNull();
    type("password", "rightpass");
    fireEvent.click(screen.getByRole("button", { name: "Войти" }));
    await flush();
    expect(signIn).toHaveBeenLastCalledWith("a@b.c", "rightpass");
    expect(signedIn).toHaveBeenCalledOnce();
  });

  it("goes from the reset code to a new password and back on an invalid code", async () => {
    const o = ops({ resetPassword: vi.fn(async () => Promise.reject(failure("code_invalid"))) });
    render(<SignInScreen info={null} signup={on} ops={o} />);
    press("Войти с паролем");
    type("email", "a@b.c");
    press("Забыли пароль?");
    await flush();
    expect(o.requestEmailCode).toHaveBeenCalledWith("a@b.c", "password_reset");
    type("code", "654321");
    expect(document.querySelector(".signin-screen")!.getAttribute("data-step")).toBe("reset-password");
    type("new-password", "brand new pass");
    fireEvent.click(screen.getByRole("button", { name: "Сохранить и войти" }));
    await flush();
    expect(o.resetPassword).toHaveBeenCalledWith("a@b.c", "654321", "brand new pass");
    expect(document.querySelector(".signin-screen")!.getAttribute("data-step")).toBe("reset-code");
    expect(input("code").value).toBe("");
    expect(screen.getByRole("alert").textContent).toBe("Код не подошёл.");
  });
});

describe("phone, guest and the blocked service", () => {
  it("puts + before a number typed from a digit and signs in at the fourth digit", async () => {
    const o = ops();
    render(<SignInScreen info={null} signup={on} ops={o} />);
    fireEvent.click(screen.getByRole("tab", { name: "Телефон" }));
    type("phone", "79001234567");
    expect(input("phone").value).toBe("+79001234567");
    press("Позвонить мне");
    await flush();
    expect(screen.getByText("Звоним на +7 900 000-00-00")).toBeTruthy();
    type("phone-code", "43x21");
    await flush();
    expect(o.signInWithFlashCall).toHaveBeenCalledWith("+7 900 000-00-00", "4321");
  });

  it("offers the guest way unless guests are off, and disables everything while the service is off", async () => {
    const o = ops();
    const { rerender } = render(<SignInScreen info={null} signup={on} ops={o} />);
    press("Продолжить без аккаунта");
    await flush();
    expect(o.signInAsGuest).toHaveBeenCalledOnce();
    rerender(<SignInScreen info={null} signup={{ ...on, guestEnabled: false }} ops={o} notice="Сервис на паузе" blocking />);
    expect(screen.queryByText("Продолжить без аккаунта")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("Сервис на паузе");
    expect(input("email").disabled).toBe(true);
    expect(screen.getByRole("tab", { name: "Телефон" })).toHaveProperty("disabled", true);
  });
});
