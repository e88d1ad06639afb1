import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emit, emitTo, invoke, isDesktopShell, listen, pendingCalls } from "./core";
import { fail, flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";

const NOT_DESKTOP = { code: "not_desktop", message: "ВЕЛОРА работает только в desktop-приложении.", status: 0 };

describe("outside the shell", () => {
  it("reports no shell and rejects every raw call with the not-desktop record", async () => {
    expect(isDesktopShell()).toBe(false);
    await expect(invoke("system_locale")).rejects.toEqual(NOT_DESKTOP);
    await expect(emit("velora://theme-changed", "dark")).rejects.toEqual(NOT_DESKTOP);
    await expect(emitTo("main", "panel://state", {})).rejects.toEqual(NOT_DESKTOP);
    await expect(listen("panel://shown", () => {})).rejects.toEqual(NOT_DESKTOP);
  });

  it("needs a callable handler, not just the object", () => {
    window.webkit = { messageHandlers: { velora: {} as never } };
    expect(isDesktopShell()).toBe(false);
    delete window.webkit;
  });
});

describe("invoke inside the shell", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => shell.remove());

  it("posts {id, cmd, args} with JSON args and resolves with the answer", async () => {
    shell.on("session_load", (args) => ok(`log of ${args.chatId}`));
    const answer = await invoke("session_load", { chatId: "c1", dropped: undefined, when: new Date(0) });
    expect(answer).toBe("log of c1");
    const [call] = shell.calls("session_load");
    expect(call).toEqual({ id: expect.any(Number), cmd: "session_load", args: { chatId: "c1", when: "1970-01-01T00:00:00.000Z" } });
  });

  it("gives each call its own id and settles overlapping calls independently", async () => {
    const a = invoke("execute_tool", { request: { name: "a" } });
    const b = invoke("execute_tool", { request: { name: "b" } });
    const [ca, cb] = shell.calls("execute_tool");
    expect(ca.id).not.toBe(cb.id);
    shell.answer(cb.id, true, "B");
    shell.answer(ca.id, true, "A");
    await expect(a).resolves.toBe("A");
    await expect(b).resolves.toBe("B");
    expect(pendingCalls()).toBe(0);
  });

  it("rejects with the native value unchanged: a text or an error record", async () => {
    const record = { code: "unauthorized", message: "Войдите снова", details: null, status: 401 };
    shell.on("api_request", fail(record));
    shell.on("session_write", fail("command session_write missing required key chatId"));
    await expect(invoke("api_request", { method: "GET", path: "/me" })).rejects.toEqual(record);
    await expect(invoke("session_write", {})).rejects.toBe("command session_write missing required key chatId");
  });

  it("answers exactly once: later and unknown answers are ignored", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const seen: unknown[] = [];
    const call = invoke("backend_info").then(
      (v) => seen.push(["ok", v]),
      (e) => seen.push(["err", e]),
    );
    const { id } = shell.calls("backend_info")[0];
    shell.answer(id, true, 1);
    shell.answer(id, false, "late");
    shell.answer(id + 1000, true, "stray");
    await call;
    await flush();
    expect(seen).toEqual([["ok", 1]]);
    expect(warn).toHaveBeenCalledTimes(2);
  });

  it("treats only ok === true as success", async () => {
    const call = invoke("system_locale");
    shell.answer(shell.calls("system_locale")[0].id, 1 as unknown as boolean, "x");
    await expect(call).rejects.toBe("x");
  });

  it("rejects when posting throws or the handler's reply promise fails", async () => {
    window.webkit!.messageHandlers!.velora = {
      postMessage() {
        throw new Error("DataCloneError");
      },
    };
    await expect(invoke("trace_note", { scope: "ui", message: "m" })).rejects.toBe("DataCloneError");
    window.webkit!.messageHandlers!.velora = { postMessage: () => Promise.reject(new Error("handler gone")) };
    await expect(invoke("trace_note", {})).rejects.toBe("handler gone");
    expect(pendingCalls()).toBe(0);
  });

  it("rejects arguments that have no JSON form without posting", async () => {
    const looped: Record<string, unknown> = {};
    looped.self = looped;
    await expect(invoke("save_task_log", { task: looped })).rejects.toMatch(/circular/i);
    expect(shell.calls()).toHaveLength(0);
  });
});

describe("events", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => shell.remove());

  it("delivers {event, payload} to the listeners of that name only", async () => {
    const got: unknown[] = [];
    await listen("panel://shown", (e) => got.push(e));
    await listen("panel://attention", () => got.push("wrong"));
    shell.event("panel://shown", { at: 1 });
    expect(got).toEqual([{ event: "panel://shown", payload: { at: 1 } }]);
  });

  it("unlisten stops delivery, once per registration, and may run inside a handler", async () => {
    const got: string[] = [];
    const handler = () => got.push("h");
    const first = await listen("x", handler);
    await listen("x", handler);
    let selfStop: () => void = () => {};
    selfStop = await listen("x", () => {
      got.push("once");
      selfStop();
    });
    shell.event("x", null);
    first();
    first();
    shell.event("x", null);
    expect(got).toEqual(["h", "h", "once", "h"]);
  });

  it("keeps delivering when one handler throws", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const got: number[] = [];
    await listen("y", () => {
      throw new Error("boom");
    });
    await listen("y", (e) => got.push(e.payload as number));
    expect(() => shell.event("y", 7)).not.toThrow();
    expect(got).toEqual([7]);
    expect(error).toHaveBeenCalled();
  });

  it("emits to every window or to one label, answered like a call", async () => {
    await emit("velora://locale-changed", "en");
    await emitTo("floating-panel", "panel://launch", { mode: "new" });
    await emit("panel://ready");
    expect(shell.emits()).toEqual([
      { id: expect.any(Number), emit: "velora://locale-changed", target: null, payload: "en" },
      { id: expect.any(Number), emit: "panel://launch", target: "floating-panel", payload: { mode: "new" } },
      { id: expect.any(Number), emit: "panel://ready", target: null, payload: null },
    ]);
  });

  it("rejects a refused emit and an emit without a name or label", async () => {
    window.webkit!.messageHandlers!.velora = {
      postMessage(m: unknown) {
        const id = (m as { id: number }).id;
        queueMicrotask(() => window.__VELORA_IPC__!.resolve(id, false, "Command plugin:event|emit_to not allowed by ACL"));
      },
    };
    await expect(emitTo("main", "panel://state", 1)).rejects.toBe("Command plugin:event|emit_to not allowed by ACL");
    await expect(emit("", 1)).rejects.toBeTruthy();
    await expect(emitTo("", "e", 1)).rejects.toBeTruthy();
  });
});

describe("channels", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => shell.remove());

  it("passes the channel as its number and delivers its messages until the call settles", async () => {
    const { invokeWithChannel } = await import("./core");
    const got: unknown[] = [];
    const call = invokeWithChannel("auto_update_prepare", "onEvent", (m) => got.push(m));
    const [posted] = shell.calls("auto_update_prepare");
    const channelId = posted.args.onEvent as number;
    expect(typeof channelId).toBe("number");
    window.__VELORA_IPC__!.channel(channelId, { event: "Started", data: { contentLength: 10 } });
    window.__VELORA_IPC__!.channel(channelId, { event: "Finished" });
    shell.answer(posted.id, true, { version: "2.0.0" });
    await expect(call).resolves.toEqual({ version: "2.0.0" });
    window.__VELORA_IPC__!.channel(channelId, { event: "late" });
    window.__VELORA_IPC__!.channel(channelId + 1, { event: "other" });
    expect(got).toEqual([{ event: "Started", data: { contentLength: 10 } }, { event: "Finished" }]);
  });
});

describe("window handle", () => {
  it("calls the shell's window commands for the calling window without naming a label", async () => {
    const shell = installFakeShell();
    try {
      shell.on("plugin:window|outer_size", ok({ width: 1600, height: 1000 }));
      shell.on("plugin:window|minimize", ok(null));
      shell.on("plugin:webview|set_webview_zoom", ok(null));
      const win = await import("./window");
      await expect(win.outerSize()).resolves.toEqual({ width: 1600, height: 1000 });
      await expect(win.minimizeWindow()).resolves.toBeUndefined();
      await win.setWebviewZoom(1.25);
      expect(shell.calls().map((c) => [c.cmd, c.args])).toEqual([
        ["plugin:window|outer_size", {}],
        ["plugin:window|minimize", {}],
        ["plugin:webview|set_webview_zoom", { value: 1.25 }],
      ]);
    } finally {
      shell.remove();
    }
  });
});
