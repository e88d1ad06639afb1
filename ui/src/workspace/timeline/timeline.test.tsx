import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, ok, type FakeShell } from "../../testing/fakeShell";
import { loadLanguage, dictionary, dictionaryFor, setLanguagePreference } from "../../i18n/language";
import { toolCallLabel } from "../../catalog/labels";
import type { CheckLike, TaskLike } from "../types";
import { verifyResult } from "../../agent/roles/verify";
import type { AgentTask } from "../../agent/runtime/task";
import { taskHeadline } from "./headline";
import { MessageList } from "./MessageList";
import { ScrollController } from "./scroll";
import { buildStepGroups, formatStepDuration, screenshotCaption, splitResultFiles } from "./steps";
import { TaskView } from "./TaskView";

// English texts are checked here, not the loading of the language.
beforeAll(() => loadLanguage("en"));

const t = dictionary().chat.execution;
const state = dictionary().chat.taskState;
const read = toolCallLabel("read_file").label;
const write = toolCallLabel("write_file").label;
const tool = (id: string, name: string, target: string | null) => ({ id: `l-${id}`, kind: "tool", title: name, at: "2026-01-01T00:00:00Z", toolCall: { callId: id, name, target } });
const obs = (id: string, ms: number, kind = "observation") => ({ id: `o-${id}`, kind, title: "ok", detail: `result ${id}`, durationMs: ms, toolCall: { callId: id, name: "x", target: null } });

describe("step groups", () => {
  it("groups calls of one stage, clears a differing target, and lets a result log split groups", () => {
    const task: TaskLike = {
      status: "completed",
      logs: [
        tool("a", "read_file", "a.txt"),
        obs("a", 400),
        tool("b", "read_file", "b.txt"),
        obs("b", 1_600, "error"),
        { id: "svc", kind: "system", title: "heartbeat", service: true },
        { id: "r", kind: "result", title: "Промежуточный итог" },
        tool("c", "read_file", "c.txt"),
        { id: "n", kind: "system", title: "Заметка", detail: "подробно" },
        tool("d", "write_file", "d.txt"),
      ],
    };
    const groups = buildStepGroups(task);
    expect(groups.map((g) => [g.label, g.target, g.count, g.status, g.durationMs])).toEqual([
      [read, null, 2, "failed", 2_000],
      ["Промежуточный итог", null, 0, "ok", null],
      [read, "c.txt", 1, "ok", null],
      [write, "d.txt", 1, "ok", null],
    ]);
    expect(groups[0].items[1]).toMatchObject({ result: "result b", failed: true, pending: false });
    expect(groups[2].items.map((i) => i.kind)).toEqual(["call", "note"]);
    expect(buildStepGroups({ ...task, status: "running" }).at(-1)?.status).toBe("running");
  });

  it.each([
    [{ logs: null }],
    [{ logs: [null, 5, "x", { kind: "tool" }, { kind: "observation", toolCall: { callId: "zz" } }, { kind: "error" }] }],
    [{ logs: [{ kind: "tool", toolCall: { name: 42 } }], toolCalls: [null, { call: null, result: { artifacts: "no" } }] }],
  ])("survives broken logs %#", (task) => {
    expect(() => buildStepGroups(task as TaskLike)).not.toThrow();
  });

  it.each([
    ["No such file or directory (os error 2)", "read_file", "Файл не найден: /д/отчёт.txt", "File not found: /д/отчёт.txt"],
    ["Не удалось прочитать файл: Is a directory (os error 21)", "read_file", "Это папка, а не файл: /д/отчёт.txt", "This is a folder, not a file: /д/отчёт.txt"],
    ["Permission denied (os error 13)", "write_file", "Нет доступа: /д/отчёт.txt", "Access denied: /д/отчёт.txt"],
    ["Not a directory (os error 20)", "read_file", "Путь проходит через файл, а не через папку: /д/отчёт.txt", "The path goes through a file, not a folder: /д/отчёт.txt"],
    ["File exists (os error 17)", "create_directory", "Уже существует: /д/отчёт.txt", "Already exists: /д/отчёт.txt"],
    ["Device or resource busy (os error 16)", "delete_file", "Файл занят другой программой: /д/отчёт.txt", "The file is in use by another program: /д/отчёт.txt"],
    ["Read-only file system (os error 30)", "write_file", "Диск только для чтения: /д/отчёт.txt не записан", "The disk is read-only: /д/отчёт.txt was not written"],
    ["Too many open files (os error 24)", "read_file", "Открыто слишком много файлов: /д/отчёт.txt не открыт. Закройте лишние окна и программы и повторите.", "Too many files are open: /д/отчёт.txt was not opened. Close some windows and programs and try again."],
    ["File name too long (os error 36)", "read_file", "Слишком длинное имя файла: /д/отчёт.txt", "The file name is too long: /д/отчёт.txt"],
    ["Input/output error (os error 5)", "read_file", "Input/output error (os error 5)", "Input/output error (os error 5)"],
  ])("a failed call's %s reads as a sentence naming its file", (error, name, russian, english) => {
    const task: TaskLike = {
      status: "failed",
      logs: [tool("a", name, "отчёт.txt"), { id: "e", kind: "error", title: "Ошибка", detail: error, toolCall: { callId: "a", name, target: null } }],
      toolCalls: [{ call: { id: "a", name, args: { path: "/д/отчёт.txt" } }, result: { ok: false, error } }],
    };
    try {
      for (const [language, expected] of [["ru", russian], ["en", english]] as const) {
        setLanguagePreference(language);
        expect(buildStepGroups(task)[0].items[0]).toMatchObject({ result: expected, failed: true });
      }
    } finally {
      setLanguagePreference("ru");
    }
    // The model's record keeps the system's words.
    expect(task.toolCalls?.[0]?.result?.error).toBe(error);
  });

  // A conversion's failure as the native side words it now, and as older records hold it.
  it.each([
    [
      "convert_document",
      "На диске не хватает места: /tmp не записан. Освободите место и повторите.",
      "На диске не хватает места: /tmp не записан. Освободите место и повторите.",
      "Not enough disk space: /tmp was not written. Free some space and try again.",
    ],
    ["convert_file", "Нет доступа: /tmp/закрытая", "Нет доступа: /tmp/закрытая", "Access denied: /tmp/закрытая"],
    [
      "convert_document",
      "Конвертировать не вышло: Word: не установлен; LibreOffice: exit status: 1: Error: source file could not be loaded",
      "Конвертировать не вышло: Word: не установлен; LibreOffice: exit status: 1: Error: source file could not be loaded",
      "The conversion didn't work: Word: not installed; LibreOffice: exit status: 1: Error: source file could not be loaded",
    ],
    [
      "convert_document",
      "Конвертировать не вышло: Word: не установлен; LibreOffice: не установлен. Нужен Microsoft Office или LibreOffice",
      "Конвертировать не вышло: Word: не установлен; LibreOffice: не установлен. Нужен Microsoft Office или LibreOffice",
      "The conversion didn't work: Word: not installed; LibreOffice: not installed. Microsoft Office or LibreOffice is needed",
    ],
    [
      "convert_file",
      "Не удалось создать временную папку в /tmp: No space left on device",
      "На диске не хватает места. Освободите место и повторите.",
      "Not enough disk space. Free some space and try again.",
    ],
    [
      "convert_document",
      "Конвертировать не вышло: Word: не установлен; LibreOffice: не удалось положить результат на место: Operation not permitted. Нужен Microsoft Office или LibreOffice",
      "Нет доступа к файлу или папке",
      "Access to the file or folder is denied",
    ],
  ])("a failed %s reads %s as a sentence", (name, error, russian, english) => {
    const task: TaskLike = {
      status: "failed",
      logs: [tool("a", name, "отчёт.docx"), { id: "e", kind: "error", title: "Ошибка", detail: error, toolCall: { callId: "a", name, target: null } }],
      toolCalls: [{ call: { id: "a", name, args: { path: "/д/отчёт.docx", format: "pdf" } }, result: { ok: false, error } }],
    };
    try {
      for (const [language, expected] of [["ru", russian], ["en", english]] as const) {
        setLanguagePreference(language);
        const shown = buildStepGroups(task)[0].items[0].result;
        expect(shown).toBe(expected);
        expect(shown).not.toMatch(/No space left|Operation not permitted|Permission denied/);
      }
    } finally {
      setLanguagePreference("ru");
    }
  });

  it("formats durations, screenshot captions and result files", () => {
    expect([formatStepDuration(950), formatStepDuration(1_250), formatStepDuration(12_400)]).toEqual([t.durationMs(950), t.durationSec(1.25), t.durationSec(12.4)]);
    expect(t.durationSec(1.25)).toBe("1,3 сек.");
    expect(screenshotCaption("/s/doc-pdf-p3-1.png", 0, 2)).toBe(t.page(3));
    expect([screenshotCaption("/s/a.png", 1, 2), screenshotCaption("/s/a.png", 0, 1)]).toEqual([t.snapshotN(2), t.snapshot]);
    const shot = { name: "20260101-101010-screen-a1b2c3.png", path: "/h/.velora/screenshots/20260101-101010-screen-a1b2c3.png" };
    const report = { name: "report.xlsx", path: "/w/report.xlsx", kind: "xlsx" };
    const other = { name: "notes.txt", path: "/w/notes.txt" };
    expect(splitResultFiles({ artifacts: [shot, report, other] })).toEqual({ shown: [report, other], more: [] });
    expect(splitResultFiles({ artifacts: [shot, report, other], summary: "Готово: REPORT.xlsx" })).toEqual({ shown: [report], more: [other] });
  });
});

describe("headline", () => {
  afterEach(() => vi.useRealTimers());
  const start = Date.parse("2026-01-01T10:00:00Z");
  it.each([
    [{ status: "queued" }, 0, t.status.queued],
    [{ status: "running" }, 5_000, t.thinking],
    [{ status: "running" }, 75_000, `${t.longThinking} · 1:15`],
    [{ status: "running" }, 11 * 60_000, t.thinking],
    [{ status: "running", plan: [{ title: "Читаю", status: "completed" }, { title: "Считаю", status: "active" }] }, 75_000, "Считаю"],
    [{ status: "waiting_resource", resourceWait: { label: "браузеру", ownerTitle: "Другая" } }, 0, t.waitingResource("браузеру", "Другая")],
    [{ status: "completed", needsHuman: ["x"], toolCalls: [{}, {}] }, 0, `${state.needsHuman} · ${t.actions(2)}`],
    [{ status: "completed" }, 0, state.completed],
    [{ status: "failed" }, 0, state.failed],
    [{ status: "stopped", toolCalls: [{}] }, 0, `${state.stopped} · ${t.actions(1)}`],
    [{ status: "waiting_permission" }, 0, state.waitingPermission],
    [{ status: "waiting_input" }, 0, state.waitingAnswer],
    [{ status: "weird" }, 0, t.status.idle],
  ])("%j after %i ms", (task, elapsed, text) => {
    expect(taskHeadline({ startedAt: new Date(start).toISOString(), ...task } as TaskLike, start + elapsed).text).toBe(text);
  });

  it("switches to the long-answer timer after 15 s without a log", () => {
    vi.useFakeTimers();
    vi.setSystemTime(start);
    const task: TaskLike = { id: "t", status: "running", startedAt: new Date(start).toISOString(), logs: [] };
    render(<TaskView task={task} running />);
    expect(screen.getByText(t.thinking)).toBeTruthy();
    act(() => vi.advanceTimersByTime(16_000));
    expect(screen.getByText(`${t.longThinking} · 0:16`)).toBeTruthy();
    expect(screen.getByText(t.longThinkingHint)).toBeTruthy();
    act(() => vi.advanceTimersByTime(1_000));
    expect(screen.getByText(`${t.longThinking} · 0:17`)).toBeTruthy();
  });
});

describe("task view", () => {
  it("shows the last 6 of 10 groups with the more button, and all once opened", () => {
    const logs = Array.from({ length: 10 }, (_, i) => ({ id: `r${i}`, kind: "result", title: `Шаг ${i}` }));
    render(<TaskView task={{ status: "completed", logs, summary: "Готово" }} running={false} />);
    expect(document.querySelectorAll(".step-group")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: state.completed }));
    expect(document.querySelectorAll(".step-group")).toHaveLength(10);
  });
  it("shows a live task's last six groups and the failed fallback with a retry", () => {
    const logs = Array.from({ length: 10 }, (_, i) => ({ id: `r${i}`, kind: "result", title: `Шаг ${i}` }));
    const { unmount } = render(<TaskView task={{ status: "running", logs }} running />);
    expect(document.querySelectorAll(".step-group")).toHaveLength(6);
    expect(screen.getByRole("button", { name: t.moreSteps(4) })).toBeTruthy();
    unmount();
    const retry = vi.fn();
    render(<TaskView task={{ status: "failed", logs: [] }} running={false} onRetry={retry} />);
    expect(screen.getByText(t.fallbackFailed)).toBeTruthy();
  });
});

// The result chips under an answer as the person sees them before and after «Вернуть» in the review.
describe("a result file whose creation was undone", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
    shell.on("execute_tool", () => ok({ ok: true }));
    shell.on("open_path", () => ok(null));
  });
  afterEach(() => {
    cleanup();
    shell.remove();
  });

  function Shown({ initial }: { initial: TaskLike }) {
    const [task, setTask] = useState(initial);
    return <TaskView task={task} running={false} patchTask={(patch) => setTask((old) => ({ ...old, ...patch }))} />;
  }

  it("is marked removed and no longer offered, while the task's other file opens as before", async () => {
    const made = "/home/user/Документы/итог.docx";
    const kept = "/home/user/Документы/план.docx";
    const task: TaskLike = {
      status: "completed",
      summary: "Сделала итог.docx и поправила план.docx.",
      artifacts: [
        { name: "итог.docx", path: made, kind: "docx" },
        { name: "план.docx", path: kept, kind: "docx" },
      ],
      fileChanges: [
        { key: `created:${made}`, kind: "created", path: made },
        { key: `modified:${kept}`, kind: "modified", path: kept, backupId: "bk1" },
      ],
    };
    render(<Shown initial={task} />);
    const chip = (name: string) => [...document.querySelectorAll(".result-files .artifact-card")].find((c) => c.textContent?.includes(name)) as HTMLElement;
    // Before the undo the chip opens its file.
    await act(async () => fireEvent.click(within(chip("итог.docx")).getByRole("button")));
    expect(shell.calls("open_path").map((c) => c.args.path)).toEqual([made]);

    const review = document.querySelector(".file-changes") as HTMLElement;
    const row = [...review.querySelectorAll(".file-change-row")].find((r) => r.textContent?.includes("итог.docx")) as HTMLElement;
    await act(async () => fireEvent.click(within(row).getByRole("button", { name: dictionary().chat.fileChanges.revert })));
    expect(shell.calls("execute_tool").map((c) => (c.args.request as { name: string }).name)).toEqual(["delete_file"]);

    const gone = chip("итог.docx");
    expect(gone.classList.contains("removed")).toBe(true);
    expect(gone.textContent).toContain(`${made}${t.artifact.removedByUndo}`);
    expect(within(gone).queryByRole("button")).toBeNull();
    fireEvent.contextMenu(gone);
    expect(document.querySelector(".context-menu")).toBeNull();
    // The other file is still there and still offered.
    await act(async () => fireEvent.click(within(chip("план.docx")).getByRole("button")));
    expect(shell.calls("open_path").map((c) => c.args.path)).toEqual([made, kept]);
    expect(chip("план.docx").textContent).not.toContain(t.artifact.removedByUndo);
  });
});

describe("a task paused for credits", () => {
  const pauseLog = (patch: Record<string, unknown> = {}) => ({
    id: "p1",
    kind: "system",
    at: "2026-01-01T00:00:00Z",
    title: "Пауза: закончились кредиты",
    detail: "Как только кредиты появятся, продолжу с этого же шага.",
    titleKey: "run.credits.paused",
    detailKey: "run.credits.pausedDetail",
    ...patch,
  });
  const paused = (log: Record<string, unknown>): TaskLike => ({ id: "t1", status: "waiting_credits", creditsWait: { code: "insufficient_credits" }, logs: [log] });
  afterEach(() => act(() => setLanguagePreference("ru")));

  it("names its stop button in words and retitles the pause line when the language changes", () => {
    const stop = vi.fn();
    render(<TaskView task={paused(pauseLog())} running onStop={stop} />);
    for (const language of ["ru", "en"] as const) {
      act(() => setLanguagePreference(language));
      const d = dictionaryFor(language);
      const button = screen.getByRole("button", { name: d.chat.execution.stop });
      expect(button.textContent).toBe(d.chat.execution.stop);
      expect(document.querySelector(".step-group-head")?.textContent).toContain(d.run.credits.paused);
      expect(screen.getByText(d.chat.execution.status.waiting_credits)).toBeTruthy();
    }
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(stop).toHaveBeenCalledTimes(1);
    // The credits mark stands still; only the spinner turns.
    expect(document.querySelector(".disclosure-toggle .icon-credits")?.classList.contains("spin")).toBe(false);
  });

  // The pause is drawn as a pause, under the credits mark of the task's own line, while it lasts and
  // after the task went on; the step done before it keeps its check.
  it.each([
    ["while it waits", "waiting_credits", {}],
    ["after the credits came and the task was done", "completed", {}],
    ["written before lines kept their path", "completed", { titleKey: undefined, detailKey: undefined }],
    ["written so in English", "completed", { titleKey: undefined, detailKey: undefined, title: "Paused: out of credits" }],
  ])("marks the pause as a pause %s", (_, status, patch) => {
    const task: TaskLike = { id: "t1", status, logs: [tool("a", "read_file", "a.txt"), obs("a", 10), pauseLog(patch)] };
    expect(buildStepGroups(task).map((g) => [g.label, g.status])).toEqual([
      [read, "ok"],
      [(patch as { title?: string }).title ?? "Пауза: закончились кредиты", "paused"],
    ]);
    render(<TaskView task={task} running={status !== "completed"} />);
    if (status === "completed") fireEvent.click(document.querySelector(".disclosure-toggle")!);
    const heads = [...document.querySelectorAll(".step-group-head .icon")].map((i) => i.getAttribute("class"));
    expect(heads).toEqual(["icon icon-check", "icon icon-credits"]);
    cleanup();
  });

  it.each([
    ["written before lines kept their path", { titleKey: undefined, detailKey: undefined }],
    ["a path this build does not know", { titleKey: "run.credits.gone", detailKey: "run.credits" }],
  ])("reads a stored line as written: %s", (_, patch) => {
    setLanguagePreference("en");
    const note = buildStepGroups(paused(pauseLog(patch)))[0].items[0];
    expect([note.title, note.result]).toEqual(["Пауза: закончились кредиты", "Как только кредиты появятся, продолжу с этого же шага."]);
  });
});

describe("message list with broken records", () => {
  it.each([
    ["no messages field", { id: "c" }],
    ["task with nothing", { id: "c", messages: [{ id: "m", role: "assistant", task: {} }] }],
    ["unknown status and junk fields", { id: "c", messages: [{ id: "m", role: "assistant", task: { status: "exploded", plan: "x", checks: [null], logs: {}, toolCalls: 3, artifacts: [null, { path: 5 }], amendments: [null, { text: 5 }], memoryChanges: "x", fileChanges: "bad" } }] }],
    ["user message without content", { id: "c", messages: [{ id: "u", role: "user" }, { id: "a", role: "assistant" }, { nope: true }] }],
    ["final task with broken plan steps", { id: "c", messages: [{ id: "m", role: "assistant", task: { status: "completed", plan: [null, { status: 3 }], checks: [{ status: null }], summary: 7 } }] }],
  ])("%s", (_n, chat) => {
    expect(() => render(<MessageList chat={chat as never} onPatchTask={() => undefined} onRate={() => undefined} onReport={() => undefined} />)).not.toThrow();
  });

  it("draws later messages to a task as the user's requests and a status answer as the assistant's", () => {
    const tl = dictionary().chat.timeline;
    const amendments = [
      { id: "s", kind: "status", text: "что делаешь?", reply: "Читаю **три** файла." },
      { id: "a", text: "добавь март", appliedAt: "2026-01-01T00:00:01Z" },
      { id: "w", kind: "status", text: "долго ещё?" },
    ];
    render(<MessageList chat={{ id: "c", messages: [{ id: "m", role: "assistant", task: { status: "running", amendments } }] }} runningMessageId="m" />);
    const rows = [...document.querySelectorAll(".amendment")];
    expect(rows.map((r) => r.querySelector(".amendment-request .request-view .request-text")?.textContent)).toEqual(["что делаешь?", "добавь март", "долго ещё?"]);
    expect(rows[0].querySelector(".amendment-reply .answer-view .answer-body")?.textContent).toContain("три");
    expect(rows[0].querySelector(".amendment-state")).toBeNull();
    expect(rows[1].querySelector(".amendment-state")?.textContent).toBe(tl.amendmentApplied);
    expect(rows[2].querySelector(".amendment-state")?.textContent).toBe(tl.statusAnswering);
    expect(rows[2].querySelector(".amendment-reply")).toBeNull();
  });

  it("parses the attachment block back out of a request", () => {
    render(<MessageList chat={{ id: "c", messages: [{ id: "u", role: "user", content: "Сделай\n\nПрикреплено:\n- /w/a.txt\n- /w/dir (папка)" }] }} />);
    expect(screen.getByText("Сделай")).toBeTruthy();
    expect(screen.getByRole("button", { name: /a\.txt/ })).toBeTruthy();
    expect(screen.getByRole("button", { name: /dir/ }).textContent).toContain(dictionary().chat.attachments.folder);
  });
});

describe("scroll modes", () => {
  function box(height: number) {
    return { scrollTop: 0, scrollHeight: height, clientHeight: 500 } as { scrollTop: number; scrollHeight: number; clientHeight: number };
  }
  it("follows the bottom, stops when the user scrolls up and resumes near the bottom", () => {
    const el = box(2_000);
    const s = new ScrollController(el);
    s.open();
    expect([s.mode, el.scrollTop]).toEqual(["follow", 1_500]);
    el.scrollHeight = 2_400;
    s.contentChanged();
    expect(el.scrollTop).toBe(1_900);
    s.userIntent();
    el.scrollTop = 1_000;
    s.scrolled();
    el.scrollHeight = 3_000;
    s.contentChanged();
    expect([s.mode, el.scrollTop]).toEqual(["free", 1_000]);
    el.scrollTop = 2_480;
    s.scrolled();
    expect(s.mode).toBe("follow");
  });
  it("pins a new request 30 px under the top, never scrolling up, then frees", () => {
    const el = box(1_000);
    const s = new ScrollController(el);
    el.scrollTop = 500;
    s.pin(930);
    expect([s.mode, el.scrollTop]).toEqual(["pin", 500]);
    el.scrollHeight = 1_200;
    s.contentChanged();
    expect([s.mode, el.scrollTop]).toEqual(["pin", 700]);
    el.scrollHeight = 2_000;
    s.contentChanged();
    expect([s.mode, el.scrollTop]).toEqual(["free", 900]);
    s.focus(100);
    expect([s.mode, el.scrollTop]).toEqual(["free", 72]);
  });
});

describe("what a waiting or failed task shows", () => {
  const note = (kind: string, title: string) => ({ id: `n-${kind}`, kind, title, at: "2026-01-01T00:00:00Z" });
  it.each([
    ["waiting_permission", note("permission", "Требуется разрешение"), "running"],
    ["waiting_input", note("question", "Нужен ваш ответ"), "running"],
    ["queued", note("system", "Задача ждёт свободное место"), "running"],
    // Once answered the task runs on: the note is a finished step.
    ["running", note("permission", "Действие разрешено"), "ok"],
    ["completed", note("question", "Ответ получен"), "ok"],
  ])("a task %s draws its last note as %s", (status, log, expected) => {
    const groups = buildStepGroups({ status, logs: [log] });
    expect(groups[groups.length - 1].status).toBe(expected);
  });

  // Calls by name, whether they went through, and the files they name.
  const calls = (...list: Array<[string, boolean, string]>) => ({
    toolCalls: list.map(([name, ok, path], i) => ({ call: { id: `c${i}`, name, args: { path } }, result: { ok } })),
    logs: list.flatMap(([name, ok], i) => [tool(`c${i}`, name, "x"), obs(`c${i}`, 10, ok ? "observation" : "error")]),
  });
  it.each([
    ["whose only action failed", calls(["read_file", false, "/d/договор.docx"]), state.notDone, 1, "alert"],
    ["whose file steps failed beside one that went through", calls(["set_task_title", true, ""], ["write_file", false, "/d/a.txt"], ["write_file", false, "/d/b.txt"], ["write_file", true, "/d/c.txt"]), state.partial, 2, "alert"],
    ["that stored it was partly done", { outcome: "partial", toolCalls: [], logs: [{ id: "n", kind: "system", title: "Готово", at: "2026-01-01T00:00:00Z" }] }, state.partial, 0, "alert"],
    ["whose write went through", calls(["write_file", true, "/d/итог.txt"]), state.completed, 0, "check"],
    ["whose wrong guess was mended", calls(["read_file", false, "/d/dogovor.docx"], ["read_file", true, "/d/Договор.docx"]), state.completed, 1, "check"],
  ] as const)("a completed task %s says so in its folded line, with the check only when it was done", (_, fields, word, failed, icon) => {
    const task = { status: "completed", ...fields } as TaskLike;
    const n = (task.toolCalls ?? []).length;
    const head = n > 0 ? `${word} · ${t.actions(n)}` : word;
    expect(taskHeadline(task, Date.now()).text).toBe(failed > 0 ? `${head} · ${t.failedActions(failed)}` : head);
    render(<TaskView task={task} running={false} />);
    expect(document.querySelector(`.disclosure-toggle .icon-${icon}`)).not.toBeNull();
    expect(document.querySelector(`.disclosure-toggle .icon-${icon === "check" ? "alert" : "check"}`)).toBeNull();
    cleanup();
  });

  it("shows a call's JSON arguments as lines, and anything else as written", () => {
    const groups = buildStepGroups({
      status: "completed",
      logs: [{ ...tool("a", "read_file", "a.txt"), detail: '{"path":"/home/u/a.txt","limit":20}' }, { ...obs("a", 5), detail: "not json {" }],
    });
    expect(groups[0].items[0].args).toBe("path: /home/u/a.txt\nlimit: 20");
    expect(groups[0].items[0].result).toBe("not json {");
  });
});

describe("a failed step's detail", () => {
  afterEach(() => act(() => setLanguagePreference("ru")));
  // The call's line as the run wrote it on a Russian interface.
  const line = `${toolCallLabel("write_file", undefined, { language: "ru" }).label} — Отчёт.xlsx`;
  const failed = (error: string): TaskLike => ({
    id: "t",
    status: "failed",
    toolCalls: [{ call: { id: "a", name: "write_file" }, result: { ok: false, error } }],
    logs: [{ ...tool("a", "write_file", "Отчёт.xlsx"), title: line }, { ...obs("a", 12, "error"), detail: error, titleKey: "run.steps.failed" }],
  });

  it.each([
    [
      "a full disk",
      "На диске не хватает места: /home/u/Отчёт.xlsx не записан. Освободите место и повторите.",
      "Not enough disk space: /home/u/Отчёт.xlsx was not written. Free some space and try again.",
    ],
    ["a missing workbook", "Файл не найден: /home/u/report-missing.xlsx", "File not found: /home/u/report-missing.xlsx"],
  ])("shows %s in the language of the moment, opened as a person opens it", (_, russian, english) => {
    render(<TaskView task={failed(russian)} running={false} />);
    fireEvent.click(document.querySelector(".disclosure-toggle")!);
    fireEvent.click(document.querySelector(".step-group-head")!);
    expect(document.querySelector(".step-group.status-failed .step-body")?.textContent).toBe(russian);
    // The call's line is the group's heading, not said again under it.
    expect(document.querySelector(".step-group.status-failed .step-label")?.textContent).toBe(line);
    expect(document.querySelector(".step-group.status-failed .step-item-title")).toBeNull();
    act(() => setLanguagePreference("en"));
    expect(document.querySelector(".step-group.status-failed .step-body")?.textContent).toBe(english);
    expect(document.querySelector(".step-group.status-failed .step-label")?.textContent).toBe(
      `${toolCallLabel("write_file", undefined, { language: "en" }).label} — Отчёт.xlsx`,
    );
    expect(document.querySelector(".step-group.status-failed .step-item-title")).toBeNull();
  });
});

describe("a task's check lines", () => {
  afterEach(() => act(() => setLanguagePreference("ru")));
  const home = "/home/user/Документы";
  const write = (name: string) => ({ call: { id: name, name: "write_file", args: { path: `${home}/${name}` } }, result: { ok: true, data: { path: `${home}/${name}` } }, durationMs: 5 });
  const move = (from: string, to: string) => ({ call: { id: from, name: "move_file", args: { from: `${home}/${from}`, to: `${home}/${to}` } }, result: { ok: true, data: { path: `${home}/${to}` } }, durationMs: 5 });

  // Checks a task made while the window spoke Russian, as the runner stores them.
  async function russianChecks(): Promise<CheckLike[]> {
    setLanguagePreference("ru");
    const task = { id: "t", status: "completed", toolCalls: [...["новый.txt", "a.txt", "b.txt", "c.txt", "d.txt"].map(write), move("старый.txt", "архив/старый.txt")], artifacts: [], logs: [] };
    const verification = await verifyResult(
      {
        task: task as unknown as AgentTask,
        request: "Запиши новый файл в Документы",
        finalText: "Записала.",
        inPlaceAllowed: false,
        writtenCopies: [],
        workingFolder: home,
        plannedChecks: [{ kind: "artifact_exists", name: "новый.txt" }],
        runTool: async () => ({ ok: false, error: "нет" }),
      },
      () => undefined,
    );
    return JSON.parse(JSON.stringify(verification.checks));
  }
  const lines = () => [...document.querySelectorAll(".task-checks li")].map((li) => [li.textContent?.trim(), li.getAttribute("title")]);

  it("follow the interface's language as the steps do", async () => {
    const checks = await russianChecks();
    render(<TaskView task={{ id: "t", status: "completed", checks, logs: [{ id: "r", kind: "result", title: "Задача завершена", at: "2026-01-01T00:00:00Z" }] }} running={false} />);
    fireEvent.click(document.querySelector(".disclosure-toggle")!);
    for (const language of ["ru", "en"] as const) {
      act(() => setLanguagePreference(language));
      const a = dictionaryFor(language).agent;
      expect(lines()).toEqual([
        [a.checks.sources(a.checks.sourcesMovedPart(false, 1, "старый.txt")), a.checks.sourcesDetail],
        [a.checks.created(5, a.andMore("новый.txt, a.txt, b.txt, c.txt", 1)), ""],
        [a.planned.fileCreated("новый.txt"), ""],
      ]);
    }
  });

  it.each([
    ["written before check lines kept their words", {}],
    ["with words this build does not know", { titleKey: "agent.checks.gone", detailKey: "agent.checks.sourcesDetail", detailArgs: [1] }],
  ])("show a stored line as written when it was %s", (_, words) => {
    const check = { id: "files", status: "pass", title: "Создано файлов: 1 (новый.txt)", detail: "без подробностей", ...words };
    setLanguagePreference("en");
    render(<TaskView task={{ id: "t", status: "completed", checks: [check], logs: [{ id: "r", kind: "result", title: "x", at: "2026-01-01T00:00:00Z" }] }} running={false} />);
    fireEvent.click(document.querySelector(".disclosure-toggle")!);
    expect(lines()).toEqual([["Создано файлов: 1 (новый.txt)", "без подробностей"]]);
  });
});
