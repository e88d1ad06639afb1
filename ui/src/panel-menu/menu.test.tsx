import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { MenuSizeReporter, MenuStateKeeper, PanelMenuApp } from "./PanelMenuApp";

const menu = (generation: number, micMuted = false) => ({ generation, above: false, pinRight: true, state: { micMuted, showInCapture: false } });

describe("menu state", () => {
  it("keeps a later event over an older pull and ignores malformed states", () => {
    const k = new MenuStateKeeper();
    expect(k.fromEvent(menu(5))).toBe(true);
    expect(k.fromPull(menu(4))).toBe(false);
    expect(k.fromPull(menu(5))).toBe(false);
    expect(k.fromPull(menu(6))).toBe(true);
    expect(k.fromEvent({ generation: "7" })).toBe(false);
    expect(k.current?.generation).toBe(6);
  });

  it("reports equal sizes once per generation and never a zero size", () => {
    const send = vi.fn();
    const r = new MenuSizeReporter(send);
    r.report(0, 300, 1);
    r.report(300, 0, 1);
    r.report(319.4, 300, 1);
    r.report(319.9, 300, 1);
    r.report(320, 300, 2);
    expect(send.mock.calls).toEqual([[320, 300, 1], [320, 300, 2]]);
  });
});

describe("the menu page", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
    shell.on("panel_menu_pull", ok(menu(3, true)));
    shell.on("panel_menu_resize", ok());
  });
  afterEach(() => {
    cleanup();
    shell.remove();
  });

  it("shows the six items and sends the chosen one to the panel", async () => {
    const view = render(<PanelMenuApp />);
    await act(async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
    });
    const items = view.container.querySelectorAll(".menu-item");
    expect([...items].map((i) => i.getAttribute("data-kind"))).toEqual(["mute", "capture", "open-main", "settings", "hide", "exit"]);
    expect(items[0].textContent).toContain("Включить голосовую активацию");
    fireEvent.click(screen.getByText("Скрыть до перезапуска"));
    await act(async () => void (await Promise.resolve()));
    expect(shell.emits().at(-1)).toMatchObject({ emit: "panel-menu://action", target: "floating-panel", payload: { kind: "hide" } });
  });
});
