import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import type { PanelSnapshot } from "./types";
import { contextWindowOf, panelUpdateOf, panelVoiceOf, useMainWindowPanelBridge, type MainPanelBridgeProps } from "./mainWindow";

describe("what the main window tells the panel", () => {
  it.each<[string, unknown, ReturnType<typeof contextWindowOf>]>([
    ["an open window", { appName: "LibreOffice Calc", windowTitle: "отчёт.xlsx", windowId: 7, stillOpen: true }, { appName: "LibreOffice Calc", windowTitle: "отчёт.xlsx" }],
    ["a window without a title", { appName: "Терминал", windowId: 8, stillOpen: true }, { appName: "Терминал", windowTitle: "" }],
    ["a closed window", { appName: "Терминал", windowId: 8, stillOpen: false }, null],
    ["no window seen yet", null, null],
    ["junk", { appName: 5 }, null],
  ])("context: %s", (_, foreground, expected) => {
    expect(contextWindowOf(foreground)).toEqual(expected);
  });

  it.each<[string, MainPanelBridgeProps["voice"], { enabled: boolean; sampleRate: number }]>([
    ["no voice section", null, { enabled: false, sampleRate: 16_000 }],
    ["switched on at 24 kHz", { enabled: true, sampleRateHertz: 24_000 }, { enabled: true, sampleRate: 24_000 }],
    ["a truthy text and a bad rate", { enabled: "yes", sampleRateHertz: -1 }, { enabled: false, sampleRate: 16_000 }],
  ])("voice: %s", (_, voice, expected) => {
    expect(panelVoiceOf(voice)).toEqual(expected);
  });

  it.each<[string, Parameters<typeof panelUpdateOf>[0], ReturnType<typeof panelUpdateOf>]>([
    ["no updater in this build", { phase: "unsupported" }, null],
    ["downloading", { phase: "downloading", version: "1.4.0" }, null],
    ["ready", { phase: "ready", version: "1.4.0" }, { version: "1.4.0", installing: false }],
    ["installing", { phase: "installing", version: "1.4.0" }, { version: "1.4.0", installing: true }],
  ])("update: %s", (_, updater, expected) => {
    expect(panelUpdateOf(updater)).toEqual(expected);
  });
});

describe("useMainWindowPanelBridge", () => {
  let shell: FakeShell;
  beforeEach(() => {
    localStorage.clear();
    shell = installFakeShell();
    for (const cmd of ["panel_show", "panel_hide", "trace_note", "telemetry_track"]) shell.on(cmd, ok());
    shell.on("chat_store_load", ok([]));
    shell.on("chat_store_save", ok());
  });
  afterEach(() => {
    cleanup();
    shell.remove();
  });

  function Host(props: MainPanelBridgeProps) {
    useMainWindowPanelBridge(props);
    return null;
  }

  it("sends the first-run, access, voice, block and context state, and routes the access answer", async () => {
    const decide = vi.fn();
    render(
      <Host
        enabled
        sessionResolved
        firstRun
        computerAccessPending
        foreground={{ appName: "Firefox", windowTitle: "Почта", windowId: 3, stillOpen: true }}
        voice={{ enabled: true, sampleRateHertz: 16_000 }}
        blockedReason="Нет связи с сервером"
        updater={{ phase: "unsupported" }}
        onComputerAccessDecision={decide}
      />,
    );
    await act(flush);
    const states = shell.emits().filter((e) => e.emit === "panel://state");
    expect(states.length).toBeGreaterThan(0);
    const snapshot = states.at(-1)!.payload as PanelSnapshot;
    expect(snapshot).toMatchObject({
      computerAccessPending: true,
      voice: { enabled: true, sampleRate: 16_000 },
      blockedReason: "Нет связи с сервером",
      context: { appName: "Firefox", windowTitle: "Почта" },
      update: null,
      // The panel's own first run belongs to users who chose the panel; nobody can in this build.
      firstRun: false,
    });
    await act(async () => {
      shell.event("panel://intent", { kind: "computer-access", allowed: true });
      await flush();
    });
    expect(decide).toHaveBeenCalledWith(true);
  });
});
