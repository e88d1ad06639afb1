// Finished tasks' tool calls as the record keeps them (each call with what it answered), in the
// shapes that decide whether a task that answered did what it was asked.

import { DECLINED_CODE, PERMISSION_REFUSED_TEXT, type TaskOutcome } from "../agent/runtime/outcome";

export const ok = (name: string, args: Record<string, unknown> = {}, artifacts?: unknown[]) => ({ call: { id: name, name, args }, result: { ok: true, ...(artifacts ? { artifacts } : {}) } });
export const no = (name: string, args: Record<string, unknown> = {}) => ({ call: { id: name, name, args }, result: { ok: false, error: "Нет такого файла" } });
/** A call the person answered «Не надо» on its permission card. */
export const refused = (name: string, args: Record<string, unknown> = {}) => ({
  call: { id: name, name, args },
  result: { ok: false, error: PERMISSION_REFUSED_TEXT, errorCode: DECLINED_CODE },
});
export const docs = "/home/user/Документы";
const failedMoves = [no("move_file", { from: `${docs}/a.txt` }), no("move_file", { from: `${docs}/b.txt` }), no("write_file", { path: `${docs}/итог.txt` })];
const made = { name: "Отчёты", path: `${docs}/Отчёты`, kind: "folder" };

export type ToolCallRecord = ReturnType<typeof ok> | ReturnType<typeof no> | ReturnType<typeof refused>;

export const OUTCOME_CASES: [name: string, calls: ToolCallRecord[], outcome: TaskOutcome][] = [
  ["all went through", [ok("read_file", { path: `${docs}/a.txt` }), ok("write_file", { path: `${docs}/итог.txt` })], "done"],
  ["the only read failed", [ok("set_task_title"), no("read_file", { path: `${docs}/договор.docx` })], "not_done"],
  ["writes failed beside one folder made", [...failedMoves, ok("create_directory", { path: made.path }, [made])], "partial"],
  // A folder that was there already: the call answers with no folder of its own.
  ["writes failed beside a folder that was there", [...failedMoves, ok("create_directory", { path: made.path })], "not_done"],
  // Nothing failed: the person chose not to let the command run.
  ["the person did not allow its command", [ok("list_directory", { path: docs }), refused("run_command", { command: "ls -la" })], "declined"],
];
