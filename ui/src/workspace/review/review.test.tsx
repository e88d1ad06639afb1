import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useState } from "react";
import { dictionary, loadLanguage, setLanguagePreference } from "../../i18n/language";
import { formatBytes } from "../../i18n/format";
import { installFakeShell, ok, type FakeShell } from "../../testing/fakeShell";
import type { FileChange } from "../../agent/files";
import { FileChangesReview, type ReviewTask } from "./FileChangesReview";

const t = dictionary().chat.fileChanges;

function Harness({ initial }: { initial: ReviewTask }) {
  const [task, setTask] = useState(initial);
  return <FileChangesReview task={task} patchTask={(patch) => setTask((old) => ({ ...old, ...patch }))} />;
}

const change = (kind: FileChange["kind"], path: string, extra: Partial<FileChange> = {}): FileChange => ({ key: `${kind}:${path}`, kind, path, ...extra });

describe("file-change review", () => {
  let shell: FakeShell;
  let answers: Record<string, { ok: boolean; error?: string }>;
  beforeEach(() => {
    shell = installFakeShell();
    answers = {};
    shell.on("execute_tool", (args) => {
      const request = args.request as { name: string; args: Record<string, string> };
      return ok(answers[`${request.name}:${request.args.path ?? request.args.from}`] ?? { ok: true });
    });
  });
  afterEach(() => shell.remove());

  const sent = () => shell.calls("execute_tool").map((c) => c.args.request as { name: string; args: unknown; call_id: string; task_id: unknown; workspace_guard: unknown; browser_session_id: unknown });

  it("undoes each kind with its own calls, without task, guard or session", async () => {
    const task: ReviewTask = {
      status: "completed",
      fileChanges: [
        change("created", "/w/new.txt"),
        change("moved", "/w/b/renamed.txt", { from: "/w/a/old.txt", backupId: "bk1" }),
        change("modified", "/w/plain.txt"),
      ],
    };
    render(<Harness initial={task} />);
    const undo = screen.getAllByRole("button", { name: t.revert });
    expect(undo).toHaveLength(2);
    await act(async () => fireEvent.click(undo[0]));
    await act(async () => fireEvent.click(screen.getAllByRole("button", { name: t.revert })[0]));
    expect(sent().map((r) => [r.name, r.args])).toEqual([
      ["delete_file", { path: "/w/new.txt" }],
      ["move_file", { from: "/w/b/renamed.txt", to: "/w/a/old.txt" }],
      ["restore_file_backup", { backup_id: "bk1", path: "/w/b/renamed.txt" }],
    ]);
    for (const r of sent()) {
      expect(r.call_id).toMatch(/^undo-[0-9a-f-]{36}$/);
      expect([r.task_id, r.workspace_guard, r.browser_session_id]).toEqual([null, null, null]);
    }
    expect(screen.getAllByText(t.revertedAsWas)).toHaveLength(2);
    // The modified file without a backup can be looked at but not undone; nothing left to decide.
    expect(screen.getAllByRole("button", { name: t.whatChanged })).toHaveLength(1);
    expect(screen.queryByRole("button", { name: t.revertAll })).toBeNull();
    // A created file once deleted opens nothing.
    expect(screen.queryByRole("button", { name: "new.txt" })).toBeNull();
  });

  it("goes on after a failure in «return all», with the busy-file and missing-backup texts on their rows", async () => {
    answers["restore_file_backup:/w/busy.xlsx"] = { ok: false, error: "Не удалось записать: файл занят другим процессом (os error 32)" };
    answers["restore_file_backup:/w/gone.txt"] = { ok: false, error: "Резервная копия bk9 не найдена" };
    const task: ReviewTask = {
      status: "completed",
      fileChanges: [change("modified", "/w/busy.xlsx", { backupId: "bk2" }), change("deleted", "/w/gone.txt", { backupId: "bk9" }), change("created", "/w/c.txt")],
    };
    render(<Harness initial={task} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: t.revertAll })));
    await waitFor(() => expect(screen.getAllByRole("alert")).toHaveLength(2));
    const alerts = screen.getAllByRole("alert").map((a) => a.textContent);
    expect(alerts[0]).toBe(dictionary().agent.files.revertLocked);
    expect(alerts[1]).toContain(dictionary().agent.files.revertFailed);
    expect(sent().map((r) => r.name)).toEqual(["restore_file_backup", "restore_file_backup", "delete_file"]);
    expect(screen.getAllByText(t.revertedAsWas)).toHaveLength(1);
    expect(screen.getByText(t.headline.pending(3))).toBeTruthy();
  });

  it("shows five rows of seven, all of six; keeping stores the time and closes", () => {
    const seven = Array.from({ length: 7 }, (_, i) => change("created", `/w/f${i}.txt`));
    const { unmount } = render(<Harness initial={{ status: "completed", fileChanges: seven }} />);
    expect(document.querySelectorAll(".file-change-row")).toHaveLength(5);
    expect(screen.getByRole("button", { name: t.more(2) })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: t.keep }));
    expect(screen.getByText(t.headline.confirmed(7))).toBeTruthy();
    expect(document.querySelectorAll(".file-change-row")).toHaveLength(0);
    unmount();
    render(<Harness initial={{ status: "completed", fileChanges: seven.slice(0, 6) }} />);
    expect(document.querySelectorAll(".file-change-row")).toHaveLength(6);
  });

  it("shows only the commands line for a task that ran a writing command", () => {
    const task: ReviewTask = { status: "completed", toolCalls: [{ call: { name: "run_command", args: { command: "mv a b" } }, result: { ok: true } }] };
    render(<Harness initial={task} />);
    expect(document.querySelector(".file-changes")).toBeNull();
    expect(screen.getByText(t.commands(false, 1))).toBeTruthy();
  });

  it("previews a text change with its counts, hunks and the gap mark", async () => {
    shell.on("file_change_preview", ok({ kind: "text", added: 2, removed: 1, truncated: false, hunks: [{ lines: [{ t: "-", s: "old" }, { t: "+", s: "new" }] }, { lines: [{ t: "+", s: "" }] }] }));
    render(<Harness initial={{ status: "completed", fileChanges: [change("modified", "/w/a.txt", { backupId: "b" })] }} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: t.whatChanged })));
    const dialog = await screen.findByRole("dialog");
    await waitFor(() => expect(dialog.querySelectorAll(".diff-line")).toHaveLength(3));
    expect(dialog.textContent).toContain("+2 −1");
    expect(dialog.textContent).toContain("⋯");
    expect(shell.calls("file_change_preview")[0].args).toEqual({ path: "/w/a.txt", backupId: "b" });
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  // A file that is not text: a created one has no previous version, so nothing of one is said; a
  // changed or removed one keeps both sizes and the copy its previous version is kept in.
  it.each([
    ["a created picture", change("created", "/w/фото.jpg"), { kind: "binary", old_bytes: null, new_bytes: 1012 }, t.preview.createdBinary(formatBytes(1012))],
    ["a changed picture", change("modified", "/w/фото.jpg", { backupId: "b" }), { kind: "binary", old_bytes: 2048, new_bytes: 1012 }, t.preview.binary(formatBytes(2048), formatBytes(1012))],
    ["a removed picture", change("deleted", "/w/фото.jpg", { backupId: "b" }), { kind: "binary", old_bytes: 2048, new_bytes: null }, t.preview.binary(formatBytes(2048), t.preview.absent)],
  ])("says what there is to say of %s", async (_, fileChange, answer, sentence) => {
    shell.on("file_change_preview", ok(answer));
    render(<Harness initial={{ status: "completed", fileChanges: [fileChange] }} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: t.whatChanged })));
    const dialog = await screen.findByRole("dialog");
    await waitFor(() => expect(dialog.querySelector(".preview-note")?.textContent).toBe(sentence));
    // The size as a person reads it, its thousands apart.
    if (answer.old_bytes === null) expect(sentence.replace(/\s/g, " ")).toBe("Файл создан, прежней версии не было. Размер: 1 012 Б.");
    const backup = "Прежняя версия хранится в резервной копии.";
    expect(dialog.textContent?.includes(backup)).toBe(answer.old_bytes !== null);
    expect(dialog.textContent?.includes("отсутствует")).toBe(answer.new_bytes === null);
  });

  it("says a created picture's size in English too, with no previous version spoken of", async () => {
    await loadLanguage("en");
    act(() => setLanguagePreference("en"));
    try {
      shell.on("file_change_preview", ok({ kind: "binary", old_bytes: null, new_bytes: 1012 }));
      render(<Harness initial={{ status: "completed", fileChanges: [change("created", "/w/photo.jpg")] }} />);
      await act(async () => fireEvent.click(screen.getByRole("button", { name: dictionary().chat.fileChanges.whatChanged })));
      const dialog = await screen.findByRole("dialog");
      await waitFor(() => expect(dialog.querySelector(".preview-note")?.textContent?.replace(/\s/g, " ")).toBe("The file was created; there was no previous version. Size: 1,012 B."));
    } finally {
      act(() => setLanguagePreference("ru"));
    }
  });
});
