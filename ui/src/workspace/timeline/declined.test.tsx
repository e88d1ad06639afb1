// A command's permission card answered «Не надо» or «Можно один раз», run through the real runner,
// and its record read as the window reads it: the steps, the folded line, the bell and the panel.
// A refusal is the person's choice, said as one, in no place an error; an allowed command runs and
// the task is done.

import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { calls, installHarness, reply, toolCall, type Harness } from "../../agent/testing/harness";
import type { AgentTask } from "../../agent/runtime/task";
import { dictionaryFor, loadLanguage, setLanguagePreference } from "../../i18n/language";
import { buildPanelView } from "../../panel-bridge/view";
import type { PanelTaskRecord } from "../../panel-bridge/types";
import { buildNotifications } from "../notify/notifications";
import type { TaskLike } from "../types";
import { taskHeadline } from "./headline";
import { TaskView } from "./TaskView";

beforeAll(() => loadLanguage("en"));

/** A harness and the window's language for each case; the dictionary of that language. */
function inLanguage(language: "ru" | "en") {
  const at = { d: dictionaryFor("ru"), h: null as unknown as Harness };
  beforeEach(() => {
    at.h = installHarness();
    setLanguagePreference(language);
    at.d = dictionaryFor(language);
  });
  afterEach(() => {
    cleanup();
    at.h.remove();
    setLanguagePreference("ru");
  });
  return at;
}

describe.each(["ru", "en"] as const)("a command answered on its card, in %s", (language) => {
  const at = inLanguage(language);

  const run = async (allowed: boolean): Promise<AgentTask> => {
    let ran = 0;
    at.h.tool("run_command", () => {
      ran += 1;
      return { ok: true, data: { exit_code: 0, stdout: "a.txt\n" } };
    });
    at.h.script("-1", calls(toolCall("run_command", { command: "ls -la" })));
    at.h.script("-2", reply(allowed ? "Запустила: в папке один файл." : "Хорошо, команду не запускаю."));
    const task = await at.h.run(
      { request: "Покажи файлы командой ls", permissionMode: "consequence", groups: ["shell"] },
      { onPermission: async () => ({ allowed, remember: false }) },
    );
    expect(ran).toBe(allowed ? 1 : 0);
    return task;
  };
  const bell = (task: AgentTask) =>
    buildNotifications([{ id: "c", title: "Файлы", messages: [{ id: "m", role: "assistant", task: task as TaskLike }] }], [], "2000-01-01T00:00:00Z", new Date())[0];
  const panel = (task: AgentTask) =>
    buildPanelView({ task: task as unknown as PanelTaskRecord, running: false, permission: null, question: null, listening: false, offline: false });
  const open = (task: AgentTask) => {
    render(<TaskView task={task as TaskLike} running={false} />);
    fireEvent.click(document.querySelector(".disclosure-toggle")!);
    for (const head of document.querySelectorAll(".step-group-head")) fireEvent.click(head);
  };

  it("«Не надо»: the step says the person did not allow it, with no error mark, and nothing counts it as an error", async () => {
    const task = await run(false);
    expect([task.status, task.outcome]).toEqual(["completed", "declined"]);
    const actions = at.d.chat.execution.actions(task.toolCalls.length);
    expect(taskHeadline(task as TaskLike, Date.now()).text).toBe(`${at.d.chat.taskState.declined} · ${actions}`);
    const item = bell(task);
    expect(item).toMatchObject({ status: at.d.chat.taskState.declined, kind: "task_stopped" });
    expect(item.status).not.toContain(language === "ru" ? "Не выполнена" : "Failed");
    expect(panel(task)).toMatchObject({ status: "done", outcome: "declined", capsuleLabel: at.d.panel.status.declined });

    open(task);
    const text = document.querySelector(".task-view")!.textContent ?? "";
    expect(text).toContain(at.d.run.permission.denied(at.d.agent.permissions.title.runCommand));
    expect(text).toContain(at.d.run.steps.declined);
    expect(text).not.toContain(at.d.run.steps.rejected);
    expect(text).not.toContain(at.d.chat.execution.failedActions(1));
    // Neither the cross of a failed step nor the check of a done one, on the refused steps or the task.
    expect(document.querySelectorAll(".step-group.status-failed, .task-view .icon-cross, .disclosure-toggle .icon-check, .step-item.failed")).toHaveLength(0);
    // The card's question, the refusal, the refused call and the closing step: none is marked as a step done.
    expect(document.querySelectorAll(".step-group.status-declined")).toHaveLength(4);
    expect(document.querySelectorAll(".step-group.status-ok")).toHaveLength(0);
    expect(document.querySelector(".disclosure-toggle .icon-stopMark")).not.toBeNull();
    // Said in words, not set as a system's message.
    expect(document.querySelector(".step-item.declined .step-note")?.textContent).toBe(at.d.run.steps.declined);
    expect([...document.querySelectorAll(".step-body")].map((b) => b.textContent).join("\n")).not.toContain(at.d.run.steps.declined);
  });

  it("«Можно один раз»: the command runs and the task reads done, with its check", async () => {
    const task = await run(true);
    expect([task.status, task.outcome]).toEqual(["completed", "done"]);
    expect(taskHeadline(task as TaskLike, Date.now()).text).toBe(`${at.d.chat.taskState.completed} · ${at.d.chat.execution.actions(task.toolCalls.length)}`);
    expect(bell(task)).toMatchObject({ status: at.d.chat.taskState.completed, kind: "task_completed" });
    expect("outcome" in panel(task)).toBe(false);
    open(task);
    const text = document.querySelector(".task-view")!.textContent ?? "";
    expect(text).toContain(at.d.run.permission.allowed);
    expect(text).not.toContain(at.d.run.steps.declined);
    expect(document.querySelector(".disclosure-toggle .icon-check")).not.toBeNull();
    expect(document.querySelectorAll(".step-group.status-failed, .step-group.status-declined")).toHaveLength(0);
  });
});

// The last step of a task says how it ended: done with the check of a done step, and every other
// ending with the mark of the task's own line and a word that claims nothing.
describe.each(["ru", "en"] as const)("the closing step of a task, in %s", (language) => {
  const at = inLanguage(language);

  const DOC = "/home/user/Документы/итог.txt";
  // A task that writes one file; the write answers as given.
  const writing = (answer: Record<string, unknown>, said: string) => async (h: Harness) => {
    h.tool("write_file", () => answer);
    h.script("-1", calls(toolCall("write_file", { path: DOC, content: "итог" })));
    h.script("-2", reply(said));
    return h.run({ request: "Запиши итог в файл", permissionMode: "full" });
  };
  const cases: Array<[string, (h: Harness) => Promise<AgentTask>, (d: ReturnType<typeof dictionaryFor>) => string, string]> = [
    ["done", writing({ ok: true, data: { path: DOC }, artifacts: [{ name: "итог.txt", path: DOC, kind: "file" }] }, "Записала итог."), (d) => d.run.finish.completed, "ok"],
    ["not done", writing({ ok: false, error: "Нет доступа: /home/user/Документы" }, "Не вышло: в папку нельзя записать."), (d) => d.run.finish.ended, "ended"],
    [
      "waiting for the person",
      async (h) => {
        h.tool("read_pdf", () => ({ ok: false, error: "PDF повреждён" }));
        h.script("-1", calls(toolCall("read_pdf", { path: "/home/user/Документы/акт.pdf" })));
        h.script("-2", reply("Готово, всё сведено."));
        return h.run({ request: "сведи акты", groups: ["pdf"] });
      },
      (d) => d.run.finish.unfinished,
      "ended",
    ],
    [
      "declined",
      async (h) => {
        h.script("-1", calls(toolCall("run_command", { command: "ls -la" })));
        h.script("-2", reply("Хорошо, команду не запускаю."));
        return h.run({ request: "Покажи файлы командой ls", permissionMode: "consequence", groups: ["shell"] }, { onPermission: async () => ({ allowed: false, remember: false }) });
      },
      (d) => d.run.finish.ended,
      "declined",
    ],
  ];
  it.each(cases)("%s", async (_what, run, word, status) => {
    const task = await run(at.h);
    render(<TaskView task={task as TaskLike} running={false} />);
    fireEvent.click(document.querySelector(".disclosure-toggle")!);
    const groups = [...document.querySelectorAll(".step-group")];
    const closing = groups[groups.length - 1];
    expect(closing.querySelector(".step-label")?.textContent).toBe(word(at.d));
    expect(closing.classList.contains(`status-${status}`)).toBe(true);
    // Only a done task wears a check, on the closing step and on its line.
    const done = status === "ok";
    expect(closing.querySelector(".icon-check") !== null).toBe(done);
    expect(document.querySelector(".disclosure-toggle .icon-check") !== null).toBe(done);
    if (!done) expect(closing.querySelector(".icon")?.getAttribute("class")).toBe(document.querySelector(".disclosure-toggle .icon")?.getAttribute("class"));
  });
});
