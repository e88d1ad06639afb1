import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, ok, type FakeShell } from "../testing/fakeShell";

let shell: FakeShell;
let legal: Record<string, unknown>;

beforeAll(async () => {
  await import("./MainApp");
}, 60_000);

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  shell = installFakeShell();
  legal = { accepted: false, previously_accepted: false, terms_version: "5", privacy_version: "4" };
  shell.on("backend_info", ok({ base_url: "", device_id: "dev-1234567890", app_version: "1.6.7", os: "linux", os_version: "", has_stored_session: false }));
  shell.on("auth_restore", ok(null));
  shell.on("auth_guest", ok({ user: { user_id: "g1", is_guest: true }, balance: { credits: 50 } }));
  shell.on("api_public_get", ok({ serviceEnabled: true, signup: { guestEnabled: true } }));
  shell.on("api_request", (args) => {
    if (args.path === "/me") return ok({ plan: null, legal });
    if (args.path === "/me/legal-acceptance") {
      legal = { ...legal, accepted: true, previously_accepted: true };
      return ok({ legal });
    }
    if (args.path === "/config") return ok({ serviceEnabled: true });
    return ok({});
  });
  shell.on("app_launched_by_autostart", ok(false));
  for (const cmd of ["panel_show_boot", "panel_show_main", "trace_note", "lifecycle_ui_ready", "context_current"]) shell.on(cmd, ok(null));
  shell.on("setup_starter_workspace", ok({ path: "/home/u/velora" }));
  shell.on("execute_tool", ok({ ok: true, data: { home_directory: "/home/u" } }));
});
afterEach(() => {
  cleanup();
  shell.remove();
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
  });

describe("the main window's root", () => {
  it("takes a fresh guest through the terms and the computer question into the workspace", async () => {
    const { MainApp, desktop } = await import("./MainApp");
    render(<MainApp />);
    expect(document.querySelector(".boot-screen")).not.toBeNull();
    await settle();
    await settle();
    expect(screen.getByRole("heading").textContent).toBe("Познакомьтесь с ВЕЛОРОЙ");
    expect(shell.calls("panel_show_boot")).toHaveLength(1);
    expect(shell.calls("panel_show_main")).toHaveLength(1);
    expect(localStorage.getItem("velora-starter-workspace")).toBe("/home/u/velora");
    expect(desktop.homePath).toBe("/home/u");
    expect(shell.calls("execute_tool")[0].args.request).toMatchObject({ name: "get_system_info", call_id: expect.stringMatching(/^system-info-/) });

    fireEvent.click(screen.getByText("Принимаю и продолжаю"));
    await settle();
    expect(shell.calls("api_request").find((c) => c.args.path === "/me/legal-acceptance")?.args.body).toEqual({ terms_version: "5", privacy_version: "4" });
    expect(screen.getByRole("heading").textContent).toBe("Разрешить ВЕЛОРЕ управлять компьютером?");

    fireEvent.click(screen.getByText("Не сейчас"));
    await settle();
    expect(document.querySelector(".desktop-shell.sidebar-collapsed")).not.toBeNull();
    expect(document.querySelector(".chat-greeting")?.textContent).toContain("Привет, я ВЕЛОРА.");
    expect(localStorage.getItem("velora-computer-consent-decision-v1")).toBe("deferred");
    expect(screen.getByText("Пропустить знакомство")).toBeTruthy();
  }, 20_000);

  it("opens the terms dialog over the workspace for a new revision, and Ctrl+K is left alone under it", async () => {
    legal = { accepted: false, previously_accepted: true, terms_version: "6", privacy_version: "4" };
    const { MainApp } = await import("./MainApp");
    render(<MainApp />);
    await settle();
    await settle();
    expect(screen.getByRole("dialog").textContent).toContain("Документы обновились");
    const event = new KeyboardEvent("keydown", { key: "k", code: "KeyK", ctrlKey: true, cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
    fireEvent.click(screen.getByText("Принимаю"));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    const again = new KeyboardEvent("keydown", { key: "л", ctrlKey: true, cancelable: true });
    window.dispatchEvent(again);
    expect(again.defaultPrevented).toBe(true);
  });

  it("shows the offline banner and locks the composer when the guest sign-in finds no network", async () => {
    shell.on("auth_guest", () => ({ ok: false, value: { code: "network_unavailable", message: "x", status: 0 } }));
    const { MainApp } = await import("./MainApp");
    render(<MainApp />);
    await settle();
    await settle();
    expect(document.body.innerHTML).toContain("status-banner");
    expect(document.querySelector(".status-banner.offline")?.textContent).toContain("Не удаётся связаться с сервером ВЕЛОРЫ.");
    expect(document.querySelector(".chat-column")?.getAttribute("data-composer-locked")).toBe("true");
    expect(document.querySelector<HTMLTextAreaElement>(".composer-input")?.disabled).toBe(true);
  });
});
