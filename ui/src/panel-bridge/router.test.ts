import { describe, expect, it, vi } from "vitest";
import { makeIntentRouter, routePanelIntent, type RouterContext } from "./router";
import { answerIntent, asIntent } from "./bridge";
import type { PanelIntent, PanelTaskRecord, PermissionRequest, QuestionRequest } from "./types";

const permission = (name = "write_file"): PermissionRequest => ({ call: { id: "p1", name, args: {} }, resolve: vi.fn() });
const question = (resolves = true): QuestionRequest => ({ call: { id: "q1" }, questions: [{ question: "Какой?" }], resolve: vi.fn(() => resolves) });

function context(over: Partial<RouterContext> = {}): RouterContext {
  const task: PanelTaskRecord = { id: "t1", status: "running" };
  return {
    topChatId: "c1",
    topTask: task,
    topPermission: null,
    topQuestion: null,
    tasks: new Map([["c1", task], ["c2", null]]),
    permissions: new Map(),
    questions: new Map(),
    onSubmit: vi.fn(async () => ({ status: "accepted" as const, chatId: "new-chat" })),
    onSteer: vi.fn(async () => ({ status: "accepted" as const, chatId: "c1", taskId: "t1" })),
    onOpenMain: vi.fn(),
    onInstallUpdate: vi.fn(),
    onStop: vi.fn(),
    onPatchTask: vi.fn(),
    onComputerAccessDecision: vi.fn(),
    executeTool: vi.fn(async () => ({ ok: true })),
    onHidden: vi.fn(),
    record: vi.fn(),
    ...over,
  };
}

describe("routePanelIntent", () => {
  it("submits to a new or known chat and refuses blank text and unknown chats", async () => {
    const ctx = context();
    expect(await routePanelIntent({ kind: "submit", id: "1", chatId: null, text: "  отчёт ", source: "voice" }, ctx)).toEqual({ status: "accepted", chatId: "new-chat" });
    expect(ctx.onSubmit).toHaveBeenCalledWith("отчёт", undefined, null, "voice");
    expect(ctx.record).toHaveBeenCalledWith("panel_task_submitted", { source: "voice", target: "new" });
    expect(await routePanelIntent({ kind: "submit", id: "2", chatId: null, text: "  ", source: "text" }, ctx)).toEqual({ status: "rejected", message: "Напишите команду." });
    expect(await routePanelIntent({ kind: "submit", id: "3", chatId: "gone", text: "x", source: "text" }, ctx)).toEqual({ status: "rejected", message: "Эта задача уже недоступна. Выберите адресата ещё раз." });
    const silent = context({ onSubmit: vi.fn(() => undefined) });
    expect(await routePanelIntent({ kind: "submit", id: "4", chatId: "c1", text: "x", source: "text" }, silent)).toEqual({ status: "accepted" });
  });

  it("steers only the task the panel saw", async () => {
    const ctx = context();
    const steer = (over: object) => ({ kind: "steer", id: "s", chatId: "c1", taskId: "t1", text: "ещё", source: "text", ...over }) as PanelIntent;
    expect(await routePanelIntent(steer({}), ctx)).toMatchObject({ status: "accepted" });
    expect(await routePanelIntent(steer({ text: "" }), ctx)).toEqual({ status: "rejected", message: "Напишите уточнение." });
    const changed = { status: "rejected", message: "Задача изменилась. Проверьте адресата перед отправкой." };
    expect(await routePanelIntent(steer({ taskId: "t0" }), ctx)).toEqual(changed);
    expect(await routePanelIntent(steer({ chatId: "c2" }), ctx)).toEqual(changed);
    expect(await routePanelIntent(steer({}), context({ onSteer: undefined }))).toEqual(changed);
  });

  it("answers the pending question and refuses stale or answered ones", async () => {
    const q = question();
    const ctx = context({ questions: new Map([["c1", q]]) });
    expect(await routePanelIntent({ kind: "answer", id: "a", chatId: "c1", questionId: "q1", answers: { "Какой?": "Синий" } }, ctx)).toEqual({ status: "accepted", chatId: "c1" });
    expect(q.resolve).toHaveBeenCalledWith({ "Какой?": "Синий" });
    const closed = { status: "rejected", message: "Этот вопрос уже закрыт или изменился. Ваш ответ сохранён." };
    expect(await routePanelIntent({ kind: "answer", id: "b", chatId: "c1", questionId: "q0", answers: {} }, ctx)).toEqual(closed);
    expect(await routePanelIntent({ kind: "answer", id: "c", chatId: "c2", answers: {} }, ctx)).toEqual(closed);
    expect(await routePanelIntent({ kind: "answer", id: "d", chatId: "c1", answers: "Синий" as never }, ctx)).toEqual(closed);
    const top = context({ topQuestion: question(false) });
    expect(await routePanelIntent({ kind: "answer", id: "e", chatId: "c1", answers: { x: "y" } }, top)).toEqual({ status: "rejected", message: "На этот вопрос уже ответили. Ваш текст сохранён." });
  });

  it("resolves decisions with the right memory for panel and phone", async () => {
    const write = permission();
    await routePanelIntent({ kind: "decision", chatId: "c1", allowed: true }, context({ topPermission: write }));
    expect(write.resolve).toHaveBeenCalledWith(true, true, false);
    const dangerous = permission("task_cost_checkpoint");
    await routePanelIntent({ kind: "decision", chatId: "c1", allowed: true }, context({ topPermission: dangerous }));
    expect(dangerous.resolve).toHaveBeenCalledWith(true, false, false);
    const consent = permission("send_to_model");
    await routePanelIntent({ kind: "decision", chatId: "c1", allowed: true, untilTaskEnd: true, source: "remote" }, context({ permissions: new Map([["c1", consent]]) }));
    expect(consent.resolve).toHaveBeenCalledWith(true, false, true);
    const remote = permission();
    await routePanelIntent({ kind: "decision", chatId: "c1", allowed: true, untilTaskEnd: true, source: "remote" }, context({ permissions: new Map([["c1", remote]]) }));
    expect(remote.resolve).toHaveBeenCalledWith(true, true, true);
    const stale = permission();
    await routePanelIntent({ kind: "decision", chatId: "c1", permissionId: "old", allowed: true }, context({ topPermission: stale }));
    expect(stale.resolve).not.toHaveBeenCalled();
  });

  it("stops, opens, hides and updates only for known chats", async () => {
    const ctx = context();
    await routePanelIntent({ kind: "stop", chatId: "c2" }, ctx);
    await routePanelIntent({ kind: "cancel-queue", chatId: "nope" }, ctx);
    expect(ctx.onStop).toHaveBeenCalledTimes(1);
    await routePanelIntent({ kind: "open-main", chatId: null }, ctx);
    await routePanelIntent({ kind: "open-main" }, ctx);
    await routePanelIntent({ kind: "open-main", chatId: "nope" }, ctx);
    expect((ctx.onOpenMain as ReturnType<typeof vi.fn>).mock.calls).toEqual([[null], ["c1"]]);
    await routePanelIntent({ kind: "hidden" }, ctx);
    await routePanelIntent({ kind: "install-update" }, ctx);
    await routePanelIntent({ kind: "computer-access", allowed: true }, ctx);
    expect([ctx.onHidden, ctx.onInstallUpdate].map((f) => (f as ReturnType<typeof vi.fn>).mock.calls.length)).toEqual([1, 1]);
    expect(ctx.onComputerAccessDecision).toHaveBeenCalledWith(true);
  });

  it("undo stops at the first failed action and marks only finished changes", async () => {
    const changes = [
      { key: "created:/w/a", kind: "created", path: "/w/a" },
      { key: "moved:/w/c", kind: "moved", path: "/w/c", from: "/w/b", backupId: "b1" },
      { key: "created:/w/d", kind: "created", path: "/w/d" },
    ];
    const task: PanelTaskRecord = { id: "t1", status: "completed", fileChanges: changes, fileChangesReview: { confirmedAt: null, reverted: [] } };
    const calls: string[] = [];
    const ctx = context({
      tasks: new Map([["c1", task]]),
      executeTool: vi.fn(async (req) => {
        calls.push(`${req.name}:${req.id.startsWith("undo-")}`);
        return { ok: req.name !== "restore_file_backup" };
      }),
    });
    await routePanelIntent({ kind: "undo", chatId: "c1" }, ctx);
    expect(calls).toEqual(["delete_file:true", "move_file:true", "restore_file_backup:true"]);
    expect(ctx.onPatchTask).toHaveBeenCalledTimes(1);
    expect((ctx.onPatchTask as ReturnType<typeof vi.fn>).mock.calls[0][1].fileChangesReview).toEqual({ confirmedAt: null, reverted: ["created:/w/a"] });
  });
});

describe("makeIntentRouter", () => {
  it("routes an id once, gives repeats the same receipt, forgets the oldest after 500", async () => {
    const ctx = context();
    const router = makeIntentRouter((i) => routePanelIntent(i, ctx));
    const submit = (id: string) => ({ kind: "submit", id, chatId: null, text: "x", source: "text" }) as PanelIntent;
    const first = await router(submit("id-0"));
    expect(await router(submit("id-0"))).toBe(first);
    expect(ctx.onSubmit).toHaveBeenCalledTimes(1);
    for (let i = 1; i <= 500; i++) await router(submit(`id-${i}`));
    expect(ctx.onSubmit).toHaveBeenCalledTimes(501);
    await router(submit("id-500"));
    expect(ctx.onSubmit).toHaveBeenCalledTimes(501);
    await router(submit("id-0"));
    expect(ctx.onSubmit).toHaveBeenCalledTimes(502);
    await router({ kind: "hidden" });
    await router({ kind: "hidden" });
    expect(ctx.onHidden).toHaveBeenCalledTimes(2);
  });

  it("turns a throwing routing into the accept-failed refusal", async () => {
    const router = makeIntentRouter(async () => {
      throw new Error("boom");
    });
    expect(await router({ kind: "hidden", id: "x" })).toEqual({ status: "rejected", message: "Не удалось принять сообщение. Текст сохранён — попробуйте ещё раз." });
  });

  it("ignores malformed payloads and answers only intents with ids", async () => {
    for (const bad of [null, "submit", [], { kind: "fly" }, { kind: "submit", id: 5 }]) expect(asIntent(bad)).toBeNull();
    const receipts: unknown[] = [];
    const emit = async (r: unknown) => void receipts.push(r);
    const route = vi.fn(async () => undefined);
    await answerIntent(route, { kind: "hidden", id: "h" }, emit);
    await answerIntent(route, { kind: "hidden" }, emit);
    await answerIntent(route, { kind: "bogus", id: "z" }, emit);
    expect(receipts).toEqual([{ id: "h", status: "accepted" }]);
    expect(route).toHaveBeenCalledTimes(2);
  });
});
