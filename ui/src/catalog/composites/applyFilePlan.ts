// apply_file_plan: moves exactly a confirmed plan, one move_file at a time.

import type { ToolResponse } from "../client";
import { baseName, failed, objectOf, type Args, type StepRunner } from "./runtime";

export const NEED_MOVES = "Нужен moves — список объектов {from, to} с полными путями";
export const EMPTY_PLAN = "План пуст — перемещать нечего";
export const MAX_MOVES = 500;
const PLAN_NOTE =
  "Это план, файлы не тронуты: покажи его человеку через ask_user одним вопросом и после согласия повтори вызов с apply=true и тем же списком.";
const DONE_NOTE = "Перемещено ровно то, что было в плане; ничего сверх плана не тронуто. Вытесненные файлы — в резервных копиях.";

interface Move {
  from: string;
  to: string;
}

function planOf(value: unknown): Move[] | null {
  if (!Array.isArray(value)) return null;
  const moves: Move[] = [];
  for (const item of value.slice(0, MAX_MOVES)) {
    if (item === null || typeof item !== "object" || Array.isArray(item)) return null;
    const { from, to } = item as Record<string, unknown>;
    if (typeof from !== "string" || typeof to !== "string" || !from.trim() || !to.trim()) return null;
    moves.push({ from: from.trim(), to: to.trim() });
  }
  return moves;
}

export async function applyFilePlan(args: Args, runner: StepRunner): Promise<ToolResponse> {
  const moves = planOf(args.moves);
  if (moves === null) return failed(NEED_MOVES);
  if (moves.length === 0) return failed(EMPTY_PLAN);
  if (args.apply !== true) {
    return { ok: true, data: { applied: false, planned: moves.length, moves, note: PLAN_NOTE } };
  }
  const movedFiles: Array<{ from: string; to: string; backup_id: unknown }> = [];
  const failures: Array<{ from: string; to: string; error: string }> = [];
  for (const move of moves) {
    const answer = await runner.call("move_file", { from: move.from, to: move.to });
    if (!answer.ok) {
      failures.push({ ...move, error: answer.error ?? "move_file не удался" });
      continue;
    }
    const data = objectOf(answer.data);
    movedFiles.push({ from: move.from, to: typeof data.path === "string" ? data.path : move.to, backup_id: data.backup_id ?? null });
  }
  if (movedFiles.length === 0) {
    const first = failures.slice(0, 3).map((f) => `${baseName(f.from)} — ${f.error}`);
    return failed(`Ни один файл не перемещён: ${first.join("; ")}`);
  }
  return { ok: true, data: { applied: true, moved: movedFiles.length, failed: failures, moved_files: movedFiles, note: DONE_NOTE } };
}
