import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { calls, installHarness, reply, toolCall, type Harness } from "../testing/harness";
import { namedPaths } from "../loop";
import { appendToolCall, progressNote, type AgentTask, type ToolCallEntry } from "./task";
import { LoopGuard, ProgressBudget, ProtocolStrikes } from "../guards";
import { russianDateLine } from "../prompt";

let h: Harness;
beforeEach(() => {
  h = installHarness();
});
afterEach(() => h.remove());

const entry = (name: string, data: unknown, ok = true): ToolCallEntry => ({ call: { id: name, name, args: { text: data } }, result: { ok, data }, durationMs: 1 });

describe("the task record", () => {
  it("the 31st-from-last entry has long texts cut; the last 30 keep theirs", () => {
    const long = "я".repeat(25_000);
    let list: ToolCallEntry[] = [];
    for (let i = 0; i < 31; i++) list = appendToolCall(list, entry("read_file", long));
    expect(String(list[0].result.data)).toBe(`${"я".repeat(20_000)}…[сокращено, было 25000 зн.]`);
    expect(String(list[1].result.data)).toHaveLength(25_000);
  });

  it.each([
    [[], false, "Ни одного действия выполнить не успела, файлы не тронуты."],
    [[], true, "В этот раз ни одного действия выполнить не успела и ничего не меняла; сделанное в прошлых сообщениях это не затронуло."],
    [[entry("read_file", 1), entry("set_plan", 1), entry("read_file", 2)], false, "Выполнено 2 действия, файлы не изменены."],
  ])("progress note %#", (toolCalls, history, text) => {
    expect(progressNote({ toolCalls, artifacts: [] } as unknown as AgentTask, history)).toBe(text);
  });

  it("a halt after the end changes nothing", async () => {
    h.script("-1", reply("Готово."));
    const rt = h.runtime();
    const task = await rt.run({ taskId: "t1", request: "x", mode: { kind: "saas" } });
    rt.halt("поздно");
    expect(rt.task).toBe(task);
  });

  it("a final answer adopts a file the tools made during the task, not an older one", async () => {
    const now = Date.now();
    h.tool("file_info", (args) => ({
      ok: true,
      data: { size: 10, is_file: true, modified: new Date(String(args.path).includes("old") ? now - 3_600_000 : now + 1_000).toISOString() },
    }));
    h.script("-1", reply("Готово: /home/user/docs/new.pdf и /home/user/docs/old.docx"));
    const task = await h.run({ request: "x" });
    expect(task.artifacts).toEqual([{ name: "new.pdf", path: "/home/user/docs/new.pdf", kind: "pdf" }]);
    expect(namedPaths("см. /mnt/disk/a.xlsx и /etc/passwd.txt и /home/other/b.txt", "/home/user")).toEqual(["/mnt/disk/a.xlsx"]);
  });

  it("a set_plan batch and a step move the plan", async () => {
    h.tool("read_file", () => ({ ok: true, data: {} }));
    h.script("-1", calls(toolCall("set_plan", { steps: Array.from({ length: 10 }, (_, i) => `Шаг ${i + 1}`) }), toolCall("read_file", { path: "/home/user/a" })));
    h.script("-2", reply('{"step": "Делаю Шаг 2", "final": "Готово"}'));
    const task = await h.run({ request: "x" });
    expect(task.plan).toHaveLength(8);
    expect(task.plan.every((s) => s.status === "completed")).toBe(true);
    expect(task.events.filter((e) => e.kind === "stage_started").map((e) => e.label)).toEqual(["Шаг 1", "Шаг 2"]);
  });
});

describe("durations across a wall-clock step", () => {
  afterEach(() => vi.useRealTimers());

  // A read that takes 2 s while the wall clock is corrected by `step` (a time server, a manual
  // change); the monotonic clock only moves on.
  it.each([
    ["no step", 0],
    ["an hour back", -3_600_000],
    ["an hour forward", 3_600_000],
  ])("%s: the task and its step record the 2 s they took", async (_name, step) => {
    vi.useFakeTimers({ toFake: ["Date", "performance"] });
    h.tool("read_file", () => {
      vi.advanceTimersByTime(2_000);
      vi.setSystemTime(Date.now() + step);
      return { ok: true, data: { text: "a" } };
    });
    h.script("-1", calls(toolCall("read_file", { path: "/home/user/a.txt" })));
    h.script("-2", reply("Готово."));
    const task = await h.run({ request: "x" });
    expect(task.status).toBe("completed");
    expect(task.durationMs).toBe(2_000);
    expect(task.workMs).toBe(2_000);
    expect(task.toolCalls.map((c) => [c.call.name, c.durationMs])).toEqual([["read_file", 2_000]]);
    expect(task.logs.filter((l) => l.durationMs !== undefined).map((l) => l.durationMs)).toEqual([2_000]);
    // The moments stay wall-clock times: the end shows the corrected clock.
    expect(Date.parse(task.finishedAt!) - Date.parse(task.startedAt)).toBe(2_000 + step);
  });

  it("a task queued before a step back counts its queued minute, not less than nothing", async () => {
    vi.useFakeTimers({ toFake: ["Date", "performance"] });
    const createdAt = new Date(Date.now() - 60_000).toISOString();
    h.tool("read_file", () => {
      vi.advanceTimersByTime(1_000);
      vi.setSystemTime(Date.now() - 3_600_000);
      return { ok: true, data: {} };
    });
    h.script("-1", calls(toolCall("read_file", { path: "/home/user/a.txt" })));
    h.script("-2", reply("Готово."));
    const task = await h.run({ request: "x", createdAt });
    expect(task.durationMs).toBe(61_000);
    expect(task.workMs).toBe(1_000);
  });
});

describe("loop guards", () => {
  it("two protocol errors in a row escalate; a clean batch resets the count", () => {
    const s = new ProtocolStrikes();
    s.reject("protocol_error");
    expect(s.settle()).toBe(false);
    s.accept();
    expect(s.settle()).toBe(false);
    s.reject("protocol_error");
    expect(s.settle()).toBe(false);
    s.reject("protocol_error");
    expect(s.settle()).toBe(true);
  });

  it("the third click on one point is refused; a scroll refuses clicks until a screen read", () => {
    const g = new LoopGuard();
    for (let i = 0; i < 2; i++) {
      expect(g.block("mouse_click", { x: 10.2, y: 20 })).toBeNull();
      g.record("mouse_click", { x: 10.2, y: 20 }, "k");
    }
    expect(g.warning("mouse_click", { x: 10, y: 20 }, "k")).toMatch(/^Это уже второй клик в ту же точку/);
    expect(g.block("mouse_click", { x: 10, y: 20 })?.stuck).toBe(true);
    g.record("mouse_scroll", {}, "s");
    expect(g.block("mouse_click", { x: 50, y: 60 })?.stuck).toBe(false);
    g.record("look_at_screen", {}, "l");
    expect(g.block("mouse_click", { x: 50, y: 60 })).toBeNull();
  });

  it("four screen reads in a row warn; the sixth is refused", () => {
    const g = new LoopGuard();
    const warnings: Array<string | null> = [];
    for (let i = 0; i < 5; i++) {
      expect(g.block("look_at_screen", {})).toBeNull();
      g.record("look_at_screen", {}, "l");
      warnings.push(g.warning("look_at_screen", {}, "l"));
    }
    expect(warnings.map((w) => w !== null)).toEqual([false, false, false, true, true]);
    expect(g.block("look_at_screen", {})?.reason).toMatch(/^Это 6-е чтение экрана подряд/);
  });

  it("the same error on different calls adds the notice from the third and escalates at the fifth", () => {
    const g = new LoopGuard();
    const seen = [1, 2, 3, 4, 5].map((i) => g.failure("read_file", `read_file:${i}`, `Файл /home/u/${i}.txt занят (код ${i})`));
    expect(seen.map((s) => s?.escalate ?? null)).toEqual([null, null, false, false, true]);
    expect(seen[2]?.notice).toMatch(/^Та же ошибка у read_file уже 3-й раз/);
  });

  it("after a repeated-failure escalation the next reply is free; four idle replies ask the checkpoint", () => {
    const b = new ProgressBudget();
    expect(b.reply(false, 0)).toBeNull();
    b.escalate("repeated_failure", 0);
    expect(b.reply(false, 0)).toBeNull();
    expect([b.reply(false, 0), b.reply(false, 0), b.reply(false, 0), b.reply(false, 0)]).toEqual([null, null, null, "no_progress"]);
    b.renew(0);
    expect(b.reply(false, 300_000)).toBe("spend");
  });

  it("the date line names weekday and month from our own lists", () => {
    expect(russianDateLine(new Date(2026, 11, 16, 9, 5), "Europe/Moscow")).toBe("Сейчас среда, 16 декабря 2026 г., 09:05 (Europe/Moscow).");
  });
});
