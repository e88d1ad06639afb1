// Checks and resource locks against files that the real velora-tool makes,
// reads and deletes in a temporary HOME.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { executeNativeTool } from "../../catalog";
import { installHarness, calls, reply, toolCall, type Harness } from "../testing/harness";
import { answerWithVeloraTool, veloraToolBinary } from "../testing/veloraTool";
import type { AgentTask, ToolCallEntry, ToolResult } from "../runtime/task";
import { runPlannedChecks, type PlannedCheck } from "./checks";
import { resultChecks, sourcesCheck } from "./verify";
import { TaskQueue } from "../queue";

const binary = veloraToolBinary();
const skip = !binary.present && !binary.required;

describe.skipIf(skip)("checks on files made by the real tools", () => {
  let h: Harness;
  let home: string;
  let docs: string;
  let id = 0;
  const entries: ToolCallEntry[] = [];

  async function tool(name: string, args: Record<string, unknown>): Promise<ToolResult> {
    const call = { id: `real-${++id}`, name, args };
    const result = (await executeNativeTool(call, null, null, "t-real")) as ToolResult;
    entries.push({ call, result, durationMs: 1 });
    return result;
  }

  beforeAll(async () => {
    h = installHarness();
    home = mkdtempSync(join(tmpdir(), "velora-checks-"));
    docs = join(home, "docs");
    mkdirSync(docs, { recursive: true });
    answerWithVeloraTool(h.shell, home);
    expect(await tool("write_file", { path: join(docs, "письмо.txt"), content: "Уважаемый клиент, сумма 1 500 руб." })).toMatchObject({ ok: true });
    expect(
      await tool("create_xlsx", {
        path: join(docs, "продажи.xlsx"),
        sheets: [{ name: "Лист1", headers: ["Дата", "Регион", "Сумма"], rows: [["2024-08-01", "Север", 1000.004], ["2024-08-02", "Юг", 250]] }],
      }),
    ).toMatchObject({ ok: true });
    expect(
      await tool("create_xlsx", { path: join(docs, "итог.xlsx"), sheets: [{ name: "Итог", headers: ["Регион", "Сумма"], rows: [["Все", 1250]] }] }),
    ).toMatchObject({ ok: true });
  }, 60_000);

  afterAll(() => {
    h?.remove();
    rmSync(home, { recursive: true, force: true });
  });

  it("planned checks read the files through file_info, read_file, xlsx_inspect and table_query", async () => {
    const checks: PlannedCheck[] = [
      { kind: "artifact_exists", name: "итог.xlsx" },
      { kind: "artifact_exists", name: "нет.xlsx" },
      { kind: "no_text", file: "письмо.txt", text: ["{{ФИО}}", "Уважаемый"] },
      { kind: "typed", file: "продажи.xlsx", column: "Сумма", type: "number" },
      { kind: "typed", file: "продажи.xlsx", column: "Регион", type: "date" },
      { kind: "totals_match", source: "продажи.xlsx", output: "итог.xlsx", column: "Сумма" },
    ];
    const results = await runPlannedChecks(checks, {
      finalText: "",
      workingFolder: docs,
      fileChanges: [],
      toolCalls: [],
      runTool: (name, args) => executeNativeTool({ id: `c-${++id}`, name, args }, null, null, "t-real") as Promise<ToolResult>,
    });
    expect(results.map((r) => [r.id, r.status, r.title])).toEqual([
      ["plan:artifact_exists:1", "pass", "Файл «итог.xlsx» на месте"],
      ["plan:artifact_exists:2", "fail", "Файл «нет.xlsx» не создан"],
      ["plan:no_text:3", "fail", "В «письмо.txt» осталось: Уважаемый"],
      ["plan:typed:4", "pass", "Колонка «Сумма» в «продажи.xlsx» — числа"],
      ["plan:typed:5", "fail", expect.stringMatching(/^Колонка «Регион» в «продажи.xlsx» — не даты: тип /)],
      ["plan:totals_match:6", "pass", "Итог по «Сумма» сходится: 1250"],
    ]);
  });

  it("sources: deletions pass only when the request asks to delete; a named missing file fails; a placeholder blocks", async () => {
    writeFileSync(join(docs, "старый.log"), "x");
    expect(await tool("delete_file", { path: join(docs, "старый.log") })).toMatchObject({ ok: true });
    const deletions = entries.filter((e) => e.call.name === "delete_file");
    expect(sourcesCheck(deletions as AgentTask["toolCalls"], "удали старые логи", false)).toMatchObject({ status: "pass", title: "Исходные файлы: удалено по просьбе: 1 (старый.log)" });
    expect(sourcesCheck(deletions as AgentTask["toolCalls"], "сделай сводку", false)).toMatchObject({ status: "fail", title: "Исходные файлы: удалено без просьбы: 1 (старый.log)" });

    expect(await tool("create_docx", { path: join(docs, "договор.docx"), title: "Договор", paragraphs: ["Заказчик: {{ФИО}}", "Подпись ________"] })).toMatchObject({ ok: true });
    const task = { toolCalls: entries, artifacts: [] } as unknown as AgentTask;
    const checks = await resultChecks({
      task,
      request: "составь договор",
      finalText: `Готово: ${join(docs, "договор.docx")} и ${join(docs, "приложение.pdf")}`,
      inPlaceAllowed: false,
      writtenCopies: [],
      workingFolder: docs,
      plannedChecks: [],
      runTool: (name, args) => executeNativeTool({ id: `c-${++id}`, name, args }, null, null, "t-real") as Promise<ToolResult>,
    });
    expect(checks.find((c) => c.id === "files")).toMatchObject({ status: "fail", title: "Названные в итоге файлы не найдены: приложение.pdf" });
    expect(checks.find((c) => c.id === "placeholders:договор.docx")).toMatchObject({
      status: "fail",
      blocking: true,
      ask: "данные для незаполненных мест в договор.docx: {{ФИО}}",
    });
  });
});

describe.skipIf(skip)("resource locks with real tools", () => {
  it("two chats writing into one folder: the second waits for the first, a stop rejects a waiter", async () => {
    const h = installHarness();
    const home = mkdtempSync(join(tmpdir(), "velora-locks-"));
    const folder = join(home, "общая");
    mkdirSync(folder);
    try {
      answerWithVeloraTool(h.shell, home);
      const queue = new TaskQueue();
      const common = { mode: { kind: "saas" as const, autoRouting: true }, permissionMode: "full", homePath: home };
      h.script("tA-1", calls(toolCall("enable_tools", { categories: ["shell", "files"] })));
      h.script("tA-2", calls(toolCall("run_command", { command: "sleep 3; echo первый > a.txt", cwd: folder })));
      h.script("tA-3", reply("Первый готов."));
      // The request names a .txt file, so the file tools are there from the first step.
      h.script("tB-1", calls(toolCall("write_file", { path: join(folder, "b.txt"), content: "второй" })));
      h.script("tB-2", reply("Второй готов."));
      const seenB: AgentTask[] = [];
      const a = queue.start({ chatId: "A", taskId: "tA", request: "первый", ...common });
      for (let i = 0; i < 200 && !queue.locks.owners.size; i++) await new Promise((r) => setTimeout(r, 10));
      expect([...queue.locks.owners.keys()]).toEqual([`directory:${folder.toLowerCase()}`, "shell"]);
      const b = queue.start({ chatId: "B", taskId: "tB", request: "запиши b.txt", ...common, onUpdate: (t) => seenB.push(t) });
      const [doneA, doneB] = await Promise.all([a, b]);
      expect([doneA.status, doneB.status]).toEqual(["completed", "completed"]);
      const waiting = seenB.find((t) => t.status === "waiting_resource");
      expect(waiting?.resourceWait).toMatchObject({ label: "папке", ownerTaskId: "tA" });
      expect(waiting?.logs.at(-1)).toMatchObject({ title: "Ждёт доступ к папке" });
      const wrote = doneB.toolCalls.find((e) => e.call.name === "write_file")!;
      expect(wrote.result.ok).toBe(true);

      h.script("tC-1", calls(toolCall("enable_tools", { categories: ["shell", "files"] })));
      h.script("tC-2", calls(toolCall("run_command", { command: "sleep 4", cwd: folder })));
      h.script("tC-3", reply("Третий готов."));
      h.script("tD-1", calls(toolCall("write_file", { path: join(folder, "d.txt"), content: "четвёртый" })));
      const c = queue.start({ chatId: "C", taskId: "tC", request: "третий", ...common });
      for (let i = 0; i < 200 && !queue.locks.owners.size; i++) await new Promise((r) => setTimeout(r, 10));
      const d = queue.start({ chatId: "D", taskId: "tD", request: "запиши d.txt", ...common });
      for (let i = 0; i < 200 && !queue.locks.waiters.size; i++) await new Promise((r) => setTimeout(r, 10));
      expect(queue.locks.waiters.size).toBe(1);
      queue.stop("D");
      expect((await d).status).toBe("stopped");
      expect(queue.locks.waiters.size).toBe(0);
      expect((await c).status).toBe("completed");
      expect(queue.locks.owners.size).toBe(0);
    } finally {
      h.remove();
      rmSync(home, { recursive: true, force: true });
    }
  }, 30_000);
});
