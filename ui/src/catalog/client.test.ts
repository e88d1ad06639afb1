import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import {
  CANCEL_GRACE_MS,
  NOT_IN_SHELL_TEXT,
  argsForWorkspace,
  STOPPED_BEFORE_START_TEXT,
  STOPPED_NO_ANSWER_TEXT,
  cancelNativeTool,
  executeNativeTool,
  fileExists,
  joinArgsToWorkspace,
} from "./client";

let shell: FakeShell | null = null;

const microtasks = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};
const notes = () => shell!.calls("trace_note").map((c) => c.args.message as string);
const call = { id: "c1", name: "run_command", args: { command: "sleep 100" } };

afterEach(() => {
  shell?.remove();
  shell = null;
  vi.useRealTimers();
});

describe("outside the desktop shell", () => {
  it("answers at once with the developer hint and sends nothing", async () => {
    const answer = await executeNativeTool(call, null, new AbortController().signal);
    expect(answer).toEqual({ ok: false, error: NOT_IN_SHELL_TEXT });
    expect(NOT_IN_SHELL_TEXT).toContain("scripts/run");
    await expect(cancelNativeTool("c1")).resolves.toBeUndefined();
  });
});

describe("executeNativeTool in the shell", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    shell = installFakeShell();
    shell.on("trace_note", ok());
    shell.on("cancel_tool", ok());
  });

  it("sends the request record and passes the answer through unchanged", async () => {
    const answer = { ok: true, data: { x: 1 }, artifacts: [{ name: "a", path: "/a", kind: "file" }] };
    shell!.on("execute_tool", ok(answer));
    await expect(executeNativeTool(call, "/work", null, "t1", "b1")).resolves.toEqual(answer);
    expect(shell!.calls("execute_tool")[0].args).toEqual({
      request: {
        name: "run_command",
        args: { command: "sleep 100" },
        call_id: "c1",
        task_id: "t1",
        workspace_guard: "/work",
        browser_session_id: "b1",
      },
    });
    expect(notes()).toEqual(["run_command call=c1 invoked", "run_command call=c1 settled in 0 ms"]);
  });

  it("sends absent fields as null", async () => {
    shell!.on("execute_tool", ok({ ok: true }));
    await executeNativeTool({ id: "c2", name: "calc", args: { expression: "1" } });
    const request = shell!.calls("execute_tool")[0].args.request as Record<string, unknown>;
    expect(request).toMatchObject({ task_id: null, workspace_guard: null, browser_session_id: null });
  });

  it("does not send a call whose stop already fired", async () => {
    const stop = new AbortController();
    stop.abort();
    await expect(executeNativeTool(call, null, stop.signal)).resolves.toEqual({
      ok: false,
      error: STOPPED_BEFORE_START_TEXT,
    });
    expect(shell!.calls("execute_tool")).toHaveLength(0);
    expect(shell!.calls("cancel_tool")).toHaveLength(0);
  });

  it("a stop during a call that never answers sends one cancel and ends with the grace text", async () => {
    shell!.on("execute_tool", "pending");
    const stop = new AbortController();
    let result: unknown = null;
    void executeNativeTool(call, null, stop.signal).then((r) => (result = r));
    await microtasks();
    stop.abort();
    stop.abort();
    await microtasks();
    expect(shell!.calls("cancel_tool").map((c) => c.args)).toEqual([{ callId: "c1" }]);
    await vi.advanceTimersByTimeAsync(CANCEL_GRACE_MS - 1);
    expect(result).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toEqual({ ok: false, error: STOPPED_NO_ANSWER_TEXT });
    // The native side answering late changes nothing and throws nothing.
    const id = shell!.calls("execute_tool")[0].id;
    shell!.answer(id, false, "late failure");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(shell!.calls("cancel_tool")).toHaveLength(1);
    expect(notes().filter((n) => n.includes("settled in"))).toHaveLength(1);
    expect(notes().filter((n) => n.includes("still awaiting"))).toHaveLength(0);
  });

  it("a native answer inside the grace wins over the grace text", async () => {
    shell!.on("execute_tool", "pending");
    const stop = new AbortController();
    const pending = executeNativeTool(call, null, stop.signal);
    await microtasks();
    stop.abort();
    await vi.advanceTimersByTimeAsync(1_500);
    const stopped = { ok: false, error: "Выполнение остановлено пользователем; ожидание результата прервано" };
    shell!.answer(shell!.calls("execute_tool")[0].id, true, stopped);
    await expect(pending).resolves.toEqual(stopped);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(shell!.calls("cancel_tool")).toHaveLength(1);
  });

  it("a native rejection reaches the caller once and the grace never fires after it", async () => {
    shell!.on("execute_tool", fail("Нужен строковый аргумент command, пришло: null"));
    const stop = new AbortController();
    const outcome = executeNativeTool(call, null, stop.signal).then(
      () => "resolved",
      (err: unknown) => err,
    );
    await expect(outcome).resolves.toBe("Нужен строковый аргумент command, пришло: null");
    stop.abort();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(shell!.calls("cancel_tool")).toHaveLength(0);
  });

  it("without a stop signal a rejection rejects", async () => {
    shell!.on("execute_tool", fail("boom"));
    await expect(executeNativeTool(call)).rejects.toBe("boom");
  });

  it("notes the wait every three seconds", async () => {
    shell!.on("execute_tool", "pending");
    const pending = executeNativeTool(call, null, new AbortController().signal);
    await vi.advanceTimersByTimeAsync(7_000);
    shell!.answer(shell!.calls("execute_tool")[0].id, true, { ok: true });
    await pending;
    expect(notes()).toEqual([
      "run_command call=c1 invoked",
      "run_command call=c1 still awaiting 3s",
      "run_command call=c1 still awaiting 6s",
      "run_command call=c1 settled in 7000 ms",
    ]);
  });

  it("stopping one call leaves another running", async () => {
    shell!.on("execute_tool", "pending");
    const a = new AbortController();
    const b = new AbortController();
    let second: unknown = null;
    void executeNativeTool({ ...call, id: "a" }, null, a.signal);
    void executeNativeTool({ ...call, id: "b" }, null, b.signal).then((r) => (second = r));
    await microtasks();
    a.abort();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(shell!.calls("cancel_tool").map((c) => c.args)).toEqual([{ callId: "a" }]);
    expect(second).toBeNull();
  });
});

describe("fileExists", () => {
  it("runs file_info with a fresh call id and reads size and video_project", async () => {
    shell = installFakeShell();
    shell.on("trace_note", ok());
    shell.on("execute_tool", (args) => {
      const request = args.request as { args: { path: string } };
      return request.args.path === "/v"
        ? ok({ ok: true, data: { size: 3, video_project: true } })
        : ok({ ok: false, error: "Файл не найден: /w" });
    });
    await expect(fileExists("/v", "t")).resolves.toEqual({ exists: true, videoProject: true });
    await expect(fileExists("/w")).resolves.toEqual({ exists: false, videoProject: false });
    const [first, second] = shell.calls("execute_tool").map((c) => c.args.request as Record<string, unknown>);
    expect(first.call_id).not.toBe(second.call_id);
    expect(first).toMatchObject({ name: "file_info", task_id: "t", workspace_guard: null, browser_session_id: null });
  });
});

describe("joinArgsToWorkspace", () => {
  const cases: [string, Record<string, unknown>, string, Record<string, unknown>][] = [
    ["dot segments are normalised", { path: "docs/../report.xlsx" }, "/Users/a/work", { path: "/Users/a/work/report.xlsx" }],
    ["web addresses stay", { path: "https://x.ru/a" }, "/w", { path: "https://x.ru/a" }],
    ["empty path stays", { path: "" }, "/w", { path: "" }],
    ["paths list", { paths: ["a.txt", "/tmp/b.txt", 5] }, "/Users/a/work", { paths: ["/Users/a/work/a.txt", "/tmp/b.txt", 5] }],
    ["every path key", { from: "a", to: "b", destination: "c", cwd: ".", query: "x/y" }, "/w/",
      { from: "/w/a", to: "/w/b", destination: "/w/c", cwd: "/w/", query: "x/y" }],
    ["Windows folder uses backslashes", { path: "sub/file.txt" }, "C:\\Users\\a", { path: "C:\\Users\\a\\sub\\file.txt" }],
    ["climbing above the drive keeps the plain join", { to: "..\\..\\..\\x" }, "C:\\work", { to: "C:\\work\\..\\..\\..\\x" }],
    ["absolute Windows path stays", { path: "D:/data/x" }, "/w", { path: "D:/data/x" }],
  ];
  it.each(cases)("%s", (_title, args, folder, expected) => {
    const before = JSON.stringify(args);
    expect(joinArgsToWorkspace(args, folder)).toEqual(expected);
    expect(JSON.stringify(args)).toBe(before);
  });

  it.each([[null], [[1]], ["text"]])("leaves %j as it is", (args) => {
    expect(joinArgsToWorkspace(args, "/w")).toBe(args);
  });
});

describe("argsForWorkspace", () => {
  const now = new Date(2026, 8, 5, 23, 30);
  const cases: [string, string, unknown, string | null, unknown][] = [
    ["pathless keeps a relative-looking query", "web_search", { query: "docs/a" }, "/w", { query: "docs/a" }],
    ["pathless keeps its paths too", "install_program", { path: "a" }, "/w", { path: "a" }],
    ["no working folder", "read_file", { path: "a" }, null, { path: "a" }],
    ["unknown names are joined", "no_such_tool", { path: "a" }, "/w", { path: "/w/a" }],
    ["attachment without destination", "email_get_attachment", { id: "1", index: 0 }, "/w", { id: "1", index: 0, destination: "/w/Почта/2026-09-05" }],
    ["attachment with destination", "email_get_attachment", { id: "1", index: 0, destination: "x.pdf" }, "/w", { id: "1", index: 0, destination: "/w/x.pdf" }],
  ];
  it.each(cases)("%s", (_title, name, args, folder, expected) => {
    expect(argsForWorkspace(name, args, folder, now)).toEqual(expected);
  });

  it("files attachments under the user's own date, not the UTC one", () => {
    const saved = process.env.TZ;
    try {
      process.env.TZ = "Asia/Tokyo";
      const evening = new Date("2026-09-05T20:30:00Z"); // 05:30 on the 6th in Tokyo
      expect(argsForWorkspace("email_get_attachment", { id: "1", index: 0 }, "/w", evening)).toMatchObject({ destination: "/w/Почта/2026-09-06" });
    } finally {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    }
  });
});
