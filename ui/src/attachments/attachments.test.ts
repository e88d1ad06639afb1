import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { loadLanguage, setLanguagePreference } from "../i18n/language";
import { formatBytes } from "../i18n/format";
import {
  attachmentDisplayName,
  attachmentPaths,
  composeWithAttachments,
  mapAttachmentPaths,
  parseAttachmentBlock,
  pathKey,
  type Attachment,
} from "./block";
import {
  attachmentLabel,
  canSend,
  mergeAttachments,
  removeAttachment,
  setAttachmentThumbnail,
  workingFolderChips,
} from "./list";
import {
  applyPhoneResults,
  cleanFileName,
  phoneMessageText,
  phoneReplyFiles,
  phoneReplySummary,
  receivePhoneFiles,
  resultFilesForPhone,
  sendResultsToPhone,
  shouldSendResultsToPhone,
  type PhoneTask,
  type Upload,
} from "./phone";

// English texts are checked here, not the loading of the language.
beforeAll(() => loadLanguage("en"));

beforeEach(() => setLanguagePreference("ru"));

const file = (path: string, kind: Attachment["kind"] = "file"): Attachment => ({
  path,
  name: attachmentDisplayName(path),
  kind,
  size: kind === "file" ? 10 : null,
});

describe("attachment block", () => {
  it("composes and parses back", () => {
    const text = composeWithAttachments("  Сверь таблицы  ", [file("/home/u/a.xlsx"), file("/home/u/Отчёты", "directory")]);
    expect(text).toBe("Сверь таблицы\n\nПрикреплено:\n- /home/u/a.xlsx\n- /home/u/Отчёты (папка)");
    expect(parseAttachmentBlock(text)).toEqual({
      text: "Сверь таблицы",
      attachments: [
        { path: "/home/u/a.xlsx", name: "a.xlsx", kind: "file" },
        { path: "/home/u/Отчёты", name: "Отчёты", kind: "directory" },
      ],
    });
    expect(composeWithAttachments("  ", [file("C:\\w\\b.docx")])).toBe("Прикреплено:\n- C:\\w\\b.docx");
    expect(parseAttachmentBlock("Прикреплено:\r\n- C:\\w\\b.docx\r\n")).toEqual({
      text: "",
      attachments: [{ path: "C:\\w\\b.docx", name: "b.docx", kind: "file" }],
    });
    expect(composeWithAttachments(" just text ", [])).toBe("just text");
  });

  it("uses the last marker, so a quoted older block does not count", () => {
    const quoted = "Было:\n\nПрикреплено:\n- /old.txt\n\nА теперь\n\nПрикреплено:\n- /new.txt";
    const parsed = parseAttachmentBlock(quoted);
    expect(parsed.attachments.map((a) => a.path)).toEqual(["/new.txt"]);
    expect(parsed.text).toBe("Было:\n\nПрикреплено:\n- /old.txt\n\nА теперь");
    expect(attachmentPaths(quoted)).toEqual(["/new.txt"]);
  });

  it.each([
    "Текст\nПрикреплено:\n- /a.txt",
    "Текст\n\nПрикреплено:\n- /a.txt\nи ещё строка",
    "Текст\n\nПрикреплено:\n- ",
    "Текст\n\nПрикреплено:",
    "Прикреплено: - /a.txt",
    "",
  ])("%j has no block and keeps its text whole", (text) => {
    expect(parseAttachmentBlock(text)).toEqual({ text, attachments: [] });
  });

  it("never throws, whatever it is given", () => {
    for (const value of [null, undefined, 42, {}, "Прикреплено:\n".repeat(10000), "\n\n\n"]) {
      expect(() => parseAttachmentBlock(value)).not.toThrow();
    }
    expect(parseAttachmentBlock(null)).toEqual({ text: "", attachments: [] });
  });

  it("maps the paths of the block alone and keeps every other character", () => {
    const upper = (path: string) => path.toUpperCase();
    const text = "Сверь /a.txt\r\n\r\nПрикреплено:\r\n- /a.txt\r\n- /Отчёты (папка)\n\n";
    expect(mapAttachmentPaths(text, upper)).toBe("Сверь /a.txt\r\n\r\nПрикреплено:\r\n- /A.TXT\r\n- /ОТЧЁТЫ (папка)\n\n");
    expect(parseAttachmentBlock(mapAttachmentPaths(text, upper)).attachments.map((a) => [a.path, a.kind])).toEqual([
      ["/A.TXT", "file"],
      ["/ОТЧЁТЫ", "directory"],
    ]);
    for (const same of ["Текст\nПрикреплено:\n- /a.txt", "Прикреплено:\n- /A.TXT", ""]) expect(mapAttachmentPaths(same, upper)).toBe(same);
  });

  it.each([
    ["C:\\Users\\Me\\Docs\\", "c:/users/me/docs"],
    ["/home/u/A.txt", "/home/u/a.txt"],
    ["/", ""],
  ])("path key of %j is %j", (path, key) => {
    expect(pathKey(path)).toBe(key);
  });

  it.each([
    ["/home/u/docs/", "docs"],
    ["C:\\w\\report.pdf", "report.pdf"],
    ["/home/u/.velora/attachments/remote/0b6f3a52-1c1e-4b8e-9a51-3f0c2d7e9a10-фото.jpg", "фото.jpg"],
    ["/home/u/.velora/attachments/remote/0b6f3a52-1c1e-4b8e-9a51-3f0c2d7e9a10-", "0b6f3a52-1c1e-4b8e-9a51-3f0c2d7e9a10-"],
    ["/home/u/other/0b6f3a52-1c1e-4b8e-9a51-3f0c2d7e9a10-фото.jpg", "0b6f3a52-1c1e-4b8e-9a51-3f0c2d7e9a10-фото.jpg"],
    ["/", "/"],
  ])("display name of %j is %j", (path, name) => {
    expect(attachmentDisplayName(path)).toBe(name);
  });
});

describe("composer list", () => {
  it("keeps ten and counts the overflow; a path differing in case or slashes adds nothing", () => {
    const twelve = Array.from({ length: 12 }, (_, i) => file(`/w/f${i}.txt`));
    const merged = mergeAttachments([], twelve);
    expect(merged.list).toHaveLength(10);
    expect(merged.added).toHaveLength(10);
    expect(merged.overflow).toBe(2);
    const again = mergeAttachments([file("C:\\W\\Doc.txt")], [file("c:/w/doc.txt/"), file("c:/w/doc.txt")]);
    expect(again).toEqual({ list: [file("C:\\W\\Doc.txt")], added: [], overflow: 0 });
    expect(removeAttachment(merged.list, "/W/F1.TXT")).toHaveLength(9);
    expect(setAttachmentThumbnail(merged.list, "/w/F2.txt/", "data:x")[2].thumbnail).toBe("data:x");
  });

  it("labels by kind and size, and tells when a message can go", () => {
    expect(attachmentLabel({ kind: "missing", size: null })).toBe("файл не найден");
    expect(attachmentLabel({ kind: "directory", size: null })).toBe("папка");
    expect(attachmentLabel({ kind: "file", size: 2048 })).toBe(formatBytes(2048));
    expect(attachmentLabel({ kind: "file", size: null })).toBe("");
    expect([canSend("  ", []), canSend(" a ", []), canSend("", [file("/a")])]).toEqual([false, true, true]);
  });

  it("shows folder chips: attached folders first, else a chat folder other than the default", () => {
    expect(workingFolderChips([file("/w/a.txt"), file("/w/Out", "directory")], "/x", "/d")).toEqual([
      { path: "/w/Out", name: "Out", source: "attachment" },
    ]);
    expect(workingFolderChips([file("/w/a.txt")], "/home/u/Проект/", "/home/u/velora")).toEqual([
      { path: "/home/u/Проект/", name: "Проект", source: "chat" },
    ]);
    expect(workingFolderChips([], "/HOME/U/velora/", "/home/u/velora")).toEqual([]);
    expect(workingFolderChips([], null, "/home/u/velora")).toEqual([]);
  });
});

describe("files from the phone", () => {
  it("downloads all at once, lists failures by cleaned name and logs them", async () => {
    const log = vi.fn();
    const download = vi.fn(async (url: string, name: string) => {
      if (url.includes("bad")) throw new Error("HTTP 404");
      return { path: `/home/u/.velora/attachments/remote/${name}`, name, kind: "file" as const, size: 5, image: false };
    });
    const received = await receivePhoneFiles(
      [
        { url: "https://x/1", name: "счёт.pdf" },
        { url: "https://x/bad", name: "  скан\u0007.jpg " },
        { name: "" },
        { url: "https://x/2", name: "a.txt" },
      ],
      download,
      log,
    );
    expect(received.attachments.map((a) => a.name)).toEqual(["счёт.pdf", "a.txt"]);
    expect(received.failed).toEqual(["скан.jpg", "файл"]);
    expect(log.mock.calls.map((c) => c[0])).toEqual([
      "файл с телефона «скан.jpg» не скачался: HTTP 404",
      "файл с телефона «файл» не скачался: у файла нет ссылки на скачивание",
    ]);
    expect(phoneMessageText("  Посмотри  ", received)).toBe(
      "Посмотри\n\nНе удалось получить файл „скан.jpg“ с телефона\nНе удалось получить файл „файл“ с телефона\n\n" +
        "Прикреплено:\n- /home/u/.velora/attachments/remote/счёт.pdf\n- /home/u/.velora/attachments/remote/a.txt",
    );
    expect(phoneMessageText("", { attachments: [], failed: [] })).toBe("");
  });

  it("cleans names", () => {
    expect(cleanFileName("x".repeat(130))).toBe(`${"x".repeat(119)}…`);
    expect(cleanFileName("\u0000\n")).toBe("файл");
  });
});

describe("results to the phone", () => {
  const artifacts = (n: number, folder = "/home/u/out") =>
    Array.from({ length: n }, (_, i) => ({ name: `r${i}.txt`, path: `${folder}/r${i}.txt`, kind: "file" }));
  const uploadAll: Upload = async (path) => ({ fileId: `id:${path}`, name: path.split("/").pop()!, size: 1 });
  const appTask = (over: Partial<PhoneTask>): PhoneTask => ({ status: "completed", summary: "Готово", remote: { channel: "app" }, ...over });

  it("sends ten per hand-over and never more than twenty per task", async () => {
    // First hand-over: twelve result files, ten go, two stay.
    let task = appTask({ artifacts: artifacts(12, "/home/u/Отчёты/2026") });
    expect(shouldSendResultsToPhone(task)).toBe(true);
    const first = await sendResultsToPhone(task, uploadAll, vi.fn());
    expect(first.files).toHaveLength(10);
    expect(first.results).toEqual({ skipped: 2, folder: "Отчёты/2026" });
    task = applyPhoneResults(task, first);
    expect(task.phoneFiles).toHaveLength(10);
    expect(shouldSendResultsToPhone(task)).toBe(false);
    expect(applyPhoneResults(task, { files: [], results: { skipped: 0, folder: null } })).toBe(task);

    // A task whose tool already sent fifteen files has room for five more.
    const sentByTool = Array.from({ length: 15 }, (_, i) => ({ fileId: `f${i}`, name: `s${i}`, size: 1, path: `/s/${i}` }));
    let second = appTask({ artifacts: [...artifacts(8), { name: "s0", path: "/S/0", kind: "file" }], phoneFiles: sentByTool });
    expect(resultFilesForPhone(second)).toHaveLength(8);
    const upload = vi.fn(uploadAll);
    const outcome = await sendResultsToPhone(second, upload, vi.fn());
    expect(upload).toHaveBeenCalledTimes(5);
    expect(outcome.results).toEqual({ skipped: 3, folder: "u/out" });
    second = applyPhoneResults(second, outcome);
    expect(second.phoneFiles).toHaveLength(20);
    expect(phoneReplyFiles(second)).toHaveLength(20);
    expect(phoneReplyFiles(second)[0]).toEqual({ fileId: "f0", name: "s0", size: 1 });
    expect(phoneReplySummary("Готово", second)).toBe("Готово\n\nЕщё 3 файла — на компьютере, в папке „u/out“");
    setLanguagePreference("en");
    expect(phoneReplySummary("Done", second)).toBe("Done\n\n3 more files — on the computer, in the folder “u/out”");
  });

  it("counts failed uploads as skipped and gives no folder for two folders", async () => {
    const log = vi.fn();
    const task = appTask({
      artifacts: [
        { name: "a.txt", path: "/w/one/a.txt", kind: "file" },
        { name: "b.txt", path: "/w/two/b.txt", kind: "file" },
        { name: "out", path: "/w/out", kind: "folder" },
      ],
    });
    const outcome = await sendResultsToPhone(task, async () => Promise.reject("квота"), log);
    expect(outcome).toEqual({ files: [], results: { skipped: 2, folder: null } });
    expect(log).toHaveBeenCalledWith("файл результата «a.txt» не ушёл на телефон: квота");
    const done = applyPhoneResults(task, outcome);
    expect(phoneReplySummary("Итог", done)).toBe("Итог\n\n2 файла — на компьютере");
    expect(phoneReplySummary("Итог", applyPhoneResults(task, { files: [], results: { skipped: 0, folder: null } }))).toBe("Итог");
  });

  it.each([
    [{ remote: { channel: "telegram" } }, false],
    [{ status: "failed" }, false],
    [{ status: "stopped", summary: "  " }, false],
    [{ status: "stopped", summary: "Часть сделана" }, true],
    [{ artifacts: [{ path: "/w/dir", kind: "folder" }] }, false],
    [{ phoneResults: { skipped: 0, folder: null } }, false],
  ] as [Partial<PhoneTask>, boolean][])("should send %j: %s", (over, expected) => {
    expect(shouldSendResultsToPhone(appTask({ artifacts: artifacts(1), ...over }))).toBe(expected);
  });

  it("puts the files the summary names first", () => {
    const task = appTask({ summary: "Главное — в файле r2.txt", artifacts: artifacts(3) });
    expect(resultFilesForPhone(task).map((f) => f.name)).toEqual(["r2.txt", "r0.txt", "r1.txt"]);
  });
});
