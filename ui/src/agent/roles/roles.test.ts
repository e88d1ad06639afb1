import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { calls, installHarness, reply, toolCall, type Harness } from "../testing/harness";
import type { AgentRuntime } from "../runtime/AgentRuntime";
import { explicitScreen, parseTriage, rulesSayComplex } from "./triage";
import { parsePlan } from "./planner";
import { parseChecks, runPlannedChecks } from "./checks";
import { parseVerdict } from "./checker";
import { pathsInAnswer, normaliseNumber, resultChecks } from "./verify";
import type { AgentTask } from "../runtime/task";

let h: Harness;
beforeEach(() => {
  h = installHarness();
});
afterEach(() => {
  vi.useRealTimers();
  h.remove();
});

const saas = { kind: "saas" as const, autoRouting: true };
const json = (v: unknown) => reply(JSON.stringify(v));
const titles = (task: AgentTask) => task.logs.map((l) => [l.title, l.detail ?? null]);

describe("triage", () => {
  it.each([
    ['```json\n{"complexity":"simple","reason":"single_action","tool_groups":["files","nope","files"],"needs_screen":false}\n```', { complexity: "simple", toolGroups: ["files"], needsScreen: false }],
    ['Вот ответ: {"complexity":"complex","reason":"странно","tool_groups":[],"needs_screen":true,"cannot":"other_device"} — всё.', { complexity: "complex", reason: "multi_step", toolGroups: ["computer"], needsScreen: true, cannot: "other_device" }],
    ['{"complexity":"simple","tool_groups":[],"needs_screen":"false"}', null],
    ['{"complexity":"easy","tool_groups":[],"needs_screen":false}', null],
    ['{"complexity":"simple","tool_groups":"files","needs_screen":false}', null],
    ["не JSON", null],
  ])("reply %#", (text, expected) => {
    const parsed = parseTriage(text);
    if (expected === null) expect(parsed).toBeNull();
    else expect(parsed).toMatchObject(expected);
  });

  it.each([
    ["сравни два отчёта за май", true],
    ["открой report.docx", true],
    ["открой report.txt", false],
    ["посчитай НДС 20% с 1000", true],
    ["открой браузер", false],
  ])("rules on %j → complex %s", (text, expected) => {
    expect(rulesSayComplex(text)).toBe(expected);
  });

  it.each([
    ["возьми управление и закрой окно", "look"],
    ["посмотри на экран", "look"],
    ["открой телеграм", "open"],
    ["Open Figma please", "open"],
    ["не открывай браузер, просто скажи", null],
    ["открой report.docx", null],
  ])("explicit screen in %j → %s", (text, expected) => {
    expect(explicitScreen(text)).toBe(expected);
  });

  it("a late reply is ignored, the triage call is cancelled and the rules decide", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    h.script("t1-triage", { pending: true });
    h.script("t1-1", reply("Готово."));
    const running = h.run({ request: "открой браузер", triageEnabled: true, mode: saas });
    await vi.advanceTimersByTimeAsync(8_500);
    const task = await running;
    expect(task.status).toBe("completed");
    expect(h.nativeCalls("cancel_tool").map((c) => c.args.callId)).toEqual(["t1-triage"]);
    expect(titles(task)).toContainEqual(["Триаж не ответил", "Ответ не пришёл вовремя. Инструменты подобраны по правилам, задача считается сложной."]);
    expect(h.modelCalls().map((c) => [c.callId, c.model])[0]).toEqual(["t1-triage", "auto:flash"]);
  });

  it("'simple' for a comparison stays complex and says why", async () => {
    h.script("t1-triage", json({ complexity: "simple", reason: "single_action", tool_groups: [], needs_screen: false, cannot: null }));
    h.script("t1-1", reply("Сравнила."));
    const seen: unknown[] = [];
    const task = await h.run({ request: "сравни два отчёта", triageEnabled: true }, { onTriage: (r) => seen.push(r) });
    expect(titles(task).map((t) => t[0])).toContain("Триаж: сложная задача (по правилам: документы, таблицы или офисные знания), только базовые инструменты");
    expect(seen).toEqual([expect.objectContaining({ outcome: "applied", complexity: "complex", rulesComplex: true })]);
  });

  it("an amendment during triage discards its decision", async () => {
    h.script("t1-triage", json({ complexity: "simple", reason: "single_action", tool_groups: ["shell"], needs_screen: false }));
    h.script("t1-1", reply("Готово."));
    let rt: AgentRuntime | null = null;
    rt = h.runtime({ onTriage: () => void rt!.amend({ id: "a1", text: "и ещё покажи время" }) });
    await rt.run({ taskId: "t1", request: "привет", triageEnabled: true, mode: saas, permissionMode: "full" });
    const names = (h.modelCalls()[1].tools as Array<{ function: { name: string } }>).map((t) => t.function.name);
    expect(names).not.toContain("run_command");
    const withShell = installHarness();
    try {
      withShell.script("t1-triage", json({ complexity: "simple", reason: "single_action", tool_groups: ["shell"], needs_screen: false }));
      withShell.script("t1-1", reply("Готово."));
      await withShell.run({ request: "привет", triageEnabled: true });
      expect((withShell.modelCalls()[1].tools as Array<{ function: { name: string } }>).map((t) => t.function.name)).toContain("run_command");
    } finally {
      withShell.remove();
    }
  });
});

describe("a status question as a new request", () => {
  it("in a chat with history: no triage, no tools, the log-only instruction", async () => {
    h.script("t1-1", reply("Искала отчёт и нашла два файла."));
    const task = await h.run({ request: "что ты там сделала?", triageEnabled: true, plannerEnabled: true, conversation: [{ role: "user", content: "найди отчёт" }, { role: "assistant", content: "Нашла." }] });
    expect(task.summary).toBe("Искала отчёт и нашла два файла.");
    expect(h.modelCalls().map((c) => c.callId)).toEqual(["t1-1"]);
    expect(h.modelCalls()[0].tools).toEqual([]);
    expect(String(h.modelCalls()[0].messages.at(-1)!.content)).toContain("Это вопрос о ходе или итоге твоей работы в этом чате, а не новая задача.");
    expect(titles(task).map((t) => t[0])).toContain("Вопрос о ходе работы — отвечаю по журналу");
  });
});

describe("planner", () => {
  it("criteria or questions make a brief; checks are cut to six and typed by their words", () => {
    expect(parsePlan('{"acceptance":[],"ask":[{"question":"Какой формат?","options":["PDF",{"label":"DOCX"},"PDF"]}]}')).toMatchObject({
      acceptance: [],
      ask: [{ question: "Какой формат?", options: [{ label: "PDF" }, { label: "DOCX" }], multiSelect: false }],
    });
    expect(parsePlan('{"acceptance":[],"ask":[{"question":"Один вариант?","options":["да"]}]}')).toBeNull();
    expect(parsePlan('{"acceptance":["  "],"ask":null}')).toBeNull();
    const seven = Array.from({ length: 7 }, (_, i) => ({ kind: "answer_mentions", values: [`v${i}`] }));
    const { checks, dropped } = parseChecks(seven);
    expect(checks.map((c) => c.values)).toEqual([["v0"], ["v1"], ["v2"], ["v3"], ["v4"], ["v5"]]);
    expect(dropped).toEqual(["проверок больше 6 — лишние отброшены"]);
    expect(parseChecks([{ kind: "typed", file: "a.xlsx", column: "Сумма", type: "числовой" }]).checks[0]).toMatchObject({ type: "number" });
    expect(parseChecks([{ kind: "typed", file: "a.xlsx", column: "Сумма", type: "text" }])).toEqual({ checks: [], dropped: ["typed: тип «text» не number и не date"] });
    expect(parseChecks([{ kind: "totals_match", source: "a", output: "b", column: "c", where: "x" }]).dropped).toEqual(["totals_match: where не разобран"]);
    expect(parseChecks([{ kind: "artifact_exists", path: " итог.xlsx " }, { kind: "magic" }, {}]).checks).toEqual([{ kind: "artifact_exists", name: "итог.xlsx" }]);
  });

  it("asks its questions before the first model step and puts the brief and the answers into the first message", async () => {
    h.script("t1-triage", json({ complexity: "complex", reason: "unclear", tool_groups: [], needs_screen: false }));
    h.script(
      "t1-plan",
      json({
        ask: [{ question: "Что удалить?", header: "Удаление", options: [{ label: "Только дубли (рекомендуется)" }, { label: "Всё старое" }] }],
        acceptance: ["Удалены только дубли"],
        method: ["find_duplicates"],
        traps: [],
        checks: [{ kind: "tool_used", tool: "find_duplicates" }],
      }),
    );
    h.script("t1-1", reply("Готово."));
    h.script("t1-2", reply("Готово: дубли не искала."));
    const order: string[] = [];
    const task = await h.run(
      { request: "почисти папку", triageEnabled: true, plannerEnabled: true },
      {
        onQuestion: async (q) => {
          order.push(`question:${h.modelCalls().length}`);
          return { [(q.questions[0] as { question: string }).question]: "Только дубли (рекомендуется)" };
        },
      },
    );
    expect(order).toEqual(["question:2"]);
    const first = String(h.modelCalls()[2].messages.find((m) => m.role === "user")?.content);
    expect(first).toContain("Постановка задачи (составлена до начала работы; следуй ей):\nКритерии готовности — перед итогом проверь каждый по результатам инструментов:\n1. Удалены только дубли");
    expect(first).toContain("Проверки после итога (исполнит рантайм по файлам и журналу; провал вернёт работу на доработку):\n- вызван инструмент find_duplicates");
    expect(first).toContain("Ответы пользователя на вопросы до начала работы:\nЧто удалить? → Только дубли (рекомендуется)");
    expect(h.modelCalls().map((c) => c.model).slice(0, 2)).toEqual(["auto:flash", "auto:planner"]);
    // The planned check failed: one rework round, then the task ends.
    expect(task.status).toBe("completed");
    expect(h.modelCalls().map((c) => c.callId)).toEqual(["t1-triage", "t1-plan", "t1-1", "t1-2"]);
    expect(String(h.modelCalls()[3].messages.at(-1)!.content)).toMatch(/^Проверки постановки после итога не пройдены:\n- Инструмент find_duplicates не вызван\n/);
    expect(task.checks).toContainEqual(expect.objectContaining({ id: "plan:tool_used:1", status: "fail" }));
  });

  it.each([
    [1000.004, 1000, "pass"],
    [1000.01, 1000, "fail"],
  ])("totals %s against %s → %s", async (a, b, status) => {
    const runTool = async (_name: string, args: Record<string, unknown>) => ({ ok: true, data: { rows: [[String(args.path).endsWith("src.xlsx") ? String(a).replace(".", ",") : b]] } });
    const [result] = await runPlannedChecks([{ kind: "totals_match", source: "src.xlsx", output: "out.xlsx", column: "Сумма" }], {
      finalText: "",
      workingFolder: "/home/u/docs",
      fileChanges: [],
      toolCalls: [],
      runTool,
    });
    expect(result.status).toBe(status);
    expect(result.id).toBe("plan:totals_match:1");
  });

  it("a relative name is read in a working folder named in an old code page, through its shown form", async () => {
    const read: string[] = [];
    const runTool = async (_name: string, args: Record<string, unknown>) => {
      read.push(String(args.path));
      return { ok: true, data: { rows: [[5]] } };
    };
    const [result] = await runPlannedChecks([{ kind: "totals_match", source: "src.xlsx", output: "out.xlsx", column: "Сумма" }], {
      finalText: "",
      workingFolder: "/home/u/\\xC4\\xEE\\xEA",
      fileChanges: [],
      toolCalls: [],
      runTool,
    });
    expect(result.status).toBe("pass");
    expect(read).toEqual(expect.arrayContaining(["/home/u/\\xC4\\xEE\\xEA/src.xlsx", "/home/u/\\xC4\\xEE\\xEA/out.xlsx"]));
  });
});

describe("what the roles' replies cost", () => {
  const costly = { task_credits_used: 50, soft_limit_exceeded: true };
  const softLimit = (task: AgentTask) => task.logs.filter((l) => l.title === "Задача превысила ожидаемую стоимость" && l.detail === "Выполнение продолжается до жёсткого лимита.");

  it.each([
    ["-triage", json({ complexity: "simple", reason: "single_action", tool_groups: [], needs_screen: false })],
    ["-triage", reply("не JSON")],
    ["-plan", json({ ask: null, acceptance: ["Ответ дан"], method: [], traps: [], checks: [] })],
    ["-check-1", json({ verdict: "accepted", unmet: [], overclaimed: [] })],
  ])("the usage record of the %s reply %# counts", async (suffix, scripted) => {
    // The checker answers after the step's own record, so its later total wins.
    h.script("t1-1", reply("Готово.", suffix === "-check-1" ? { velora: { task_credits_used: 6 } } : {}));
    h.script(`t1${suffix}`, { ...scripted, input_tokens: 100, output_tokens: 20, velora: costly });
    const task = await h.run({ request: "сравни два отчёта", triageEnabled: true, plannerEnabled: suffix === "-plan", checkerEnabled: true, checkerScope: "all", mode: saas });
    expect(h.modelCalls().map((c) => c.callId)).toContain(`t1${suffix}`);
    expect(task.creditsUsed).toBe(50);
    expect(task.usage.inputTokens).toBe(100);
    expect(softLimit(task)).toHaveLength(1);
  });

  it("a status answer's usage record counts", async () => {
    h.script("t1-1", { pending: true });
    h.script("t1-status-1", reply("Читаю файлы.", { velora: costly }));
    const rt = h.runtime();
    const running = rt.run({ taskId: "t1", request: "сведи акты", mode: saas });
    await vi.waitFor(() => expect(h.modelCalls()).toHaveLength(1));
    expect(rt.amend({ id: "s1", text: "что делаешь?", source: "main" }, "t1")).toBe("accepted");
    await vi.waitFor(() => expect(rt.task!.amendments[0]?.reply).toBe("Читаю файлы."));
    expect(rt.task!.creditsUsed).toBe(50);
    expect(softLimit(rt.task!)).toHaveLength(1);
    rt.stop();
    await running;
  });
});

describe("checker and verification", () => {
  it("rework on the first pass, partial with what is unconfirmed on the second", async () => {
    h.script("t1-check-1", json({ verdict: "rework", unmet: [{ criterion: "Итог за август", evidence: "нет table_query" }], overclaimed: [], note_for_user: null }));
    h.script("t1-check-2", json({ verdict: "rework", unmet: ["Итог за август"], overclaimed: [] }));
    h.script("t1-1", reply("Итог посчитан."));
    h.script("t1-2", reply("Итог посчитан заново."));
    const task = await h.run({ request: "итог за август", checkerEnabled: true, checkerScope: "all" });
    expect(task.summary).toBe("Итог посчитан заново.\n\nНе подтверждено: Итог за август");
    const second = h.modelCalls().find((c) => c.callId === "t1-2")!;
    expect(String(second.messages.at(-1)!.content)).toMatch(/^Приёмка результата не пройдена\.\nНе подтверждено уликами:\n- Итог за август — нет table_query\n/);
    expect(h.modelCalls().filter((c) => c.callId.includes("-check-")).map((c) => c.model)).toEqual(["auto:checker", "auto:checker"]);
    expect(titles(task).map((t) => t[0])).toContain("Приёмка: сделано частично (не подтверждено 1)");
  });

  it("a partial verdict without items or note counts as accepted", () => {
    expect(parseVerdict('{"verdict":"partial","unmet":[],"overclaimed":[],"note_for_user":"  "}')?.verdict).toBe("accepted");
    expect(parseVerdict('{"verdict":"maybe"}')).toBeNull();
  });

  it("an unread file the answer is silent about ends the task unfinished with its ask; naming it passes", async () => {
    h.tool("read_pdf", () => ({ ok: false, error: "PDF повреждён" }));
    h.script("t1-1", calls(toolCall("read_pdf", { path: "/home/user/docs/акт.pdf" })));
    h.script("t1-2", reply("Готово, всё сведено."));
    const task = await h.run({ request: "сведи акты", groups: ["pdf"] });
    expect(task.summary).toBe("Не закончено. Нужно от вас:\n- акт.pdf: прочитать не удалось — пришлите читаемую версию или скажите, как быть без неё\n\nГотово, всё сведено.");
    expect(task.needsHuman).toHaveLength(1);
    expect(task.events.at(-1)).toMatchObject({ kind: "result_ready", label: "Результат готов: не закончено" });

    const task2 = await resultChecks({
      task: task,
      request: "сведи акты",
      finalText: "Файл акт.pdf не читается.",
      inPlaceAllowed: false,
      writtenCopies: [],
      workingFolder: null,
      plannedChecks: [],
      runTool: async () => ({ ok: false, error: "x" }),
    });
    expect(task2.find((c) => c.id === "unread")).toMatchObject({ status: "pass" });
  });

  describe("a failed reading or converting step the answer is silent about asks for what its own cause needs", () => {
    const DOCS = "/home/user/Документы";
    const step = (name: string, args: Record<string, unknown>, result: { ok: boolean; error?: string }) =>
      ({ call: { id: `c-${name}`, name, args }, result, durationMs: 1 }) as AgentTask["toolCalls"][number];
    const picture = { path: `${DOCS}/скан.png`, format: "jpg" };
    it.each<[string, AgentTask["toolCalls"][number], { title: string; ask: string } | null]>([
      [
        "a file that is not there",
        step("read_file", { path: `${DOCS}/отчёт.txt` }, { ok: false, error: "No such file or directory (os error 2)" }),
        { title: "Не прочитаны, и в итоге об этом ни слова: отчёт.txt", ask: "отчёт.txt не найден — проверьте имя или пришлите файл" },
      ],
      [
        "a conversion of a file that is not there",
        step("convert_file", picture, { ok: false, error: `Нет такого файла или папки: ${DOCS}/скан.png` }),
        { title: "Не прочитаны, и в итоге об этом ни слова: скан.png", ask: "скан.png не найден — проверьте имя или пришлите файл" },
      ],
      [
        "a conversion into a folder that refuses writes",
        step("convert_file", { ...picture, output: "/home/user/Выгрузка" }, { ok: false, error: "Нет доступа: /home/user/Выгрузка" }),
        { title: "Не сделаны, и в итоге об этом ни слова: скан.png", ask: "в папку /home/user/Выгрузка нельзя записать — выберите другую" },
      ],
      [
        "a conversion into a folder on a read-only disk",
        step("convert_document", { path: `${DOCS}/отчёт.docx`, format: "pdf", output: "/media/user/FLASH" }, { ok: false, error: "Конвертировать не вышло: Word: не установлен; LibreOffice: не удалось положить результат на место: Read-only file system (os error 30)" }),
        { title: "Не сделаны, и в итоге об этом ни слова: отчёт.docx", ask: "в папку /media/user/FLASH нельзя записать — выберите другую" },
      ],
      [
        "a conversion onto a disk for reading only, as the conversions say it",
        step("convert_file", { ...picture, output: "/media/user/FLASH" }, { ok: false, error: "Диск только для чтения: /media/user/FLASH не записан." }),
        { title: "Не сделаны, и в итоге об этом ни слова: скан.png", ask: "в папку /media/user/FLASH нельзя записать — выберите другую" },
      ],
      [
        "a conversion whose temporary folder is full",
        step("convert_file", picture, { ok: false, error: "На диске не хватает места: /tmp/velora-source-0a1b/скан.png не записан. Освободите место и повторите." }),
        { title: "Не сделаны, и в итоге об этом ни слова: скан.png", ask: "скан.png: не хватило места во временной папке — освободите место и повторите" },
      ],
      [
        "a damaged document",
        step("read_docx", { path: `${DOCS}/акт.docx` }, { ok: false, error: `Файл ${DOCS}/акт.docx не открывается как документ .docx: он повреждён (например, скачан не до конца) или это файл другого типа под этим именем` }),
        { title: "Не прочитаны, и в итоге об этом ни слова: акт.docx", ask: "акт.docx: прочитать не удалось — пришлите читаемую версию или скажите, как быть без неё" },
      ],
      ["a read that worked", step("read_file", { path: `${DOCS}/отчёт.txt` }, { ok: true }), null],
      ["a conversion refused before it ran", step("convert_document", { path: `${DOCS}/отчёт.docx`, format: "pdf" }, { ok: false, error: "Инструмент convert_document сейчас не подключён. Сначала вызови enable_tools." }), null],
    ])("%s", async (_what, call, expected) => {
      // The runner's line for a call it refused before running it.
      const logs = call.result.error?.includes("не подключён") ? [{ id: "l1", at: "", kind: "error", title: "", titleKey: "run.steps.rejected", toolCall: { name: call.call.name, callId: call.call.id, target: null } }] : [];
      const checks = await resultChecks({
        task: { toolCalls: [call], logs, artifacts: [], fileChanges: [] } as unknown as AgentTask,
        request: "сделай",
        finalText: "Готово.",
        inPlaceAllowed: false,
        writtenCopies: [],
        workingFolder: null,
        plannedChecks: [],
        runTool: async () => ({ ok: false, error: "x" }),
      });
      const blocking = checks.filter((c) => c.blocking).map((c) => ({ title: c.title, ask: c.ask }));
      expect(blocking).toEqual(expected ? [expected] : []);
    });
  });

  it("absolute drive and POSIX paths with the listed extensions are named files; URLs are not", () => {
    expect(pathsInAnswer("Готово: /home/u/docs/итог.xlsx, C:\\Docs\\a.docx. См. https://x.org/a.pdf, «/tmp/Отчёт.PDF» и /etc/x.conf")).toEqual([
      "/home/u/docs/итог.xlsx",
      "C:\\Docs\\a.docx",
      "/tmp/Отчёт.PDF",
    ]);
  });

  it("numbers of the answer are found in tool results, otherwise unknown", async () => {
    expect(normaliseNumber("20 595 981,50")).toBe("20595981.5");
    const task = { toolCalls: [{ call: { id: "1", name: "table_query", args: {} }, result: { ok: true, data: { rows: [[20595981]] } }, durationMs: 1 }], artifacts: [] } as unknown as AgentTask;
    const base = { task, request: "итог", inPlaceAllowed: false, writtenCopies: [], workingFolder: null, plannedChecks: [], runTool: async () => ({ ok: true }) };
    const grounded = await resultChecks({ ...base, finalText: "Итого 20 595 981 ₽ на 12.05 за 2024 год." });
    expect(grounded.find((c) => c.id === "numbers")).toMatchObject({ status: "pass", quiet: true });
    const invented = await resultChecks({ ...base, finalText: "Итого 20 595 981 и ещё 31 337 ₽." });
    expect(invented.find((c) => c.id === "numbers")).toMatchObject({ status: "unknown", title: "Числа итога не найдены в результатах инструментов: 31 337" });
  });
});
