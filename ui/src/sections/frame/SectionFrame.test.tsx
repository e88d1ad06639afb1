import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backendError, calls, installHarness, reply, toolCall, type Harness } from "../../agent/testing/harness";
import { ok } from "../../testing/fakeShell";
import { mainWindowChats } from "../../submit/mainWindow";
import { resetSubmitInputs, setSubmitInputs } from "../../submit/inputs";
import { financeModule } from "../../records/finance";
import { CARD_ID } from "../../records/finance/model";
import { FinanceScreen } from "../finance/FinanceScreen";
import { account, engineWith } from "../../records/finance/testing";
import { runFinanceTool } from "../../records/finance/tools";
import { loadLanguage, setLanguagePreference } from "../../i18n/language";
import { registerSection, sectionStoreOver, unregisterSection, type SectionStore } from "../../records/sections";
import { useChatWiring } from "../../main/chatWiring";
import { flush } from "../../testing/fakeShell";
import { flushEvents } from "../../errors/telemetry";
import { installFakeAudio } from "../../testing/fakeAudio";
import { SectionHostContext } from "./host";
import { HeldCard, nothingWritten, RECORDED_MS, type SectionTask } from "./SectionFrame";
import { CONFLICT_TEXT, NOT_SAVED_TEXT } from "../../records/vault/errors";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

it("keeps the recorded card while the pointer is on it, and lets it go ten seconds after", () => {
  vi.useFakeTimers();
  const gone = vi.fn();
  render(
    <HeldCard id="t1" onGone={gone}>
      <button type="button">Отменить запись</button>
    </HeldCard>,
  );
  const card = screen.getByRole("status");
  act(() => void vi.advanceTimersByTime(RECORDED_MS - 100));
  fireEvent.mouseEnter(card);
  act(() => void vi.advanceTimersByTime(60_000));
  expect(gone).not.toHaveBeenCalled();
  fireEvent.mouseLeave(card);
  act(() => void vi.advanceTimersByTime(RECORDED_MS - 1));
  expect(gone).not.toHaveBeenCalled();
  act(() => void vi.advanceTimersByTime(1));
  expect(gone).toHaveBeenCalledTimes(1);
});

describe("a section task whose writes were all refused", () => {
  const entry = (name: string, result: Record<string, unknown>) => ({ call: { id: name, name, args: {} }, result });
  const task = (status: string, toolCalls: unknown[]): SectionTask => ({
    message: { id: "m1", role: "assistant", content: "", createdAt: "2026-06-15T10:00:00.000Z", task: { status, toolCalls } } as unknown as SectionTask["message"],
    status,
    answer: "Записала аренду.",
  });
  const refusedDate = entry("calendar_add", { ok: false, error: "date_mismatch — …", errorCode: "date_mismatch" });
  it.each<[string, SectionTask, string | null]>([
    ["a date the day named does not match", task("completed", [refusedDate]), "Ничего не записано: названный день не совпал с датой."],
    ["a time waiting for a confirmation", task("completed", [entry("calendar_add", { ok: false, error: "needs_confirmation — …", errorCode: "needs_confirmation" })]), "Ничего не записано: запись ждала вашего подтверждения."],
    ["a twin of a record", task("completed", [entry("calendar_add", { ok: false, error: "…", errorCode: "duplicate" })]), "Ничего не записано: такая запись уже есть."],
    // Finance names its code as a key of the answer's data.
    ["finance before any account exists", task("completed", [entry("finance_add", { ok: false, error: "Не записала ничего: у человека нет ни одного счёта — записывать некуда. …", data: { no_accounts: true } })]), "Ничего не записано: нет ни одного счёта — добавьте его в «Счета и настройки»."],
    ["a finance sum waiting for a confirmation", task("completed", [entry("finance_add", { ok: false, error: "needs_confirmation — …", data: { needs_confirmation: ["640 ₽"] } })]), "Ничего не записано: запись ждала вашего подтверждения."],
    ["a receipt waiting for a choice", task("completed", [entry("finance_add", { ok: false, error: "…", data: { needs_confirmation: ["чек"], receipt_choices: ["Записать"] } })]), "Ничего не записано: запись ждала вашего подтверждения."],
    ["a finance record made before a restart", task("completed", [entry("finance_edit", { ok: false, error: "retry — задача прервалась …", data: { retry: ["такси"] } })]), "Ничего не записано: это уже записано до перезапуска задачи — второй раз не записываю."],
    ["a note made before a restart", task("completed", [entry("notes_add", { ok: false, error: "retry — задача прервалась и запущена заново, а это уже сделано до сбоя: заметка «Покупки». …" })]), "Ничего не записано: это уже записано до перезапуска задачи — второй раз не записываю."],
    ["no connection", task("completed", [entry("finance_add", { ok: false, error: NOT_SAVED_TEXT })]), "Ничего не записано: нет связи с сервером ВЕЛОРЫ."],
    ["a record changed elsewhere", task("completed", [entry("notes_edit", { ok: false, error: CONFLICT_TEXT })]), "Ничего не записано: запись успели изменить на другом устройстве."],
    ["any other refusal", task("completed", [entry("notes_add", { ok: false, error: "text — текст заметки, обязателен" })]), "Ничего не записано: запись не прошла проверку."],
    ["a failed task that tried", task("failed", [refusedDate]), "Ничего не записано: названный день не совпал с датой."],
    ["a refusal mended by a second try", task("completed", [refusedDate, entry("calendar_add", { ok: true, data: { written: [{ id: "e1" }] } })]), null],
    ["a write that went through", task("completed", [entry("calendar_add", { ok: true, data: { written: [{ id: "e1" }] } })]), null],
    ["a question answered from the records", task("completed", [entry("calendar_query", { ok: false, error: "to раньше from" })]), null],
    ["a task that wrote nothing", task("completed", [entry("set_task_title", { ok: true })]), null],
    ["a task still running", task("running", [refusedDate]), null],
  ])("%s", (_what, t, said) => {
    expect(nothingWritten(t)).toBe(said);
  });

  it("names the missing account from the finance tool's own answer, in either language", async () => {
    const { sync } = await engineWith([]);
    const result = await runFinanceTool(sync, "finance_add", { operations: [{ type: "expense", amount: 640, counterparty: "Такси" }] }, { today: "2026-06-15", userText: "такси 640" });
    expect(result.ok).toBe(false);
    const refused = task("completed", [entry("finance_add", result as unknown as Record<string, unknown>)]);
    expect(nothingWritten(refused)).toBe("Ничего не записано: нет ни одного счёта — добавьте его в «Счета и настройки».");
    await loadLanguage("en");
    setLanguagePreference("en");
    try {
      expect(nothingWritten(refused)).toBe("Nothing was recorded: there is no account yet — add one in Accounts and settings.");
    } finally {
      setLanguagePreference("ru");
    }
  });
});

// The section's tasks run for real: the main window's queue and submission, the agent loop and a scripted model.
describe("the section frame with a running task", () => {
  let h: Harness;
  beforeEach(async () => {
    localStorage.clear();
    h = installHarness();
    for (const cmd of ["context_snapshot", "chat_store_write", "chat_store_index", "session_prune", "session_delete", "cancel_tool"]) h.shell.on(cmd, ok(null));
    setSubmitInputs({ session: { signedIn: () => true }, config: { current: () => ({ features: { finance: true } }) } });
    registerSection(financeModule);
    const { sync } = await engineWith([account(CARD_ID, { name: "Карта" })]);
    render(
      <>
        <Bell />
        <FinanceScreen store={sectionStoreOver("finance", sync) as SectionStore} today="2026-06-15" />
      </>,
    );
  });

  // The title bar's bell, as the window wires it.
  function Bell() {
    return useChatWiring({ signedIn: true, accountEmail: null, onNavigate: () => undefined, activeEntry: null, sectionEntries: [] }).bell;
  }
  afterEach(() => {
    // A task left waiting by a failed case must not hold the next one's chat.
    const chat = mainWindowChats().list.sectionChat("finance");
    if (chat) mainWindowChats().queue.stop(chat.id);
    unregisterSection("finance");
    resetSubmitInputs();
    h.remove();
  });

  const composer = () => screen.getByRole("textbox", { name: "Записать или спросить ВЕЛОРУ" });
  const dock = () => document.querySelector(".frame-dock") as HTMLElement;
  const say = (text: string) => {
    fireEvent.change(composer(), { target: { value: text } });
    fireEvent.click(within(dock()).getByRole("button", { name: "Отправить" }));
  };

  it("asks its question with the main window's card, takes the typed answer, then shows the answer and both sides in «История»", async () => {
    h.script("*", calls(toolCall("ask_user", { questions: [{ question: "Сколько стоило такси?", options: [{ label: "640 ₽" }, { label: "Другая сумма" }] }] }, "q1")));
    h.script("*", reply("Записала: такси **640 ₽**."));
    say("такси вчера");
    const card = await screen.findByRole("region", { name: "Нужно уточнение" }, { timeout: 5000 });
    expect(card.textContent).toContain("Сколько стоило такси?");
    // The question is the section's own: the bell does not lead away to the hidden section chat.
    expect(document.querySelector(".bell-button .badge")).toBeNull();
    say("710");
    await waitFor(() => expect(dock().querySelector(".frame-reply")?.textContent).toContain("Записала: такси 640 ₽."), { timeout: 5000 });
    expect(screen.queryByRole("region", { name: "Нужно уточнение" })).toBeNull();
    // The model got the typed answer as the question's answer.
    const asked = h.modelCalls()[1].messages.find((m) => m.role === "tool");
    expect(String(asked?.content)).toContain('"Сколько стоило такси?":"710"');
    fireEvent.click(screen.getByRole("button", { name: "История" }));
    const history = screen.getByRole("complementary", { name: "История" });
    const sides = [...history.querySelectorAll(".frame-message")].map((m) => m.textContent ?? "");
    expect(sides).toHaveLength(2);
    expect(sides[0]).toBe("такси вчера");
    expect(sides[1]).toContain("Записала: такси 640 ₽.");
  });

  it("shows the permission request with the main window's card, stops the live task from the dock and says so; a failed one says it could not answer", async () => {
    h.script("*", calls(toolCall("delete_file", { path: "/home/user/Документы" }, "d1")), { pending: true });
    say("удали старые выписки");
    const card = await screen.findByRole("region", { name: /Документы/ }, { timeout: 5000 });
    expect(card.closest(".frame-dock")).not.toBeNull();
    fireEvent.click(within(card).getByRole("button", { name: "Не надо" }));
    await waitFor(() => expect(screen.queryByRole("region", { name: /Документы/ })).toBeNull());
    // The refusal reached the task: the model's next call has it, and the task goes on.
    await waitFor(() => expect(h.modelCalls()).toHaveLength(2));
    await waitFor(() => expect(dock().querySelector(".frame-reply")?.textContent).toContain("Думаю…"));
    fireEvent.click(within(dock()).getByRole("button", { name: "Остановить" }));
    await waitFor(() => expect(dock().querySelector(".frame-reply")?.textContent).toContain("Остановлено"), { timeout: 5000 });
    expect(within(dock()).queryByRole("button", { name: "Остановить" })).toBeNull();

    h.script("*", { error: { code: "bad_request", message: "модель недоступна", status: 400 } });
    say("и на такси?");
    await waitFor(() => expect(dock().querySelector(".frame-reply")?.textContent).toContain("Не получилось ответить"), { timeout: 5000 });
  });

  it.each([
    ["a task that works", { pending: true } as const, "Думаю…"],
    ["a task out of credits", backendError("insufficient_credits", "Недостаточно кредитов", { available: 0 }, 402), "На паузе: закончились кредиты"],
  ])("names the stage of %s in the dock, with the way to top up only for the pause", async (_what, answer, stage) => {
    const { sync } = await engineWith([account(CARD_ID, { name: "Карта" })]);
    const billing = vi.fn();
    cleanup();
    render(
      <SectionHostContext.Provider value={{ voice: null, composerLock: { locked: false, reason: null }, starterWorkspace: null, onOpenBilling: billing }}>
        <FinanceScreen store={sectionStoreOver("finance", sync) as SectionStore} today="2026-06-15" />
      </SectionHostContext.Provider>,
    );
    h.script("*", answer);
    say("такси 640");
    await waitFor(() => expect(dock().querySelector(".frame-reply-stage")?.textContent).toBe(stage), { timeout: 5000 });
    const reply = dock().querySelector(".frame-reply") as HTMLElement;
    // Either way the task is live: the dock offers to stop it.
    expect(within(dock()).getByRole("button", { name: "Остановить" })).toBeTruthy();
    const topUp = within(reply).queryByRole("button", { name: "Пополнить кредиты" });
    if (stage === "Думаю…") {
      expect(topUp).toBeNull();
      expect(reply.textContent).not.toContain("Кредиты закончились");
      return;
    }
    expect(reply.textContent).not.toContain("Думаю…");
    expect(reply.textContent).toContain("Кредиты закончились. Записывать вручную можно и без них — бесплатно.");
    fireEvent.click(topUp!);
    expect(billing).toHaveBeenCalledTimes(1);
    expect(within(reply).getByRole("button", { name: "Записать вручную" })).toBeTruthy();
  });

  it("keeps a dock whose lines overflow at rest, marked as having more below, under the task's question", async () => {
    // The lines hold more than they show, as with a question card in a 700-px window.
    const dockLines = (el: HTMLElement) => el.classList.contains("frame-dock-lines");
    const scrollHeight = vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLElement) {
      return dockLines(this) ? 520 : 0;
    });
    const clientHeight = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return dockLines(this) ? 240 : 0;
    });
    // A size watcher as the web view's: it reports each element once as soon as it is watched.
    let watchers = 0;
    let reports = 0;
    class ReportingResizeObserver {
      constructor(private readonly report: () => void) {
        watchers++;
      }
      observe() {
        queueMicrotask(() => {
          reports++;
          this.report();
        });
      }
      unobserve() {}
      disconnect() {}
    }
    vi.stubGlobal("ResizeObserver", ReportingResizeObserver);
    try {
      h.script("*", calls(toolCall("ask_user", { questions: [{ question: "Сколько стоило такси до вокзала?", options: [{ label: "640 ₽" }, { label: "Другая сумма" }] }] }, "q1")), { pending: true });
      say("такси вчера");
      await screen.findByRole("region", { name: "Нужно уточнение" }, { timeout: 5000 });
      await waitFor(() => expect(dock().querySelector(".frame-dock-lines")?.hasAttribute("data-more-below")).toBe(true));
      // Left alone, the dock rests: no new watchers, no new reports.
      await new Promise((r) => setTimeout(r, 100));
      const [w, n] = [watchers, reports];
      await new Promise((r) => setTimeout(r, 300));
      expect([watchers - w, reports - n]).toEqual([0, 0]);
      expect(screen.getByRole("region", { name: "Нужно уточнение" })).toBeTruthy();
      expect(dock().querySelector(".frame-dock-lines")?.hasAttribute("data-more-below")).toBe(true);
    } finally {
      vi.unstubAllGlobals();
      scrollHeight.mockRestore();
      clientHeight.mockRestore();
    }
  });

  it("sends its task with the fixed context: the window in front is neither taken nor named to the model", async () => {
    // An xterm in front of the window, as the desktop would report it.
    h.shell.on("context_snapshot", ok({ capturedAt: new Date().toISOString(), trigger: "submit", platform: "linux", foreground: { appName: "xterm", windowTitle: "user@host: ~", stillOpen: true }, omittedByUser: false }));
    h.script("*", reply("Записала: кофе 250 ₽."));
    say("кофе 250");
    await waitFor(() => expect(dock().querySelector(".frame-reply")?.textContent).toContain("Записала: кофе 250 ₽."), { timeout: 5000 });
    expect(h.shell.calls("context_snapshot")).toHaveLength(0);
    const sent = JSON.stringify(h.modelCalls()[0].messages);
    expect(sent).not.toContain("Рабочий контекст");
    expect(sent).not.toContain("xterm");
    await flushEvents();
    const events = h.shell.calls("api_request").flatMap((c) => (c.args.path === "/telemetry/events" ? ((c.args.body as { events: { event: string; properties?: Record<string, unknown> }[] }).events) : []));
    expect(events.find((e) => e.event === "task_started")?.properties).toMatchObject({ context: "none" });
  });

  it("attaches a receipt picture through the main composer's picker and sends it with the phrase to the section chat", async () => {
    const receipt = "/home/user/Загрузки/чек.jpg";
    h.shell.on("select_attachment_files", ok([receipt]));
    h.shell.on("describe_attachments", ok([{ path: receipt, name: "чек.jpg", kind: "file", size: 48_000, image: true }]));
    h.shell.on("attachment_preview", ok(null));
    h.script("*", reply("На чеке 1 240 ₽ — записала."));
    const attach = within(dock()).getByRole("button", { name: "Прикрепить" });
    expect(attach.getAttribute("title")).toBe("Прикрепить чек или выписку");
    await act(async () => void fireEvent.click(attach));
    await waitFor(() => expect(dock().querySelector(".attachment-chip")?.textContent).toContain("чек.jpg"));
    expect(composer().getAttribute("placeholder")).toBe("Что сделать с файлами?");
    say("запиши чек");
    await waitFor(() => expect(dock().querySelector(".frame-reply")?.textContent).toContain("На чеке 1 240 ₽ — записала."), { timeout: 5000 });
    const sent = h.modelCalls()[0].messages.filter((m) => m.role === "user").map((m) => String(m.content)).join("\n");
    expect(sent).toContain(`запиши чек\n\nПрикреплено:\n- ${receipt}`);
    expect(dock().querySelector(".attachment-chip")).toBeNull();
    expect(mainWindowChats().list.sectionChat("finance")?.messages.at(-2)?.content).toContain(receipt);
  });

  it("puts a failed dictation's line away with «Скрыть», and the next dictation starts without it", async () => {
    const audio = installFakeAudio();
    for (const cmd of ["voice_audio", "voice_stop", "voice_cancel"]) h.shell.on(cmd, ok(null));
    h.shell.on("wake_word_get_settings", ok({}));
    h.shell.on("backend_info", ok({ os: "linux", os_version: "" }));
    h.shell.on("voice_start", () => ({ ok: false, value: { code: "network_unavailable", message: "Нет связи с распознаванием: Connection refused", status: 0 } }));
    const { sync } = await engineWith([account(CARD_ID, { name: "Карта" })]);
    cleanup();
    render(
      <SectionHostContext.Provider value={{ voice: { enabled: true, sampleRateHertz: 16_000 }, composerLock: { locked: false, reason: null }, starterWorkspace: null }}>
        <FinanceScreen store={sectionStoreOver("finance", sync) as SectionStore} today="2026-06-15" />
      </SectionHostContext.Provider>,
    );
    const line = () => dock().querySelector(".dictation-status");
    try {
      const dictate = async () => act(async () => void fireEvent.click(within(dock()).getByRole("button", { name: "Продиктовать" })));
      await dictate();
      await waitFor(() => expect(line()?.textContent).toContain("Не удалось начать запись"));
      fireEvent.click(within(line() as HTMLElement).getByRole("button", { name: "Скрыть" }));
      expect(line()).toBeNull();

      // Failed again, and left standing: the next dictation that starts takes it away.
      await dictate();
      await waitFor(() => expect(line()?.textContent).toContain("Не удалось начать запись"));
      h.shell.on("voice_start", ok(null));
      await dictate();
      await waitFor(() => expect(within(dock()).getByRole("button", { name: "Остановить диктовку" })).toBeTruthy());
      expect(line()?.textContent).not.toContain("Не удалось начать запись");
      expect(within(line() as HTMLElement).queryByRole("button", { name: "Скрыть" })).toBeNull();
    } finally {
      audio.remove();
    }
  });

  it("dictates into the section's composer with the main composer's dictation, under the section's own texts", async () => {
    const audio = installFakeAudio();
    for (const cmd of ["voice_start", "voice_audio", "voice_stop", "voice_cancel"]) h.shell.on(cmd, ok(null));
    h.shell.on("wake_word_get_settings", ok({}));
    h.shell.on("backend_info", ok({ os: "linux", os_version: "" }));
    const { sync } = await engineWith([account(CARD_ID, { name: "Карта" })]);
    cleanup();
    render(
      <SectionHostContext.Provider value={{ voice: { enabled: true, sampleRateHertz: 16_000 }, composerLock: { locked: false, reason: null }, starterWorkspace: null }}>
        <FinanceScreen store={sectionStoreOver("finance", sync) as SectionStore} today="2026-06-15" />
      </SectionHostContext.Provider>,
    );
    try {
      fireEvent.change(composer(), { target: { value: "такси" } });
      await act(async () => void fireEvent.click(within(dock()).getByRole("button", { name: "Продиктовать" })));
      await waitFor(() => expect(h.shell.calls("voice_start")).toHaveLength(1));
      expect(within(dock()).getByRole("button", { name: "Остановить диктовку" })).toBeTruthy();
      await act(async () => {
        h.shell.voiceMessage({ type: "phrase", text: "640 вчера" });
        await flush();
      });
      expect((composer() as HTMLInputElement).value).toBe("такси 640 вчера");
    } finally {
      audio.remove();
    }
  });
});
