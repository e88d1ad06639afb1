import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { executeNativeTool } from "../../catalog";
import { installFakeShell, type FakeShell } from "../../testing/fakeShell";
import { VELORA_TOOL_MISSING, answerToolsWithVeloraTool, veloraToolBuilt } from "../../testing/veloraTool";
import { deriveFileChanges, undoPlan, type TaskToolCall } from "./changes";

function snapshot(folder: string): Record<string, string> {
  const out: Record<string, string> = {};
  const walk = (dir: string) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      const rel = relative(folder, path);
      if (statSync(path).isDirectory()) {
        out[`${rel}/`] = "";
        walk(path);
      } else {
        out[rel] = readFileSync(path, "utf8");
      }
    }
  };
  walk(folder);
  return out;
}

describe.skipIf(!veloraToolBuilt)(`file changes from real tool results${veloraToolBuilt ? "" : VELORA_TOOL_MISSING}`, () => {
  let home: string;
  let ws: string;
  let shell: FakeShell;
  let id = 0;
  const calls: TaskToolCall[] = [];

  async function run(name: string, args: Record<string, unknown>) {
    const call = { id: `t${++id}`, name, args };
    const result = await executeNativeTool(call, null);
    calls.push({ call, result });
    expect(result, `${name} ${JSON.stringify(args)}`).toMatchObject({ ok: true });
    return result.data as Record<string, unknown>;
  }

  beforeAll(() => {
    home = mkdtempSync(join(tmpdir(), "velora-changes-"));
    ws = join(home, "ws");
    mkdirSync(ws);
    writeFileSync(join(ws, "existing.txt"), "старое содержимое\n");
    writeFileSync(join(ws, "edit.txt"), "alpha beta gamma\n");
    writeFileSync(join(ws, "rename-me.txt"), "r\n");
    writeFileSync(join(ws, "edit-then-move.txt"), "до правки\n");
    writeFileSync(join(ws, "restore-me.txt"), "v1\n");
    writeFileSync(join(ws, "Report.txt"), "the user's own report\n");
    shell = installFakeShell();
    answerToolsWithVeloraTool(shell, home);
  });
  afterAll(() => {
    shell.remove();
    rmSync(home, { recursive: true, force: true });
  });

  it("lists every kind with its backup, and the undo plans bring the folder back byte for byte", async () => {
    const before = snapshot(ws);
    const p = (name: string) => join(ws, name);

    await run("write_file", { path: p("new.txt"), content: "новый файл" });
    const overwrite = await run("write_file", { path: p("existing.txt"), content: "перезаписано" });
    const edit = await run("edit_file", { path: p("edit.txt"), edits: [{ old: "beta", new: "BETA" }] });
    await run("write_file", { path: p("draft.txt"), content: "черновик" });
    await run("move_file", { from: p("draft.txt"), to: p("final.txt") });
    const rename = await run("rename_file", { path: p("rename-me.txt"), new_name: "renamed.txt" });
    // Undo must bring back the content from before the edit, not only the old name.
    const editBeforeMove = await run("edit_file", { path: p("edit-then-move.txt"), edits: [{ old: "до правки", new: "после правки" }] });
    await run("move_file", { from: p("edit-then-move.txt"), to: p("moved-after-edit.txt") });
    await run("write_file", { path: p("gone.txt"), content: "tmp" });
    await run("delete_file", { path: p("gone.txt") });
    await run("create_directory", { path: p("dir") });
    await run("write_file", { path: p("dir/x.txt"), content: "x" });
    await run("delete_file", { path: p("dir/x.txt") });
    await run("delete_file", { path: p("dir") });
    const second = await run("write_file", { path: p("restore-me.txt"), content: "v2" });
    await run("restore_file_backup", { backup_id: second.backup_id, path: p("restore-me.txt") });
    // A new name that differs from the user's file only in case is a file of its own.
    await run("write_file", { path: p("report.txt"), content: "new lower-case report" });
    const removed = await run("delete_file", { path: p("existing.txt") });

    const changes = deriveFileChanges(calls);
    expect(changes.map((c) => [c.kind, relative(ws, c.path)])).toEqual([
      ["created", "new.txt"],
      ["deleted", "existing.txt"],
      ["modified", "edit.txt"],
      ["created", "final.txt"],
      ["moved", "renamed.txt"],
      ["moved", "moved-after-edit.txt"],
      ["restored", "restore-me.txt"],
      ["created", "report.txt"],
    ]);
    const byPath = new Map(changes.map((c) => [relative(ws, c.path), c]));
    expect(typeof overwrite.backup_id).toBe("string");
    // The first backup of a file is its state before the task, whatever came later.
    expect(byPath.get("existing.txt")?.backupId).toBe(overwrite.backup_id);
    expect(byPath.get("existing.txt")?.backupId).not.toBe(removed.backup_id);
    expect(byPath.get("edit.txt")?.backupId).toBe(edit.backup_id);
    expect(byPath.get("renamed.txt")?.from).toBe(p("rename-me.txt"));
    expect(byPath.get("renamed.txt")?.backupId).toBe(rename.backup_id);
    expect(byPath.get("restore-me.txt")?.backupId).toBe(second.backup_id);
    expect(byPath.get("moved-after-edit.txt")?.fromBackupId).toBe(editBeforeMove.backup_id);
    expect(byPath.get("new.txt")?.backupId).toBeUndefined();

    for (const change of changes) {
      for (const step of undoPlan(change)) {
        const response = await executeNativeTool({ id: `u${++id}`, name: step.name, args: step.args }, null);
        expect(response, `${change.key} ${step.name}`).toMatchObject({ ok: true });
      }
    }
    expect(snapshot(ws)).toEqual(before);
  }, 240_000);
});
