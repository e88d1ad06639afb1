import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush } from "../../testing/fakeShell";
import { calls, installHarness, reply, toolCall, type Harness } from "../testing/harness";
import { ok } from "../../testing/fakeShell";
import { AgentRuntime, type RuntimeCallbacks } from "../runtime/AgentRuntime";
import { runTask } from "../loop";
import type { AgentTask, Amendment } from "../runtime/task";
import type { PermissionRequest } from "../permissions";
import { TaskQueue, type QueueStartOptions } from "./TaskQueue";
import { isStatusQuestion } from "../runtime/status";
import { ToolResourceLocks, lockKeys } from "./locks";
import { buildConversation, continuationNote, continueRequest, legacyHistoryOf, type ChatLikeMessage } from "./conversation";

let h: Harness;
beforeEach(() => {
  h = installHarness();
});
afterEach(() => {
  vi.useRealTimers();
  h.remove();
});

const saas = { kind: "saas" as const, autoRouting: true };
const start = (chatId: string, taskId: string, extra: Partial<QueueStartOptions> = {}): QueueStartOptions => ({
  chatId,
  taskId,
  assistantMessageId: `m-${taskId}`,
  request: `задача ${taskId}`,
  mode: saas,
  permissionMode: "full",
  createdAt: new Date().toISOString(),
  ...extra,
});
const amendment = (id: string, text: string): Amendment => ({ id, text, source: "main" });

async function until(check: () => boolean, what: string): Promise<void> {
  for (let i = 0; i < 400; i++) {
    if (check()) return;
    await flush();
  }
  throw new Error(`never happened: ${what}`);
}

/** A runtime whose run is driven by the test: it asks what the test says and waits to be released. */
class ScriptedRuntime extends AgentRuntime {
  static made: ScriptedRuntime[] = [];
  release!: (task: AgentTask | null) => void;
  constructor(callbacks: RuntimeCallbacks, readonly body: (rt: ScriptedRuntime) => Promise<AgentTask | null>) {
    super(callbacks, runTask);
    ScriptedRuntime.made.push(this);
  }
  override async run(): Promise<AgentTask> {
    this.running = true;
    this.controller = new AbortController();
    this.task = {
      id: "tS", title: "t", request: "r", amendments: [], plan: [], logs: [], toolCalls: [], provider: "velora", model: "auto",
      usage: { inputTokens: 0, cachedInputTokens: 0, outputTokens: 0 }, startedAt: new Date().toISOString(), status: "running",
      source: "main", events: [], heartbeatAt: "", artifacts: [],
    };
    try {
      return (await this.body(this)) as AgentTask;
    } finally {
      this.running = false;
    }
  }
}

describe("status questions", () => {
  it.each([
    ["что делаешь?", true],
    ["Что ты там делаешь", true],
    ["что же ты натворила!", true],
    ["что не так?", true],
    ["что случилось у тебя", true],
    ["зависла?", true],
    ["ты где пропала", true],
    ["работаешь?", true],
    ["почему так долго", true],
    ["сколько ещё ждать?", true],
    ["What are you doing?", true],
    ["are you stuck", true],
    ["что делаешь? продолжай", false],
    ["что делаешь, исправь", false],
    ["почему так долго? fix it", false],
    ["найди файл отчёта", false],
    ["", false],
    [`что делаешь? ${"а".repeat(190)}`, false],
    ["сделай отчёт, что делаешь", false],
  ])("%j → %s", (text, expected) => {
    expect(isStatusQuestion(text)).toBe(expected);
  });
});

describe("the task queue", () => {
  it("a third task waits queued and starts when a slot frees; a stopped waiting task never gets a runtime", async () => {
    h.script("tA-1", { pending: true });
    h.script("tB-1", { pending: true });
    h.script("tC-1", reply("Готово C."));
    let made = 0;
    const queue = new TaskQueue({ createRuntime: (cb) => (made++, new AgentRuntime(cb, runTask)) });
    const seenC: AgentTask[] = [];
    const a = queue.start(start("A", "tA"));
    const b = queue.start(start("B", "tB"));
    const c = queue.start(start("C", "tC", { onUpdate: (t) => seenC.push(t) }));
    const d = queue.start(start("D", "tD"));
    await until(() => h.modelCalls().length === 2, "two model calls");
    expect(seenC[0]).toMatchObject({ status: "queued", logs: [{ kind: "system", title: "Задача ждёт свободное место" }], events: [{ kind: "task_created", label: "Задача поставлена в очередь" }] });
    expect([...queue.queuedTasks.keys()]).toEqual(["C", "D"]);
    expect([...queue.runningTasks]).toEqual([["A", "m-tA"], ["B", "m-tB"]]);

    queue.stop("D");
    const stoppedD = await d;
    expect(stoppedD).toMatchObject({ status: "stopped", stopReason: "before_start", summary: "Задача остановлена до запуска" });
    expect(made).toBe(2);

    queue.stop("A");
    expect((await a).status).toBe("stopped");
    const doneC = await c;
    expect(doneC).toMatchObject({ status: "completed", summary: "Готово C." });
    expect(made).toBe(3);
    queue.stop("B");
    await b;
    expect(queue.hasTask("B")).toBe(false);
    expect(queue.getTaskSnapshot("C")?.status).toBe("completed");
  });

  it("a second task in one chat is refused at once and changes nothing", async () => {
    h.script("tA-1", { pending: true });
    const queue = new TaskQueue();
    const first = queue.start(start("A", "tA"));
    await until(() => h.modelCalls().length === 1, "first call");
    const second = await queue.start(start("A", "tA2"));
    expect(second).toMatchObject({ status: "failed", summary: "В этой задаче уже идёт выполнение", id: "tA2" });
    expect(queue.runningTasks.get("A")).toBe("m-tA");
    queue.stop("A");
    await first;
  });

  it("a status question is answered beside the loop without touching the input revision; a queued one gets the queued text", async () => {
    h.script("tA-1", { pending: true });
    h.script("tB-1", { pending: true });
    h.script("tA-status-1", reply("Читаю файлы, осталось немного."));
    const queue = new TaskQueue();
    const a = queue.start(start("A", "tA"));
    const b = queue.start(start("B", "tB"));
    let queuedSeen: AgentTask | null = null;
    const c = queue.start(start("C", "tC", { onUpdate: (t) => (queuedSeen = t) }));
    await until(() => h.modelCalls().length === 2, "two model calls");
    const rt = (queue as unknown as { running: Map<string, { runtime: AgentRuntime }> }).running.get("A")!.runtime;

    expect(queue.amend("A", amendment("s1", "что делаешь?"), "tA")).toBe("accepted");
    expect(rt.inputRevision).toBe(0);
    await until(() => !!rt.task?.amendments[0]?.reply, "status reply");
    expect(rt.task!.amendments[0]).toMatchObject({ kind: "status", reply: "Читаю файлы, осталось немного." });
    expect(h.modelCalls().map((m) => m.callId)).toContain("tA-status-1");
    expect(queue.amend("A", amendment("s1", "что делаешь?"))).toBe("accepted");
    expect(queue.amend("A", amendment("x", "ещё"), "other")).toBe("stale");
    expect(queue.amend("A", amendment("blank", "  \n "))).toBe("inactive");
    expect(rt.inputRevision).toBe(0);

    expect(queue.amend("C", amendment("q1", "что делаешь?"))).toBe("accepted");
    expect(queuedSeen!.amendments).toEqual([
      expect.objectContaining({ id: "q1", kind: "status", reply: "Задача ещё в очереди: начну, как только закончится предыдущая." }),
    ]);
    expect(queuedSeen!.request).toBe("задача tC");
    expect(queue.amend("C", amendment("q2", "   "))).toBe("inactive");
    expect(queue.amend("C", amendment("q3", "и ещё pdf"), "tZ")).toBe("stale");
    expect(queue.amend("nobody", amendment("q4", "и ещё pdf"))).toBe("inactive");
    queue.stop("nobody");

    queue.stop("C");
    await c;
    queue.stop("A");
    queue.stop("B");
    await Promise.all([a, b]);
  });

  it("with a direct provider the status answer is the fallback text", async () => {
    h.shell.on("chat_completion", () => "pending");
    const queue = new TaskQueue();
    const byok = { kind: "byok" as const, provider: { id: "local", baseUrl: "http://localhost:11434/v1", apiKey: "k", model: "m" } };
    const a = queue.start(start("A", "tA", { mode: byok }));
    await until(() => h.nativeCalls("chat_completion").length === 1, "the direct call");
    const rt = (queue as unknown as { running: Map<string, { runtime: AgentRuntime }> }).running.get("A")!.runtime;
    expect(queue.amend("A", amendment("s1", "ты где пропала"))).toBe("accepted");
    await until(() => !!rt.task?.amendments[0]?.reply, "fallback reply");
    expect(rt.task!.amendments[0].reply).toMatch(/^Работаю над задачей \S.* Продолжаю\.$/);
    expect(h.modelCalls()).toHaveLength(0);
    queue.stop("A");
    expect((await a).status).toBe("stopped");
  });

  it("an amendment closes an open permission card as not allowed, but not the send_to_model consent", async () => {
    const answers: Array<{ allowed: boolean; remember?: boolean }> = [];
    const asked = (name: string) => async (rt: ScriptedRuntime) => {
      const request = { call: { id: "p1", name, args: {} }, risk: "confirm", title: "T", note: null, command: null, details: "" } as PermissionRequest;
      answers.push(await rt.callbacks.onPermission!(request));
      return rt.task;
    };
    const granted = vi.fn();
    const queue = new TaskQueue({
      createRuntime: (cb) => new ScriptedRuntime(cb, asked(ScriptedRuntime.made.length === 0 ? "write_file" : "send_to_model")),
      settings: { recordComputerUseGrant: granted },
    });
    ScriptedRuntime.made = [];
    const first = queue.start(start("A", "tS"));
    await until(() => queue.permissions.has("A"), "permission card");
    expect(queue.amend("A", amendment("a1", "сохрани в pdf"))).toBe("accepted");
    await first;
    expect(answers[0]).toEqual({ allowed: false, remember: false });
    expect(queue.permissions.has("A")).toBe(false);

    const second = queue.start(start("B", "tS"));
    await until(() => queue.permissions.has("B"), "consent card");
    expect(queue.amend("B", amendment("b1", "и ещё docx"))).toBe("accepted");
    expect(queue.permissions.has("B")).toBe(true);
    queue.permissions.get("B")!.resolve(true, true);
    await second;
    expect(answers[1]).toEqual({ allowed: true, remember: true });
    expect(granted).not.toHaveBeenCalled();
  });

  it("a runtime that throws leaves a failed record with its diagnostic and frees the slot", async () => {
    const queue = new TaskQueue({
      createRuntime: (cb) =>
        new ScriptedRuntime(cb, async () => {
          throw new TypeError("boom");
        }),
    });
    const seen: AgentTask[] = [];
    const task = await queue.start(start("A", "tX", { onUpdate: (t) => seen.push(t) }));
    expect(task).toMatchObject({ status: "failed", summary: "Задача прервалась, не дойдя до результата.", diagnostic: "AgentRuntime.run бросил исключение: TypeError: boom" });
    expect(seen.at(-1)).toBe(task);
    expect(queue.hasRuntime("A")).toBe(false);
    const empty = new TaskQueue({ createRuntime: (cb) => new ScriptedRuntime(cb, async () => null) });
    expect(await empty.start(start("B", "tY"))).toMatchObject({ status: "failed", diagnostic: "AgentRuntime.run завершился без результата" });
  });

  it("session memory is kept within 15 idle minutes and forgotten after, except the browser address", () => {
    let now = 1_000_000;
    const queue = new TaskQueue({ now: () => now });
    const m = queue.sessionMemory("A");
    m.remembered.add("write_file:/x");
    m.lastBrowserUrl = "https://example.org/";
    now += 14 * 60_000;
    expect(queue.sessionMemory("A")).toBe(m);
    now += 15 * 60_000 + 1;
    const fresh = queue.sessionMemory("A");
    expect(fresh).not.toBe(m);
    expect([...fresh.remembered]).toEqual([]);
    expect(fresh.lastBrowserUrl).toBe("https://example.org/");
  });
});

describe("the chat's memory between tasks", () => {
  it("a second task, also in a new queue after a restart, gets the first task's call and result from the session log", async () => {
    const logs = new Map<string, string>();
    h.shell.on("session_load", (args) => ok(logs.get(String(args.chatId)) ?? null));
    h.shell.on("session_append", (args) => (logs.set(String(args.chatId), (logs.get(String(args.chatId)) ?? "") + String(args.lines)), ok(null)));
    h.shell.on("session_write", (args) => (logs.set(String(args.chatId), String(args.content)), ok(null)));
    h.tool("read_file", () => ({ ok: true, data: { content: "квартальный итог 4 815 162" } }));
    h.script("tA-1", calls(toolCall("read_file", { path: "/home/user/q.txt" }, "call_read")));
    h.script("tA-2", reply("Прочитала q.txt."));
    h.script("tB-1", reply("Там был квартальный итог."));
    h.script("tC-1", reply("Помню и после перезапуска."));
    const done: string[] = [];
    const legacyHistory = (isKnown: (id: string) => boolean) => ({ messages: [], anyKnown: done.length === 0 || done.some(isKnown), lastTaskId: null });
    const startIn = (queue: TaskQueue, taskId: string, request: string) =>
      queue.start(start("chat-1", taskId, { request, legacyHistory, features: { chatSession: true } })).then((t) => (done.push(taskId), t));

    expect((await startIn(new TaskQueue(), "tA", "Прочитай q.txt")).status).toBe("completed");
    await until(() => (logs.get("chat-1") ?? "").includes('"kind":"turn"'), "the first turn's line");
    expect((await startIn(new TaskQueue(), "tB", "А что там было?")).status).toBe("completed");
    const second = h.modelCalls().find((c) => c.callId === "tB-1")!.messages;
    expect(second.map((m) => m.role)).toEqual(["system", "user", "assistant", "tool", "assistant", "user"]);
    expect(second[2]).toMatchObject({ tool_calls: [{ id: "call_read", function: { name: "read_file" } }] });
    expect(String(second[3].content)).toContain("квартальный итог 4 815 162");
    expect(second[4].content).toBe("Прочитала q.txt.");

    await until(() => (logs.get("chat-1") ?? "").split('"kind":"turn"').length === 3, "the second turn's line");
    await startIn(new TaskQueue(), "tC", "Ещё раз?");
    const third = h.modelCalls().find((c) => c.callId === "tC-1")!.messages;
    expect(third.filter((m) => m.role === "tool")).toHaveLength(1);
    expect(third.filter((m) => m.role === "user").map((m) => String(m.content).split("\n")[1])).toEqual(["Прочитай q.txt", "А что там было?", "Ещё раз?"]);
  });
});

describe("the conversation and the continuation note", () => {
  const call = (i: number, ok = true) => ({
    call: { id: `c${i}`, name: i % 5 === 0 ? "set_plan" : "write_file", args: { path: `/home/u/f${i}.txt`, content: "я".repeat(500), z: 1 } },
    result: ok ? { ok: true } : { ok: false, error: "нет места ".repeat(50) },
    durationMs: 1,
  });
  const task = (id: string, status: AgentTask["status"], n: number, extra: Partial<AgentTask> = {}) =>
    ({ id, request: `  задача   ${id}\n`, status, summary: `итог ${id}`, toolCalls: Array.from({ length: n }, (_, i) => call(i + 1, i !== n - 1)), amendments: [], artifacts: [], ...extra }) as unknown as NonNullable<ChatLikeMessage["task"]>;

  it("stays within 8,000 characters, keeps the last call, counts what it left out", () => {
    const note = continuationNote(task("t1", "stopped", 41, { artifacts: [{ name: "f1.txt", path: "/home/u/f1.txt", kind: "file" }, { name: "s.png", path: "/home/u/.velora/screenshots/s.png", kind: "image" }] }))!;
    expect(note.length).toBeLessThanOrEqual(8_000);
    const lines = note.split("\n");
    expect(lines[0]).toBe("Справка, а не новая просьба: задача «задача t1» не завершена — её остановили на середине.");
    expect(lines[1]).toMatch(/^До остановки выполнено \(показаны последние \d+, ранних опущено: \d+\):$/);
    const shown = Number(/последние (\d+)/.exec(lines[1])![1]);
    const omitted = Number(/опущено: (\d+)/.exec(lines[1])![1]);
    expect(shown + omitted).toBe(33);
    expect(lines[shown + 1]).toMatch(/^- write_file\(\{"content":"я+…\[truncated\]","path":"\/home\/u\/f41\.txt","z":1\}\): error=(нет места )+.*…\[truncated\]$/);
    expect(lines.at(-2)).toBe("Файлы, которые задача успела сделать: /home/u/f1.txt.");
    expect(continuationNote(task("t2", "completed", 3))).toBeNull();
    expect(continuationNote(task("t3", "failed", 0, { toolCalls: [call(5)] } as never))).toBeNull();
    expect(continuationNote(task("t4", "stopped", 2, { stopReason: "credits" }))!.split("\n")[0]).toMatch(/— закончились кредиты\.$/);
  });

  it("the chat's turns carry amendments and summaries, the note after the last unfinished task, and the continue request", () => {
    const failed = task("t2", "failed", 2, { amendments: [{ id: "a", text: "в pdf" }, { id: "s", text: "что делаешь?", kind: "status" }] });
    const messages: ChatLikeMessage[] = [
      { role: "user", content: "раз" },
      { role: "assistant", task: task("t1", "completed", 1) },
      { role: "user", content: "два" },
      { role: "assistant", task: failed },
    ];
    const turns = buildConversation(messages);
    expect(turns.map((t) => [t.role, t.content.slice(0, 20)])).toEqual([
      ["user", "раз"],
      ["assistant", "итог t1"],
      ["user", "два"],
      ["user", "в pdf"],
      ["assistant", "итог t2"],
      ["user", "Справка, а не новая "],
    ]);
    expect(buildConversation([...messages, { role: "assistant", task: task("t3", "completed", 0) }]).some((t) => t.content.startsWith("Справка"))).toBe(false);
    expect(continueRequest(failed, turns)).toBe("Продолжи задачу с того места, где остановилась: «  задача   t2\n». Уже сделанное не повторяй.\n\nЧто было к моменту остановки: итог t2");
    expect(continueRequest(failed)).toContain("\n\nСправка, а не новая просьба");
    expect(legacyHistoryOf(messages, (id) => id === "t1")).toMatchObject({ anyKnown: true, lastTaskId: "t2", messages: [{ content: "два" }, { content: "в pdf" }, { content: "итог t2" }, { role: "user" }] });
  });
});

describe("resource locks", () => {
  it.each([
    [{ name: "mouse_click", args: {} }, ["desktop_input", "screen"]],
    [{ name: "take_screenshot", args: {} }, ["screen"]],
    [{ name: "browser_open", args: {} }, ["browser:chat-1"]],
    [{ name: "run_command", args: { command: "ls", cwd: "/Home/U/" } }, ["directory:/home/u", "shell"]],
    [{ name: "copy_file", args: { from: "C:\\Docs\\\\a.txt", to: "/home/u/B.txt" } }, ["directory:/home/u", "directory:c:/docs", "file:/home/u/b.txt", "file:c:/docs/a.txt"]],
    [{ name: "batch_rename", args: { paths: ["/w/a", "/w/b"] } }, ["directory:/w", "file:/w/a", "file:/w/b"]],
    [{ name: "read_file", args: { path: "/w/a" } }, []],
  ])("keys of %j", (call, keys) => {
    expect(lockKeys(call, "chat-1")).toEqual(keys);
  });

  it("all or nothing, a later waiter passes a blocked earlier one, a task's release rejects its waiters", async () => {
    const locks = new ToolResourceLocks();
    const write = (path: string) => ({ name: "write_file", args: { path } });
    const releaseA = await locks.acquire({ taskId: "A", taskTitle: "Первая", call: write("/w/x/a.txt") });
    const waits: unknown[] = [];
    const order: string[] = [];
    const blocked = locks.acquire({ taskId: "B", taskTitle: "Вторая", call: write("/w/x/b.txt"), onWait: (w) => waits.push(w) }).then((r) => (order.push("B"), r));
    const passing = locks.acquire({ taskId: "C", taskTitle: "Третья", call: { name: "mouse_click", args: {} } }).then((r) => (order.push("C"), r));
    await flush();
    expect(order).toEqual(["C"]);
    expect(waits).toEqual([{ key: "directory:/w/x", label: "папке", ownerTaskId: "A", ownerTitle: "Первая" }]);
    const ownWait = locks.acquire({ taskId: "A", taskTitle: "Первая", call: write("/w/x/a.txt") });
    locks.releaseTask("A");
    await expect(ownWait).rejects.toMatchObject({ name: "AbortError", message: "Stopped" });
    await flush();
    expect(order).toEqual(["C", "B"]);
    releaseA();
    (await blocked)();
    (await passing)();
    expect(locks.owners.size).toBe(0);
    const aborted = new AbortController();
    const late = locks.acquire({ taskId: "D", taskTitle: "D", call: write("/w/x/c.txt"), signal: aborted.signal });
    aborted.abort();
    await expect(late).resolves.toBeTypeOf("function");
    aborted.abort();
    await expect(locks.acquire({ taskId: "E", taskTitle: "E", call: write("/q"), signal: aborted.signal })).rejects.toMatchObject({ name: "AbortError" });

    // A line on one file: an aborted waiter drops out, the rest go in arrival order.
    const release = await locks.acquire({ taskId: "F", taskTitle: "F", call: write("/line/x") });
    const gone = new AbortController();
    const got: string[] = [];
    const g = locks.acquire({ taskId: "G", taskTitle: "G", call: write("/line/x") }).then((r) => (got.push("G"), r));
    const hh = locks.acquire({ taskId: "H", taskTitle: "H", call: write("/line/x"), signal: gone.signal }).catch(() => got.push("H:stopped"));
    const i = locks.acquire({ taskId: "I", taskTitle: "I", call: write("/line/x") }).then((r) => (got.push("I"), r));
    gone.abort();
    await hh;
    release();
    (await g)();
    (await i)();
    expect(got).toEqual(["H:stopped", "G", "I"]);
    expect(locks.waiters.size).toBe(0);
  });
});
