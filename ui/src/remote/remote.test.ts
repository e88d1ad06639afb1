import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import type { PermissionRequest, QuestionRequest } from "../panel-bridge/types";
import { Hub, HubChain, parseRemoteState, type RemoteState } from "./hub";
import { PhoneInbox, type PhoneWorkspace } from "./inbox";
import { RemoteController, KEEP_AWAKE_KEY } from "./controller";
import { ViewPublisher, buildPhoneTaskView, type PhoneChat } from "./views";
import { OUTCOME_CASES } from "../testing/outcomeCases";

let shell: FakeShell;

async function settle(): Promise<void> {
  for (let i = 0; i < 40; i++) await Promise.resolve();
}

/** The hub's side of `api_request`, kept in memory and recorded. */
interface FakeHub {
  state: Record<string, unknown>;
  inbox: Record<string, unknown>[];
  acks: [string, Record<string, unknown>][];
  events: Record<string, unknown>[];
  requests: string[];
  failAcks: number;
  onInbox?: () => void;
}

function installHub(): FakeHub {
  const hub: FakeHub = { state: { enabled: true, channels: { app: true }, device: { name: "pc", enabled: true }, links: [] }, inbox: [], acks: [], events: [], requests: [], failAcks: 0 };
  shell.on("api_request", (args) => {
    const { method, path, body } = args as { method: string; path: string; body: Record<string, unknown> };
    hub.requests.push(`${method} ${path}`);
    if (path === "/remote/v1/state") return ok(hub.state);
    if (path === "/remote/v1/inbox") {
      hub.onInbox?.();
      return ok({ commands: hub.inbox });
    }
    const ack = /^\/remote\/v1\/inbox\/(.+)\/ack$/.exec(path);
    if (ack) {
      if (hub.failAcks > 0) {
        hub.failAcks--;
        return fail({ code: "http_error", message: "bad gateway", status: 502 });
      }
      const id = decodeURIComponent(ack[1]);
      hub.acks.push([id, body]);
      hub.inbox = hub.inbox.filter((c) => c.id !== id);
      return ok({ ok: true });
    }
    if (path === "/remote/v1/events") {
      hub.events.push(body);
      return ok({ ok: true });
    }
    return ok({});
  });
  return hub;
}

function chatWith(task: Record<string, unknown> | null, extra: Partial<PhoneChat> = {}): PhoneChat {
  return {
    chatId: extra.chatId ?? "c1",
    title: "Чат",
    updatedAt: 1,
    messages: task ? [{ id: "m1", task: task as never }] : [],
    runningMessageId: null,
    queuedMessageId: null,
    permission: null,
    question: null,
    ...extra,
  };
}

function workspace(chats: PhoneChat[] = []) {
  const ws = {
    list: chats,
    submit: vi.fn(async (r: { chatId: string | null }) => ({ status: "accepted" as const, chatId: r.chatId ?? "new-chat", taskId: "t-new" })),
    steer: vi.fn(async (r: { chatId: string; taskId: string }) => ({ status: "accepted" as const, chatId: r.chatId, taskId: r.taskId })),
    stop: vi.fn(),
    events: [] as [string, unknown][],
    logs: [] as string[],
    downloads: [] as [string, string][],
  };
  const phone: PhoneWorkspace = {
    chats: () => ws.list,
    submit: ws.submit,
    steer: ws.steer,
    stop: ws.stop,
    openTasks: () => [],
    record: (event, properties) => void ws.events.push([event, properties]),
    log: (line) => void ws.logs.push(line),
    download: async (url, name) => {
      ws.downloads.push([url, name]);
      if (url.includes("broken")) throw new Error("404");
      return { path: `/tmp/${name}`, name, kind: "file", size: 3 };
    },
  };
  return { ws, phone };
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  shell = installFakeShell();
});

afterEach(() => {
  shell.remove();
  vi.useRealTimers();
});

describe("phone inbox drain", () => {
  it("a signal during a drain gives exactly one more pass", async () => {
    const hub = installHub();
    const { phone } = workspace();
    const inbox = new PhoneInbox(new Hub(), new HubChain(), phone);
    let gets = 0;
    hub.onInbox = () => {
      gets++;
      if (gets === 1) {
        void inbox.drain();
        void inbox.drain();
        void inbox.drain();
      }
    };
    await inbox.drain();
    expect(gets).toBe(2);
  });

  it("a command fetched again after a failed acknowledgement is acknowledged with the first result and not routed again", async () => {
    const hub = installHub();
    const { ws, phone } = workspace();
    hub.inbox = [{ id: "cmd/1", kind: "submit", text: "  Сделай отчёт  ", via: { channel: "app", linkId: "L1" } }];
    hub.failAcks = 1;
    const inbox = new PhoneInbox(new Hub(), new HubChain(phone.log), phone);
    await inbox.drain();
    expect(hub.acks).toEqual([]);
    expect(ws.logs.some((l) => l.startsWith("запрос к хабу не прошёл"))).toBe(true);
    await inbox.drain();
    expect(ws.submit).toHaveBeenCalledTimes(1);
    expect(hub.requests).toContain("POST /remote/v1/inbox/cmd%2F1/ack");
    expect(hub.acks).toEqual([["cmd/1", { status: "accepted", chatId: "new-chat", taskId: "t-new", route: "new", title: "Сделай отчёт" }]]);
    const call = ws.submit.mock.calls[0][0] as unknown as Record<string, unknown>;
    expect(call).toMatchObject({ chatId: null, section: null, text: "Сделай отчёт", via: { channel: "app", linkId: "L1" } });
    expect(call.desktopContext).toMatchObject({ trigger: "submit", platform: "unsupported", foreground: null, omittedByUser: false });
    expect(ws.events).toContainEqual(["remote_task_submitted", { source: "text", target: "new", channel: "app" }]);
  });

  it("a command that throws is acknowledged as rejected once and never handled again", async () => {
    const hub = installHub();
    const { ws, phone } = workspace();
    ws.submit.mockImplementation(async () => {
      throw new Error("boom");
    });
    hub.inbox = [{ id: "x", kind: "submit", text: "go" }];
    hub.failAcks = 1;
    const inbox = new PhoneInbox(new Hub(), new HubChain(phone.log), phone);
    await inbox.drain();
    await inbox.drain();
    expect(ws.submit).toHaveBeenCalledTimes(1);
    expect(hub.acks).toEqual([["x", { status: "rejected", message: "Не получилось принять команду на компьютере." }]]);
    expect(ws.logs).toContain("команда x упала: boom");
  });
});

describe("command handling", () => {
  const permission = (id: string, resolve = vi.fn()): PermissionRequest => ({ call: { id, name: "run_command" }, title: "Команда", note: "удалит файлы", command: "rm x", risk: "dangerous", resolve });
  const running = { id: "t1", status: "running", remote: { channel: "app", linkId: "L1" }, startedAt: "2026-12-16T10:00:00Z" };

  it("a decision for a permission already answered on the computer is stale; the open one is decided", async () => {
    const hub = installHub();
    const resolve = vi.fn();
    const { phone } = workspace([chatWith(running, { runningMessageId: "m1", permission: permission("p2", resolve) })]);
    hub.inbox = [
      { id: "d1", kind: "decision", target: { chatId: "c1", taskId: "t1" }, permissionId: "p1", allowed: true },
      { id: "d2", kind: "decision", target: { chatId: "c1", taskId: "t1" }, permissionId: "p2", allowed: true, untilTaskEnd: "yes" },
    ];
    await new PhoneInbox(new Hub(), new HubChain(), phone).drain();
    expect(hub.acks).toEqual([
      ["d1", { status: "stale", message: "Разрешение уже не нужно." }],
      ["d2", { status: "accepted", chatId: "c1" }],
    ]);
    expect(resolve).toHaveBeenCalledWith(true, false, true);
  });

  it("bad commands get their results and are each acknowledged once", async () => {
    const hub = installHub();
    const { ws, phone } = workspace([chatWith(running, { runningMessageId: "m1" })]);
    const longName = "я".repeat(500);
    hub.inbox = [
      { id: "u", kind: "reboot" },
      { id: "k" },
      { id: "s1", kind: "steer", text: "ещё" },
      { id: "s2", kind: "steer", text: "ещё", target: { chatId: "c1", taskId: "old" } },
      { id: "a1", kind: "answer", answers: { q: "да" } },
      { id: "st", kind: "stop", target: { chatId: "nope" } },
      { id: "cq", kind: "cancel-queue" },
      { id: "f", kind: "submit", text: "Посмотри", files: [{ name: "без ссылки.pdf" }, { url: "https://x/broken", name: `a\u0007b\u001b${longName}` }, { url: "https://x/ok", name: "ok.txt" }] },
      { kind: "submit", text: "без id" },
    ];
    await new PhoneInbox(new Hub(), new HubChain(phone.log), phone).drain();
    const acks = Object.fromEntries(hub.acks);
    expect(hub.acks.map((a) => a[0])).toEqual(["u", "k", "s1", "s2", "a1", "st", "cq", "f"]);
    expect(acks.u).toEqual({ status: "rejected", message: "Эту команду компьютер пока не понимает — обновите ВЕЛОРУ." });
    expect(acks.k).toEqual(acks.u);
    expect(acks.s1).toEqual({ status: "rejected", message: "Эта задача уже недоступна на компьютере." });
    expect(acks.s2).toEqual(acks.s1);
    expect(acks.a1).toEqual({ status: "rejected", message: "Вопрос уже закрыт." });
    expect(acks.st).toEqual({ status: "stale" });
    expect(acks.cq).toEqual({ status: "stale" });
    expect(ws.stop).not.toHaveBeenCalled();
    const text = (ws.submit.mock.calls[0][0] as unknown as { text: string }).text;
    const cut = `ab${"я".repeat(117)}…`;
    expect(text.startsWith(`Посмотри\n\nНе удалось получить файл „без ссылки.pdf“ с телефона\nНе удалось получить файл „${cut}“ с телефона`)).toBe(true);
    expect(text).toContain("/tmp/ok.txt");
    expect(ws.downloads.map((d) => d[0])).toEqual(["https://x/broken", "https://x/ok"]);
  });

  it("routes steering, answers, stops and sections; a file-only submission is titled by its files", async () => {
    const hub = installHub();
    const answer = vi.fn(() => true);
    const question: QuestionRequest = { call: { id: "q1" }, questions: [{ question: "Какой?", options: [{ label: "A" }] }], resolve: answer };
    const notes = chatWith({ id: "n1", status: "completed", remote: { channel: "app" } }, { chatId: "notes", section: "notes" });
    const { ws, phone } = workspace([chatWith(running, { runningMessageId: "m1", question }), notes]);
    hub.inbox = [
      { id: "1", kind: "steer", text: "быстрее", target: { chatId: "c1", taskId: "t1" }, via: { channel: "telegram" } },
      { id: "2", kind: "answer", target: { chatId: "c1" }, questionId: "q1", answers: { "Какой?": "A" } },
      { id: "3", kind: "stop", target: { chatId: "c1" } },
      { id: "4", kind: "submit", text: "запиши", section: "notes", target: { chatId: "c1" } },
      { id: "5", kind: "submit", text: "", target: { chatId: "notes" }, files: [{ url: "https://x/ok", name: "a.png" }, { url: "https://x/ok", name: "b.png" }] },
    ];
    await new PhoneInbox(new Hub(), new HubChain(), phone).drain();
    const acks = Object.fromEntries(hub.acks);
    expect(acks["1"]).toEqual({ status: "accepted", chatId: "c1", taskId: "t1", route: "steer" });
    expect(acks["2"]).toEqual({ status: "accepted", chatId: "c1" });
    expect(answer).toHaveBeenCalledWith({ "Какой?": "A" });
    expect(acks["3"]).toEqual({ status: "accepted", chatId: "c1" });
    expect(ws.stop).toHaveBeenCalledWith("c1");
    expect(ws.submit.mock.calls[0][0]).toMatchObject({ chatId: null, section: "notes" });
    // A record section's chat is not continued by a plain target: a new chat.
    expect(ws.submit.mock.calls[1][0]).toMatchObject({ chatId: null, section: null });
    expect(acks["5"]).toMatchObject({ status: "accepted", route: "new", title: "a.png, b.png" });
  });
});

describe("phone task views", () => {
  const now = Date.parse("2026-12-16T12:00:00Z");

  function publisher(hubEvents: unknown[], upload?: (path: string) => Promise<{ fileId: string; name: string; size: number }>) {
    const stored: unknown[] = [];
    const pub = new ViewPublisher({
      chain: new HubChain(() => undefined),
      post: async (view) => void hubEvents.push(view),
      storeResults: (_c, _t, handOver) => void stored.push(handOver),
      upload,
      log: () => undefined,
      now: () => Date.now(),
    });
    return { pub, stored };
  }

  it("debounces working changes for 2 s and sends attention views at once, with seq always rising", async () => {
    vi.setSystemTime(now);
    const events: Record<string, unknown>[] = [];
    const { pub } = publisher(events);
    const task = (extra: Record<string, unknown>) => ({ id: "t1", title: "Отчёт", status: "running", remote: { channel: "telegram", linkId: "L" }, ...extra });
    pub.offer([chatWith(task({ narration: { text: "Читаю файл", at: new Date(now).toISOString() } }), { runningMessageId: "m1" })]);
    await vi.advanceTimersByTimeAsync(1_000);
    pub.offer([chatWith(task({ narration: { text: "Пишу отчёт", at: new Date(now).toISOString() } }), { runningMessageId: "m1" })]);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(events).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(events).toHaveLength(1);
    expect(events[0]).toMatchObject({ status: "working", stage: "Пишу отчёт", origin: { kind: "remote", linkId: "L" } });
    // The same view again is not sent.
    pub.offer([chatWith(task({ narration: { text: "Пишу отчёт", at: new Date(now).toISOString() } }), { runningMessageId: "m1" })]);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(events).toHaveLength(1);
    // A pending working change is replaced by an attention view sent at once.
    pub.offer([chatWith(task({ narration: { text: "Почти", at: new Date(now).toISOString() } }), { runningMessageId: "m1" })]);
    const permission: PermissionRequest = { call: { id: "p", name: "send_to_model" }, title: "Отправить?", note: " ", command: "x", risk: "safe", resolve: () => undefined };
    pub.offer([chatWith(task({}), { runningMessageId: "m1", permission })]);
    await settle();
    expect(events).toHaveLength(2);
    expect(events[1]).toMatchObject({ status: "waiting_permission", permission: { id: "p", details: "x", risk: "safe", desktopOnly: false, canAllowUntilTaskEnd: false } });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(events).toHaveLength(2);
    expect(events[1].seq as number).toBeGreaterThan(events[0].seq as number);
  });

  it("at start a task finished an hour ago is not published; one finished two minutes ago is published once", async () => {
    vi.setSystemTime(now);
    const events: Record<string, unknown>[] = [];
    const { pub } = publisher(events);
    const old = chatWith({ id: "old", status: "completed", summary: "Старое", finishedAt: new Date(now - 3_600_000).toISOString(), remote: { channel: "max" } }, { chatId: "a" });
    const fresh = chatWith({ id: "new", status: "failed", finishedAt: new Date(now - 120_000).toISOString(), remote: { channel: "max" } }, { chatId: "b" });
    const desk = chatWith({ id: "desk", status: "completed" }, { chatId: "c" });
    pub.offer([old, fresh, desk]);
    pub.offer([old, fresh, desk]);
    await settle();
    expect(events.map((e) => e.taskId)).toEqual(["new"]);
    expect(events[0]).toMatchObject({ status: "failed", error: "Задача не выполнилась.", result: null });
  });

  it("a finished app task waits for its result files, then carries them", async () => {
    vi.setSystemTime(now);
    const events: Record<string, unknown>[] = [];
    let n = 0;
    const { pub, stored } = publisher(events, async (path) => ({ fileId: `f${++n}`, name: path.split("/").pop()!, size: 1 }));
    const artifacts = Array.from({ length: 12 }, (_, i) => ({ name: `r${i}.txt`, path: `/home/u/out/r${i}.txt`, kind: "file" }));
    pub.offer([chatWith({ id: "t", status: "completed", summary: "Сделала", remote: { channel: "app" }, artifacts })]);
    expect(events).toHaveLength(0);
    await settle();
    expect(stored).toHaveLength(1);
    expect(events).toHaveLength(1);
    const result = events[0].result as { files: unknown[]; summary: string };
    expect(result.files).toHaveLength(10);
    expect(result.summary).toBe("Сделала\n\nЕщё 2 файла — на компьютере, в папке „u/out“");
  });

  // The phone knows "done" for a task that answered; what its actions came to rides in the result,
  // as a line above the answer that any phone shows and as a field a phone may read.
  it.each(OUTCOME_CASES)("a finished task whose calls came to «%s» stays \"done\" on the wire and says how far it got", async (_name, toolCalls, outcome) => {
    vi.setSystemTime(now);
    const line = {
      done: null,
      partial: "Выполнена частично: не все действия на компьютере удались.",
      not_done: "Не выполнена: действия на компьютере не удались.",
      declined: "Не сделано: вы не разрешили действие на компьютере.",
    }[outcome];
    // The phone's field keeps to how far failed actions went; a refusal is said in the line alone.
    const field = outcome === "partial" || outcome === "not_done" ? outcome : undefined;
    const finished = (fields: Record<string, unknown>) => chatWith({ id: "t", status: "completed", remote: { channel: "telegram", linkId: "L" }, toolCalls, ...fields });
    const answered = buildPhoneTaskView(finished({ summary: "Разложила файлы" }), finished({ summary: "Разложила файлы" }).messages[0].task as never, now);
    const bare = buildPhoneTaskView(finished({}), finished({}).messages[0].task as never, now);
    expect([answered.status, bare.status]).toEqual(["done", "done"]);
    expect(answered.error).toBeNull();
    if (line === null) {
      expect(answered.result).toEqual({ summary: "Разложила файлы", canUndo: expect.any(Boolean) });
      expect(bare.result).toEqual({ summary: "Готово.", canUndo: expect.any(Boolean) });
    } else {
      expect(answered.result).toMatchObject({ summary: `${line}\n\nРазложила файлы`, ...(field ? { outcome: field } : {}) });
      expect(bare.result).toMatchObject({ summary: line, ...(field ? { outcome: field } : {}) });
      if (!field) expect([answered, bare].map((v) => v.result && "outcome" in v.result)).toEqual([false, false]);
    }
    // What the hub gets is the same view, sent at once as any finished one.
    const events: Record<string, unknown>[] = [];
    const { pub } = publisher(events);
    pub.offer([finished({ summary: "Разложила файлы", finishedAt: new Date(now).toISOString() })]);
    await settle();
    expect(events).toEqual([{ ...answered, seq: expect.any(Number) }]);
  });

  // The phone reads how far the actions went, whether or not the task also waits for the person.
  it("keeps a failed action's outcome for a task that also waits for the person", () => {
    vi.setSystemTime(now);
    const read = { call: { id: "r", name: "read_file", args: { path: "/home/user/Документы/акт.pdf" } }, result: { ok: false, error: "Нет такого файла" } };
    const chat = chatWith({ id: "t", status: "completed", remote: { channel: "telegram", linkId: "L" }, toolCalls: [read], needsHuman: ["акт.pdf"], summary: "Пришлите акт" });
    const view = buildPhoneTaskView(chat, chat.messages[0].task as never, now);
    expect(view.result).toMatchObject({ summary: "Не выполнена: действия на компьютере не удались.\n\nПришлите акт", outcome: "not_done" });
  });

  it("builds the question view and the section", () => {
    const question: QuestionRequest = { call: { id: "call-9" }, questions: [{ question: "Куда?", options: [{ label: "Сюда" }, { label: "Туда" }], multiSelect: true }], step: { index: 1, total: 2 }, resolve: () => true };
    const chat = chatWith({ id: "t", status: "running", remote: { channel: "app" } }, { runningMessageId: "m1", question, section: "finance" });
    const view = buildPhoneTaskView(chat, chat.messages[0].task as never, now);
    expect(view).toMatchObject({ status: "waiting_answer", section: "finance", question: { id: "call-9", text: "Куда?", options: ["Сюда", "Туда"], multiSelect: true, step: { index: 1, total: 2 } } });
  });
});

describe("remote controller", () => {
  function controller(hubState: Record<string, unknown>) {
    const hub = installHub();
    hub.state = hubState;
    const { phone } = workspace();
    for (const cmd of ["remote_socket_start", "remote_socket_stop", "remote_autostart"]) shell.on(cmd, ok(null));
    shell.on("remote_keep_awake", (args) => ok({ wanted: args.wanted === true, holding: args.wanted === true, power: "ac" }));
    const c = new RemoteController({ workspace: phone, storeResults: () => undefined, log: () => undefined, record: () => undefined });
    return { c, hub };
  }
  const link = { linkId: "L1", channel: "app", status: "active", activatedAt: 1 };

  it("with no active link the socket is stopped even when the remote is enabled; start at login follows the links", async () => {
    const { c, hub } = controller({ enabled: true, channels: { app: true }, device: { name: "pc", enabled: true }, links: [{ ...link, status: "pending" }] });
    c.start();
    c.setInputs({ signedIn: true, cloud: false, termsAccepted: true });
    await settle();
    expect(c.getSnapshot()).toMatchObject({ available: true, socketWanted: false });
    expect(shell.calls("remote_socket_stop")).toHaveLength(1);
    expect(shell.calls("remote_socket_start")).toHaveLength(0);
    expect(shell.calls("remote_autostart").map((x) => x.args.enabled)).toEqual([false]);
    hub.state = { ...hub.state, links: [link] };
    await c.refresh();
    await settle();
    expect(shell.calls("remote_socket_start")).toHaveLength(1);
    expect(shell.calls("remote_autostart").map((x) => x.args.enabled)).toEqual([false, true]);
    // Becoming wanted drains the inbox once; not connected, it is polled every minute.
    expect(hub.requests.filter((r) => r === "GET /remote/v1/inbox")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(hub.requests.filter((r) => r === "GET /remote/v1/inbox")).toHaveLength(2);
    shell.event("remote://socket", { connected: true });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(hub.requests.filter((r) => r === "GET /remote/v1/inbox")).toHaveLength(2);
    // A switched-off computer closes the socket.
    hub.state = { ...hub.state, device: { name: "pc", enabled: false } };
    await c.refresh();
    await settle();
    expect(shell.calls("remote_socket_stop")).toHaveLength(2);
    c.stop();
  });

  it("before the terms are accepted on the computer no phone command acts; the phone is told why, then the same kind of command runs", async () => {
    const hub = installHub();
    hub.state = { enabled: true, channels: { app: true }, device: { name: "pc", enabled: true }, links: [link] };
    const { ws, phone } = workspace([chatWith({ id: "t1", status: "running" }, { runningMessageId: "m1" })]);
    for (const cmd of ["remote_socket_start", "remote_socket_stop", "remote_autostart", "remote_keep_awake"]) shell.on(cmd, ok(null));
    const c = new RemoteController({ workspace: phone, storeResults: () => undefined, log: () => undefined, record: () => undefined });
    c.start();
    hub.inbox = [
      { id: "1", kind: "submit", text: "сделай отчёт" },
      { id: "2", kind: "steer", text: "быстрее", target: { chatId: "c1", taskId: "t1" } },
      { id: "3", kind: "stop", target: { chatId: "c1" } },
      { id: "4", kind: "status" },
    ];
    // While the account's terms state is unknown the commands wait at the hub, unanswered.
    c.setInputs({ signedIn: true, cloud: false, termsAccepted: null });
    await settle();
    await c.inbox.drain();
    expect(hub.requests).not.toContain("GET /remote/v1/inbox");
    expect(hub.acks).toEqual([]);
    // Known and not accepted: they are answered at once, and nothing acts.
    c.setInputs({ signedIn: true, cloud: false, termsAccepted: false });
    await settle();
    const pending = { status: "rejected", message: "На компьютере ещё не приняты условия" };
    expect(Object.fromEntries(hub.acks)).toEqual({ "1": pending, "2": pending, "3": pending, "4": { status: "accepted", tasks: [] } });
    expect(ws.submit).not.toHaveBeenCalled();
    expect(ws.steer).not.toHaveBeenCalled();
    expect(ws.stop).not.toHaveBeenCalled();

    c.setInputs({ signedIn: true, cloud: false, termsAccepted: true });
    hub.inbox = [{ id: "5", kind: "submit", text: "сделай отчёт" }];
    await c.inbox.drain();
    expect(hub.acks.at(-1)).toEqual(["5", expect.objectContaining({ status: "accepted", route: "new" })]);
    expect(ws.submit).toHaveBeenCalledTimes(1);
    c.stop();
  });

  it("keep-awake is asked only while the socket is wanted and the stored choice is on", async () => {
    const { c } = controller({ enabled: true, channels: {}, links: [link] });
    c.start();
    c.setInputs({ signedIn: true, cloud: false, termsAccepted: true });
    await settle();
    expect(shell.calls("remote_keep_awake").map((x) => x.args.wanted)).toEqual([null, false]);
    c.setKeepAwakeChoice(true);
    await settle();
    expect(localStorage.getItem(KEEP_AWAKE_KEY)).toBe("1");
    expect(shell.calls("remote_keep_awake").map((x) => x.args.wanted)).toEqual([null, false, true]);
    expect(c.getSnapshot().keepAwake).toEqual({ wanted: true, holding: true, power: "ac" });
    c.stop();
  });

  it("a build without the remote's native half shows no remote and reads no state", async () => {
    const hub = installHub();
    const { phone } = workspace();
    for (const cmd of ["remote_keep_awake", "remote_socket_start", "remote_socket_stop", "remote_autostart"]) shell.on(cmd, fail(`command ${cmd} is not available in this build`));
    const logs: string[] = [];
    const c = new RemoteController({ workspace: phone, storeResults: () => undefined, log: (l) => void logs.push(l) });
    c.start();
    c.setInputs({ signedIn: true, cloud: false, termsAccepted: true });
    await settle();
    expect(c.getSnapshot()).toMatchObject({ native: false, available: false, socketWanted: false });
    expect(hub.requests).toEqual([]);
    expect(logs).toEqual([]);
    c.stop();
  });

  it("a failed state read keeps the last state and tries again in 30 s", async () => {
    const { c, hub } = controller({ enabled: true, channels: {}, links: [] });
    c.start();
    c.setInputs({ signedIn: true, cloud: false, termsAccepted: true });
    await settle();
    const before = c.getSnapshot().state;
    shell.on("api_request", fail({ code: "network_unavailable", message: "offline" }));
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(c.getSnapshot().state).toBe(before);
    const reads = () => shell.calls("api_request").filter((x) => x.args.path === "/remote/v1/state").length;
    const n = reads();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(reads()).toBe(n + 1);
    expect(hub.requests.length).toBeGreaterThan(0);
    c.stop();
  });

  it("parses a malformed state as off", () => {
    const s: RemoteState = parseRemoteState({ enabled: "yes", links: [{ linkId: 3 }, { linkId: "a", channel: "sms" }] });
    expect(s).toEqual({ enabled: false, channels: { app: false, telegram: false, max: false, vk: false }, device: null, links: [] });
  });
});
