import { describe, expect, it } from "vitest";
import type { ChatBinding, PanelTaskRecord, PanelViewInput, PermissionRequest, QuestionRequest } from "./types";
import { buildPanelView, overviewOf, overviewRows, panelOverviewLabel, shortenLabel, topBinding } from "./view";
import { buildPanelSnapshot, SnapshotSender } from "./snapshot";
import { OUTCOME_CASES } from "../testing/outcomeCases";

const NOW = Date.parse("2026-03-01T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const task = (fields: Partial<PanelTaskRecord> = {}): PanelTaskRecord => ({ id: "t1", request: "Сделай отчёт", status: "running", ...fields });
const permission = (name: string, args: unknown = {}, risk: PermissionRequest["risk"] = "confirm"): PermissionRequest => ({
  call: { id: "p1", name, args },
  title: "Запись",
  note: "Заметка",
  command: "cmd",
  risk,
  resolve: () => undefined,
});
const question = (questions: QuestionRequest["questions"], step?: { index: number; total: number }): QuestionRequest => ({
  call: { id: "q1" },
  questions,
  step,
  resolve: () => true,
});
const opts = (n: number) => Array.from({ length: n }, (_, i) => ({ label: `o${i + 1}` }));
const base: PanelViewInput = { task: null, running: false, permission: null, question: null, listening: false, offline: false, now: NOW };
const created = { key: "created:/w/a", kind: "created", path: "/w/a" };

describe("buildPanelView", () => {
  const cases: [string, Partial<PanelViewInput>, Record<string, unknown>][] = [
    ["listening wins", { listening: true, offline: true, task: task() }, { status: "listening", capsuleLabel: "Слушаю" }],
    ["offline", { offline: true, task: task() }, { status: "offline", capsuleLabel: "Нет сети" }],
    ["no task", {}, { status: "idle", capsuleLabel: "Велора", taskText: null }],
    ["queued", { task: task({ status: "queued" }) }, { status: "queued", capsuleLabel: "В очереди", currentStage: "Ждёт свободное место" }],
    ["credits shown as queued", { task: task({ status: "waiting_credits" }), running: true }, { status: "queued", capsuleLabel: "Нужны кредиты", currentStage: "Задача на паузе — пополните кредиты в главном окне" }],
    ["resource wait", { task: task({ status: "waiting_resource", resourceWait: { label: "браузеру", ownerTitle: "Другая" } }) }, { status: "queued", capsuleLabel: "Ждёт ресурс", currentStage: "Ждёт доступ к браузеру" }],
    ["permission asked every time → once", { task: task(), running: true, permission: permission("task_cost_checkpoint", {}, "dangerous") }, { status: "waiting_consequence", capsuleLabel: "Подтвердите", confirm: { id: "p1", title: "Запись", note: "Заметка", command: "cmd", dangerous: true, scope: "once" } }],
    ["computer control → always", { task: task(), running: true, permission: permission("mouse_click") }, { confirm: expect.objectContaining({ scope: "always", dangerous: false }) }],
    ["other calls → task", { task: task(), running: true, permission: permission("write_file") }, { confirm: expect.objectContaining({ scope: "task" }) }],
    ["permission ignored when not running", { task: task({ status: "waiting_permission" }), permission: permission("write_file") }, { status: "idle", confirm: null }],
    ["three options out of five", { task: task(), running: true, question: question([{ question: "Какой?", options: opts(5) }], { index: 1, total: 1 }) }, { status: "waiting_answer", capsuleLabel: "Нужен ответ", question: { id: "q1", prompt: "Какой?", options: ["o1", "o2", "o3"], tooComplex: false, step: null } }],
    ["two questions too complex", { task: task(), running: true, question: question([{ question: "A", options: opts(2) }, { question: "B" }], { index: 2, total: 3 }) }, { question: { id: "q1", prompt: "A", options: [], tooComplex: true, step: { index: 2, total: 3 } } }],
    ["multi-select too complex", { task: task(), running: true, question: question([{ question: "", options: opts(2), multiSelect: true }]) }, { question: expect.objectContaining({ tooComplex: true, options: [], prompt: "Нужен ваш ответ" }) }],
    ["narration 89 s old is the stage", { task: task({ narration: { text: "Открываю таблицу с данными за март", at: ago(89_000) }, logs: [{ kind: "tool", toolCall: { callId: "c1", name: "read_file" } }] }), running: true }, { status: "acting", capsuleLabel: "Открываю таблицу…", currentStage: "Открываю таблицу с данными за март" }],
    ["narration at 90 s gives the pending tool", { task: task({ narration: { text: "Старое", at: ago(90_000) }, logs: [{ kind: "tool", toolCall: { callId: "c1", name: "read_file" } }, { kind: "tool", toolCall: { callId: "c2", name: "write_file" } }, { kind: "observation", toolCall: { callId: "c2", name: "write_file" } }] }), running: true }, { currentStage: "Читаю файл" }],
    ["last tool call when logs are answered", { task: task({ logs: [{ kind: "tool", toolCall: { callId: "c1", name: "read_file" } }, { kind: "error", toolCall: { callId: "c1", name: "read_file" } }], toolCalls: [{ call: { name: "read_file" } }, { call: { name: "unknown_tool" } }] }), running: true }, { currentStage: "Выполняю действие" }],
    ["plan step with done stage", { task: task({ plan: [{ title: "Собрать", status: "completed" }, { title: "Проверить итоги", status: "active" }] }), running: true }, { status: "acting", capsuleLabel: "Проверить итоги", doneStage: "Собрать", currentStage: "Проверить итоги" }],
    ["planning", { task: task({ status: "planning", plan: [{ title: "x", status: "active" }] }), running: true }, { status: "understanding", capsuleLabel: "Думаю…", currentStage: "Составляю план…" }],
    ["done with undo", { task: task({ status: "completed", summary: "**Готово**", fileChanges: [created] }) }, { status: "done", capsuleLabel: "Готово", result: { summary: "**Готово**", canUndo: true } }],
    ["done, change confirmed", { task: task({ status: "completed", fileChanges: [created], fileChangesReview: { confirmedAt: "x" } }) }, { result: { summary: "Готово.", canUndo: false } }],
    ["done, change reverted", { task: task({ status: "completed", fileChanges: [created], fileChangesReview: { reverted: ["created:/w/a"] } }) }, { result: expect.objectContaining({ canUndo: false }) }],
    ["error from a presentable log", { task: task({ status: "failed", logs: [{ kind: "error", title: "Файл занят другой программой" }, { kind: "error", title: "TypeError: undefined is not a function" }] }) }, { status: "error", capsuleLabel: "Не получилось", error: "Файл занят другой программой" }],
    ["error fallback", { task: task({ status: "failed", logs: [{ kind: "error", title: "invoke failed: json" }] }) }, { error: "Задача не выполнена. Можно повторить." }],
    ["stopped is the base view", { task: task({ status: "stopped" }) }, { status: "idle", taskText: "Сделай отчёт" }],
  ];
  it.each(cases)("%s", (_name, input, expected) => {
    expect(buildPanelView({ ...base, ...input })).toMatchObject(expected);
  });

  it("carries the last amendment's state and the queued text only while running", () => {
    const withStatus = task({ amendments: [{ kind: "other" }, { kind: "status", reply: "Почти готово" }] });
    expect(buildPanelView({ ...base, task: withStatus, running: true, queuedText: "дальше" })).toMatchObject({ amendmentStatus: "answered", statusReply: "Почти готово", queuedText: "дальше" });
    expect(buildPanelView({ ...base, task: task({ amendments: [{ kind: "x", appliedAt: "t" }] }), queuedText: "дальше" })).toMatchObject({ amendmentStatus: "applied", queuedText: null });
    expect(buildPanelView({ ...base, task: task({ amendments: [{ kind: "status" }] }) }).amendmentStatus).toBe("answering");
  });

  it("survives records with missing or odd fields", () => {
    const odd = { id: "x", status: "running", logs: [null, { kind: "tool" }], plan: "nope", toolCalls: [{}] } as unknown as PanelTaskRecord;
    expect(buildPanelView({ ...base, task: odd, running: true }).status).toBe("understanding");
  });
});

describe("a completed task whose actions failed", () => {
  const completed = (toolCalls: unknown[], fields: Partial<PanelTaskRecord> = {}) => task({ status: "completed", toolCalls: toolCalls as PanelTaskRecord["toolCalls"], ...fields });
  const words = { done: "Готово", partial: "Выполнена частично", not_done: "Не выполнена", declined: "Не разрешено" };
  const fallbacks = {
    done: "Готово.",
    partial: "Задача выполнена частично: не все действия удались.",
    not_done: "Задача не выполнена. Можно повторить.",
    declined: "Вы не разрешили действие, и задача его не выполнила.",
  };

  it.each(OUTCOME_CASES)("%s: the capsule, the result and the task row say so", (_name, calls, outcome) => {
    const bare = buildPanelView({ ...base, task: completed(calls) });
    const answered = buildPanelView({ ...base, task: completed(calls, { summary: "Готово, всё разложила", fileChanges: [created] }) });
    // Still a finished task with a result (the dialog opens and can be dismissed as before); the
    // words are the main window's.
    expect(bare).toMatchObject({ status: "done", capsuleLabel: words[outcome], result: { summary: fallbacks[outcome] } });
    expect(answered).toMatchObject({ status: "done", capsuleLabel: words[outcome], result: { summary: "Готово, всё разложила", canUndo: true } });
    const row = overviewRows([binding("c", { task: completed(calls) })], NOW)[0];
    expect(row.status).toBe("completed");
    if (outcome === "done") {
      // Exactly as a task that did what it was asked always read: no field added.
      for (const v of [bare, answered, row]) expect("outcome" in v).toBe(false);
    } else {
      for (const v of [bare, answered, row]) expect(v.outcome).toBe(outcome);
    }
    expect([...answered.capsuleLabel].length).toBeLessThanOrEqual(18);
  });

  it("keeps the outcome the task was stored with, and words it in English too", async () => {
    const { loadLanguage, setLanguagePreference } = await import("../i18n/language");
    await loadLanguage("en");
    const stored = completed([], { outcome: "partial" });
    expect(buildPanelView({ ...base, task: stored })).toMatchObject({ capsuleLabel: "Выполнена частично", outcome: "partial" });
    setLanguagePreference("en");
    try {
      expect(buildPanelView({ ...base, task: stored })).toMatchObject({ capsuleLabel: "Partly done", result: { summary: "The task was only partly done: not all of its actions worked." } });
      expect(buildPanelView({ ...base, task: completed([], { outcome: "not_done" }) }).capsuleLabel).toBe("Not done");
    } finally {
      setLanguagePreference("ru");
    }
  });

  it("has no outcome for a running, failed or stopped task, whatever its calls answered", () => {
    const calls = OUTCOME_CASES[1][1] as PanelTaskRecord["toolCalls"];
    for (const input of [{ task: task({ toolCalls: calls }), running: true }, { task: task({ status: "failed", toolCalls: calls }) }, { task: task({ status: "stopped", toolCalls: calls }) }]) {
      expect("outcome" in buildPanelView({ ...base, ...input })).toBe(false);
    }
    const rows = overviewRows([binding("f", { task: task({ id: "f", status: "failed", toolCalls: calls }) }), binding("r", { task: task({ id: "r", toolCalls: calls }), runningMessageId: "m1" })], NOW);
    expect(rows.map((r) => [r.status, "outcome" in r])).toEqual([["running", false], ["failed", false]]);
  });
});

describe("shortenLabel", () => {
  it.each([
    ["", "Выполняю…"],
    ["  ровно восемнадцать  ".slice(0, 20), "ровно восемнадцать"],
    ["Проверяю  итоговую таблицу", "Проверяю  итогову…"],
    ["Собираю данные    из отчётов", "Собираю данные…"],
  ])("%j → %j", (text, label) => {
    expect(shortenLabel(text)).toBe(label);
    expect([...shortenLabel(text)].length).toBeLessThanOrEqual(18);
  });
});

const binding = (chatId: string, fields: Partial<ChatBinding> & { task?: PanelTaskRecord | null } = {}): ChatBinding => {
  const { task: t, ...rest } = fields;
  return {
    chatId,
    title: `Чат ${chatId}`,
    updatedAt: 0,
    messages: t === undefined ? [{ id: "m1", task: task({ id: `t-${chatId}`, status: "completed" }) }] : t === null ? [] : [{ id: "m1", task: t }],
    runningMessageId: null,
    queuedMessageId: null,
    permission: null,
    question: null,
    ...rest,
  };
};

describe("the overview and the top task", () => {
  it("lists unfinished rows attention first, then at most three finished ones", () => {
    const rows = overviewRows(
      [
        binding("d1"),
        binding("r1", { task: task({ id: "r1" }), runningMessageId: "m1" }),
        binding("d2", { task: task({ id: "d2", status: "failed" }) }),
        binding("q1", { task: task({ id: "q1", status: "queued" }), queuedMessageId: "m1" }),
        binding("a1", { task: task({ id: "a1" }), runningMessageId: "m1", question: question([{ question: "?" }]) }),
        binding("d3", { task: task({ id: "d3", status: "stopped" }) }),
        binding("c1", { task: task({ id: "c1", status: "waiting_credits" }) }),
        binding("d4"),
        binding("none", { task: null }),
      ],
      NOW,
    );
    expect(rows.map((r) => [r.chatId, r.status])).toEqual([
      ["a1", "waiting_answer"],
      ["c1", "waiting_credits"],
      ["r1", "running"],
      ["q1", "queued"],
      ["d1", "completed"],
      ["d2", "failed"],
      ["d3", "stopped"],
    ]);
    expect(rows.find((r) => r.chatId === "c1")?.stage).toBe("На паузе: нужны кредиты");
    expect(overviewOf(rows)).toEqual({ active: 4, attention: 2, label: "4 задачи · 2 требует внимания" });
  });

  it("labels the capsule by the overview only when nothing live is shown", () => {
    expect(panelOverviewLabel({ status: "idle" }, null)).toBeNull();
    expect(panelOverviewLabel({ status: "acting" }, { active: 2, attention: 1, label: "2 задачи" })).toBe("2 задачи");
    expect(panelOverviewLabel({ status: "acting" }, { active: 1, attention: 1, label: null })).toBeNull();
    expect(panelOverviewLabel({ status: "done" }, { active: 1, attention: 1, label: null })).toBe("1 ждёт ответа");
    expect(panelOverviewLabel({ status: "idle" }, { active: 1, attention: 0, label: null })).toBe("1 в работе");
    expect(panelOverviewLabel({ status: "idle" }, { active: 0, attention: 0, label: null })).toBeNull();
  });

  it("takes the top task by priority, keeping newest first on ties", () => {
    const done = binding("done");
    const running = binding("run", { task: task(), runningMessageId: "m1" });
    const running2 = binding("run2", { task: task(), runningMessageId: "m1" });
    const perm = binding("perm", { task: task(), runningMessageId: "m1", permission: permission("write_file") });
    const resource = binding("res", { task: task({ status: "waiting_resource" }) });
    expect(topBinding([done, running, running2])?.chatId).toBe("run");
    expect(topBinding([done, running, resource])?.chatId).toBe("res");
    expect(topBinding([running, resource, perm])?.chatId).toBe("perm");
    expect(topBinding([binding("x", { task: task({ status: "stopped" }) }), done])?.chatId).toBe("done");
  });
});

describe("the snapshot", () => {
  it("falls back to the open chat and gives one view per chat with a task", () => {
    const snap = buildPanelSnapshot({ tasks: [binding("a"), binding("empty", { task: null })], chatId: "open", now: NOW });
    expect(snap.chatId).toBe("a");
    expect(Object.keys(snap.taskViews)).toEqual(["a"]);
    expect(snap.voice).toEqual({ enabled: false, sampleRate: 16000 });
    const none = buildPanelSnapshot({ tasks: [], chatId: "open", messages: [{ id: "m", task: task() }], runningMessageId: "m", now: NOW });
    expect([none.chatId, none.taskId, none.view.status]).toEqual(["open", "t1", "understanding"]);
  });

  it("is sent only when its text changed, and again when the panel asks", async () => {
    const sent: unknown[] = [];
    const sender = new SnapshotSender(async (s) => void sent.push(s));
    const snap = () => buildPanelSnapshot({ tasks: [binding("a")], chatId: null, now: NOW });
    expect(sender.offer(snap(), true)).toBe(true);
    expect(sender.offer(snap(), true)).toBe(false);
    sender.resend();
    expect(sent).toHaveLength(2);
    // Off, changes are not sent; a panel that asks (shown by the wake word) still gets the latest,
    // marked as one that no other will follow.
    const off = buildPanelSnapshot({ tasks: [], chatId: null, now: NOW });
    expect(sender.offer(off, false)).toBe(false);
    expect(sent).toHaveLength(2);
    sender.resend();
    expect(sent).toEqual([snap(), snap(), { ...off, live: false }]);
  });
});
