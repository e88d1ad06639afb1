import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { TOOL_NAMES, toolCatalog, toolDefinition } from "./catalog";
import { definitionInForce, toolsForBrowserRoute } from "./browserRoute";
import { validateToolArgs } from "./checks";
import { DEFAULT_FEATURES, filterToolsByFeatures, isToolAllowed, resolveFeatures, toolFeature } from "./features";
import {
  cachedInstalledApps,
  installedAppsFrom,
  probeInstalledApps,
  resetInstalledAppsCache,
} from "./installedApps";
import {
  addGroups,
  expandWithCompanions,
  firstTurnGroups,
  groupListing,
  groupMethods,
  groupsForForeground,
  groupsForRequest,
  groupsOfTools,
  memoByText,
  pointsAtScreen,
  refersToShownContent,
  requestOnlyGroups,
  sectionGroups,
  sectionGroupsWithMethod,
  selectFirstTurnTools,
  toolsForGroups,
} from "./selection";
import { russianEndings } from "./patterns";
import { rulesSayComplex } from "../agent/roles/triage";
import { afterBatch, refusalMark, refusalText, unknownToolText } from "./refusals";

const names = (defs: readonly { name: string }[]) => defs.map((d) => d.name);

afterEach(() => {
  resetInstalledAppsCache();
});

describe("groups for a request", () => {
  const cases: [string, string[]][] = [
    ["переведи договор.docx в pdf", ["docx", "pdf", "convert", "ru_office"]],
    ["Сколько рабочих дней до 15.09?", ["ru_office"]],
    ["распакуй архив backup.7z", ["files"]],
    ["открой photo.HEIC", ["files", "convert"]],
    ["посчитай итоги по отчёт.xlsx", ["xlsx", "docx", "pdf"]],
    ["сделай сводную в экселе", ["xlsx", "excel_app"]],
    ["поправь в ворде с режимом исправлений", ["docx", "word_app"]],
    ["разбери входящие в почте", ["files", "email"]],
    ["open https://example.com and download the price list", ["browser"]],
    ["скопируй в буфер", ["files", "desktop"]],
    ["move the mouse to the button", ["files", "computer"]],
    ["сделай ролик для рилс", ["video"]],
    ["запусти python скрипт", ["shell"]],
    ["run build.sh in the terminal", ["shell"]],
    ["запиши, что потратил 500 на такси", ["files", "finance", "notes"]],
    ["добавь молоко в список покупок", ["notes"]],
    ["напомни завтра в 18 позвонить маме", ["calendar"]],
    ["дедлайн через 10 рабочих дней", ["ru_office"]],
    // A Russian stem continued by \w* reads Cyrillic endings; the lookbehind
    // keeps the production calendar out of the personal calendar.
    ["покажи производственный календарь", ["ru_office"]],
    ["сколько выходных дней в мае", ["ru_office"]],
    ["какие установленные программы есть", ["desktop"]],
    ["schedule a meeting for tomorrow", ["calendar"]],
    ["what's the weather", []],
    ["", []],
  ];
  it.each(cases)("%s", (text, expected) => {
    expect(groupsForRequest(text)).toEqual(expected);
  });

  it("continues only a Russian stem's \\w* with Cyrillic letters", () => {
    expect(russianEndings(String.raw`расч[её]тн\w* сч|корр\w*|ab\w*|\w+`)).toBe(String.raw`расч[её]тн[а-яё]* сч|корр[а-яё]*|ab\w*|\w+`);
  });

  it("matches an extension after a dot or as a word, not inside a word", () => {
    expect(groupsForRequest("file.pdf")).toContain("pdf");
    expect(groupsForRequest("as pdf")).toContain("pdf");
    expect(groupsForRequest("hashzip")).not.toContain("files");
    expect(groupsForRequest("flacon")).not.toContain("convert");
  });

  it("adds companions one level deep, plus the core", () => {
    const tools = selectFirstTurnTools("переведи договор.docx в pdf");
    expect(names(tools)).toContain("set_task_title");
    expect(groupsOfTools(tools)).toEqual(["files", "pdf", "docx", "desktop", "convert", "ru_office", "shell"]);
    expect([...expandWithCompanions(["video"])]).toEqual(["video", "files"]);
    // convert's companions are added, but files' own companions (none) and shell's are not chased further.
    expect([...expandWithCompanions(["convert", "core"])]).toEqual(["convert", "shell", "desktop", "pdf", "docx", "files", "core"]);
  });
});

describe("a conversation's texts", () => {
  // Each line of a conversation, read as its texts or as one text: the answers agree.
  const conversations: string[][] = [
    ["посчитай итоги по отчёт.xlsx", "Готово: итоги сходятся.", "а теперь переведи в pdf"],
    ["что здесь написано?", "Вижу окно Telegram.", "ответь ему ок"],
    ["что здесь написано?", "Открыла файл.", "C:\\docs\\act.pdf"],
    ["проанализируй продажи", "what's the weather"],
    ["Сколько рабочих дней до 15.09?", "", "спасибо"],
    ["what's the weather", "Sunny."],
    [],
  ];
  it.each(conversations.map((c) => [c.join(" / "), c] as const))("%s", (_, texts) => {
    const joined = texts.join("\n");
    expect(groupsForRequest(texts)).toEqual(groupsForRequest(joined));
    expect(firstTurnGroups(texts)).toEqual(firstTurnGroups(joined));
    expect(requestOnlyGroups(texts)).toEqual(requestOnlyGroups(joined));
    expect(pointsAtScreen(texts)).toBe(pointsAtScreen(joined));
    expect(rulesSayComplex(texts)).toBe(rulesSayComplex(joined));
    // Asked again (the texts now kept), the same answers.
    expect(groupsForRequest(texts)).toEqual(groupsForRequest(joined));
    expect(pointsAtScreen(texts)).toBe(pointsAtScreen(joined));
  });

  it("reads a text once while it is kept, and again once pushed out", () => {
    const read = vi.fn((text: string) => text.length);
    const lengthOf = memoByText(read, 2);
    expect([lengthOf("a"), lengthOf("bb"), lengthOf("a")]).toEqual([1, 2, 1]);
    expect(read).toHaveBeenCalledTimes(2);
    lengthOf("ccc"); // "bb", the least recently asked, goes
    expect(lengthOf("a")).toBe(1);
    expect(read).toHaveBeenCalledTimes(3);
    expect(lengthOf("bb")).toBe(2);
    expect(read).toHaveBeenCalledTimes(4);
  });
});

describe("deictic, explicit and sent-content texts", () => {
  const cases: [string, boolean, boolean][] = [
    ["что здесь написано?", true, true],
    ["что здесь написано? C:\\docs\\act.pdf", false, false],
    ["что это такое", true, true],
    ["этот файл", true, true],
    ["сделай это до вечера в report.docx", false, false],
    ["what is this file", true, true],
    ["plan for this week", false, false],
    ["reply to him", true, true],
    ["ответь ему", true, true],
    ["он прислал ссылку", false, true],
    ["look at ~/notes/todo.md here", false, false],
    ["на этой неделе", true, true],
    ["поэтому", false, false],
  ];
  it.each(cases)("%s", (text, screen, shown) => {
    expect(pointsAtScreen(text)).toBe(screen);
    expect(refersToShownContent(text)).toBe(shown);
    expect(firstTurnGroups(text).includes("computer")).toBe(screen || groupsForRequest(text).includes("computer"));
  });
});

describe("request-only groups and foreground contexts", () => {
  it("keeps office knowledge and conversion only", () => {
    expect(requestOnlyGroups("переведи договор.docx в pdf")).toEqual(["ru_office", "convert"]);
    expect(requestOnlyGroups("open the browser")).toEqual([]);
  });

  const fg = (appName: string, windowTitle = "", extra: Record<string, unknown> = {}) => ({
    foreground: { appName, windowTitle, windowId: 1, stillOpen: true, ...extra },
  });
  const cases: [string, unknown, string[]][] = [
    ["no context", null, []],
    ["left out by the user", { ...fg("Excel"), omittedByUser: true }, []],
    ["no longer open", fg("Excel", "", { stillOpen: false }), []],
    ["no foreground", { foreground: null }, []],
    ["Excel", fg("Microsoft Excel", "Отчёт.xlsx"), ["xlsx", "excel_app"]],
    ["LibreOffice Calc", fg("libreoffice-calc", "budget.ods"), ["xlsx"]],
    ["LibreOffice Writer", fg("libreoffice-writer", "act.docx"), ["docx"]],
    ["Word", fg("WINWORD", "Договор"), ["docx", "word_app"]],
    ["Nautilus", fg("org.gnome.Nautilus", "Загрузки"), ["files"]],
    ["Dolphin", fg("dolphin", "Home"), ["files"]],
    ["Thunar", fg("Thunar", "/home/a"), ["files"]],
    ["Nemo, Caja, PCManFM", fg("nemo caja pcmanfm"), ["files"]],
    ["Finder", fg("Finder"), ["files"]],
    ["Evince by its PDF title", fg("evince", "scan.pdf"), ["pdf"]],
    ["Thunderbird", fg("thunderbird", "Входящие"), ["email"]],
    ["The Bat!", fg("TheBat", ""), ["email"]],
    ["The Bat with a space", fg("The Bat!", ""), ["email"]],
    ["Yandex mail in a browser", fg("chrome", "Входящие — Яндекс Почта"), ["email"]],
    ["mail.ru web mail", fg("firefox", "e.mail.ru — Почта Mail"), ["email"]],
    ["a browser on another site", fg("firefox", "Новости"), []],
  ];
  it.each(cases)("%s", (_title, context, expected) => {
    expect(groupsForForeground(context as Parameters<typeof groupsForForeground>[0])).toEqual(expected);
  });
});

describe("features", () => {
  it("resolves the defaults per system", () => {
    const mac = resolveFeatures(null, "macos");
    expect(mac).toMatchObject({ computer: true, vision: true, liveApps: false, uiAutomation: false, finance: false });
    const linux = resolveFeatures(undefined, "linux");
    expect(linux).toMatchObject({ computer: true, vision: true, liveApps: false, uiAutomation: false });
    expect(resolveFeatures(null, "windows")).toMatchObject({ computer: true, liveApps: true, uiAutomation: true });
    expect(resolveFeatures(null, "freebsd")).toMatchObject({ computer: false, vision: false, uiAutomation: false });
    const cloud = resolveFeatures(null, "linux-cloud");
    expect(cloud).toMatchObject({ computer: false, liveApps: true, liveAppsExcel: false, email: false, drive: false, calendar: false });
  });

  it("takes a given object as it is, without the defaults", () => {
    const given = { email: false, finance: 1, sections: { notes: true } };
    const f = resolveFeatures(given, "linux");
    expect(f.finance).toBe(false);
    expect(f.shell).toBeUndefined();
    expect(f.sections).toEqual({ notes: true });
    expect(given).toEqual({ email: false, finance: 1, sections: { notes: true } });
  });

  it("shows and allows by feature, section and system", () => {
    const linux = resolveFeatures(null, "linux");
    const shown = names(filterToolsByFeatures(toolCatalog, linux));
    expect(shown).toContain("look_at_screen");
    expect(shown).toContain("mouse_click");
    expect(shown).not.toContain("ui_tree");
    expect(shown).toContain("excel_read");
    expect(shown).not.toContain("memory");
    expect(shown).not.toContain("notes_add");
    expect(shown).not.toContain("finance_add");
    expect(isToolAllowed("ui_tree", linux)).toBe(false);
    expect(isToolAllowed("excel_read", linux)).toBe(false);
    expect(isToolAllowed("mouse_click", linux)).toBe(true);
    expect(isToolAllowed("set_plan", linux)).toBe(true);

    const mac = resolveFeatures(null, "macos");
    expect(names(filterToolsByFeatures(toolCatalog, mac))).not.toContain("ui_tree");
    expect(isToolAllowed("excel_read", mac)).toBe(false);

    const noEmailKey = resolveFeatures({ shell: true }, "linux");
    expect(isToolAllowed("email_search", noEmailKey)).toBe(true);
    const emailOff = resolveFeatures({ email: false }, "linux");
    expect(names(filterToolsByFeatures(toolCatalog, emailOff))).not.toContain("email_search");
    expect(isToolAllowed("email_search", emailOff)).toBe(false);

    const sections = resolveFeatures({ finance: true, sections: { notes: true, calendar: false } }, "linux");
    expect(isToolAllowed("notes_add", sections)).toBe(true);
    expect(isToolAllowed("calendar_add", sections)).toBe(false);
    expect(isToolAllowed("finance_add", sections)).toBe(true);

    const windowsNoComputer = { ...resolveFeatures(null, "windows"), computer: false, uiAutomation: true };
    expect(isToolAllowed("ui_tree", windowsNoComputer)).toBe(false);
  });

  it("knows each tool's feature", () => {
    const cases: [string, string | null][] = [
      ["look_at_image", "vision"],
      ["read_file", "filesystem"],
      ["get_system_info", null],
      ["calc", null],
      ["send_to_phone", null],
      ["run_command", "shell"],
      ["validate_ids", null],
      ["excel_read", "liveAppsExcel"],
      ["convert_document", "convertDocuments"],
    ];
    for (const [name, feature] of cases) expect(toolFeature(name), name).toBe(feature);
    expect(TOOL_NAMES.every((n) => toolFeature(n) === null || typeof toolFeature(n) === "string")).toBe(true);
  });

  it("section groups and their methods", () => {
    expect(sectionGroups(DEFAULT_FEATURES)).toEqual([]);
    const f = { finance: true, sections: { notes: true, calendar: true } };
    expect(sectionGroups(f)).toEqual(["finance", "notes", "calendar"]);
    expect(sectionGroupsWithMethod(["finance", "notes", "calendar"], "notes", "напомни завтра в 18", [], ["finance"])).toEqual([
      "finance",
      "notes",
      "calendar",
    ]);
    expect(sectionGroupsWithMethod(["finance", "notes", "calendar"], null, "привет")).toEqual([]);
  });
});

describe("tool lists", () => {
  it("adds groups without implying the core and keeps variants", () => {
    const current = [toolDefinition("calc")!];
    expect(names(addGroups(current, ["pdf"]))).toEqual(["read_pdf", "pdf_pages", "calc"]);
    expect(names(addGroups([], ["nope"]))).toEqual([]);
    expect(names(toolsForGroups([])).length).toBe(13);
  });

  it("lists groups for the features and methods in table order", () => {
    expect(groupListing()).toHaveLength(14);
    expect(groupListing({ finance: true, sections: { calendar: true } }).map((l) => l.split(" — ")[0]).slice(-2)).toEqual([
      "finance",
      "calendar",
    ]);
    expect(groupMethods(["shell"])).toEqual([]);
    const methods = groupMethods(["xlsx", "files"]);
    expect(methods).toHaveLength(2);
    expect(methods[0]).toMatch(/^- /);
  });
});

describe("browser route", () => {
  const browserTools = toolCatalog.filter((d) => d.name.startsWith("browser_") || d.name === "connect_browser");

  it("offers connect_browser and the catalog's browser_open without a bound tab", () => {
    const list = toolsForBrowserRoute(browserTools, { userTabBound: false, canConnectBrowser: true, desktop: true });
    expect(names(list)).toContain("connect_browser");
    expect(names(list)).not.toContain("browser_new_tab");
    expect(names(list)).not.toContain("browser_screenshot");
    const open = list.find((d) => d.name === "browser_open")!;
    expect(validateToolArgs(open, { url: "u", where: "user" })).toMatch(/^Неизвестный аргумент: where/);
  });

  it("with a bound tab swaps browser_open for the variant and keeps the tab tools", () => {
    const list = toolsForBrowserRoute(browserTools, { userTabBound: true, canConnectBrowser: true, desktop: true });
    expect(names(list)).not.toContain("connect_browser");
    expect(names(list)).toContain("browser_new_tab");
    expect(names(list)).not.toContain("browser_download");
    const open = list.find((d) => d.name === "browser_open")!;
    expect(validateToolArgs(open, { url: "u", where: "user" })).toBeNull();
    expect(definitionInForce(toolDefinition("browser_open")!, true)).toBe(open);
    expect(open.risk).toBe(toolDefinition("browser_open")!.risk);
  });

  it("outside the desktop keeps every browser tool but connect_browser when it cannot connect", () => {
    const list = toolsForBrowserRoute(browserTools, { userTabBound: false, canConnectBrowser: false, desktop: false });
    expect(list).toHaveLength(browserTools.length - 1);
  });
});

describe("installed-apps probe", () => {
  let shell: FakeShell | null = null;
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    shell?.remove();
    shell = null;
    vi.useRealTimers();
  });

  it("reads the flags from the tool's data", () => {
    expect(installedAppsFrom({ office: { excel: "C:/x", word: null }, onec: [], telegram: 1 })).toEqual({
      excel: true, word: false, outlook: false, onec: false, telegram: true, libreoffice: false,
    });
    expect(installedAppsFrom({ office: "x", onec: true, libreoffice: "/usr/bin/soffice" })).toMatchObject({ onec: true, libreoffice: true });
    expect(installedAppsFrom(null)).toMatchObject({ excel: false });
  });

  it("answers null outside the shell", async () => {
    await expect(probeInstalledApps()).resolves.toBeNull();
  });

  it("shares one probe, caches for an hour and hides excel_app when Excel is missing", async () => {
    shell = installFakeShell();
    shell.on("execute_tool", "pending");
    const first = probeInstalledApps();
    const second = probeInstalledApps();
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.calls("execute_tool")).toHaveLength(1);
    expect(shell.calls("execute_tool")[0].args).toEqual({ request: { name: "installed_apps", args: {} } });
    await vi.advanceTimersByTimeAsync(1_500);
    await expect(first).resolves.toBeNull();
    await expect(second).resolves.toBeNull();
    expect(groupsForRequest("в экселе")).toContain("excel_app");
    // The probe completes after the wait and still fills the cache.
    shell.answer(shell.calls("execute_tool")[0].id, true, { ok: true, data: { office: { excel: false, word: true } } });
    await vi.advanceTimersByTimeAsync(0);
    expect(cachedInstalledApps()).toMatchObject({ excel: false, word: true });
    expect(groupsForRequest("в экселе")).not.toContain("excel_app");
    expect(names(addGroups([], ["excel_app"]))).toContain("excel_read");
    await expect(probeInstalledApps()).resolves.toMatchObject({ word: true });
    expect(shell.calls("execute_tool")).toHaveLength(1);
    vi.setSystemTime(Date.now() + 3_600_000);
    void probeInstalledApps();
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.calls("execute_tool")).toHaveLength(2);
  });

  it("leaves the cache alone when the probe fails", async () => {
    shell = installFakeShell();
    shell.on("execute_tool", ok({ ok: false, error: "x" }));
    await expect(probeInstalledApps()).resolves.toBeNull();
    expect(cachedInstalledApps()).toBeNull();
    shell.on("execute_tool", () => ({ ok: false, value: "rejected" }));
    await expect(probeInstalledApps()).resolves.toBeNull();
    expect(cachedInstalledApps()).toBeNull();
    expect(groupsForRequest("в экселе")).toContain("excel_app");
  });
});

describe("refusals", () => {
  it("texts carry the names", () => {
    expect(unknownToolText("read_fil", "read_file")).toBe("Инструмент read_fil не существует. Возможно, ты имела в виду read_file");
    expect(unknownToolText("zzz", null)).toBe("Инструмент zzz не существует");
    expect(refusalText("notEnabled", "excel_read")).toBe("Инструмент excel_read сейчас не подключён. Сначала вызови enable_tools.");
    expect(refusalText("repeated", "", 2)).toContain("уже отклонён 2 раз");
  });

  it("counts strikes per batch", () => {
    expect(refusalMark("not_enabled")).toBe("lacks_tool");
    expect(refusalMark("screen_guard")).toBeNull();
    expect(refusalMark("invalid_arguments")).toBe("protocol_error");
    let state = { strikes: 0, previousMarked: false };
    let step = afterBatch(state, { protocolError: false, lacksTool: true, admitted: false });
    expect(step).toEqual({ state: { strikes: 0, previousMarked: true }, escalate: false });
    step = afterBatch(step.state, { protocolError: false, lacksTool: true, admitted: false });
    expect(step.state.strikes).toBe(1);
    step = afterBatch(step.state, { protocolError: true, lacksTool: false, admitted: true });
    // The escalation resets the hint too: the next batch that lacks a tool is hinted, not struck.
    expect(step).toEqual({ state: { strikes: 0, previousMarked: false }, escalate: true });
    expect(afterBatch(step.state, { protocolError: false, lacksTool: true, admitted: false }).state.strikes).toBe(0);
    state = { strikes: 1, previousMarked: true };
    expect(afterBatch(state, { protocolError: false, lacksTool: false, admitted: true }).state.strikes).toBe(0);
    // Any refusal in the batch keeps the count, even one that is no protocol error.
    expect(afterBatch(state, { protocolError: false, lacksTool: false, admitted: true, rejected: true }).state.strikes).toBe(1);
  });
});
