import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { isPanelEnabled, usePanelBridge, type PanelBridgeProps } from "./bridge";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  shell.on("panel_show", ok());
  shell.on("panel_hide", ok());
  shell.on("trace_note", ok());
});
afterEach(() => {
  cleanup();
  shell.remove();
});

function Host(props: PanelBridgeProps) {
  usePanelBridge(props);
  return null;
}
const task = { id: "t1", request: "x", status: "completed" };
const props = (over: Partial<PanelBridgeProps> = {}): PanelBridgeProps => ({
  enabled: false,
  sessionResolved: false,
  tasks: [{ chatId: "c1", title: "Чат", updatedAt: 0, messages: [{ id: "m", task }], runningMessageId: null, queuedMessageId: null, permission: null, question: null }],
  chatId: "c1",
  onSubmit: vi.fn(async () => ({ status: "accepted" as const, chatId: "c9" })),
  ...over,
});
const states = () => shell.emits().filter((e) => e.emit === "panel://state");

describe("usePanelBridge", () => {
  it("with the panel off: a snapshot only when the panel asks, panel_hide once resolved, intents still answered once per id", async () => {
    const p = props();
    const view = render(<Host {...p} />);
    await act(flush);
    expect(shell.calls("panel_hide")).toHaveLength(0);
    view.rerender(<Host {...p} sessionResolved />);
    await act(flush);
    expect(shell.calls("panel_hide")).toHaveLength(1);
    const intent = { kind: "submit", id: "i-1", chatId: null, text: "Отчёт", source: "text" };
    await act(async () => {
      shell.event("panel://intent", intent);
      shell.event("panel://intent", intent);
      shell.event("panel://intent", { kind: "submit", id: 7 });
      shell.event("panel://ready", {});
      await flush();
    });
    expect(p.onSubmit).toHaveBeenCalledTimes(1);
    const receipts = shell.emits().filter((e) => e.emit === "panel://receipt");
    expect(receipts.map((r) => [r.target, r.payload])).toEqual([
      ["floating-panel", { id: "i-1", status: "accepted", chatId: "c9" }],
      ["floating-panel", { id: "i-1", status: "accepted", chatId: "c9" }],
    ]);
    // Only the panel's own "ready" brought one: a panel shown by the wake word dictates with its voice settings.
    expect(states()).toHaveLength(1);
    expect((states()[0].payload as { voice: unknown }).voice).toEqual({ enabled: false, sampleRate: 16000 });
  });

  it("with the panel on: shows it, sends changed snapshots once and again on ready and shown", async () => {
    const p = props({ enabled: true, sessionResolved: true });
    const view = render(<Host {...p} />);
    await act(flush);
    expect(shell.calls("panel_show")).toHaveLength(1);
    view.rerender(<Host {...p} />);
    expect(states()).toHaveLength(1);
    await act(async () => {
      shell.event("panel://ready", {});
      shell.event("panel://shown", {});
      await flush();
    });
    expect(states()).toHaveLength(3);
    await act(async () => {
      shell.event("panel://intent", { kind: "hidden" });
      await flush();
    });
    expect(shell.calls("panel_hide")).toHaveLength(1);
  });
});

describe("isPanelEnabled", () => {
  it("is off while the user has not chosen the panel, and on only in the full signed-in state", () => {
    const base = { phase: "signed_in" as const, legalKnown: true, firstRunOpen: false, startupMainVisible: false };
    expect(isPanelEnabled(base)).toBe(false);
    expect(isPanelEnabled({ ...base, userEnabled: true })).toBe(true);
    expect(isPanelEnabled({ ...base, userEnabled: true, startupMainVisible: true })).toBe(false);
  });
});
