// The phone inbox against the real chat list, queue and submission: a phone "submit" starts a
// task in a new chat and is acknowledged once; its phone view follows the task to its end.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { AgentRuntime, RuntimeCallbacks, RunOptions } from "../agent/runtime/AgentRuntime";
import type { AgentTask, Amendment } from "../agent/runtime/task";
import { MainQueue } from "../chats/queue";
import { ChatList } from "../chats/store";
import { resetEventQueue } from "../errors/telemetry";
import { resetSubmitInputs, setSubmitInputs } from "../submit/inputs";
import { Submitter } from "../submit/submit";
import { flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { RemoteController } from "./controller";
import { phoneChats, phoneWorkspace } from "./useRemote";

class ScriptedRuntime {
  task: AgentTask | null = null;
  private resolve: ((task: AgentTask) => void) | null = null;
  constructor(readonly callbacks: RuntimeCallbacks) {
    runtimes.push(this);
  }
  run(options: RunOptions): Promise<AgentTask> {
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
      startedAt: new Date().toISOString(),
      status: "running",
      source: options.source ?? "main",
      remote: (options as { remote?: AgentTask["remote"] }).remote,
      events: [],
      heartbeatAt: "",
      artifacts: [],
    };
    this.callbacks.onUpdate(this.task);
    return new Promise((resolve) => (this.resolve = resolve));
  }
  finish(summary: string): void {
    this.task = { ...this.task!, status: "completed", summary, finishedAt: new Date().toISOString() };
    this.callbacks.onUpdate(this.task);
    this.callbacks.onTaskFinished?.(this.task);
    this.resolve!(this.task);
  }
  stop(): void {}
  amend(_: Amendment): "accepted" | "inactive" {
    return "accepted";
  }
  resumeCredits(): void {}
}

let runtimes: ScriptedRuntime[];
let shell: FakeShell;
const hub = { inbox: [] as Record<string, unknown>[], acks: [] as [string, unknown][], events: [] as Record<string, unknown>[] };

beforeEach(() => {
  localStorage.clear();
  resetEventQueue();
  runtimes = [];
  hub.inbox = [];
  hub.acks = [];
  hub.events = [];
  shell = installFakeShell();
  for (const cmd of ["chat_store_write", "chat_store_index", "session_prune", "session_delete", "session_append", "remote_socket_start", "remote_socket_stop", "remote_autostart"]) shell.on(cmd, ok(null));
  shell.on("remote_keep_awake", ok({ wanted: false, holding: false, power: "ac" }));
  shell.on("context_snapshot", ok(null));
  shell.on("api_request", (args) => {
    const { path, body } = args as { path: string; body: unknown };
    if (path === "/remote/v1/state") return ok({ enabled: true, channels: { app: true }, device: { name: "pc", enabled: true }, links: [{ linkId: "L1", channel: "app", status: "active", activatedAt: 1 }] });
    if (path === "/remote/v1/inbox") return ok({ commands: hub.inbox });
    const ack = /^\/remote\/v1\/inbox\/(.+)\/ack$/.exec(path);
    if (ack) {
      hub.acks.push([decodeURIComponent(ack[1]), body]);
      return ok({ ok: true });
    }
    if (path === "/remote/v1/events") hub.events.push(body as Record<string, unknown>);
    return ok({ ok: true });
  });
  setSubmitInputs({ session: { signedIn: () => true } });
});

afterEach(() => {
  resetSubmitInputs();
  shell.remove();
});

describe("phone inbox in the chat workspace", () => {
  it("a submit starts a task in a new chat, acknowledged once, and its view reaches the phone when it ends", async () => {
    const list = new ChatList({ preload: { diskStore: true, chats: [] } });
    const queue = new MainQueue(list, { createRuntime: (callbacks) => new ScriptedRuntime(callbacks) as unknown as AgentRuntime });
    const submitter = new Submitter(list, queue);
    const chats = () => phoneChats(list.getSnapshot(), queue.getState());
    const remote: RemoteController = new RemoteController({
      workspace: phoneWorkspace({ submitter, queue }, chats, () => remote.publisher.openTasks(chats())),
      storeResults: () => undefined,
      log: () => undefined,
      record: () => undefined,
    });
    const changed = () => remote.chatsChanged(chats);
    list.subscribe(changed);
    queue.subscribe(changed);

    hub.inbox = [{ id: "cmd-1", kind: "submit", text: "Сделай отчёт по продажам", via: { channel: "app", linkId: "L1" } }];
    remote.start();
    remote.setInputs({ signedIn: true, cloud: false, termsAccepted: true });
    for (let i = 0; i < 5; i++) await flush();

    expect(hub.acks).toHaveLength(1);
    const [id, result] = hub.acks[0] as [string, Record<string, unknown>];
    expect(id).toBe("cmd-1");
    expect(result).toMatchObject({ status: "accepted", route: "new", title: "Сделай отчёт по продажам" });
    const chat = list.getChat(result.chatId as string)!;
    expect(chat.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(chat.messages[0].content).toBe("Сделай отчёт по продажам");
    expect(runtimes).toHaveLength(1);
    expect(runtimes[0].task!.remote).toMatchObject({ channel: "app", via: { channel: "app", linkId: "L1" } });

    // Delivered again (the hub did not see the acknowledgement): the same answer, no second task.
    await remote.inbox.drain();
    expect(hub.acks.map((a) => a[0])).toEqual(["cmd-1", "cmd-1"]);
    expect(hub.acks[1][1]).toEqual(result);
    expect(runtimes).toHaveLength(1);

    runtimes[0].finish("Отчёт готов");
    for (let i = 0; i < 5; i++) await flush();
    const done = hub.events.filter((e) => e.status === "done");
    expect(done).toHaveLength(1);
    expect(done[0]).toMatchObject({ chatId: chat.id, taskId: result.taskId, origin: { kind: "remote", linkId: "L1" }, result: { summary: "Отчёт готов", canUndo: false, files: [] } });

    // "status" lists no open phone tasks now.
    hub.inbox = [{ id: "cmd-2", kind: "status" }];
    await remote.inbox.drain();
    expect(hub.acks.at(-1)).toEqual(["cmd-2", { status: "accepted", tasks: [] }]);
    remote.stop();
  });

  it("an amendment from the phone to a task whose chat has begun another run is refused with that reason", async () => {
    const list = new ChatList({ preload: { diskStore: true, chats: [] } });
    const queue = new MainQueue(list, { createRuntime: (callbacks) => new ScriptedRuntime(callbacks) as unknown as AgentRuntime });
    const submitter = new Submitter(list, queue);
    const chats = () => phoneChats(list.getSnapshot(), queue.getState());
    const workspace = phoneWorkspace({ submitter, queue }, chats, () => []);
    const remote: RemoteController = new RemoteController({ workspace, storeResults: () => undefined, log: () => undefined, record: () => undefined });
    const via = { channel: "app", linkId: "L1" };
    remote.start();
    remote.setInputs({ signedIn: true, cloud: false, termsAccepted: true });
    hub.inbox = [{ id: "cmd-1", kind: "submit", text: "Сделай отчёт по продажам", via }];
    await remote.inbox.drain();
    const first = hub.acks.at(-1)![1] as { chatId: string; taskId: string };
    runtimes[0].finish("Отчёт готов");
    await flush();
    hub.inbox = [{ id: "cmd-2", kind: "submit", text: "А теперь по закупкам", target: { chatId: first.chatId }, via }];
    await remote.inbox.drain();
    expect(hub.acks.at(-1)![1]).toMatchObject({ status: "accepted", route: "continue" });
    expect(runtimes).toHaveLength(2);

    const anotherRun = "В этой задаче уже начался другой запуск.";
    const cases: [string, Record<string, unknown>, string][] = [
      ["the first run's task", { chatId: first.chatId, taskId: first.taskId }, anotherRun],
      ["a task the computer never had", { chatId: first.chatId, taskId: "no-such-task" }, "Эта задача уже недоступна на компьютере."],
      ["a chat the computer never had", { chatId: "no-such-chat", taskId: first.taskId }, "Эта задача уже недоступна на компьютере."],
    ];
    for (const [name, target, message] of cases) {
      hub.inbox = [{ id: `steer-${name}`, kind: "steer", text: "и добавь итоги", target, via }];
      await remote.inbox.drain();
      expect(hub.acks.at(-1), name).toEqual([`steer-${name}`, { status: "rejected", message }]);
    }
    // The same when the other run begins between the inbox's look and the steering call itself.
    await expect(workspace.steer({ chatId: first.chatId, taskId: first.taskId, text: "и добавь итоги", via, desktopContext: null })).resolves.toEqual({ status: "rejected", message: anotherRun });
    remote.stop();
  });
});
