import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { resetEventQueue } from "../errors/telemetry";
import { decideLaunchSurface, LaunchController, type LaunchInputs } from "./launch";

const base: LaunchInputs = {
  phase: "signed_in",
  legalKnown: true,
  meUnavailable: false,
  firstRunFrameDue: false,
  autostart: false,
  panelEnabled: false,
};

describe("the launch surface", () => {
  it.each<[string, Partial<LaunchInputs>, string]>([
    ["session loading", { phase: "loading" }, "wait"],
    ["autostart flag not known", { autostart: null }, "wait"],
    ["signed out, even at login", { phase: "signed_out", autostart: true }, "main"],
    ["terms unknown", { legalKnown: false }, "wait"],
    ["terms unavailable", { legalKnown: false, meUnavailable: true, autostart: true }, "main"],
    ["first-run frame at login", { firstRunFrameDue: true, autostart: true }, "main"],
    ["at login", { autostart: true, panelEnabled: true }, "tray"],
    ["panel enabled", { panelEnabled: true }, "panel"],
    ["plain start", {}, "main"],
  ])("%s", (_, over, surface) => {
    expect(decideLaunchSurface({ ...base, ...over })).toBe(surface);
  });
});

describe("the launch controller", () => {
  let shell: FakeShell;
  beforeEach(() => {
    resetEventQueue();
    shell = installFakeShell();
    for (const cmd of ["panel_show_boot", "panel_show_main", "panel_show", "trace_note"]) shell.on(cmd, ok(null));
  });
  afterEach(() => shell.remove());
  const launches = () => shell.emits().filter((e) => e.emit === "panel://launch");
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it("shows the capsule at mount, decides once and answers every later panel start", async () => {
    const c = new LaunchController();
    c.mount();
    expect(c.update({ ...base, phase: "loading" })).toBeNull();
    expect(c.update(base)).toBe("main");
    expect(c.update({ ...base, autostart: true })).toBe("main");
    await flush();
    expect(shell.calls("panel_show_boot")).toHaveLength(1);
    expect(shell.calls("panel_show_main")).toHaveLength(1);
    expect(launches()).toEqual([{ id: expect.any(Number), emit: "panel://launch", target: "floating-panel", payload: { surface: "main" } }]);
    expect(shell.calls("trace_note")[0].args).toEqual({ scope: "ui", message: "launch: surface=main phase=signed_in" });
    expect(c.startupMainVisible).toBe(true);
    shell.event("panel://ready", {});
    await flush();
    expect(launches()).toHaveLength(2);
    c.unmount();
  });

  it("keeps a start at login in the tray and still tells a panel that starts later", async () => {
    const c = new LaunchController();
    c.mount();
    shell.event("panel://ready", {});
    await flush();
    expect(launches()).toHaveLength(0);
    expect(c.update({ ...base, autostart: true })).toBe("tray");
    await flush();
    expect(launches()).toHaveLength(0);
    expect(shell.calls("panel_show_main")).toHaveLength(0);
    shell.event("panel://ready", {});
    await flush();
    expect(launches().map((e) => e.payload)).toEqual([{ surface: "main" }]);
    c.unmount();
  });

  it("turns a hidden main window into the panel only when the panel is in use", async () => {
    let ctx = { panelActive: false, panelEnabled: false, signedIn: true };
    const c = new LaunchController(() => ctx);
    c.mount();
    c.update(base);
    shell.event("main://hidden", {});
    await flush();
    expect(shell.calls("panel_show")).toHaveLength(0);
    ctx = { panelActive: false, panelEnabled: true, signedIn: true };
    shell.event("main://hidden", {});
    await flush();
    await flush();
    expect(shell.calls("panel_show")).toHaveLength(1);
    expect(shell.emits().some((e) => e.emit === "panel://attention")).toBe(true);
    expect(c.startupMainVisible).toBe(false);
    c.unmount();
  });
});
