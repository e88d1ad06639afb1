import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, fail, ok, type FakeShell } from "../testing/fakeShell";
import { installFakeAudio } from "../testing/fakeAudio";
import { PanelDictation } from "../voice/pageCapture";
import { buildPanelSnapshot } from "../panel-bridge/snapshot";
import { PanelApp } from "./PanelApp";
import { PanelController } from "./controller";
import { OUTCOME_CASES } from "../testing/outcomeCases";

let shell: FakeShell;
const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
});

beforeEach(() => {
  localStorage.setItem("velora-panel-tip-seen", "2026-01-01T00:00:00Z");
  shell = installFakeShell();
  for (const cmd of ["panel_get_prefs", "wake_word_get_settings", "wake_word_get_status", "context_snapshot", "panel_set_activatable", "panel_popover_side", "panel_menu_open", "panel_menu_close"]) shell.on(cmd, ok(null));
  shell.on("panel_launch_state", ok({ boot: true }));
});
afterEach(() => {
  cleanup();
  shell.remove();
  localStorage.clear();
});

describe("the panel page", () => {
  it("shows the boot card, then the capsule; a click opens the input and Enter sends the command", async () => {
    const page = new PanelController();
    const view = render(<PanelApp controller={page} />);
    await settle();
    expect(screen.getByRole("progressbar", { name: "Загрузка" })).toBeTruthy();
    await act(async () => shell.event("panel://launch", { surface: "main" }));
    await settle();
    const capsule = screen.getByRole("button", { name: /^Велора: Велора\./ });
    fireEvent.click(capsule);
    const field = screen.getByLabelText("Сообщение задаче");
    expect(document.querySelector(".route .chip.new")?.textContent).toBe("Новая задача");
    fireEvent.pointerDown(field);
    expect(shell.calls("panel_set_activatable").map((c) => c.args)).toEqual([{ active: true }]);
    fireEvent.change(field, { target: { value: "Сделай отчёт" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await settle();
    const sent = shell.emits().filter((e) => e.emit === "panel://intent");
    expect(sent.map((e) => [e.target, (e.payload as { kind: string; text: string }).text])).toEqual([["main", "Сделай отчёт"]]);
    fireEvent.contextMenu(view.container.firstChild as Element);
    await settle();
    expect(shell.calls("panel_menu_open")[0].args).toEqual({ state: { micMuted: true, showInCapture: false } });
    page.unmount();
  });

  // The main window sends no snapshots while the panel preference is off, which it is in this build.
  it.each(["ru", "en"] as const)("in %s, a task typed into it without a snapshot of it shows as sent to the main window, never as thinking", async (language) => {
    const { loadLanguage, setLanguagePreference } = await import("../i18n/language");
    await loadLanguage("en");
    act(() => setLanguagePreference(language));
    shell.on("panel_show_main", ok(null));
    const page = new PanelController();
    try {
      render(<PanelApp controller={page} />);
      await settle();
      await act(async () => shell.event("panel://launch", { surface: "main" }));
      fireEvent.click(screen.getByRole("button", { name: language === "ru" ? /^Велора: / : /^Velora: / }));
      const field = screen.getByRole("textbox");
      fireEvent.change(field, { target: { value: "Сделай отчёт по продажам" } });
      fireEvent.keyDown(field, { key: "Enter" });
      await settle();
      const intent = shell.emits().filter((e) => e.emit === "panel://intent").at(-1)!.payload as { id: string };
      await act(async () => shell.event("panel://receipt", { id: intent.id, status: "accepted", chatId: "c1", taskId: "t1" }));
      // Shown again meanwhile, the panel got the one snapshot the main window sends on request, taken
      // while the task was thinking; nothing follows it.
      const stale = buildPanelSnapshot({
        tasks: [{ chatId: "c1", title: "Отчёт", updatedAt: 0, messages: [{ id: "m", task: { id: "t1", status: "running", request: "Сделай отчёт по продажам" } }], runningMessageId: "m", queuedMessageId: null, permission: null, question: null }],
        chatId: "c1",
      });
      await act(async () => shell.event("panel://state", { ...stale, live: false }));
      const root = document.querySelector(".panel-root")!;
      expect(root.querySelector("h1")?.textContent).toBe(language === "ru" ? "Отправлено — ответ в окне ВЕЛОРЫ" : "Sent — the answer is in the VELORA window");
      expect(root.querySelector("blockquote")?.textContent).toBe("Сделай отчёт по продажам");
      for (const working of ["Думаю…", "Составляю план…", "Остановить", "Thinking…", "Stop"]) expect(root.textContent).not.toContain(working);
      const way = root.querySelector<HTMLButtonElement>(".actions .primary")!;
      expect(way.textContent).toBe(language === "ru" ? "Развернуть в главное окно" : "Expand to the main window");
      fireEvent.click(way);
      await settle();
      expect(shell.calls("panel_show_main")).toHaveLength(1);
    } finally {
      page.unmount();
      act(() => setLanguagePreference("ru"));
    }
  });

  it("opens the dialog of a question that arrives while the capsule shows", async () => {
    const page = new PanelController();
    render(<PanelApp controller={page} />);
    await settle();
    await act(async () => shell.event("panel://launch", { surface: "main" }));
    const snapshot = buildPanelSnapshot({
      tasks: [
        {
          chatId: "c1",
          title: "Отчёт",
          updatedAt: 0,
          messages: [{ id: "m", task: { id: "t", status: "running", request: "Отчёт" } }],
          runningMessageId: "m",
          queuedMessageId: null,
          permission: null,
          question: { call: { id: "q" }, questions: [{ question: "Какой формат?", options: [{ label: "XLSX" }, { label: "CSV" }] }], resolve: vi.fn() },
        },
      ],
      chatId: null,
    });
    await act(async () => shell.event("panel://state", snapshot));
    expect(screen.getByText("Какой формат?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "CSV" }));
    await settle();
    const answer = shell.emits().filter((e) => e.emit === "panel://intent").at(-1)?.payload;
    expect(answer).toMatchObject({ kind: "answer", chatId: "c1", questionId: "q", answers: { "Какой формат?": "CSV" } });
    page.unmount();
  });

  it.each(OUTCOME_CASES)("a finished task whose calls came to «%s» shows in the result, the capsule and the task list as the main window says it", async (_name, toolCalls, outcome) => {
    const page = new PanelController();
    render(<PanelApp controller={page} />);
    await settle();
    await act(async () => shell.event("panel://launch", { surface: "main" }));
    const finished = { id: "t", status: "completed", request: "Разложи файлы", summary: "Разложила файлы по папкам", toolCalls };
    const snapshot = buildPanelSnapshot({
      tasks: [{ chatId: "c1", title: "Файлы", updatedAt: 0, messages: [{ id: "m", task: finished }], runningMessageId: null, queuedMessageId: null, permission: null, question: null }],
      chatId: null,
    });
    await act(async () => shell.event("panel://state", snapshot));
    // The main window's word for the task's state; the capsule's own short one where that is longer.
    const word = { done: "Выполнена", partial: "Выполнена частично", not_done: "Не выполнена", declined: "Не сделана: вы не разрешили" }[outcome];
    const capsuleWord = { done: "Готово", partial: word, not_done: word, declined: "Не разрешено" }[outcome];
    const mark = { done: "✓", partial: "!", not_done: "!", declined: "○" }[outcome];
    const root = document.querySelector(".panel-root")!;
    // The result dialog opens as for any finished task, under the main window's word and mark.
    expect(root.querySelector("h1")?.textContent).toBe(word);
    expect(root.querySelector(".frame-icon")?.textContent).toBe(mark);
    expect(root.querySelector(".result")?.textContent).toContain("Разложила файлы по папкам");
    expect([...root.querySelectorAll("option")].map((o) => o.textContent)).toContain(`${word} · Файлы`);
    // Left for the settings from the panel's menu, the task is not dismissed: the capsule keeps it.
    shell.on("panel_show_main", ok(null));
    act(() => page.onMenuAction({ kind: "settings" }));
    const capsule = root.querySelector(".capsule")!;
    expect(capsule.querySelector(".capsule-label")?.textContent).toBe(capsuleWord);
    expect(capsule.querySelector(".mark")?.className).toBe({ done: "mark check", partial: "mark warn", not_done: "mark warn", declined: "mark declined" }[outcome]);
    expect(capsule.textContent).toContain(mark);
    if (outcome !== "done") expect(capsule.textContent).not.toContain("✓");
    page.unmount();
  });

  it("ends a dictation the native side refuses to start in the start-failure note, and stays on it", async () => {
    const audio = installFakeAudio();
    for (const cmd of ["voice_audio", "voice_stop", "voice_cancel", "backend_info"]) shell.on(cmd, ok(null));
    shell.on("wake_word_list_microphones", ok([]));
    shell.on("voice_start", fail({ code: "network_unavailable", message: "Нет связи с распознаванием: connection refused", status: 0 }));
    const capture = new PanelDictation();
    const page = new PanelController(capture);
    capture.observe(page.captureChanged);
    render(<PanelApp controller={page} />);
    await settle();
    await act(async () => shell.event("panel://launch", { surface: "main" }));
    await act(async () => shell.event("panel://state", buildPanelSnapshot({ tasks: [], chatId: null, voice: { enabled: true, sampleRate: 16_000 } })));
    vi.useFakeTimers();
    try {
      await act(async () => page.startListening(null));
      await settle();
      await settle();
      expect(shell.calls("voice_start")).toHaveLength(1);
      const root = () => document.querySelector(".panel-root")?.textContent ?? "";
      expect(root()).toContain("Не удалось начать запись");
      // Not connecting any more: the recording stopped on a failure.
      expect(root()).toContain("Запись остановлена");
      expect(root()).not.toContain("Подключаюсь");
      expect(document.querySelector(".panel-root .note.error")?.textContent).toBe("Не удалось начать запись");
      // The note holds the view: the auto-close that follows a finished recording does not take it away.
      await act(async () => vi.advanceTimersByTime(5_000));
      expect(page.state.mode).toBe("voice");
      expect(root()).toContain("Не удалось начать запись");
      // The microphone is let go.
      expect(audio.contexts.map((c) => c.closed)).toEqual([true]);
    } finally {
      vi.useRealTimers();
      page.unmount();
      audio.remove();
    }
  });
});
