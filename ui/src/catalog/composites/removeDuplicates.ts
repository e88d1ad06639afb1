// remove_duplicates: one file kept per group of identical content, the rest
// deleted through delete_file so that every removed copy is in the backup store.

import type { ToolResponse } from "../client";
import { baseName, failed, given, objectOf, without, type Args, type StepRunner } from "./runtime";

export const NEED_FOLDER = "Нужен path — папка, в которой искать одинаковые файлы";
const NOTHING_NOTE =
  "Одинаковых по содержимому файлов нет — удалять нечего. Файлы с «(1)» или «копия» в имени при разном содержимом дублями не являются.";
const DONE_NOTE =
  "Удалены только файлы, совпадающие по содержимому; в каждой группе оставлен один; удалённое лежит в резервных копиях (restore_file_backup).";

const COPY_MARK = /\(\d+\)|копия|copy/i;

interface Member {
  path: string;
  modified: string | null;
}

/**
 * The order in which members deserve to stay: unmarked names before copies,
 * known dates before unknown, older before newer, shorter names first.
 */
export function keepOrder(a: Member, b: Member): number {
  const nameA = baseName(a.path);
  const nameB = baseName(b.path);
  const markA = COPY_MARK.test(nameA) ? 1 : 0;
  const markB = COPY_MARK.test(nameB) ? 1 : 0;
  if (markA !== markB) return markA - markB;
  const datedA = a.modified ? 0 : 1;
  const datedB = b.modified ? 0 : 1;
  if (datedA !== datedB) return datedA - datedB;
  if (a.modified && b.modified && a.modified !== b.modified) return a.modified < b.modified ? -1 : 1;
  return nameA.length - nameB.length;
}

export async function removeDuplicates(args: Args, runner: StepRunner): Promise<ToolResponse> {
  if (!given(args.path)) return failed(NEED_FOLDER);
  const found = await runner.call("find_duplicates", { ...without(args, "by", "keep"), by: "content" });
  if (!found.ok) return failed(found.error ?? "find_duplicates не удался");
  const data = objectOf(found.data);
  const groups = Array.isArray(data.groups) ? data.groups.map(objectOf) : [];
  if (groups.length === 0) {
    return { ok: true, data: { groups: 0, deleted: 0, freed_bytes: 0, scanned: data.scanned ?? null, note: NOTHING_NOTE } };
  }
  const kept: string[] = [];
  const deletedFiles: Array<{ path: string; backup_id: unknown }> = [];
  const failures: Array<{ path: string; error: string }> = [];
  let freed = 0;
  for (const group of groups) {
    const members: Member[] = (Array.isArray(group.files) ? group.files.map(objectOf) : [])
      .filter((f) => typeof f.path === "string" && f.path !== "")
      .map((f) => ({ path: f.path as string, modified: typeof f.modified === "string" && f.modified ? f.modified : null }));
    if (members.length < 2) continue;
    members.sort(keepOrder);
    kept.push(members[0].path);
    const size = typeof group.size === "number" ? group.size : 0;
    for (const member of members.slice(1)) {
      const answer = await runner.call("delete_file", { path: member.path });
      if (!answer.ok) {
        failures.push({ path: member.path, error: answer.error ?? "delete_file не удался" });
        continue;
      }
      freed += size;
      deletedFiles.push({ path: member.path, backup_id: objectOf(answer.data).backup_id ?? null });
    }
  }
  if (deletedFiles.length === 0 && failures.length > 0) {
    return failed(`Не удалось удалить ни одну копию: ${failures.slice(0, 3).map((f) => f.path).join(", ")}`);
  }
  return {
    ok: true,
    data: {
      groups: groups.length,
      deleted: deletedFiles.length,
      freed_bytes: freed,
      kept_sample: kept.slice(0, 5),
      failed: failures,
      deleted_files: deletedFiles,
      truncated: data.truncated === true,
      note: DONE_NOTE,
    },
  };
}
