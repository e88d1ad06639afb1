import { describe, expect, it } from "vitest";
import { docs, no, ok } from "../../testing/outcomeCases";
import { actionsOutcome, taskOutcome, type TaskOutcome } from "./outcome";

const folder = (path: string) => ({ name: path.split("/").pop(), path, kind: "folder" });

describe("what a completed task's actions came to", () => {
  it.each<[string, unknown[], TaskOutcome]>([
    ["an answer without tools", [], "done"],
    ["bookkeeping alone, failed", [no("set_task_title"), ok("set_plan")], "done"],
    ["a write that went through", [ok("set_task_title"), ok("write_file", { path: `${docs}/итог.txt` })], "done"],
    ["the only read, of a file that is not there", [ok("set_task_title"), no("read_file", { path: `${docs}/договор.docx` })], "not_done"],
    ["a wrong guess, then the right file read", [no("read_file", { path: `${docs}/dogovor.docx` }), ok("list_directory", { path: docs }), ok("read_file", { path: `${docs}/Договор.docx` })], "done"],
    ["a write into a missing folder, the folder made, the write again", [no("write_file", { path: `${docs}/Отчёты/итог.txt` }), ok("create_directory", { path: `${docs}/Отчёты` }, [folder(`${docs}/Отчёты`)]), ok("write_file", { path: `${docs}/Отчёты/итог.txt` })], "done"],
    [
      "three file steps failed and the fourth met a folder that was there",
      [ok("read_file", { path: `${docs}/отчёт.txt` }), no("move_file", { from: `${docs}/a.txt` }), no("move_file", { from: `${docs}/b.txt` }), no("write_file", { path: `${docs}/итог.txt` }), ok("create_directory", { path: `${docs}/Отчёты` })],
      "not_done",
    ],
    [
      "three file steps failed beside a folder really made",
      [no("move_file", { from: `${docs}/a.txt` }), no("move_file", { from: `${docs}/b.txt` }), no("write_file", { path: `${docs}/итог.txt` }), ok("create_directory", { path: `${docs}/Отчёты` }, [folder(`${docs}/Отчёты`)])],
      "partial",
    ],
    ["one move of two failed, another file moved", [ok("move_file", { from: `${docs}/a.txt` }), no("move_file", { from: `${docs}/b.txt` })], "partial"],
    ["a write failed, then another file written", [no("write_file", { path: `${docs}/итог.txt` }), ok("write_file", { path: `${docs}/итог-2.txt` })], "partial"],
    ["a read failed after the one the answer rests on", [ok("read_file", { path: `${docs}/a.txt` }), no("read_file", { path: `${docs}/b.txt` })], "partial"],
    ["a read then a write, the write refused", [ok("read_file", { path: `${docs}/a.txt` }), no("write_file", { path: `${docs}/b.txt` })], "not_done"],
  ])("%s", (_, calls, outcome) => {
    expect(actionsOutcome(calls)).toBe(outcome);
  });

  it("keeps the outcome a task was stored with, works one out for a record without, and has none for a task that did not complete", () => {
    const failedRead = [no("read_file", { path: `${docs}/договор.docx` })];
    expect(taskOutcome({ status: "completed", outcome: "partial", toolCalls: [] })).toBe("partial");
    // A record whose steps were dropped at saving keeps what its end found.
    expect(taskOutcome({ status: "completed", outcome: "not_done", toolCalls: [] })).toBe("not_done");
    expect(taskOutcome({ status: "completed", toolCalls: failedRead })).toBe("not_done");
    expect(taskOutcome({ status: "completed", outcome: "finished?", toolCalls: failedRead })).toBe("not_done");
    expect(taskOutcome({ status: "failed", toolCalls: failedRead })).toBeNull();
    expect(taskOutcome({ status: "stopped", outcome: "done" })).toBeNull();
  });
});
