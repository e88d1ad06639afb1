import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, flush, installFakeShell, ok, type FakeShell } from "../../testing/fakeShell";
import { setCurrentZoomFactor } from "../zoom";
import * as browser from "./browser";
import * as files from "./files";
import * as lifecycle from "./lifecycle";
import * as overlay from "./overlay";
import * as remote from "./remote";
import * as sessions from "./sessions";
import * as tools from "./tools";
import * as trace from "./trace";

const NOT_DESKTOP = { code: "not_desktop", message: "ВЕЛОРА работает только в desktop-приложении.", status: 0 };

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.remove();
  shell = null;
  setCurrentZoomFactor(1);
});

describe("outside the shell every wrapper follows its convention and calls nothing", () => {
  const neutral: [string, () => Promise<unknown>, unknown][] = [
    ["trace_note", () => trace.traceNote("x"), undefined],
    ["lifecycle_ui_ready", () => lifecycle.lifecycleUiReady(), undefined],
    ["lifecycle_exit_intent", () => lifecycle.lifecycleExitIntent("tray"), undefined],
    ["lifecycle_previous_exit", () => lifecycle.lifecyclePreviousExit(), null],
    ["lifecycle_live_tasks", () => lifecycle.lifecycleLiveTasks(), []],
    ["session_load", () => sessions.sessionLoad("c"), null],
    ["session_append", () => sessions.sessionAppend("c", "l"), undefined],
    ["session_delete", () => sessions.sessionDelete("c"), undefined],
    ["save_task_log", () => files.saveTaskLog({}), null],
    ["open_path", () => files.openPath("/tmp"), undefined],
    ["select_save_file", () => files.selectSaveFile("a", "xlsx"), null],
    ["select_directory", () => files.selectDirectory(), null],
    ["setup_starter_workspace", () => files.setupStarterWorkspace(), null],
    ["set_control_overlay", () => overlay.setControlOverlay(true), undefined],
    ["cancel_tool", () => tools.cancelTool("c"), undefined],
    ["browser_panel_status", () => browser.browserPanelStatus("c"), { chatId: "c", exists: false, open: false, url: null }],
    ["browser_panel_open", () => browser.browserPanelOpen("c", "https://x"), undefined],
    ["bridge_status", () => browser.bridgeStatus(), null],
    ["bridge_tabs", () => browser.bridgeTabs(), null],
    ["remote_autostart", () => remote.remoteAutostart(true), false],
    ["remote_keep_awake", () => remote.remoteKeepAwake(), null],
    ["app_launched_by_autostart", () => remote.appLaunchedByAutostart(), false],
    ["remote_qr_svg", () => remote.remoteQrSvg("t"), null],
    ["remote_device_name", () => remote.remoteDeviceName(), ""],
    ["file probe", () => tools.probeFile("/x"), { exists: false, videoProject: false }],
  ];
  it.each(neutral)("%s answers its neutral value", async (_name, call, expected) => {
    await expect(call()).resolves.toEqual(expected);
  });

  it("a listen wrapper gives a no-op unlisten", async () => {
    const unlisten = await browser.onBrowserPanelState(() => {});
    expect(() => unlisten()).not.toThrow();
  });

  it("desktop-only wrappers reject with their fixed texts", async () => {
    await expect(remote.remoteDownloadFile("u", "n")).rejects.toThrow(
      "Файлы с телефона принимает только приложение на компьютере",
    );
    await expect(remote.remoteUploadFile("/p")).rejects.toThrow(
      "Отправить файл на телефон может только приложение на компьютере",
    );
    await expect(files.fileChangePreview("/p")).rejects.toThrow("Просмотр изменений доступен в desktop-приложении");
  });

  it("a required call rejects with the not-desktop record", async () => {
    const { requiredCall } = await import("../../ipc/conventions");
    await expect(requiredCall("api_request", { method: "GET", path: "/me" })).rejects.toEqual(NOT_DESKTOP);
  });
});

describe("inside the shell", () => {
  it("sends the arguments each command reads", async () => {
    shell = installFakeShell();
    for (const cmd of ["lifecycle_exit_intent", "select_directory", "move_agent_cursor", "user_browser_finish", "file_change_preview", "remote_keep_awake", "lifecycle_task_progress", "session_prune"]) {
      shell.on(cmd, ok());
    }
    await lifecycle.lifecycleExitIntent("tray");
    await lifecycle.lifecycleTaskProgress("t1", 3, "tools");
    await files.selectDirectory();
    await overlay.moveAgentCursor(5, 6);
    await browser.userBrowserFinish("chat", "task");
    await browser.userBrowserFinish("", "task");
    await files.fileChangePreview("/f");
    await remote.remoteKeepAwake();
    await sessions.sessionPrune(["a", "b"]);
    expect(shell.calls().map((c) => [c.cmd, c.args])).toEqual([
      ["lifecycle_exit_intent", { reason: "tray", detail: null }],
      ["lifecycle_task_progress", { taskId: "t1", calls: 3, stage: "tools" }],
      ["select_directory", { defaultPath: null }],
      ["move_agent_cursor", { x: 5, y: 6, kind: null }],
      ["user_browser_finish", { chatId: "chat", taskId: "task" }],
      ["file_change_preview", { path: "/f", backupId: null }],
      ["remote_keep_awake", { wanted: null }],
      ["session_prune", { keep: ["a", "b"] }],
    ]);
  });

  it("scales the browser pane's bounds by the interface zoom", async () => {
    shell = installFakeShell();
    shell.on("browser_panel_set_bounds", ok());
    setCurrentZoomFactor(1.25);
    await browser.browserPanelSetBounds("c", { x: 10, y: 20, width: 400, height: 300 });
    expect(shell.calls("browser_panel_set_bounds")[0].args).toEqual({
      chatId: "c",
      bounds: { x: 12.5, y: 25, width: 500, height: 375 },
    });
  });

  it("fire-and-forget wrappers swallow native errors; optional ones pass them on", async () => {
    shell = installFakeShell();
    shell.on("trace_note", fail("boom"));
    shell.on("session_load", fail("disk"));
    shell.on("remote_autostart", fail({ code: "x" }));
    await expect(trace.traceNote("m")).resolves.toBeUndefined();
    await expect(sessions.sessionLoad("c")).rejects.toBe("disk");
    await expect(remote.remoteAutostart(true)).rejects.toEqual({ code: "x" });
  });

  it.each([
    ["a failure", fail("no")],
    ["null", ok(null)],
    ["a non-list", ok({ ids: ["t"] })],
  ])("lifecycle_live_tasks answers an empty list for %s", async (_name, reply) => {
    shell = installFakeShell();
    shell.on("lifecycle_live_tasks", reply);
    await expect(lifecycle.lifecycleLiveTasks()).resolves.toEqual([]);
  });

  it("bridge status and previous exit answer null on error", async () => {
    shell = installFakeShell();
    shell.on("bridge_status", fail("down"));
    shell.on("lifecycle_previous_exit", fail("down"));
    await expect(browser.bridgeStatus()).resolves.toBeNull();
    await expect(lifecycle.lifecyclePreviousExit()).resolves.toBeNull();
  });

  it.each([
    [true, true],
    [1, false],
    ["true", false],
    [null, false],
  ])("app_launched_by_autostart answering %j counts as %s", async (answer, expected) => {
    shell = installFakeShell();
    shell.on("app_launched_by_autostart", ok(answer));
    await expect(remote.appLaunchedByAutostart()).resolves.toBe(expected);
  });

  it("starter workspace failure is logged and yields null", async () => {
    shell = installFakeShell();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("setup_starter_workspace", fail("no home"));
    await expect(files.setupStarterWorkspace()).resolves.toBeNull();
    expect(error).toHaveBeenCalledWith("Starter workspace setup failed", "no home");
  });

  it("browser-panel-state listeners get the payload itself", async () => {
    shell = installFakeShell();
    const got: unknown[] = [];
    const unlisten = await browser.onBrowserPanelState((s) => got.push(s));
    shell.event("browser-panel-state", { chatId: "c", open: true });
    unlisten();
    shell.event("browser-panel-state", { chatId: "c", open: false });
    expect(got).toEqual([{ chatId: "c", open: true }]);
  });
});

describe("file probe", () => {
  it("runs file_info through execute_tool and reads size and video_project", async () => {
    shell = installFakeShell();
    shell.on("trace_note", ok());
    shell.on("execute_tool", (args) => {
      const request = args.request as { args: { path: string } };
      return request.args.path === "/v"
        ? ok({ ok: true, data: { size: 10, video_project: true } })
        : ok({ ok: true, data: { size: "10", video_project: "yes" } });
    });
    await expect(tools.probeFile("/v", "task-1")).resolves.toEqual({ exists: true, videoProject: true });
    await expect(tools.probeFile("/w")).resolves.toEqual({ exists: false, videoProject: false });
    const request = shell.calls("execute_tool")[0].args.request as Record<string, unknown>;
    expect(request).toEqual({
      name: "file_info",
      args: { path: "/v" },
      call_id: expect.stringMatching(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/),
      task_id: "task-1",
      workspace_guard: null,
      browser_session_id: null,
    });
  });

  it("answers both false when the tool call fails", async () => {
    shell = installFakeShell();
    shell.on("execute_tool", fail("Выполнение остановлено пользователем"));
    await expect(tools.probeFile("/x")).resolves.toEqual({ exists: false, videoProject: false });
  });
});

describe("call watcher", () => {
  it("notes the start, every 3 s while pending, and the end", async () => {
    vi.useFakeTimers();
    try {
      shell = installFakeShell();
      shell.on("trace_note", ok());
      let finish: (v: string) => void = () => {};
      const watched = trace.watchCall("read_file call=1", new Promise<string>((r) => (finish = r)));
      await vi.advanceTimersByTimeAsync(6500);
      finish("done");
      await expect(watched).resolves.toBe("done");
      await vi.advanceTimersByTimeAsync(10000);
      const notes = shell.calls("trace_note").map((c) => c.args.message);
      expect(notes).toEqual([
        "read_file call=1 invoked",
        "read_file call=1 still awaiting 3s",
        "read_file call=1 still awaiting 6s",
        "read_file call=1 settled in 6500 ms",
      ]);
      expect(shell.calls("trace_note")[0].args.scope).toBe("ui");
    } finally {
      vi.useRealTimers();
    }
  });

  it("passes a rejection through", async () => {
    await expect(trace.watchCall("x", Promise.reject("bad"))).rejects.toBe("bad");
    await flush();
  });
});
