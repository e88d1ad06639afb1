// Composite tools: short programs over native tools run in the page, so that
// thousands of rows or hundreds of files go from one tool to the next exactly
// and the model sees only counts, totals, a sample and a note.

import { executeNativeTool, type ToolResponse } from "../client";
import { randomUuid } from "../../platform/uuid";
import { applyFilePlan } from "./applyFilePlan";
import { csvToXlsx } from "./csvToXlsx";
import { duplicatesReport } from "./duplicatesReport";
import { removeDuplicates } from "./removeDuplicates";
import { CompositeStopped, StepRunner, failed, objectOf, type Args, type CompositeStep } from "./runtime";
import { tableQueryToXlsx } from "./tableQueryToXlsx";

export type { CompositeStep } from "./runtime";

const COMPOSITES: Record<string, (args: Args, runner: StepRunner) => Promise<ToolResponse>> = {
  table_query_to_xlsx: tableQueryToXlsx,
  duplicates_report: duplicatesReport,
  csv_to_xlsx: csvToXlsx,
  remove_duplicates: removeDuplicates,
  apply_file_plan: applyFilePlan,
};

export const unknownCompositeText = (name: string) => `Неизвестный составной инструмент: ${name}`;

export function isCompositeTool(name: string): boolean {
  return Object.prototype.hasOwnProperty.call(COMPOSITES, name);
}

/**
 * Runs one composite call. Inner steps go one after another through `step`;
 * an inner failure is answered as {ok: false}, never thrown. When `signal`
 * stops an inner call, the composite ends with that call's failure and what
 * was already done stays done.
 */
export async function runCompositeTool(
  call: { name: string; args: unknown },
  step: CompositeStep,
  signal?: AbortSignal | null,
): Promise<ToolResponse> {
  const run = isCompositeTool(call.name) ? COMPOSITES[call.name] : undefined;
  if (!run) return failed(unknownCompositeText(call.name));
  try {
    return await run(objectOf(call.args), new StepRunner(step, signal ?? null));
  } catch (error) {
    if (error instanceof CompositeStopped) return { ...error.response, ok: false };
    throw error;
  }
}

/**
 * The step function of a composite in a task: each inner call goes through
 * `executeNativeTool` with a new call id and the outer call's guard, stop
 * signal, task and browser session.
 */
export function nativeCompositeStep(
  workspaceGuard: string | null | undefined,
  signal: AbortSignal | null | undefined,
  taskId: string | null | undefined,
  browserSessionId: string | null | undefined,
): CompositeStep {
  return (name, args) =>
    executeNativeTool({ id: randomUuid(), name, args }, workspaceGuard ?? null, signal ?? null, taskId ?? null, browserSessionId ?? null);
}
