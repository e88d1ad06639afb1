import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyRemoteFeatures, currentLanguage, languageReady, setLanguagePreference } from "../i18n/language";
import { GeneralSection, type GeneralSectionProps } from "./GeneralSection";

function props(over: Partial<GeneralSectionProps> = {}): GeneralSectionProps {
  return {
    account: { kind: "member", email: "me@velora.test", hasPassword: false, credits: 1250 },
    emailCodeEnabled: true,
    workspace: "/home/me/velora",
    onGuestSignIn: vi.fn(),
    onSignOut: vi.fn(),
    onOpenBilling: vi.fn(),
    onSetPassword: vi.fn(async () => undefined),
    ...over,
  };
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  applyRemoteFeatures({ uiEnglish: true });
  setLanguagePreference("ru");
});

describe("section general", () => {
  it("sets a password of at least 8 characters and shows a refusal in place", async () => {
    const set = vi.fn(async (p: string) => {
      if (p === "refused-pass") throw { code: "weak_password", message: "x", status: 400 };
    });
    render(<GeneralSection {...props({ onSetPassword: set })} />);
    expect(screen.getByText("Вы входите по коду из письма. Задайте пароль, чтобы входить и без него.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Задать пароль" }));
    const field = screen.getByLabelText("Пароль");
    fireEvent.change(field, { target: { value: "short" } });
    fireEvent.submit(field.closest("form")!);
    expect(screen.getByRole("alert").textContent).toBe("Пароль должен быть не короче 8 символов.");
    expect(set).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: "refused-pass" } });
    await act(async () => void fireEvent.submit(field.closest("form")!));
    expect(set).toHaveBeenCalledWith("refused-pass");
    expect(screen.getByRole("alert").textContent).not.toBe("");
    expect((screen.getByRole("button", { name: "Задать пароль" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows the guest's sign-in, the balance with the plan button, and hides the language while English is not allowed", () => {
    const p = props({ account: { kind: "guest", email: null, hasPassword: true, credits: null } });
    const { rerender } = render(<GeneralSection {...p} />);
    fireEvent.click(screen.getByRole("button", { name: "Войти" }));
    expect(p.onGuestSignIn).toHaveBeenCalled();
    expect(screen.getByText("—")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Тариф" }));
    expect(p.onOpenBilling).toHaveBeenCalled();
    expect(screen.getByRole("combobox", { name: "Язык" })).toBeTruthy();
    act(() => applyRemoteFeatures({ uiEnglish: false }));
    rerender(<GeneralSection {...p} />);
    expect(screen.queryByRole("combobox", { name: "Язык" })).toBeNull();
  });

  it("shows the language chosen at once, and keeps the focus on the field as the interface changes language", async () => {
    const { loadLanguage } = await import("../i18n/language");
    await act(() => loadLanguage("en"));
    render(<GeneralSection {...props()} />);
    const field = () => screen.getByRole("combobox", { name: /^(Язык|Language)$/ }) as HTMLSelectElement;
    field().focus();
    // English, drawn anew in English with the focus still on the field.
    act(() => void fireEvent.change(field(), { target: { value: "en" } }));
    await act(() => languageReady());
    expect(field().value).toBe("en");
    expect(field().selectedOptions[0].textContent).toBe("English");
    expect(document.activeElement).toBe(field());
    // A choice that leaves the language in force as it is: "as the system", on a Russian desktop.
    act(() => void fireEvent.change(field(), { target: { value: "ru" } }));
    expect(field().selectedOptions[0].textContent).toBe("Русский");
    act(() => void fireEvent.change(field(), { target: { value: "system" } }));
    expect(currentLanguage()).toBe("ru");
    expect(field().value).toBe("system");
    expect(field().selectedOptions[0].textContent).toBe("Как в системе");
  });

  it("switches the interface to English from the language select, once its dictionary is in", async () => {
    render(<GeneralSection {...props()} />);
    act(() => void fireEvent.change(screen.getByRole("combobox", { name: "Язык" }), { target: { value: "en" } }));
    await act(() => languageReady());
    expect(currentLanguage()).toBe("en");
    expect(screen.getByText("Appearance")).toBeTruthy();
  });
});
