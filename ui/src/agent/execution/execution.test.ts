import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { calls, installHarness, reply, toolCall, type Harness } from "../testing/harness";
import { timeLimitMs, timeoutText } from ".";
import type { AgentTask } from "../runtime/task";

let h: Harness;
beforeEach(() => {
  h = installHarness();
});
afterEach(() => {
  h.remove();
  vi.useRealTimers();
});

/** Tools that answer when the test says so, recording how many run at once. */
function gatedTools(names: string[]) {
  const waiting: Array<() => void> = [];
  let running = 0;
  let peak = 0;
  const starts: string[] = [];
  for (const name of names) {
    h.tool(name, (args) => {
      running++;
      peak = Math.max(peak, running);
      starts.push(`${name}:${String(args.path ?? "")}`);
      return new Promise((resolve) =>
        waiting.push(() => {
          running--;
          resolve({ ok: true, data: {} });
        }),
      );
    });
  }
  return {
    starts,
    peak: () => peak,
    waiting: () => waiting.length,
    releaseAll: () => waiting.splice(0).forEach((f) => f()),
  };
}

async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 500 && !check(); i++) await new Promise((r) => setTimeout(r, 0));
}

describe("scheduling a batch", () => {
  it("ten reads run eight together, then two", async () => {
    const gate = gatedTools(["read_file"]);
    const reads = Array.from({ length: 10 }, (_, i) => toolCall("read_file", { path: `/home/user/${i}.txt` }));
    h.script("-1", calls(...reads));
    h.script("-2", reply("Прочитала."));
    const running = h.run({ request: "x" });
    await until(() => gate.waiting() === 8);
    expect(gate.waiting()).toBe(8);
    gate.releaseAll();
    await until(() => gate.waiting() === 2);
    expect(gate.waiting()).toBe(2);
    gate.releaseAll();
    const task = await running;
    expect(task.status).toBe("completed");
    expect(gate.peak()).toBe(8);
    const order = h.modelCalls()[1].messages.filter((m) => m.role === "tool").map((m) => m.tool_call_id);
    expect(order).toEqual(reads.map((r) => r.id));
  });

  it("a write between reads splits them into groups in the model's order", async () => {
    const gate = gatedTools(["read_file", "write_file"]);
    h.script(
      "-1",
      calls(
        toolCall("read_file", { path: "/home/user/a" }),
        toolCall("read_file", { path: "/home/user/b" }),
        toolCall("write_file", { path: "/home/user/c", content: "x" }),
        toolCall("read_file", { path: "/home/user/d" }),
      ),
    );
    h.script("-2", reply("Готово."));
    const running = h.run({ request: "x", groups: ["files"] });
    for (const expected of [2, 1, 1]) {
      await until(() => gate.waiting() === expected);
      expect(gate.waiting()).toBe(expected);
      gate.releaseAll();
    }
    await running;
    expect(gate.starts).toEqual(["read_file:/home/user/a", "read_file:/home/user/b", "write_file:/home/user/c", "read_file:/home/user/d"]);
  });
});

describe("the task card between calls", () => {
  it("shows a created file while the next call of the same batch still runs", async () => {
    const gate = gatedTools(["move_file"]);
    h.tool("write_file", (args) => ({ ok: true, data: { path: args.path } }));
    h.script("-1", calls(toolCall("write_file", { path: "/home/user/итог.txt", content: "x" }), toolCall("move_file", { from: "/home/user/b", to: "/home/user/c" })));
    h.script("-2", reply("Готово: /home/user/итог.txt"));
    let seen: AgentTask | null = null;
    const running = h.run({ request: "x", groups: ["files"] }, { onUpdate: (task) => void (seen = task) });
    await until(() => gate.waiting() === 1);
    expect(gate.waiting()).toBe(1);
    const checks = ((seen as AgentTask | null)?.checks ?? []) as Array<{ id: string; status: string }>;
    expect(checks.find((c) => c.id === "files")).toMatchObject({ status: "pass" });
    gate.releaseAll();
    await running;
  });
});

describe("what a task made", () => {
  const there = "/home/user/Документы/Отчёты";
  const fresh = "/home/user/Документы/Итоги";
  beforeEach(() => {
    h.tool("file_info", (args) => (args.path === there ? { ok: true, data: { path: there, type: "directory" } } : { ok: false, error: `Файл не найден: ${String(args.path)}` }));
    h.tool("create_directory", (args) => ({ ok: true, data: { path: args.path }, artifacts: [{ name: String(args.path).split("/").pop(), path: args.path, kind: "folder" }] }));
    h.tool("write_file", (args) => (String(args.path).startsWith(fresh) ? { ok: true, data: { path: args.path } } : { ok: false, error: "Not a directory" }));
  });

  it.each([
    ["three writes failed and the folder was there already", there, ["/home/user/план.txt/a.txt", "/home/user/план.txt/b.txt", "/home/user/план.txt/c.txt"], [], "not_done"],
    ["the folder was made and the file written into it", fresh, [`${fresh}/итог.txt`], [fresh], "done"],
  ])("%s", async (_, folder, writes, results, outcome) => {
    h.script("-1", calls(...writes.map((path) => toolCall("write_file", { path, content: "итог" })), toolCall("create_directory", { path: folder })));
    h.script("-2", reply("Готово."));
    const task = await h.run({ request: "Разложи отчёт и запиши итог в Документы", groups: ["files"] });
    expect(task.status).toBe("completed");
    expect(task.outcome).toBe(outcome);
    expect(task.artifacts.filter((a) => a.kind === "folder").map((a) => a.path)).toEqual(results);
    const made = task.toolCalls.find((c) => c.call.name === "create_directory")!.result;
    expect(made.ok).toBe(true);
    // The model hears that the folder was there, not that it was made.
    expect(Boolean(made.notice?.includes("Папка уже была"))).toBe(folder === there);
  });
});

describe("time limits", () => {
  it.each([
    ["run_command", {}, 195_000],
    ["run_command", { timeout_seconds: 1 }, 30_000],
    ["run_command", { timeout_seconds: 4000 }, 31 * 60_000],
    ["browser_open", {}, 120_000],
    ["mouse_click", {}, 45_000],
    ["convert_file", {}, 61 * 60_000],
    ["read_file", {}, 300_000],
  ])("%s %j: %i ms", (name, args, ms) => {
    expect(timeLimitMs(name, args)).toBe(ms);
  });

  it("a call past its limit fails with the time-out text and event, and logs the slow note", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    h.tool("read_file", () => "pending");
    h.script("-1", calls(toolCall("read_file", { path: "/home/user/slow.txt" })));
    h.script("-2", reply("Не дождалась."));
    const running = h.run({ request: "x" });
    await vi.advanceTimersByTimeAsync(5 * 60_000 + 1_000);
    const task = await running;
    expect(task.toolCalls[0].result.error).toMatch(new RegExp(`^${timeoutText(300_000)}`));
    expect(timeoutText(300_000)).toBe("Инструмент не завершился за 300 с");
    expect(task.events.some((e) => e.kind === "tool_timed_out" && e.label === "read_file")).toBe(true);
    expect(task.logs.some((l) => l.title === "Действие идёт дольше 8 с")).toBe(true);
  });
});
