import { beforeAll, describe, expect, it } from "vitest";
import { loadLanguage } from "../../i18n/language";
import {
  changeLabel,
  changeName,
  changePathToOpen,
  changesToReview,
  deriveFileChanges,
  filesCreatedByTasks,
  isFileChange,
  isTerminalStatus,
  oldLocationDisplay,
  parentDisplay,
  revertFailureText,
  taskFileChanges,
  undoPlan,
  type FileChange,
  type TaskToolCall,
} from "./changes";

// English texts are checked here, not the loading of the language.
beforeAll(() => loadLanguage("en"));

const ok = (name: string, args: Record<string, unknown>, data?: unknown): TaskToolCall => ({ call: { name, args }, result: { ok: true, data } });
const summary = (calls: TaskToolCall[], flag = false) => deriveFileChanges(calls, flag).map((c) => [c.kind, c.path, c.backupId ?? null]);

describe("deriveFileChanges", () => {
  it("follows the record operations", () => {
    const cases: Array<[string, TaskToolCall[], unknown[]]> = [
      ["created then deleted leaves nothing", [ok("write_file", { path: "/w/a.txt" }, { path: "/w/a.txt" }), ok("delete_file", { path: "/w/a.txt" }, { deleted: "/w/a.txt", backup_id: "b9" })], []],
      ["the first backup stays", [ok("write_file", { path: "/w/a" }, { path: "/w/a", backup_id: "b1" }), ok("write_file", { path: "/w/a" }, { path: "/w/a", backup_id: "b2" })], [["modified", "/w/a", "b1"]]],
      ["a created file moved is created at the new place", [ok("write_file", { path: "/w/a" }, { path: "/w/a" }), ok("move_file", { from: "/w/a", to: "/w/b" }, { path: "/w/b" })], [["created", "/w/b", null]]],
      ["a created file moved over an old one modifies it", [ok("write_file", { path: "/w/a" }, { path: "/w/a" }), ok("move_file", { from: "/w/a", to: "/w/b" }, { path: "/w/b", backup_id: "bb" })], [["modified", "/w/b", "bb"]]],
      ["a folder created and a file inside deleted", [ok("create_directory", { path: "/w/d" }, { path: "/w/d" }), ok("delete_file", { path: "/w/d/x" }, { deleted: "/w/d/x", backup_id: "b" })], []],
      ["a file written into a created folder and deleted", [ok("create_directory", { path: "/w/d" }, { path: "/w/d" }), ok("write_file", { path: "/w/d/x" }, { path: "/w/d/x" }), ok("delete_file", { path: "/w/d" }, { deleted: "/w/d", kind: "directory", backup_id: "b" })], []],
      ["deleted then written again is modified with the deletion's backup", [ok("delete_file", { path: "/w/a" }, { deleted: "/w/a", backup_id: "d1" }), ok("write_file", { path: "/w/a" }, { path: "/w/a" })], [["modified", "/w/a", "d1"]]],
      ["a folder deletion is marked as a folder", [ok("delete_file", { path: "/w/d" }, { deleted: "/w/d", kind: "directory", backup_id: "d" })], [["deleted", "/w/d", "d"]]],
      ["edit in place is modified even without a backup", [ok("edit_file", { path: "/w/a" }, {})], [["modified", "/w/a", null]]],
      ["edit to a copy is created", [ok("edit_file", { path: "/w/a", output: "/w/b" }, {})], [["created", "/w/b", null]]],
      ["restore keeps the earlier backup", [ok("write_file", { path: "/w/a" }, { path: "/w/a", backup_id: "b1" }), ok("restore_file_backup", { path: "/w/a", backup_id: "b1" }, { path: "/w/a", backup_id: "b2" })], [["restored", "/w/a", "b1"]]],
      ["pdf pages back up only the main file", [ok("pdf_pages", { path: "/w/a.pdf" }, { path: "/w/a.pdf", paths: ["/w/a.pdf", "/w/a-2.pdf"], backup_id: "p" })], [["modified", "/w/a.pdf", "p"], ["created", "/w/a-2.pdf", null]]],
      ["batch renames and plans move", [ok("batch_rename", { path: "/w" }, { renamed: [{ from: "/w/1", to: "/w/2" }, { from: 3 }] }), ok("apply_file_plan", {}, { moved_files: [{ from: "/w/x", to: "/w/y/x", backup_id: "m" }] })], [["moved", "/w/2", null], ["moved", "/w/y/x", "m"]]],
      ["duplicates removed", [ok("remove_duplicates", { path: "/w" }, { deleted_files: [{ path: "/w/c", backup_id: "r" }, null, { backup_id: "x" }] })], [["deleted", "/w/c", "r"]]],
      ["saves of live apps", [ok("excel_save", { output: "/w/b.xlsx" }, { saved: "/w/b.xlsx" }), ok("word_save", {}, { path: "/w/c.docx", backup_id: "w" }), ok("video_render", { output: "/w/v.mp4" }, {})], [["created", "/w/b.xlsx", null], ["modified", "/w/c.docx", "w"], ["created", "/w/v.mp4", null]]],
      ["convert_file lists every output", [ok("convert_file", { path: "/w/a.mov" }, { paths: ["/w/a.mp4", "", 7] })], [["created", "/w/a.mp4", null]]],
      // An edit that found nothing to change wrote nothing: undoing it must not delete the document.
      ["an edit that wrote nothing changes no file", [ok("docx_edit", { path: "/w/c.docx" }, { path: "/w/c.docx", written: false })], []],
      ["an edit that wrote keeps its backup", [ok("docx_edit", { path: "/w/c.docx" }, { path: "/w/c.docx", backup_id: "e" })], [["modified", "/w/c.docx", "e"]]],
    ];
    for (const [label, calls, expected] of cases) expect(summary(calls), label).toEqual(expected);
  });

  it("keeps paths that differ only in case apart", () => {
    const changes = deriveFileChanges([
      ok("write_file", { path: "/w/Report.txt" }, { path: "/w/Report.txt", backup_id: "own" }),
      ok("write_file", { path: "/w/report.txt" }, { path: "/w/report.txt" }),
    ]);
    expect(changes.map((c) => c.key)).toEqual(["modified:/w/Report.txt", "created:/w/report.txt"]);
    expect(undoPlan(changes[1])).toEqual([{ name: "delete_file", args: { path: "/w/report.txt" } }]);
  });

  it("unpacked archives come last and go with their folder", () => {
    const extract = ok("extract_archive", { path: "/w/a.zip", destination: "/w/a" }, { destination: "/w/a", files_written: 3, replaced: [{ path: "/w/a/old.txt", backup_id: "o" }] });
    expect(deriveFileChanges([extract, ok("write_file", { path: "/w/z" }, { path: "/w/z" })])).toEqual([
      { key: "modified:/w/a/old.txt", kind: "modified", path: "/w/a/old.txt", backupId: "o" },
      { key: "created:/w/z", kind: "created", path: "/w/z" },
      { key: "unpacked:/w/a", kind: "unpacked", path: "/w/a", directory: true, files: 3 },
    ]);
    const plain = ok("extract_archive", { path: "/w/a.zip", destination: "/w/a" }, { destination: "/w/a", files_written: 3 });
    expect(deriveFileChanges([plain, ok("delete_file", { path: "/w/a" }, { deleted: "/w/a", kind: "directory" })])).toEqual([]);
  });

  it("leaves out edits, downloads and renders for source checks", () => {
    const calls = [ok("edit_file", { path: "/w/a" }, {}), ok("browser_download", {}, { path: "/w/d" }), ok("video_render", {}, { output: "/w/v" }), ok("write_file", { path: "/w/b" }, {})];
    expect(summary(calls, true)).toEqual([["created", "/w/b", null]]);
  });

  it("skips failures and results of the wrong shape", () => {
    const calls = [
      { call: { name: "write_file", args: { path: "/w/a" } }, result: { ok: false, error: "no" } },
      { call: { name: "write_file", args: {} }, result: { ok: true } },
      { call: { name: "write_file", args: { path: "   " } }, result: { ok: true, data: "text" } },
      { call: { name: "move_file", args: { from: "/w/a" } }, result: { ok: true, data: { path: 5 } } },
      { call: { name: "batch_rename", args: {} }, result: { ok: true, data: { renamed: "nope" } } },
      { call: { name: "pdf_pages", args: {} }, result: { ok: true, data: { paths: { a: 1 } } } },
      { call: null, result: { ok: true } },
      { result: { ok: true } },
      null as unknown as TaskToolCall,
      { call: { name: "write_file", args: null }, result: { ok: true, data: { path: "/w/ok" } } },
    ];
    expect(summary(calls as TaskToolCall[])).toEqual([["created", "/w/ok", null]]);
    expect(deriveFileChanges(null)).toEqual([]);
    expect(deriveFileChanges("x" as unknown as TaskToolCall[])).toEqual([]);
  });
});

describe("task lists, review and created files", () => {
  const created: FileChange = { key: "created:/w/a", kind: "created", path: "/w/a" };
  it("prefers the stored list", () => {
    expect(taskFileChanges({ fileChanges: [created], toolCalls: [ok("write_file", { path: "/w/b" }, {})] })).toEqual([created]);
    expect(taskFileChanges({ fileChanges: [], toolCalls: [ok("write_file", { path: "/w/b" }, {})] })[0].path).toBe("/w/b");
  });

  it("reviews what is neither confirmed, reverted nor impossible to undo", () => {
    const noBackup: FileChange = { key: "modified:/w/m", kind: "modified", path: "/w/m" };
    const moved: FileChange = { key: "moved:/w/n", kind: "moved", path: "/w/n", from: "/w/o" };
    const task = { fileChanges: [created, noBackup, moved], fileChangesReview: { reverted: ["moved:/w/n"] } };
    expect(changesToReview(task)).toEqual([created]);
    expect(changesToReview({ ...task, fileChangesReview: { confirmedAt: "2026-01-01" } })).toEqual([]);
  });

  it("follows created files across tasks", () => {
    const task = (fileChanges: FileChange[], reverted: string[] = []) => ({ task: { fileChanges, fileChangesReview: { reverted } } });
    const paths = filesCreatedByTasks([
      task([created, { key: "created:/w/b", kind: "created", path: "/w/b" }, { key: "created:/w/dir", kind: "created", path: "/w/dir", directory: true }]),
      {},
      task([{ key: "moved:/w/c", kind: "moved", path: "/w/c", from: "/w/a" }, { key: "moved:/w/y", kind: "moved", path: "/w/y", from: "/w/x" }]),
      task([{ key: "deleted:/w/b", kind: "deleted", path: "/w/b" }]),
      task([{ key: "created:/w/r", kind: "created", path: "/w/r" }], ["created:/w/r"]),
    ]);
    expect(paths).toEqual(["/w/c"]);
  });
});

describe("undo plans", () => {
  it.each<[FileChange, unknown]>([
    [{ key: "", kind: "created", path: "/a" }, [{ name: "delete_file", args: { path: "/a" } }]],
    [{ key: "", kind: "modified", path: "/a", backupId: "b" }, [{ name: "restore_file_backup", args: { backup_id: "b", path: "/a" } }]],
    [{ key: "", kind: "deleted", path: "/a" }, []],
    [{ key: "", kind: "moved", path: "/b", from: "/a" }, [{ name: "move_file", args: { from: "/b", to: "/a" } }]],
    [{ key: "", kind: "moved", path: "/b", from: "/a", backupId: "m" }, [{ name: "move_file", args: { from: "/b", to: "/a" } }, { name: "restore_file_backup", args: { backup_id: "m", path: "/b" } }]],
    [{ key: "", kind: "unpacked", path: "/d", directory: true }, []],
  ])("%j", (change, plan) => {
    expect(undoPlan(change)).toEqual(plan);
  });
});

describe("labels and display forms", () => {
  it("labels in both languages", () => {
    const rows: Array<[FileChange, string, string]> = [
      [{ key: "", kind: "created", path: "/a" }, "Файл создан", "File created"],
      [{ key: "", kind: "created", path: "/a", directory: true }, "Папка создана", "Folder created"],
      [{ key: "", kind: "deleted", path: "/a" }, "Файл удалён (обратимо)", "File deleted (can be undone)"],
      [{ key: "", kind: "moved", path: "/w/b", from: "/w/a" }, "Файл переименован", "File renamed"],
      [{ key: "", kind: "moved", path: "/v/a", from: "/w/a" }, "Файл перемещён", "File moved"],
      [{ key: "", kind: "restored", path: "/a" }, "Файл восстановлен из копии", "File restored from a backup"],
      [{ key: "", kind: "unpacked", path: "/d", files: 12 }, "Распакован архив · 12 файл(ов)", "Archive extracted · 12 files"],
      [{ key: "", kind: "unpacked", path: "/d" }, "Распакован архив", "Archive extracted"],
    ];
    for (const [change, ru, en] of rows) {
      expect(changeLabel(change, "ru")).toBe(ru);
      expect(changeLabel(change, "en")).toBe(en);
    }
  });

  it("names, parents and old locations", () => {
    expect(changeName("/w/a/report.txt")).toBe("report.txt");
    expect(changeName("C:\\w\\dir\\")).toBe("dir");
    expect(changeName("/")).toBe("/");
    expect(parentDisplay("report.txt")).toBe("");
    expect(parentDisplay("/report.txt")).toBe("/");
    expect(parentDisplay("w/report.txt")).toBe("w/");
    expect(parentDisplay("/home/alice/report.txt")).toBe("/home/alice");
    expect(parentDisplay("/home/alice/work/2026/report.txt")).toBe("…/work/2026");
    expect(parentDisplay("C:\\Users\\alice\\report.txt")).toBe("C:\\Users\\alice");
    // A name not in UTF-8 is shown as the listing gives it, its escapes inside the name.
    expect(changeName("/home/alice/\\xCF\\xF0.txt")).toBe("\\xCF\\xF0.txt");
    expect(parentDisplay("/home/alice/\\xCF\\xF0/report.txt")).toBe("…/alice/\\xCF\\xF0");
    expect(oldLocationDisplay({ key: "", kind: "moved", path: "/w/b.txt", from: "/w/a.txt" })).toBe("a.txt");
    expect(oldLocationDisplay({ key: "", kind: "moved", path: "/v/a.txt", from: "/home/u/w/a.txt" })).toBe("…/u/w");
  });

  it("file test, paths to open and terminal statuses", () => {
    expect(isFileChange({ key: "", kind: "unpacked", path: "/d" })).toBe(false);
    expect(isFileChange({ key: "", kind: "deleted", path: "/d", directory: true })).toBe(false);
    expect(isFileChange({ key: "", kind: "moved", path: "/d" })).toBe(true);
    expect(changePathToOpen({ key: "", kind: "deleted", path: "/a" })).toBeNull();
    expect(changePathToOpen({ key: "", kind: "deleted", path: "/a" }, true)).toBe("/a");
    expect(changePathToOpen({ key: "", kind: "created", path: "/a" }, true)).toBeNull();
    expect(changePathToOpen({ key: "", kind: "created", path: "/a" })).toBe("/a");
    expect(["completed", "failed", "stopped", "running", undefined].map(isTerminalStatus)).toEqual([true, true, true, false, false]);
  });

  it("revert failures: a file held open gets its own advice", async () => {
    expect(await revertFailureText("Файл занят другим процессом", "ru")).toEqual({
      heading: null,
      text: "Файл открыт в другой программе. Закройте его — книгу в Excel или документ в Word лучше без сохранения — и нажмите «Вернуть» ещё раз.",
    });
    expect((await revertFailureText(new Error("The process cannot access the file because another process has locked it"), "en")).heading).toBeNull();
    const other = await revertFailureText("Permission denied (os error 13)", "ru");
    expect(other.heading).toBe("Не удалось вернуть файл");
    expect(other.text).toMatch(/\S/);
  });
});
