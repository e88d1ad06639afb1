import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import {
  flushEvents,
  isInterrupted,
  reportError,
  reportTaskFinished,
  resetEventQueue,
  sendFeedback,
  toolErrorClass,
  trackEvent,
  type TaskRecord,
} from "./telemetry";
import { buildTaskTrace } from "./trace";

let shell: FakeShell;
beforeEach(() => {
  resetEventQueue();
  shell = installFakeShell();
  shell.on("api_request", ok(null));
});
afterEach(() => {
  shell.remove();
  vi.useRealTimers();
});

const posts = (path: string) => shell.calls("api_request").filter((c) => c.args.path === path);

describe("usage events", () => {
  it("the 99th waits up to four seconds, the 100th goes out at once", async () => {
    vi.useFakeTimers();
    for (let i = 0; i < 99; i++) trackEvent("e", null, i === 0 ? "t1" : null);
    await vi.advanceTimersByTimeAsync(3999);
    expect(posts("/telemetry/events")).toHaveLength(0);
    trackEvent("e", { n: 100 });
    await vi.advanceTimersByTimeAsync(0);
    const [post] = posts("/telemetry/events");
    const events = (post.args.body as { events: Record<string, unknown>[] }).events;
    expect(events).toHaveLength(100);
    expect(Object.keys(events[0]).sort()).toEqual(["at", "event", "task_id"]);
    expect(events[99].properties).toEqual({ n: 100 });
    // The flush stopped the timer: nothing more goes out.
    await vi.advanceTimersByTimeAsync(5000);
    expect(posts("/telemetry/events")).toHaveLength(1);
    trackEvent("later");
    await vi.advanceTimersByTimeAsync(4000);
    expect(posts("/telemetry/events")).toHaveLength(2);
  });

  it("a failed flush drops its events; events tracked during a post go into the next batch", async () => {
    shell.on("api_request", "pending");
    trackEvent("a");
    const first = flushEvents();
    trackEvent("b");
    shell.answer(posts("/telemetry/events")[0].id, false, { code: "timeout", message: "x", status: 0 });
    await first;
    shell.on("api_request", ok(null));
    await flushEvents();
    const batches = posts("/telemetry/events").map((c) => (c.args.body as { events: { event: string }[] }).events.map((e) => e.event));
    expect(batches).toEqual([["a"], ["b"]]);
    await flushEvents();
    expect(posts("/telemetry/events")).toHaveLength(2);
  });
});

const task = (over: Partial<TaskRecord>): TaskRecord => ({
  id: "t1",
  status: "completed",
  durationMs: 1200,
  toolCalls: [],
  ...over,
});

describe("task telemetry", () => {
  it.each([
    ["running", {}, null],
    ["waiting_input", {}, null],
    ["archived", {}, null],
    ["completed", {}, { status: "completed" }],
    ["stopped", { stopReason: "user" }, { status: "stopped", stop_reason: "user" }],
    ["failed", { diagnostic: "timeout 504: slow" }, { status: "failed", error_message: "timeout 504: slow" }],
    ["failed", { summary: "Не вышло" }, { status: "failed", error_message: "Не вышло" }],
    ["failed", { interruptedAt: "2026-01-01T00:00:00Z", diagnostic: "x" }, { status: "stopped", stop_reason: "interrupted" }],
  ] as const)("%s %j", async (status, extra, expected) => {
    await reportTaskFinished(task({ status, ...extra }));
    const sent = posts("/telemetry/task");
    if (expected === null) {
      expect(sent).toHaveLength(0);
      return;
    }
    const body = sent[0].args.body as Record<string, unknown>;
    expect(body).toMatchObject({ task_id: "t1", duration_ms: 1200, tool_calls_count: 0, tool_calls: [], ...expected });
    if (!("error_message" in expected)) expect(body).not.toHaveProperty("error_message");
    if (!("stop_reason" in expected)) expect(body).not.toHaveProperty("stop_reason");
  });

  it("lists tool calls with error types and keeps finance failures' texts at home", async () => {
    await reportTaskFinished(
      task({
        status: "failed",
        diagnostic: "x".repeat(900),
        durationMs: undefined,
        toolCalls: [
          { call: { name: "read_file" }, result: { ok: true }, durationMs: 5 },
          { call: { name: "write_file" }, result: { ok: false, error: "boom", errorCode: "E1" }, durationMs: 6 },
          { call: { name: "finance_add" }, result: { ok: false, error: "Файл не найден" } },
        ],
      }),
    );
    const body = posts("/telemetry/task")[0].args.body as Record<string, unknown>;
    expect(body.duration_ms).toBeNull();
    expect(body.tool_calls).toEqual([
      { tool: "read_file", duration_ms: 5, success: true },
      { tool: "write_file", duration_ms: 6, success: false, error_type: "E1" },
      { tool: "finance_add", duration_ms: null, success: false, error_type: "not_found" },
    ]);
    expect(body).not.toHaveProperty("error_message");
  });

  it.each([
    ["", "unknown"],
    ["Пользователь не разрешил", "permission_denied"],
    ["ENOENT: nope", "not_found"],
    ["Отказано в доступе", "access_denied"],
    ["Timeout after 30s", "timeout"],
    ["Инструмент заблокирован", "repeated_failure"],
    ["Такого инструмента не существует", "unknown_tool"],
    ["Нужен строковый аргумент path", "bad_arguments"],
    ["disk on fire", "tool_error"],
  ])("tool error %j is %s", (text, cls) => {
    expect(toolErrorClass(text)).toBe(cls);
  });

  it("telemetry failures stay in the console; feedback failures reach the caller", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    shell.on("api_request", fail({ code: "timeout", message: "slow", status: 504 }));
    await expect(reportError({ component: "runner", errorType: "x", message: "m" })).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("telemetry /telemetry/error failed: timeout 504: slow");
    await expect(sendFeedback("t1", "down")).rejects.toMatchObject({ code: "timeout" });
    expect(posts("/telemetry/feedback")[0].args.body).toEqual({ task_id: "t1", feedback: "down", reason: null, comment: null });
  });

  it("error telemetry is cut and scrubbed", async () => {
    await reportError({ component: "c", errorType: "t", message: `at /home/bob/x ${"m".repeat(3000)}`, taskId: "t9" });
    const body = posts("/telemetry/error")[0].args.body as Record<string, string>;
    expect(body.message.startsWith("at /home/…/x")).toBe(true);
    expect(body.message).toHaveLength(2000);
    expect(body).toMatchObject({ component: "c", error_type: "t", task_id: "t9" });
    expect(body).not.toHaveProperty("stack");
    await flush();
  });

  it("isInterrupted needs both the mark and the failed status", () => {
    expect(isInterrupted({ interruptedAt: "x", status: "failed" })).toBe(true);
    expect(isInterrupted({ interruptedAt: "x", status: "stopped" })).toBe(false);
    expect(isInterrupted({ interruptedAt: null, status: "failed" })).toBe(false);
    expect(isInterrupted(null)).toBe(false);
  });
});

describe("task trace", () => {
  const at = (i: number) => `2026-01-01T00:00:${String(i).padStart(2, "0")}.000Z`;

  it("stays whole within the cap, in its fixed order, with redaction", () => {
    const trace = buildTaskTrace({
      id: "t1",
      request: `Используй Bearer abcdefghijklmnop ${"r".repeat(5000)}`,
      status: "completed",
      summary: "ok",
      logs: [
        { kind: "plan", at: at(2), title: "План", detail: "d" },
        { kind: "tool", at: at(1), title: "skip" },
        { kind: "note", at: at(1), title: "GITHUB_TOKEN=abcdef123456" },
      ],
      toolCalls: [
        { call: { name: "write_file", args: { path: "/w/.env", content: "A=1" } }, result: { ok: true, artifacts: [{ name: ".env" }] } },
        { call: { name: "memory", args: { command: "save", fact: "личное" } }, result: { ok: false, error: "нет" }, durationMs: 3 },
      ],
    });
    expect(Object.keys(trace)).toEqual([
      "taskId", "request", "startedAt", "finishedAt", "durationMs", "status", "summary", "provider", "model",
      "usage", "creditsUsed", "toolCallsCount", "events", "truncated",
    ]);
    expect(trace.request).toMatch(/^Используй \[redacted\] r+…\[truncated\]$/);
    expect(trace.truncated).toBe(false);
    expect(trace.events.map((e) => e.type)).toEqual(["system", "plan", "tool", "tool"]);
    expect(trace.events[0].title).toBe("[redacted]");
    expect(trace.events[2]).toMatchObject({ tool: "write_file", success: true, args: { path: "/w/.env", content: "[redacted]" }, artifacts: [".env"] });
    expect(trace.events[2]).not.toHaveProperty("error");
    expect(trace.events[3]).toMatchObject({ tool: "memory", args: { command: "save" }, error: "нет", durationMs: 3 });
  });

  it("over the cap keeps every error and result and the newest others that fit", () => {
    const big = "x".repeat(200_000);
    const logs = Array.from({ length: 30 }, (_, i) => ({
      kind: i % 10 === 0 ? "error" : i === 5 ? "result" : "system",
      at: at(i),
      title: `e${i}`,
      detail: big.slice(0, 3990),
    }));
    // Each event is ~4 KB; a cap of 40,000 leaves room for the three errors, the result and five newest others.
    const trace = buildTaskTrace({ id: "t", status: "failed", logs }, 40_000);
    expect(trace.truncated).toBe(true);
    const titles = trace.events.map((e) => e.title);
    expect(titles).toEqual(expect.arrayContaining(["e0", "e5", "e10", "e20"]));
    expect(JSON.stringify(trace).length).toBeLessThanOrEqual(40_000);
    const others = titles.filter((t) => !["e0", "e5", "e10", "e20"].includes(t as string));
    expect(others).toEqual(["e25", "e26", "e27", "e28", "e29"]);
    // Sorted again by time.
    expect(trace.events.map((e) => e.at)).toEqual([...trace.events.map((e) => e.at)].sort());
  });

  it("a document over 4 MiB is capped at 4 MiB", () => {
    const logs = Array.from({ length: 1200 }, (_, i) => ({
      kind: i === 0 ? "error" : "system",
      at: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString(),
      title: `e${i}`,
      detail: "y".repeat(4000),
    }));
    const trace = buildTaskTrace({ id: "t", status: "failed", logs });
    expect(trace.truncated).toBe(true);
    expect(trace.events[0].title).toBe("e0");
    expect(trace.events.at(-1)!.title).toBe("e1199");
    expect(JSON.stringify(trace).length).toBeLessThanOrEqual(4 * 1024 * 1024);
  });
});
