import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { languageReady, setLanguagePreference } from "../i18n/language";
import { VeloraLogo } from "../platform/Logo";
import { FirstRunFrame } from "./FirstRunFrame";
import { TermsDialog } from "./TermsDialog";

afterEach(() => {
  cleanup();
  act(() => setLanguagePreference("ru"));
});

describe("first-run frames", () => {
  it("shows the revisions only when known and follows the interface language", async () => {
    const onAction = vi.fn();
    const { rerender } = render(<FirstRunFrame frame="intro" termsVersion={null} privacyVersion={null} busy={false} error={null} onAction={onAction} />);
    expect(document.querySelector(".first-run-consent")!.textContent).not.toContain("ред.");
    rerender(<FirstRunFrame frame="intro" termsVersion="3" privacyVersion="2" busy={false} error={null} onAction={onAction} />);
    expect(document.querySelector(".first-run-revision")!.textContent).toBe(" ред. 3 · 2");
    fireEvent.click(screen.getByText("Принимаю и продолжаю"));
    expect(onAction).toHaveBeenCalledWith("accept");
    await act(async () => {
      setLanguagePreference("en");
      await languageReady();
    });
    expect(screen.getByRole("heading").textContent).not.toBe("Познакомьтесь с ВЕЛОРОЙ");
    expect(document.body.textContent).not.toMatch(/[а-яё]/i);
  });

  it("disables the actions while busy and shows the error as an alert", () => {
    render(<FirstRunFrame frame="access" termsVersion={null} privacyVersion={null} busy error="Не получилось" onAction={() => {}} />);
    expect(screen.getByText("Разрешить")).toHaveProperty("disabled", true);
    expect(screen.getByText("Не сейчас")).toHaveProperty("disabled", true);
    expect(screen.getByRole("alert").textContent).toBe("Не получилось");
    expect(document.querySelectorAll(".first-run-details li")).toHaveLength(3);
  });

  it("gives two logos on one screen gradients of their own", () => {
    render(
      <>
        <VeloraLogo width={200} />
        <VeloraLogo width={150} />
      </>,
    );
    const ids = [...document.querySelectorAll("linearGradient")].map((g) => g.id);
    expect(new Set(ids).size).toBe(2);
    const fills = [...document.querySelectorAll("svg > g")].map((g) => g.getAttribute("fill"));
    expect(fills).toEqual(ids.map((id) => `url(#${id})`));
    expect([...document.querySelectorAll("svg")].map((s) => s.getAttribute("height"))).toEqual(["164", "123"]);
  });
});

describe("terms dialog", () => {
  it("keeps the dialog open with the failure text when acceptance fails", async () => {
    const onAccept = vi.fn(async () => Promise.reject(new Error("offline")));
    render(<TermsDialog open termsVersion="4" privacyVersion="3" previouslyAccepted onAccept={onAccept} onDecline={() => {}} />);
    expect(screen.getByText("Документы обновились")).toBeTruthy();
    expect(screen.getByText("редакция 4", { exact: false })).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByText("Принимаю"));
    });
    expect(screen.getByRole("alert").textContent).toBe("Не получилось отправить. Проверьте соединение и попробуйте снова.");
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});
