import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentRuntime, RuntimeCallbacks, RunOptions } from "../agent/runtime/AgentRuntime";
import type { AgentTask, Amendment } from "../agent/runtime/task";
import { MainQueue } from "../chats/queue";
import { ChatList } from "../chats/store";
import type { ChatRecord, ChatTask } from "../chats/types";
import { resetEventQueue } from "../errors/telemetry";
import { flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { failureClass, labelledRatingTasks } from "./finalise";
import { resetSubmitInputs, setSubmitInputs } from "./inputs";
import { Submitter } from "./submit";

/** A runtime that runs until the test ends it. */
class ScriptedRuntime {
  task: AgentTask | null = null;
  running = false;
  options: RunOptions | null = null;
  private resolve: ((task: AgentTask) => void) | null = null;
  constructor(readonly callbacks: RuntimeCallbacks) {
    runtimes.push(this);
  }
  run(options: RunOptions): Promise<AgentTask> {
    this.options = options;
    this.running = true;
    this.task = {
      id: options.taskId!,
      title: options.initialTitle ?? "",
      request: options.request,
      amendments: [],
      plan: [],
      logs: [],
      toolCalls: [],
      provider: "velora",
      model: "auto",
      usage: { inputTokens: 0, cachedInputTokens: 0, outputTokens: 0 },
      startedAt: options.createdAt ?? new Date().toISOString(),
      status: "running",
      source: options.source ?? "main",
      events: [],
      heartbeatAt: "",
      artifacts: [],
    };
    this.callbacks.onUpdate(this.task);
    return new Promise((resolve) => (this.resolve = resolve));
  }
  update(fields: Partial<AgentTask>): void {
    this.task = { ...this.task!, ...fields };
    this.callbacks.onUpdate(this.task);
  }
  finish(status: AgentTask["status"], summary = "готово"): void {
    this.update({ status, summary, finishedAt: new Date().toISOString() });
    this.running = false;
    this.callbacks.onTaskFinished?.(this.task!);
    this.resolve!(this.task!);
  }
  stop(): void {
    if (this.running) this.finish("stopped");
  }
  amend(amendment: Amendment): "accepted" | "inactive" {
    if (!this.running) return "inactive";
    this.update({ amendments: [...this.task!.amendments, amendment] });
    return "accepted";
  }
  resumeCredits(): void {}
}

let runtimes: ScriptedRuntime[];
let shell: FakeShell;
let list: ChatList;
let queue: MainQueue;
let submitter: Submitter;
const drafts = new Map<string, string>();
const attached = new Map<string, Array<{ path: string; kind: "file" | "directory" }>>();

function chat(id: string, extra: Partial<ChatRecord> = {}): ChatRecord {
  return { id, title: id, titleSource: "user", createdAt: "2026-01-01T00:00:00Z", updatedAt: `2026-01-0${id.length}T00:00:00Z`, messages: [], ...extra };
}

const lastTask = (chatId: string) => list.getChat(chatId)!.messages.at(-1)!.task!;

beforeEach(() => {
  localStorage.clear();
  resetEventQueue();
  runtimes = [];
  drafts.clear();
  attached.clear();
  shell = installFakeShell();
  for (const cmd of ["chat_store_write", "chat_store_index", "session_prune", "api_request", "session_delete"]) shell.on(cmd, ok(null));
  shell.on("context_snapshot", ok({ foreground: { appName: "Files", title: "x", stillOpen: true }, omittedByUser: false }));
  list = new ChatList({ preload: { diskStore: true, chats: [chat("a"), chat("bb"), chat("ccc"), chat("dddd")].map((c) => ({ ...c })) } });
  queue = new MainQueue(list, { createRuntime: (callbacks) => new ScriptedRuntime(callbacks) as unknown as AgentRuntime });
  submitter = new Submitter(list, queue);
  setSubmitInputs({
    session: { signedIn: () => true },
    composer: {
      draft: (id) => drafts.get(id) ?? "",
      attachments: (id) => attached.get(id) ?? [],
      clear: (id) => {
        drafts.delete(id);
        attached.delete(id);
      },
    },
  });
});

afterEach(() => {
  resetSubmitInputs();
  shell.remove();
  vi.useRealTimers();
});

describe("the queue bound to the chat list", () => {
  it("a task's records land in its assistant message after the user switched chats", async () => {
    const started = await submitter.submit({ text: "сложи отчёт", chat: "a" });
    expect(started.status).toBe("accepted");
    await flush();
    list.setActiveChatId("bb");
    runtimes[0].update({ summary: "половина" });
    runtimes[0].finish("completed", "Отчёт сложен");
    await flush();
    const a = list.getChat("a")!;
    expect(a.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(a.messages[1].task).toMatchObject({ status: "completed", summary: "Отчёт сложен" });
    expect(list.getChat("bb")!.messages).toEqual([]);
    expect(a.title).toBe("a");
  });

  it("a stopped waiting task shows its placeholder in its chat", async () => {
    for (const id of ["a", "bb", "ccc"]) await submitter.submit({ text: `task ${id}`, chat: id });
    await flush();
    expect(runtimes).toHaveLength(2);
    expect(queue.getState().queuedTasks.has("ccc")).toBe(true);
    expect(lastTask("ccc").status).toBe("queued");
    queue.stop("ccc");
    await flush();
    expect(lastTask("ccc")).toMatchObject({ status: "stopped", stopReason: "before_start", summary: "Задача остановлена до запуска" });
    expect(queue.getState().queuedTasks.has("ccc")).toBe(false);
    expect(runtimes).toHaveLength(2);
  });

  it("a steer to a task that meanwhile finished starts a new run in the same chat", async () => {
    list.setActiveChatId("a");
    await submitter.submit({ text: "первая", chat: "a" });
    await flush();
    const oldTask = runtimes[0].task!.id;
    runtimes[0].finish("completed");
    await flush();
    const result = await queue.steer({
      chatId: "a",
      taskId: oldTask,
      text: "и ещё вот это",
      source: "main",
      rejectedMessage: "nope",
      continueChat: () => submitter.submit({ text: "и ещё вот это", chat: "a" }),
    });
    await flush();
    expect(result).toMatchObject({ status: "accepted", chatId: "a" });
    expect(runtimes).toHaveLength(2);
    expect(runtimes[1].options!.request).toBe("и ещё вот это");
    expect(list.getChat("a")!.messages.filter((m) => m.task).map((m) => m.task!.id)).toEqual([oldTask, runtimes[1].task!.id]);
  });

  it("a clarification to a running task is taken; one from the panel to a gone chat is refused", async () => {
    await submitter.submit({ text: "первая", chat: "a" });
    await flush();
    const taskId = runtimes[0].task!.id;
    await expect(submitter.clarifyFromPanel({ chatId: "a", taskId, text: "быстрее" })).resolves.toEqual({ status: "accepted", chatId: "a", taskId });
    expect(lastTask("a").amendments.map((x) => x.text)).toEqual(["быстрее"]);
    await expect(submitter.clarifyFromPanel({ chatId: "a", taskId: "old-one", text: "x" })).resolves.toEqual({
      status: "rejected",
      message: "В этой задаче уже начался другой запуск. Проверьте адресата.",
    });
    list.deleteChat("bb");
    await expect(submitter.clarifyFromPanel({ chatId: "bb", taskId: "t", text: "ещё" })).resolves.toEqual({
      status: "rejected",
      message: "Эта задача уже недоступна. Ваш текст сохранён.",
    });
  });
});

describe("submit", () => {
  it("rejects in order and keeps the draft", async () => {
    list.setActiveChatId("a");
    drafts.set("a", "   ");
    await expect(submitter.submit()).resolves.toEqual({ status: "rejected", message: "Напишите команду и выберите задачу." });
    await expect(submitter.submit({ text: "x", chat: "gone" })).resolves.toEqual({ status: "rejected", message: "Напишите команду и выберите задачу." });

    for (const id of ["bb", "ccc", "dddd"]) await submitter.submit({ text: `busy ${id}`, chat: id });
    drafts.set("dddd", "ещё одно");
    list.setActiveChatId("dddd");
    // dddd's task waits in the line, which counts as running for a new request.
    await expect(submitter.submit()).resolves.toEqual({ status: "rejected", message: "Задача уже выполняется. Отправьте сообщение через поле уточнения." });
    expect(drafts.get("dddd")).toBe("ещё одно");

    setSubmitInputs({ config: { gate: () => ({ allowed: false, reason: "Для продолжения необходимо обновить приложение." }) } });
    drafts.set("a", "сделай");
    list.setActiveChatId("a");
    await expect(submitter.submit()).resolves.toEqual({ status: "rejected", message: "Для продолжения необходимо обновить приложение." });
    setSubmitInputs({ config: { gate: () => ({ allowed: true }) } });

    shell.on("context_snapshot", "pending");
    const pending = submitter.submit();
    await flush();
    list.deleteChat("a");
    shell.answer(shell.calls("context_snapshot").at(-1)!.id, true, { foreground: null });
    await expect(pending).resolves.toEqual({ status: "rejected", message: "Эта задача удалена. Выберите другого адресата." });
    expect(drafts.get("a")).toBe("сделай");
  });

  it("a composer submission racing a panel start in the same chat keeps the draft", async () => {
    list.setActiveChatId("a");
    drafts.set("a", "из поля ввода");
    shell.on("context_snapshot", "pending");
    const composer = submitter.submit();
    await flush();
    await expect(submitter.submitFromPanel({ chatId: "a", text: "с панели", desktopContext: null })).resolves.toMatchObject({ status: "accepted" });
    shell.answer(shell.calls("context_snapshot")[0].id, true, { foreground: null });
    await expect(composer).resolves.toEqual({ status: "rejected", message: "Задача уже начала выполняться. Ваш текст сохранён — отправьте уточнение." });
    expect(drafts.get("a")).toBe("из поля ввода");
    expect(list.getChat("a")!.messages.filter((m) => m.role === "user").map((m) => m.content)).toEqual(["с панели"]);
    expect(runtimes[0].options!.source).toBe("panel_text");
  });

  it("the folder attached last becomes the chat's workspace and the draft goes", async () => {
    list.setActiveChatId("a");
    list.patchChat("a", { workspacePath: "/home/u/old" });
    drafts.set("a", "разбери");
    attached.set("a", [
      { path: "/home/u/first", kind: "directory" },
      { path: "/home/u/note.txt", kind: "file" },
      { path: "/home/u/Second/", kind: "directory" },
    ]);
    await expect(submitter.submit()).resolves.toMatchObject({ status: "accepted", chatId: "a" });
    await flush();
    expect(list.getChat("a")!.workspacePath).toBe("/home/u/Second/");
    expect(runtimes[0].options!.workspacePath).toBe("/home/u/Second/");
    expect(runtimes[0].options!.request).toBe("разбери\n\nПрикреплено:\n- /home/u/first (папка)\n- /home/u/note.txt\n- /home/u/Second/ (папка)");
    expect(drafts.has("a")).toBe(false);
  });

  it("the profile's context is told which memory store the task uses, switched off or not", async () => {
    const seen: unknown[] = [];
    const store = { enabled: false, lastSyncAt: () => Date.now(), sync: async () => undefined, run: async () => ({}) };
    setSubmitInputs({
      firstRun: { userContext: (memory) => (seen.push(memory), "фон") },
      memory: { store: () => store as never },
      config: { current: () => ({ features: { memory: true } }) },
    });
    await submitter.submit({ text: "первая", chat: "a" });
    setSubmitInputs({ config: { current: () => ({ features: { memory: false } }) } });
    await submitter.submit({ text: "вторая", chat: "bb" });
    await flush();
    expect(seen).toEqual([store, null]);
    expect(runtimes[0].options!.userContext).toBe("фон");
  });

  it("without a session no task starts: the exchange gets the developer notice", async () => {
    setSubmitInputs({ session: { signedIn: () => false } });
    await expect(submitter.submit({ text: "привет", chat: "a" })).resolves.toEqual({ status: "accepted", chatId: "a" });
    expect(list.getChat("a")!.messages.map((m) => m.content)).toEqual(["привет", "Режим разработчика: модель не настроена"]);
    expect(runtimes).toHaveLength(0);
  });
});

describe("finished tasks", () => {
  const base = { id: "t", status: "failed", toolCalls: [], plan: [], events: [], logs: [] } as unknown as ChatTask;
  const failedCall = (error: string) => ({ call: { id: "c", name: "write_file", args: {} }, result: { ok: false, error }, durationMs: 1 });

  it.each([
    ["context", { diagnostic: "model context window exceeded" }],
    ["permission", { toolCalls: [failedCall("Пользователь не разрешил действие")] }],
    ["limit", { creditsWait: { code: "x", message: "", available: 0, since: "" } }],
    ["limit", { diagnostic: "Кредиты закончились" }],
    ["model", { diagnostic: "provider_error from gateway" }],
    ["tool", { toolCalls: [failedCall("файл занят")] }],
    ["plan", { plan: [{ id: "1", title: "шаг", status: "failed" }] }],
    ["environment", {}],
  ])("failure class %s", (expected, fields) => {
    expect(failureClass({ ...base, ...fields } as ChatTask)).toBe(expected);
  });

  it("the three earliest finished tasks get the labelled rating", () => {
    const withTasks = (id: string, tasks: Array<[string, string, string | undefined]>) =>
      chat(id, {
        messages: tasks.map(([taskId, status, finishedAt]) => ({
          id: taskId,
          role: "assistant" as const,
          content: "",
          createdAt: "",
          task: { id: taskId, status, finishedAt, startedAt: "2026-01-01T00:00:00Z" } as unknown as ChatTask,
        })),
      });
    const chats = [
      withTasks("x", [["late", "completed", "2026-03-01T00:00:00Z"], ["running", "running", undefined], ["stopped", "stopped", "2025-01-01T00:00:00Z"]]),
      withTasks("y", [["first", "failed", "2026-01-02T00:00:00Z"], ["nofinish", "completed", undefined], ["second", "completed", "2026-01-03T00:00:00Z"]]),
    ];
    expect([...labelledRatingTasks(chats)].sort()).toEqual(["first", "nofinish", "second"]);
  });
});
