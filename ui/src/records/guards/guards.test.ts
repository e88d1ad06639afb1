import { describe, expect, it } from "vitest";
import { alreadyDone, confirmationFor, confirmed, doneBeforeRestart, isRefusal, recordId, restartRefusal, type OpTag, type TaskToolCall } from ".";

const tag = (batch: number, call = "call_1", scope = "task-1"): OpTag => ({ id: `${scope}:${batch}:${call}`, scope });

describe("record ids from the operation tag", () => {
  it("are stable for one call and differ across batches, calls and indexes", () => {
    const a = recordId(tag(1), 0);
    expect(recordId(tag(1), 0)).toBe(a);
    expect(new Set([a, recordId(tag(2), 0), recordId(tag(1, "call_2"), 0), recordId(tag(1), 1)]).size).toBe(4);
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it("fall back to a fresh id without a tag", () => {
    expect(recordId(null, 0, () => "fresh")).toBe("fresh");
  });
});

describe("replay and restart", () => {
  const mine = new Set(["task-1:1:call_9"]);
  const retried: OpTag = { ...tag(1, "call_9"), retry: { mine: (op) => mine.has(op) } };
  it.each<[string, OpTag, unknown, boolean, boolean]>([
    ["this very call", tag(1), "task-1:1:call_1", true, false],
    ["written before the restart", retried, "task-1:3:call_2", false, true],
    ["written by this run", retried, "task-1:1:call_9", true, false],
    ["another task's record", retried, "task-2:1:call_2", false, false],
    ["no restart", tag(1), "task-1:3:call_2", false, false],
    ["no op on the record", retried, undefined, false, false],
  ])("%s", (_name, t, op, done, before) => {
    expect(alreadyDone(t, op)).toBe(done);
    expect(doneBeforeRestart(t, op)).toBe(before);
  });

  it("names what was done in the refusal", () => {
    expect(restartRefusal(["расход 500 ₽", "доход 1 000 ₽"])).toContain("уже сделано до сбоя: расход 500 ₽; доход 1 000 ₽. Второй раз не записываю.");
  });
});

describe("answers to a confirmation question", () => {
  it.each<[string, boolean]>([
    ["Нет, завтра", true],
    ["Не знаю", true],
    ["не", true],
    ["  НЕТ", true],
    ["ничего не надо", true],
    ["Отмена", true],
    ["no", true],
    ["Don't", true],
    ["dont", true],
    ["skip it", true],
    ["cancel", true],
    ["Нормально", false],
    ["Нету разницы, пиши", false],
    ["Неплохо, да", false],
    ["nope", false],
    ["да", false],
    ["ok", false],
  ])("%s is a refusal: %s", (answer, refusal) => expect(isRefusal(answer)).toBe(refusal));

  const refusal = (tool: string): TaskToolCall => ({ call: { name: tool }, result: { ok: false, error: "?", data: { needs_confirmation: { amount: "5 000 ₽" } } } });
  const ask = (answer: string): TaskToolCall => ({ call: { name: "ask_user" }, result: { ok: true, data: { answers: { "Записать?": answer, blank: " " } } } });

  it.each<[string, TaskToolCall[], boolean]>([
    ["an answer before the refusal confirms nothing", [ask("да"), refusal("finance_add")], false],
    ["a yes after the refusal confirms", [refusal("finance_add"), ask("да")], true],
    ["a no after the refusal does not", [refusal("finance_add"), ask("нет")], false],
    ["another tool's refusal does not count", [refusal("calendar_add"), ask("да")], false],
    ["a new question forgets earlier answers", [refusal("finance_add"), ask("да"), refusal("finance_add")], false],
    ["a failed ask gives no answer", [refusal("finance_add"), { call: { name: "ask_user" }, result: { ok: false } }], false],
  ])("%s", (_name, calls, allowed) => {
    const c = confirmationFor("finance_add", calls);
    expect(c.allowed).toBe(allowed);
    expect(confirmed(c)).toBe(allowed);
  });

  it("checks that the question named the text and allows calls outside a task", () => {
    const c = confirmationFor("finance_add", [refusal("finance_add"), ask("да")]);
    expect(confirmed(c, "5 000 ₽")).toBe(true);
    expect(confirmed(c, "7 000 ₽")).toBe(false);
    expect(confirmed(null)).toBe(true);
  });
});
