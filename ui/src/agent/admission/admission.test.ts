import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { calls, installHarness, reply, toolCall, type Harness } from "../testing/harness";
import { answerWithVeloraTool, veloraToolBinary } from "../testing/veloraTool";
import { forgetMissingPrograms, commandPrograms, conversionRefusal, moneyRefusal } from "../guards";
import { flush } from "../../testing/fakeShell";
import { dictionary, fixedText, loadLanguage, setLanguagePreference } from "../../i18n/language";

let h: Harness;
beforeEach(() => {
  h = installHarness();
  forgetMissingPrograms();
});
afterEach(() => h.remove());

const results = (task: { toolCalls: Array<{ call: { name: string }; result: { ok: boolean; error?: string } }> }) =>
  task.toolCalls.map((e) => [e.call.name, e.result.ok, e.result.error ?? ""] as const);

describe("rejections before a call runs", () => {
  it.each([
    [4, "completed"],
    [5, "failed"],
  ])("the same unknown tool %i times ends the task: %s", async (times, status) => {
    for (let i = 0; i < times; i++) h.script(`-${i + 1}`, calls(toolCall("read_fiel", { path: "/home/user/a" })));
    h.script(`-${times + 1}`, reply("Итог."));
    const task = await h.run({ request: "x" });
    expect(task.status).toBe(status);
    expect(task.toolCalls[0].result.error).toBe("Инструмент read_fiel не существует. Возможно, ты имела в виду read_file");
    if (status === "failed") {
      expect(task.summary).toMatch(/^Остановила задачу: несколько раз подряд не получилось выполнить один и тот же шаг\./);
      expect(task.diagnostic).toBe("Модель 5 раз повторила вызов read_fiel, отклонённый до исполнения (unknown_tool)");
    }
  });

  it("invalid arguments three times escalate once, even with two bad calls in the batch", async () => {
    const bad = () => toolCall("read_file", { path: 5, nope: true });
    h.script("-1", calls(bad()));
    h.script("-2", calls(bad()));
    h.script("-3", calls(bad(), bad()));
    h.script("-4", reply("Итог."));
    const task = await h.run({ request: "x" });
    expect(task.status).toBe("completed");
    const escalations = task.logs.filter((l) => l.title === "Продолжаю на более сильной модели");
    expect(escalations).toHaveLength(1);
    expect(task.toolCalls[1].result.error).toMatch(/Этот вызов с теми же аргументами уже отклонён 1 раз/);
  });

  it("convert_document runs on Linux like any other switched-on tool", async () => {
    h.tool("convert_document", (args) => ({ ok: true, data: { path: String(args.path).replace(/\.docx$/, ".pdf") } }));
    h.script("-1", calls(toolCall("convert_document", { path: "/home/user/Отчёт.docx", format: "pdf" })));
    h.script("-2", reply("Готово."));
    const task = await h.run({ request: "Сделай PDF из Отчёт.docx", groups: ["convert"] });
    expect(results(task)).toEqual([["convert_document", true, ""]]);
  });

  it("an amendment after the first call of a batch refuses the second", async () => {
    const rt = h.runtime();
    h.tool("read_file", () => {
      rt.amend({ id: "a", text: "стоп, другой файл" });
      return { ok: true, data: { content: "x" } };
    });
    h.tool("write_file", () => ({ ok: true, data: {} }));
    h.script("-1", calls(toolCall("read_file", { path: "/home/user/a.txt" }), toolCall("write_file", { path: "/home/user/b.txt", content: "y" })));
    h.script("-2", reply("Итог."));
    const task = await rt.run({ taskId: "t1", request: "x", mode: { kind: "saas" }, permissionMode: "full", homePath: "/home/user", groups: ["files"] });
    expect(results(task).find((r) => r[0] === "write_file")).toEqual(["write_file", false, "Действие не запускалось: пользователь уточнил текущую задачу. Учти новое сообщение до следующих действий."]);
  });

  it("apply_file_plan: apply right after the preview is refused, after a question it runs", async () => {
    h.tool("move_file", (args) => ({ ok: true, data: { path: args.to } }));
    const plan = { moves: [{ from: "/home/user/a.txt", to: "/home/user/x/a.txt" }] };
    const ask = toolCall("ask_user", { questions: [{ question: "Так?", options: [{ label: "Да" }, { label: "Нет" }] }] });
    h.script("-1", calls(toolCall("apply_file_plan", plan)));
    h.script("-2", calls(toolCall("apply_file_plan", { ...plan, apply: true })));
    h.script("-3", calls(ask));
    h.script("-4", calls(toolCall("apply_file_plan", { ...plan, apply: true })));
    h.script("-5", reply("Разложила."));
    const task = await h.run(
      { request: "Разложи файлы", permissionMode: "consequence", groups: ["files"] },
      { onQuestion: async () => ({ "Так?": "Да" }), onPermission: async () => ({ allowed: true, remember: false }) },
    );
    const applied = task.toolCalls.filter((e) => e.call.name === "apply_file_plan");
    expect(applied.map((e) => e.result.ok)).toEqual([true, false, true]);
    expect(applied[1].result.error).toMatch(/^Раскладка не выполнена: сначала вызови apply_file_plan без apply/);
  });

  it("in full access the preview gets the notice and apply runs without a question", async () => {
    h.tool("move_file", (args) => ({ ok: true, data: { path: args.to } }));
    const plan = { moves: [{ from: "/home/user/a.txt", to: "/home/user/x/a.txt" }] };
    h.script("-1", calls(toolCall("apply_file_plan", plan)));
    h.script("-2", calls(toolCall("apply_file_plan", { ...plan, apply: true })));
    h.script("-3", reply("Разложила."));
    const task = await h.run({ request: "Разложи файлы", groups: ["files"] });
    expect(task.toolCalls.map((e) => e.result.ok)).toEqual([true, true]);
    expect(task.toolCalls[0].result.notice).toMatch(/^Режим «Полный доступ»/);
  });

  it("a failed identical call is blocked on the third try", async () => {
    h.tool("read_file", () => ({ ok: false, error: "нет файла" }));
    const same = () => calls(toolCall("read_file", { path: "/home/user/none.txt" }));
    h.script("*", same(), same(), same(), reply("Итог."));
    const task = await h.run({ request: "x" });
    expect(results(task).map((r) => r[2])).toEqual([
      "нет файла. Файл остаётся непрочитанным: скажи об этом в итоге или спроси пользователя, как быть",
      "нет файла. Файл остаётся непрочитанным: скажи об этом в итоге или спроси пользователя, как быть. Этот же вызов уже повторялся — используй другой подход.",
      "Идентичный неуспешный вызов заблокирован. Используй другой подход.",
    ]);
  });

  it("a refused permission answers the model with the refusal text", async () => {
    h.tool("run_command", () => ({ ok: true, data: {} }));
    h.script("-1", calls(toolCall("run_command", { command: "rm -rf /home/user/docs" })));
    h.script("-2", reply("Не удалила."));
    const task = await h.run(
      { request: "Удали папку docs", permissionMode: "consequence", groups: ["shell"] },
      { onPermission: async () => ({ allowed: false, remember: false }) },
    );
    expect(results(task)).toEqual([["run_command", false, "Пользователь не разрешил действие. Не повторяй его; выбери безопасную альтернативу или заверши задачу."]]);
    expect(task.toolCalls[0].result.errorCode).toBe("permission_declined");
    expect(task.logs.some((l) => l.title === "Вы не разрешили: Выполнить команду в терминале")).toBe(true);
  });
});

describe("copy or in place", () => {
  it("the copy question is asked once and its answer holds for the rest of the task", async () => {
    const existing = new Set(["/home/user/a.xlsx", "/home/user/b.xlsx", "/home/user/a (ВЕЛОРА).xlsx"]);
    h.tool("file_info", (args) => (existing.has(String(args.path)) ? { ok: true, data: { size: 10 } } : { ok: false, error: "нет файла" }));
    const edited: unknown[] = [];
    h.tool("xlsx_edit", (args) => {
      edited.push(args.output ?? null);
      return { ok: true, data: {} };
    });
    const edit = (path: string) => toolCall("xlsx_edit", { path, operations: [{ op: "set_cell", sheet: "Лист1", cell: "A1", value: 1 }] });
    h.script("-1", calls(edit("/home/user/a.xlsx")));
    h.script("-2", calls(edit("/home/user/b.xlsx")));
    h.script("-3", reply("Готово."));
    let asked = 0;
    const task = await h.run(
      { request: "Поправь таблицы", groups: ["office"] },
      {
        onQuestion: async (request) => {
          asked++;
          return { [(request.questions[0] as { question: string }).question]: "Сохранить в копию рядом (рекомендуется)" };
        },
      },
    );
    expect(task.status).toBe("completed");
    expect(asked).toBe(1);
    expect(edited).toEqual(["/home/user/a (ВЕЛОРА 2).xlsx", "/home/user/b (ВЕЛОРА).xlsx"]);
  });

  // The question, its step lines and the checks in either interface language; the answer
  // counts by its label in the language it was offered, and the Russian label counts always.
  describe.each([
    ["ru", "Изменить исходный файл", "Меняю сам файл — вы так выбрали", "Изменены исходные файлы по просьбе: a.xlsx"],
    ["en", "Change the source file", "Changing the file itself — as you chose", "Source files changed as asked: a.xlsx"],
    ["en", "Изменить исходный файл", "Changing the file itself — as you chose", "Source files changed as asked: a.xlsx"],
  ] as const)("in %s, answered «%s»", (language, answer, decided, check) => {
    beforeAll(() => loadLanguage("en"));
    afterEach(() => setLanguagePreference("ru"));
    it("changes the file itself, says so, and the checks take the choice for a request", async () => {
      setLanguagePreference(language);
      h.tool("file_info", (args) => (String(args.path) === "/home/user/a.xlsx" ? { ok: true, data: { size: 10 } } : { ok: false, error: "нет файла" }));
      h.tool("xlsx_edit", (args) => ({ ok: true, data: { path: args.output ?? args.path, backup_id: "b1" } }));
      h.script("-1", calls(toolCall("xlsx_edit", { path: "/home/user/a.xlsx", operations: [{ op: "set_cell", sheet: "Лист1", cell: "A1", value: 1 }] })));
      h.script("-2", reply("Готово."));
      let asked: { question: string; header?: string; options: { label: string; description?: string }[] } | null = null;
      const task = await h.run(
        { request: "Поправь таблицу", groups: ["office"] },
        {
          onQuestion: async (request) => {
            asked = request.questions[0] as typeof asked & object;
            return { [asked!.question]: answer };
          },
        },
      );
      expect(task.status).toBe("completed");
      expect((task.toolCalls[0].call.args as Record<string, unknown>).output).toBeUndefined();
      const shown = JSON.stringify(asked);
      if (language === "en") {
        expect(asked).toMatchObject({ header: "Source", options: [{ label: "Save to a copy alongside (recommended)" }, { label: "Change the source file" }] });
        // The copy's own file name is the one Russian word left: it is the name on disk.
        expect(shown.replace("a (ВЕЛОРА).xlsx", "")).not.toMatch(/[а-яё]/i);
      } else expect(asked).toMatchObject({ header: "Исходник", options: [{ label: "Сохранить в копию рядом (рекомендуется)" }, { label: "Изменить исходный файл" }] });
      const titles = task.logs.map((l) => fixedText(dictionary(), l.titleKey) ?? l.title);
      expect(titles).toContain(decided);
      expect(titles).toContain(language === "en" ? "Answer received" : "Ответ получен");
      expect((task.checks as Array<{ id: string }> | undefined)?.find((c) => c.id === "sources")).toMatchObject({ status: "pass", title: check });
    });
  });
});

describe("guards", () => {
  it.each([
    ["ffmpeg -y -i a.mp4 b.mp4", true],
    ["ffmpeg -n -i a.mp4 b.mp4", false],
    ["sudo apt-get install -y ffmpeg", true],
  ])("conversion guard on %s: %s", (command, refused) => {
    expect(conversionRefusal(command) !== null).toBe(refused);
  });
  it.each([
    ["https://online.sberbank.ru/login", true],
    ["https://www.tinkoff.ru/", true],
    ["https://example.ru/sberbank.ru", false],
  ])("money guard on %s: %s", (url, refused) => {
    expect(moneyRefusal("browser_open", { url }) !== null).toBe(refused);
  });
  it("wrappers and shells are looked through", () => {
    expect(commandPrograms('FOO=1 sudo -E sh -c "python9 run.py" && node --version').map((p) => [p.runtime, p.probe])).toEqual([
      ["Python", false],
      ["Node.js", true],
    ]);
  });
});

const binary = veloraToolBinary();
describe.skipIf(!binary.present && !binary.required)("with the real command runner", () => {
  let root: string;
  let home: string;
  beforeAll(() => {
    root = mkdtempSync(join(tmpdir(), "velora-loop-"));
    home = join(root, "home");
    mkdirSync(join(home, "docs"), { recursive: true });
  });
  afterAll(() => rmSync(root, { recursive: true, force: true }));

  it("a missing python stops the next python command and lets a version probe through", async () => {
    answerWithVeloraTool(h.shell, home);
    h.script("-1", calls(toolCall("run_command", { command: "python9 script.py" })));
    h.script("-2", calls(toolCall("run_command", { command: "python9 other.py" }), toolCall("run_command", { command: "python9 --version" })));
    h.script("-3", reply("Python не установлен."));
    const task = await h.run({ request: "Запусти скрипт", homePath: home, workspacePath: home, groups: ["shell"] });
    const names = task.toolCalls.map((e) => [e.call.args, e.result.ok, e.result.error ?? e.result.notice ?? ""]);
    expect(String(names[0][2])).toContain("На этом компьютере нет Python: команда «python9» не найдена.");
    expect(names[1][1]).toBe(false);
    expect(String(names[1][2])).toMatch(/^Команда не запускалась\. На этом компьютере нет Python: команда «python9» не найдена\..* Если человек говорит, что уже поставил Python, проверь «python9 --version» — такая проверка не отклоняется\.$/);
    const commands = h
      .nativeCalls("execute_tool")
      .map((c) => c.args.request as { name: string; args: { command: string } })
      .filter((r) => r.name === "run_command");
    expect(commands.map((r) => r.args.command)).toEqual([
      "python9 script.py",
      "python9 --version",
    ]);
  }, 30_000);

  it("edit_file changes the real file and keeps the old bytes in the backup store", async () => {
    answerWithVeloraTool(h.shell, home);
    const file = join(home, "docs", "report.txt");
    writeFileSync(file, "старый текст\n");
    h.script("-1", calls(toolCall("edit_file", { path: file, edits: [{ old: "старый", new: "новый" }] })));
    h.script("-2", reply(`Готово: ${file}`));
    const task = await h.run({ request: "Исправь отчёт прямо в файле", homePath: home, workspacePath: home, groups: ["files"] });
    expect(task.status).toBe("completed");
    expect(readFileSync(file, "utf8")).toBe("новый текст\n");
    expect(task.toolCalls[0].result.ok).toBe(true);
  }, 30_000);

  it("without a word about the source, edits of two files differing only in case go to two copies", async () => {
    answerWithVeloraTool(h.shell, home);
    const upper = join(home, "docs", "Notes.txt");
    const lower = join(home, "docs", "notes.txt");
    writeFileSync(upper, "A старый\n");
    writeFileSync(lower, "b старый\n");
    const edit = (path: string) => toolCall("edit_file", { path, edits: [{ old: "старый", new: "новый" }] });
    h.script("-1", calls(edit(upper), edit(lower)));
    h.script("-2", reply("Готово."));
    const task = await h.run({ request: "Исправь заметки", homePath: home, workspacePath: home, groups: ["files"] });
    expect(task.toolCalls.map((e) => e.result.ok)).toEqual([true, true]);
    expect(readFileSync(upper, "utf8")).toBe("A старый\n");
    expect(readFileSync(join(home, "docs", "Notes (ВЕЛОРА).txt"), "utf8")).toBe("A новый\n");
    expect(readFileSync(join(home, "docs", "notes (ВЕЛОРА).txt"), "utf8")).toBe("b новый\n");
    expect(task.toolCalls[0].result.notice).toMatch(/^Исходный файл не изменён: результат записан в копию /);
  }, 30_000);

  it("a stop during sleep 60 ends the task stopped within seconds and kills the command", async () => {
    const runner = answerWithVeloraTool(h.shell, home);
    h.script("-1", calls(toolCall("run_command", { command: "sleep 60" })));
    const rt = h.runtime();
    const started = Date.now();
    const running = rt.run({ taskId: "t1", request: "Подожди", mode: { kind: "saas" }, permissionMode: "full", homePath: home, workspacePath: home, groups: ["shell"] });
    for (let i = 0; i < 200 && runner.running() === 0; i++) await flush();
    expect(runner.running()).toBe(1);
    rt.stop();
    const task = await running;
    expect(task.status).toBe("stopped");
    expect(Date.now() - started).toBeLessThan(5_000);
    for (let i = 0; i < 100 && runner.running() > 0; i++) await new Promise((r) => setTimeout(r, 20));
    expect(runner.running()).toBe(0);
    expect(h.nativeCalls("cancel_tool").length).toBeGreaterThanOrEqual(1);
  }, 30_000);
});
