import { describe, expect, it } from "vitest";
import { dictionaryFor } from "../i18n/language";
import { TOOL_NAMES } from "./catalog";
import { cutTarget, formatToolCallLabel, toolCallKey, toolCallLabel } from "./labels";

const show = (name: string, args?: unknown, windows = false) =>
  formatToolCallLabel(toolCallLabel(name, args, { language: "ru", windows }));

describe("tool-call labels", () => {
  const longName = `${"Отчёт_за_квартал_".repeat(3)}итог.xlsx`;
  const cases: [string, string, unknown, string][] = [
    ["no arguments", "write_file", undefined, "Пишу файл"],
    ["empty arguments", "write_file", {}, "Пишу файл"],
    ["file name of path", "read_xlsx", { path: "/home/a/Отчёт.xlsx" }, "Читаю таблицу — Отчёт.xlsx"],
    ["long file name is cut", "read_xlsx", { path: `/d/${longName}` }, `Читаю таблицу — ${longName.slice(0, 41)}…`],
    ["user browser and www host", "browser_open", { url: "https://www.example.com/a", where: "user" }, "Открываю сайт в вашем браузере — example.com"],
    ["file URL", "browser_open", { url: "file:///home/a/%D0%BE%D1%82%D1%87%D1%91%D1%82.html" }, "Открываю сайт — отчёт.html"],
    ["not a URL", "open_url", { url: "example" }, "Открываю сайт — example"],
    ["run_command first line, secrets masked", "run_command", { command: "curl -H 'Authorization: Bearer abcdefghijklmnop123' x\nrm -rf y" },
      "Выполняю команду — curl -H 'Authorization: [redacted]' x"],
    ["application", "open_application", { application: "  Telegram  " }, "Запускаю приложение — Telegram"],
    ["focus_window app", "focus_window", { app: "Firefox", window_id: 3 }, "Открываю окно — Firefox"],
    ["default_app_for", "default_app_for", { extension: ".xlsx" }, "Осматриваюсь — .xlsx"],
    ["task title", "set_task_title", { title: "Сверить счета" }, "Называю задачу — Сверить счета"],
    ["search_files falls back to pattern", "search_files", { path: "/d", name_contains: " ", pattern: "*.pdf" }, "Ищу файлы — *.pdf"],
    ["web search", "web_search", { query: "курс  юаня" }, "Ищу в интернете — курс юаня"],
    ["mail search by sender", "email_search", { sender: "boss@x.ru" }, "Ищу письма — boss@x.ru"],
    ["mail send to three", "email_send", { recipients: ["a@x.ru", "b@x.ru", "c@x.ru"] }, "Отправляю письмо — a@x.ru и ещё 2"],
    ["draft to one, else subject", "email_draft", { recipients: [], subject: "Счёт" }, "Готовлю черновик — Счёт"],
    ["mail move folder", "email_move", { ids: ["1"], folder: "trash" }, "Переношу письма — trash"],
    ["other mail tools take the account", "email_folders", { account: "me@x.ru" }, "Смотрю ящик — me@x.ru"],
    ["attachment falls through to destination", "email_get_attachment", { id: "1", index: 0, destination: "/d/Почта/a.pdf" }, "Сохраняю вложение — a.pdf"],
    ["browser text", "browser_click", { selector: "#go", text: "Купить" }, "Кликаю в браузере — Купить"],
    ["browser_type skips its text", "browser_type", { text: "секрет", placeholder: "Поиск" }, "Печатаю в браузере — Поиск"],
    ["ui_click label", "ui_click", { window_id: 1, element_id: "e", label: "ОК" }, "Нажимаю в окне программы — ОК"],
    ["calc expression", "calc", { expression: "1000 * 20%" }, "Считаю — 1000 * 20%"],
    ["vacation from", "vacation_period", { from: "2026-07-01", days: 14 }, "Считаю отпуск — 2026-07-01"],
    ["convert file and format", "convert_file", { paths: ["C:\\in\\a.heic"], format: "jpg" }, "Конвертирую — a.heic → jpg"],
    ["convert format only", "convert_document", { format: "pdf" }, "Конвертирую документ — pdf"],
    ["install off Windows", "install_program", { id: "libreoffice", reason: "r" }, "Ставлю программу — LibreOffice"],
    ["paths list", "create_archive", { paths: ["/a/x.txt", "/a/y.txt"], destination: "/a/z.zip" }, "Упаковываю файлы — x.txt и ещё 1"],
    ["from before to", "copy_file", { from: "/a/old.txt", to: "/b/new.txt" }, "Копирую файл — old.txt"],
    ["book", "excel_read", { book: "C:\\Книги\\Бюджет.xlsx" }, "Читаю книгу Excel — Бюджет.xlsx"],
    ["nothing fits", "mouse_click", { x: 1, y: 2 }, "Управляю мышью"],
    ["prefix fallback", "email_archive", { account: "a@b.c" }, "Работаю с почтой — a@b.c"],
    ["read_ prefix", "read_epub", { path: "/b/book.epub" }, "Читаю файл — book.epub"],
    ["files prefix", "extract_frames", {}, "Работаю с файлами"],
    ["unknown name", "frobnicate", { path: "/x" }, "Выполняю действие — x"],
    ["non-text values count as absent", "read_file", { path: 42, from: "/ok.txt" }, "Читаю файл — ok.txt"],
  ];
  it.each(cases)("%s", (_title, name, args, expected) => {
    expect(show(name, args)).toBe(expected);
  });

  it("adds the Windows installer prompt only on Windows and only for programs that need it", () => {
    expect(show("install_program", { id: "7zip" }, true)).toBe("Ставлю программу — 7-Zip · нажмите «Да» в окне Windows");
    expect(show("install_program", { id: "ffmpeg" }, true)).toBe("Ставлю программу — FFmpeg");
    expect(show("install_program", { id: "7zip" }, false)).toBe("Ставлю программу — 7-Zip");
  });

  it("cuts at 42 characters without trailing spaces", () => {
    expect(cutTarget("a".repeat(42))).toBe("a".repeat(42));
    expect(cutTarget(`${"a".repeat(40)} bcd`)).toBe(`${"a".repeat(40)}…`);
    expect(cutTarget(" x \n\t y ")).toBe("x y");
  });

  it("has a phrase in both languages for every catalog tool", () => {
    for (const language of ["ru", "en"] as const) {
      const stages = dictionaryFor(language).agent.stages as Record<string, unknown>;
      for (const name of TOOL_NAMES) expect(typeof stages[toolCallKey(name)], `${language} ${name}`).toBe("string");
      expect(typeof stages[toolCallKey("browser_open", { where: "user" })]).toBe("string");
    }
    expect(toolCallLabel("read_file", { path: "/a" }, { language: "en" }).label).toBe(dictionaryFor("en").agent.stages.readFile);
  });

  it("never throws on odd arguments", () => {
    for (const args of [null, [], "text", 5, { url: 5 }, { paths: "a" }, { recipients: "a" }]) {
      expect(() => toolCallLabel("email_send", args, { language: "ru" })).not.toThrow();
    }
  });
});
