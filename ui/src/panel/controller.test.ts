import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, ok, fail, type FakeShell } from "../testing/fakeShell";
import { buildPanelSnapshot } from "../panel-bridge/snapshot";
import type { ChatBinding, PanelTaskRecord, PermissionRequest, QuestionRequest } from "../panel-bridge/types";
import { PanelController, stripNewTaskPrefix } from "./controller";
import { flushEvents, resetEventQueue } from "../errors/telemetry";

let shell: FakeShell;
let page: PanelController;

async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

beforeEach(async () => {
  vi.useFakeTimers();
  localStorage.clear();
  shell = installFakeShell();
  for (const cmd of ["panel_get_prefs", "wake_word_get_settings", "wake_word_get_status", "context_snapshot", "panel_show", "panel_hide", "panel_show_main", "panel_set_activatable", "panel_menu_close", "panel_exit"]) shell.on(cmd, ok(null));
  shell.on("panel_launch_state", ok({ boot: true }));
  page = new PanelController();
  await page.mount();
  await settle();
});
afterEach(() => {
  page.unmount();
  shell.remove();
  vi.useRealTimers();
});

const intents = () => shell.emits().filter((e) => e.emit === "panel://intent").map((e) => e.payload as Record<string, unknown>);
const binding = (fields: Partial<ChatBinding> & { task: PanelTaskRecord }): ChatBinding => ({
  chatId: "c1",
  title: "Отчёт",
  updatedAt: 0,
  messages: [{ id: "m1", task: fields.task }],
  runningMessageId: "m1",
  queuedMessageId: null,
  permission: null,
  question: null,
  ...fields,
});
const send = (tasks: ChatBinding[]) => shell.event("panel://state", buildPanelSnapshot({ tasks, chatId: null }));
const running = { id: "t1", request: "Отчёт", status: "running" } as PanelTaskRecord;
const question: QuestionRequest = { call: { id: "q1" }, questions: [{ question: "Какой цвет?", options: [{ label: "Синий" }] }], resolve: () => true };
const permission: PermissionRequest = { call: { id: "p1", name: "write_file", args: {} }, title: "Запись", resolve: () => undefined };

describe("the boot handshake", () => {
  it("ends on surface main without panel_boot_done", async () => {
    expect(page.state.boot).toBe(true);
    shell.event("panel://launch", { surface: "main" });
    await settle();
    expect(page.state.boot).toBe(false);
    expect(shell.calls("panel_boot_done")).toHaveLength(0);
  });

  it("a refused panel_boot_done brings up the main window", async () => {
    shell.on("panel_boot_done", fail("no"));
    shell.event("panel://launch", { surface: "capsule" });
    await settle();
    expect(page.state.boot).toBe(false);
    expect(shell.calls("panel_show_main")).toHaveLength(1);
  });

  it("ignores malformed snapshots", () => {
    for (const bad of [null, "x", { view: {} }, { view: { status: "idle" }, taskViews: {}, tasks: "no", chatId: null }]) shell.event("panel://state", bad);
    expect(page.state.snapshot).toBeNull();
  });
});

describe("sending a typed command", () => {
  it("times out after 5 s, retries with the same id, and a second Enter while waiting sends nothing", async () => {
    page.setComposerText("Сделай сводку");
    await page.submitCommand();
    await settle();
    expect(intents()).toHaveLength(1);
    const first = intents()[0];
    expect(first).toMatchObject({ kind: "submit", chatId: null, text: "Сделай сводку", source: "text" });
    await page.submitCommand();
    await settle();
    expect(intents().map((i) => i.id)).toEqual([first.id]);
    vi.advanceTimersByTime(4_999);
    expect(page.state.composerError).toBeNull();
    vi.advanceTimersByTime(1);
    expect(page.state.composerError).toMatch(/^Нет подтверждения отправки/);
    expect(page.composerText()).toBe("Сделай сводку");
    page.retry();
    await settle();
    expect(intents().map((i) => i.id)).toEqual([first.id, first.id]);
    shell.event("panel://receipt", { id: "someone-else", status: "accepted" });
    expect(page.state.pending).not.toBeNull();
    shell.event("panel://receipt", { id: first.id, status: "accepted", chatId: "c7" });
    expect(page.state.pending).toBeNull();
    expect(page.state.selectedChat).toBe("c7");
    expect(page.state.drafts.new.text).toBe("");
  });

  it("after a time-out a new command drops the stale one and sends under a new id", async () => {
    page.setComposerText("Раз");
    await page.submitCommand();
    await settle();
    vi.advanceTimersByTime(5_000);
    await page.submitCommand();
    await settle();
    const ids = intents().map((i) => i.id);
    expect(ids).toHaveLength(2);
    expect(ids[0]).not.toBe(ids[1]);
  });

  it("a rejected answer moves into an empty composer with the carried message", async () => {
    send([binding({ task: running, question })]);
    expect(page.state.mode).toBe("dialog");
    page.submitAnswer("Синий");
    await settle();
    const answer = intents()[0];
    expect(answer).toMatchObject({ kind: "answer", chatId: "c1", questionId: "q1", answers: { "Какой цвет?": "Синий" } });
    shell.event("panel://receipt", { id: answer.id, status: "rejected", message: "На этот вопрос уже ответили. Ваш текст сохранён." });
    expect(page.state.drafts.c1.text).toBe("Синий");
    expect(page.state.composerError).toBe("На этот вопрос уже ответили. Ваш текст сохранён. Он перенесён в поле сообщения задаче.");
  });
});

describe("status changes", () => {
  it("a finished task opens the dialog; once collapsed it stays dismissed until a task is chosen", () => {
    send([binding({ task: running })]);
    expect(page.state.mode).toBe("capsule");
    const done = { ...running, status: "completed", summary: "Готово" } as PanelTaskRecord;
    send([binding({ task: done, runningMessageId: null })]);
    expect(page.state.mode).toBe("dialog");
    page.collapse();
    expect([page.state.mode, page.state.selectedChat, page.view().status]).toEqual(["capsule", null, "idle"]);
    send([binding({ task: { ...done, id: "t2", status: "failed" }, runningMessageId: null })]);
    expect(page.state.mode).toBe("capsule");
    page.chooseTask("c1");
    expect([page.state.mode, page.view().status]).toEqual(["dialog", "error"]);
  });
});

describe("decisions", () => {
  it("are armed 400 ms after the confirmation shows, and again after it changes", async () => {
    send([binding({ task: running, permission })]);
    page.decide(true);
    vi.advanceTimersByTime(399);
    page.decide(true);
    expect(intents()).toHaveLength(0);
    vi.advanceTimersByTime(1);
    page.decide(true);
    await settle();
    expect(intents()).toEqual([{ kind: "decision", chatId: "c1", permissionId: "p1", allowed: true }]);
    send([binding({ task: running, permission: { ...permission, call: { ...permission.call, id: "p2" } } })]);
    page.decide(false);
    await settle();
    expect(intents()).toHaveLength(1);
  });
});

describe("voice", () => {
  it.each([
    ["новая задача: сделай отчёт", "сделай отчёт"],
    ["  Новая  Задача — сделай отчёт", "сделай отчёт"],
    ["new task; make a report", "make a report"],
    ["NEW TASK, make it", "make it"],
    ["новая задача. - , итог", "итог"],
    ["новая задача", ""],
    ["new task ", ""],
    ["новая задачка", null],
    ["renew task", null],
    ["новая задача–быстро", "быстро"],
  ])("prefix of %j → %j", (text, rest) => {
    expect(stripNewTaskPrefix(text)).toBe(rest);
  });

  it("a dictated new-task prefix while a task runs submits to a new chat; alone it only warns", async () => {
    send([binding({ task: running })]);
    page.startListening(null, "новая задача: сделай отчёт");
    expect(page.state.mode).toBe("voice");
    vi.advanceTimersByTime(1_200);
    await settle();
    expect(intents()[0]).toMatchObject({ kind: "submit", chatId: null, text: "сделай отчёт", source: "voice" });
    shell.event("panel://receipt", { id: intents()[0].id, status: "accepted", chatId: "c9" });
    expect(page.state.mode).toBe("dialog");
    page.startListening(null, "New task");
    vi.advanceTimersByTime(1_200);
    await settle();
    expect(intents()).toHaveLength(1);
    expect(page.state.voiceError).toBe("После «Новая задача» скажите, что нужно сделать. Текст сохранён.");
  });

  it("auto-sends 1.2 s after the last phrase and auto-closes 1.5 s after a capture that heard nothing", async () => {
    page.capture.start = () => {
      page.capture.recording = true;
    };
    page.startListening(null);
    page.captureChanged();
    page.capture.recording = false;
    page.captureChanged();
    vi.advanceTimersByTime(1_499);
    expect(page.state.mode).toBe("voice");
    vi.advanceTimersByTime(1);
    await settle();
    expect(page.state.mode).toBe("capsule");
    expect(intents()).toHaveLength(0);

    page.startListening(null, "открой почту");
    vi.advanceTimersByTime(1_199);
    await settle();
    expect(intents()).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await settle();
    expect(intents()[0]).toMatchObject({ kind: "submit", text: "открой почту", source: "voice" });
  });

  it("times the wake word to the start of recording, not to the first phrase", async () => {
    resetEventQueue();
    shell.on("api_request", ok(null));
    let heard: (text: string) => void = () => undefined;
    page.capture.start = (_config, onPhrase) => {
      heard = onPhrase;
    };
    shell.event("wake-word-detected", {});
    vi.advanceTimersByTime(300);
    page.capture.recording = true;
    page.captureChanged();
    vi.advanceTimersByTime(2_000);
    heard("открой почту");
    await flushEvents();
    const events = shell
      .calls("api_request")
      .filter((c) => c.args.path === "/telemetry/events")
      .flatMap((c) => (c.args.body as { events: Array<{ event: string; properties?: Record<string, unknown> }> }).events)
      .filter((e) => e.event === "voice_latency" && e.properties?.kind === "wake_to_listening");
    expect(events.map((e) => e.properties?.ms)).toEqual([300]);
  });

  it("a spoken answer goes to the open question; a spoken new-task prefix leaves it open", async () => {
    send([binding({ task: running, question })]);
    page.startListening(page.answerRef(), "синий");
    vi.advanceTimersByTime(1_200);
    await settle();
    expect(intents()[0]).toMatchObject({ kind: "answer", chatId: "c1", questionId: "q1", answers: { "Какой цвет?": "синий" } });
    shell.event("panel://receipt", { id: intents()[0].id, status: "accepted" });
    page.startListening(page.answerRef(), "New task: book a room");
    vi.advanceTimersByTime(1_200);
    await settle();
    expect(intents()[1]).toMatchObject({ kind: "submit", chatId: null, text: "book a room", source: "voice" });
  });

  it("ignores the wake word after hide, and the demo key cycles its items", async () => {
    shell.on("demo_script_read", ok({ items: ["первая", "вторая"] }));
    const heard: string[] = [];
    page.capture.simulate = (text, onPhrase) => {
      heard.push(text);
      page.capture.recording = false;
      onPhrase(text);
    };
    for (let i = 0; i < 3; i++) {
      await page.demoKey();
      await page.finishDictation(false);
    }
    expect(heard).toEqual(["первая", "вторая", "первая"]);
    page.onMenuAction({ kind: "hide" });
    expect(shell.calls("panel_hide")).toHaveLength(1);
    shell.event("wake-word-detected", {});
    await page.demoKey();
    expect(page.state.mode).toBe("capsule");
    expect(heard).toHaveLength(3);
  });
});
