import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dictionary } from "../../i18n/language";
import { AttentionWatcher, buildNotifications, loadSeen, readSince, saveSeen, SEEN_KEY, SINCE_KEY, shorten, type Wait, type WindowControl, type WindowState } from "./notifications";
import { FeedbackDialog, feedbackPlatform, isValidEmail, RatingBar, sendAppFeedback } from "./Feedback";
import { installFakeShell, ok } from "../../testing/fakeShell";

const t = dictionary().chat.notifications;
const state = dictionary().chat.taskState;
const now = new Date("2026-03-10T12:00:00Z");
const daysAgo = (d: number) => new Date(now.getTime() - d * 86_400_000).toISOString();

describe("notification list", () => {
  beforeEach(() => localStorage.clear());
  const chats = [
    {
      id: "c1",
      title: "Отчёт",
      messages: [
        { id: "m1", role: "assistant", task: { id: "t1", status: "completed", finishedAt: daysAgo(1), summary: "Готово:   таблица\nсобрана" } },
        { id: "m2", role: "assistant", task: { id: "t2", status: "failed", finishedAt: daysAgo(2), logs: [{ kind: "error", title: "Файл не найден." }, { kind: "error", title: "ENOENT: no such file /x" }] } },
        { id: "m3", role: "assistant", task: { id: "t3", status: "completed", finishedAt: daysAgo(8) } },
        { id: "m4", role: "assistant", task: { id: "t4", status: "completed", finishedAt: daysAgo(0.5), needsHuman: ["x"] } },
        { id: "m5", role: "assistant", task: { id: "t5", status: "running" } },
        { id: "m6", role: "assistant", task: null },
      ],
    },
    { id: "fin", title: "Финансы", section: "finance", messages: [{ id: "s", role: "assistant", task: { id: "s1", status: "completed", finishedAt: daysAgo(0) } }] },
  ];
  const waits: Wait[] = [
    { chatId: "c1", callId: "k1", kind: "permission", prompt: "Удалить  файл", at: now.toISOString() },
    { chatId: "gone", callId: "k2", kind: "question", prompt: "x".repeat(200), at: now.toISOString() },
    { chatId: "fin", callId: "k3", kind: "question", prompt: "?", at: now.toISOString() },
  ];

  it("lists waits first, then finished tasks within seven days, newest first", () => {
    const items = buildNotifications(chats, waits, daysAgo(30), now);
    expect(items.map((i) => i.id)).toEqual(["wait:k1", "wait:k2", "task:t4:completed", "task:t1:completed", "task:t2:failed"]);
    expect(items[0]).toMatchObject({ kind: "task_waiting", title: "Отчёт", status: state.waitingPermission, detail: "Удалить файл" });
    expect(items[1]).toMatchObject({ title: t.task, status: state.waitingAnswer });
    expect(items[1].detail).toHaveLength(140);
    expect(items[2].status).toBe(state.needsHuman);
    expect(items[3].detail).toBe("Готово: таблица собрана");
    expect(items[4]).toMatchObject({ kind: "task_failed", detail: "Файл не найден." });
  });

  it.each([
    ["**Счёт 25.** Оплачен 12 марта.", "Счёт 25. Оплачен 12 марта."],
    ["## Итог\n\n- *сверено* 3 акта\n- `report_2025.xlsx` — [открыть](file:///w/report.xlsx)", "Итог сверено 3 акта report_2025.xlsx — открыть"],
    ["| Счёт | Сумма |\n|---|---:|\n| 25 | 1 200 ₽ |", "Счёт Сумма 25 1 200 ₽"],
    ["1. ~~старый~~ новый\n> цитата\n\n```\nls -la\n```", "старый новый цитата ls -la"],
    ["файл my_file_name.txt и 2 * 3 = 6, \\*не курсив\\*", "файл my_file_name.txt и 2 * 3 = 6, *не курсив*"],
  ])("shows an answer's Markdown as plain text: %j", (summary, detail) => {
    const chat = { id: "c9", title: "Счета", messages: [{ id: "m9", role: "assistant", task: { id: "t9", status: "completed", finishedAt: daysAgo(1), summary } }] };
    expect(buildNotifications([chat], [], daysAgo(30), now)[0].detail).toBe(detail);
  });

  // What the tools answered decides the word, as the task stored it at its end or, for a record
  // stored before, from its calls; a task that waits for the user says so whatever its calls gave.
  const failedRead = { call: { id: "r", name: "read_file", args: { path: "/home/user/Документы/договор.docx" } }, result: { ok: false, error: "Нет такого файла" } };
  const write = (ok: boolean) => ({ call: { id: "w", name: "write_file", args: { path: "/home/user/Документы/итог.txt" } }, result: { ok } });
  it.each([
    ["its only read failed", { toolCalls: [failedRead] }, "task_failed", state.notDone],
    ["it stored that it was partly done", { outcome: "partial", toolCalls: [] }, "task_failed", state.partial],
    ["a read failed and a write went through", { toolCalls: [failedRead, write(true)] }, "task_failed", state.partial],
    ["its write went through", { toolCalls: [write(true)] }, "task_completed", state.completed],
    ["it stored that it was done", { outcome: "done", toolCalls: [failedRead] }, "task_completed", state.completed],
    ["it waits for the user", { needsHuman: ["договор"], toolCalls: [failedRead] }, "task_failed", state.needsHuman],
  ])("a completed task whose %s", (_, fields, kind, status) => {
    const chat = { id: "c8", title: "Договор", messages: [{ id: "m8", role: "assistant", task: { id: "t8", status: "completed", finishedAt: daysAgo(1), summary: "Итог", ...fields } }] };
    expect(buildNotifications([chat], [], daysAgo(30), now)[0]).toMatchObject({ id: "task:t8:completed", kind, status });
  });

  it("starts the horizon at the first read, so nothing earlier is listed", () => {
    expect(localStorage.getItem(SINCE_KEY)).toBeNull();
    const since = readSince(now);
    expect(localStorage.getItem(SINCE_KEY)).toBe(since);
    expect(buildNotifications(chats, [], since, now)).toEqual([]);
    localStorage.setItem(SINCE_KEY, "garbage");
    expect(readSince(new Date("2026-01-01T00:00:00Z"))).toBe("2026-01-01T00:00:00.000Z");
  });

  it("drops seen ids of items that left the list and keeps at most 300", () => {
    localStorage.setItem(SEEN_KEY, "{broken");
    expect(loadSeen().size).toBe(0);
    const items = Array.from({ length: 350 }, (_, i) => ({ id: `n${i}`, kind: "task_completed" as const, title: "", status: "", at: "" }));
    saveSeen(new Set(["gone", ...items.map((i) => i.id)]), items);
    const saved = JSON.parse(localStorage.getItem(SEEN_KEY)!);
    expect(saved).toHaveLength(300);
    expect(saved[0]).toBe("n50");
    expect(shorten(" a \n b ")).toBe("a b");
  });
});

describe("attention watcher", () => {
  function control(state: WindowState) {
    const log: string[] = [];
    const c: WindowControl = {
      state: async () => state,
      show: async () => void log.push("show"),
      unminimize: async () => void log.push("unminimize"),
      requestAttention: async (level) => void log.push(`attention:${level}`),
    };
    return { c, log };
  }
  const wait = (step?: number): Wait => ({ chatId: "c", callId: "k", kind: "question", prompt: "?", at: "", step });

  it.each([
    ["focused and visible", { focused: true, visible: true, minimized: false }, true, []],
    ["hidden", { focused: false, visible: false, minimized: false }, true, ["show", "attention:critical"]],
    ["minimised", { focused: false, visible: true, minimized: true }, true, ["unminimize", "attention:critical"]],
    ["minimised while the panel is in use", { focused: false, visible: true, minimized: true }, false, ["attention:critical"]],
    ["behind another window", { focused: false, visible: true, minimized: false }, true, ["attention:critical"]],
  ])("%s", async (_n, state, mayShow, expected) => {
    const { c, log } = control(state);
    const watcher = new AttentionWatcher(c, () => true);
    await watcher.update([wait()], () => mayShow);
    expect(log).toEqual(expected);
  });

  it("asks again for another step of the same call, and withdraws when the waits are gone", async () => {
    const { c, log } = control({ focused: false, visible: true, minimized: false });
    const watcher = new AttentionWatcher(c, () => true);
    await watcher.update([wait(1)], () => true);
    await watcher.update([wait(1)], () => true);
    await watcher.update([wait(2)], () => true);
    await watcher.update([], () => true);
    expect(log).toEqual(["attention:critical", "attention:critical", "attention:null"]);
  });
});

describe("feedback", () => {
  const f = dictionary().chat.feedback;
  afterEach(() => localStorage.clear());
  it.each([
    ["a@b.ru", true],
    ["a.b@c.co.uk", true],
    ["a@b", false],
    ["a b@c.ru", false],
    ["a@b.c@d", false],
    ["@b.ru", false],
  ])("address %s", (address, valid) => expect(isValidEmail(address)).toBe(valid));

  it("reports Linux as other", () => {
    expect([feedbackPlatform("Linux x86_64"), feedbackPlatform("Win32"), feedbackPlatform("MacIntel")]).toEqual(["other", "windows", "macos"]);
  });

  it("enables sending only with a kind, a message and a valid address when contact is ticked", async () => {
    const onSubmit = vi.fn().mockResolvedValue("id1");
    render(<FeedbackDialog open accountEmail="" onClose={() => undefined} onSubmit={onSubmit} />);
    const send = () => screen.getByRole("button", { name: f.send }) as HTMLButtonElement;
    expect(send().disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: f.kinds.praise }));
    fireEvent.change(screen.getByRole("textbox", { name: f.messageLabel }), { target: { value: "  Хорошо  " } });
    expect(send().disabled).toBe(false);
    fireEvent.click(screen.getByRole("checkbox"));
    expect(send().disabled).toBe(true);
    expect(screen.queryByText(f.emailBroken)).toBeNull();
    fireEvent.change(screen.getByRole("textbox", { name: f.emailLabel }), { target: { value: "me@x" } });
    expect(screen.getByText(f.emailBroken)).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: f.emailLabel }), { target: { value: "me@x.ru" } });
    await act(async () => fireEvent.click(send()));
    expect(onSubmit).toHaveBeenCalledWith({ kind: "praise", message: "Хорошо", contactEmail: "me@x.ru" });
    expect(screen.getByText(f.sent)).toBeTruthy();
  });

  // The account's address stands in the field either way; only the box sends it, and only then is a reply promised.
  it.each([
    ["the box off", false, undefined, "Спасибо! Отзыв дошёл. Мы читаем каждый. Ответить не сможем: вы не разрешили писать на почту."],
    ["the box on", true, "worker@velora.test", "Спасибо! Отзыв дошёл. Мы читаем каждый; если оставили почту — ответим."],
  ])("thanks with %s as the request went", async (_what, allowed, address, thanks) => {
    const shell = installFakeShell();
    shell.on("api_request", ok({ id: "f1" }));
    try {
      render(<FeedbackDialog open accountEmail="worker@velora.test" onClose={() => undefined} onSubmit={sendAppFeedback} />);
      fireEvent.click(screen.getByRole("button", { name: f.kinds.suggestion }));
      fireEvent.change(screen.getByRole("textbox", { name: f.messageLabel }), { target: { value: "Добавьте тёмную тему" } });
      if (allowed) fireEvent.click(screen.getByRole("checkbox", { name: f.allowContact }));
      await act(async () => fireEvent.click(screen.getByRole("button", { name: f.send })));
      const body = shell.calls("api_request").find((c) => c.args.path === "/feedback/app")?.args.body as Record<string, unknown>;
      expect(body.contact_email).toBe(address);
      expect(screen.getByText(thanks)).toBeTruthy();
    } finally {
      shell.remove();
    }
  });

  it("rating bar: thumbs up at once, thumbs down through the details", async () => {
    const r = dictionary().chat.rating;
    const onSubmit = vi.fn();
    render(<RatingBar explicit onSubmit={onSubmit} />);
    expect(screen.getByText(r.questionExplicit)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: r.noLabel }));
    fireEvent.click(screen.getByRole("button", { name: r.reasons.too_slow }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: r.send })));
    expect(onSubmit).toHaveBeenCalledWith("negative", "too_slow", undefined);
  });

  it("rating chips speak of the assistant as she speaks of herself", () => {
    render(<RatingBar explicit onSubmit={vi.fn()} />);
    fireEvent.click(screen.getByRole("button", { name: dictionary().chat.rating.noLabel }));
    const chips = [...document.querySelectorAll(".rating-bar .chip")].map((c) => c.textContent);
    expect(chips).toEqual(["Не поняла задачу", "Неверный результат", "Не доделала", "Ошибка", "Слишком долго", "Другое"]);
  });
});
