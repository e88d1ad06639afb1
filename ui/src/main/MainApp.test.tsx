import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";

let shell: FakeShell;
let legal: Record<string, unknown>;

beforeAll(async () => {
  await import("./MainApp");
}, 60_000);

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  shell = installFakeShell();
  legal = { accepted: false, previously_accepted: false, terms_version: "5", privacy_version: "4" };
  shell.on("backend_info", ok({ base_url: "", device_id: "dev-1234567890", app_version: "1.6.7", os: "linux", os_version: "", has_stored_session: false }));
  shell.on("auth_restore", ok(null));
  shell.on("auth_guest", ok({ user: { user_id: "g1", is_guest: true }, balance: { credits: 50 } }));
  shell.on("api_public_get", ok({ serviceEnabled: true, signup: { guestEnabled: true } }));
  shell.on("api_request", (args) => {
    if (args.path === "/me") return ok({ plan: null, legal });
    if (args.path === "/me/legal-acceptance") {
      legal = { ...legal, accepted: true, previously_accepted: true };
      return ok({ legal });
    }
    if (args.path === "/config") return ok({ serviceEnabled: true });
    return ok({});
  });
  shell.on("app_launched_by_autostart", ok(false));
  for (const cmd of ["panel_show_boot", "panel_show_main", "trace_note", "lifecycle_ui_ready", "context_current"]) shell.on(cmd, ok(null));
  shell.on("setup_starter_workspace", ok({ path: "/home/u/velora" }));
  shell.on("execute_tool", ok({ ok: true, data: { home_directory: "/home/u" } }));
});
afterEach(() => {
  cleanup();
  shell.remove();
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
  });

describe("the main window's root", () => {
  it("takes a fresh guest through the terms and the computer question into the workspace", async () => {
    const { MainApp, desktop } = await import("./MainApp");
    render(<MainApp />);
    expect(document.querySelector(".boot-screen")).not.toBeNull();
    await settle();
    await settle();
    expect(screen.getByRole("heading").textContent).toBe("Познакомьтесь с ВЕЛОРОЙ");
    expect(shell.calls("panel_show_boot")).toHaveLength(1);
    expect(shell.calls("panel_show_main")).toHaveLength(1);
    expect(JSON.parse(localStorage.getItem("velora-starter-workspace")!)).toEqual({ path: "/home/u/velora", nameForm: "shown" });
    expect(desktop.homePath).toBe("/home/u");
    expect(shell.calls("execute_tool")[0].args.request).toMatchObject({ name: "get_system_info", call_id: expect.stringMatching(/^system-info-/) });

    fireEvent.click(screen.getByText("Принимаю и продолжаю"));
    await settle();
    expect(shell.calls("api_request").find((c) => c.args.path === "/me/legal-acceptance")?.args.body).toEqual({ terms_version: "5", privacy_version: "4" });
    expect(screen.getByRole("heading").textContent).toBe("Разрешить ВЕЛОРЕ управлять компьютером?");

    fireEvent.click(screen.getByText("Не сейчас"));
    await settle();
    expect(document.querySelector(".desktop-shell.sidebar-collapsed")).not.toBeNull();
    expect(document.querySelector(".chat-greeting")?.textContent).toContain("Привет, я ВЕЛОРА.");
    expect(localStorage.getItem("velora-computer-consent-decision-v1")).toBe("deferred");
    expect(screen.getByText("Пропустить знакомство")).toBeTruthy();
  }, 20_000);

  it("opens the terms dialog over the workspace for a new revision, and Ctrl+K is left alone under it", async () => {
    legal = { accepted: false, previously_accepted: true, terms_version: "6", privacy_version: "4" };
    const { MainApp } = await import("./MainApp");
    render(<MainApp />);
    await settle();
    await settle();
    expect(screen.getByRole("dialog").textContent).toContain("Документы обновились");
    const event = new KeyboardEvent("keydown", { key: "k", code: "KeyK", ctrlKey: true, cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
    fireEvent.click(screen.getByText("Принимаю"));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    const again = new KeyboardEvent("keydown", { key: "л", ctrlKey: true, cancelable: true });
    window.dispatchEvent(again);
    expect(again.defaultPrevented).toBe(true);
  });

  it("shows the offline banner and locks the composer when the guest sign-in finds no network", async () => {
    shell.on("auth_guest", () => ({ ok: false, value: { code: "network_unavailable", message: "x", status: 0 } }));
    const { MainApp } = await import("./MainApp");
    render(<MainApp />);
    await settle();
    await settle();
    expect(document.body.innerHTML).toContain("status-banner");
    expect(document.querySelector(".status-banner.offline")?.textContent).toContain("Не удаётся связаться с сервером ВЕЛОРЫ.");
    expect(document.querySelector(".chat-column")?.getAttribute("data-composer-locked")).toBe("true");
    expect(document.querySelector<HTMLTextAreaElement>(".composer-input")?.disabled).toBe(true);
  });
});

describe("the phone tip in the title bar", () => {
  it("waits out the first-run conversation, the agent's first answer included, and then stands beside the phone button", async () => {
    // jsdom has no CSS.escape, which the message list's scrolling reads.
    vi.stubGlobal("CSS", { escape: (v: string) => v });
    shell.on("api_request", (args) => {
      if (args.path === "/me") return ok({ plan: null, legal });
      if (args.path === "/me/legal-acceptance") {
        legal = { ...legal, accepted: true, previously_accepted: true };
        return ok({ legal });
      }
      if (args.path === "/config") return ok({ serviceEnabled: true });
      if (args.path === "/remote/v1/state") return ok({ enabled: true, channels: { app: true }, device: null, links: [] });
      return ok({});
    });
    for (const cmd of ["remote_socket_stop", "remote_autostart", "chat_store_write", "chat_store_index", "session_prune", "context_snapshot"]) shell.on(cmd, ok(null));
    shell.on("remote_keep_awake", ok({ wanted: false, holding: false, power: "ac" }));
    // What other parts of the program answer, answered as a build without them does.
    for (const cmd of ["lifecycle_task_started", "lifecycle_task_progress", "lifecycle_task_finished", "set_control_overlay", "move_agent_cursor", "bridge_status", "user_browser_finish", "session_load", "session_append", "session_write", "save_task_log"])
      shell.on(cmd, fail("not in this build"));
    shell.on("gateway_chat_completion", ok({ content: "Могу взять сводку закупок за месяц или сверку счетов. Выберите задачу или пришлите свою.", finish_reason: "stop" }));
    const { MainApp } = await import("./MainApp");
    render(<MainApp />);
    await settle();
    await settle();
    fireEvent.click(screen.getByText("Принимаю и продолжаю"));
    await settle();
    fireEvent.click(screen.getByText("Не сейчас"));
    await settle();
    expect(screen.getByRole("button", { name: "С телефона" })).toBeTruthy();
    expect(document.querySelector(".remote-hint")).toBeNull();

    // The first answer, and the agent's reply to it: the conversation still goes on.
    const field = document.querySelector(".composer-input") as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: "Веду закупки в небольшой фирме" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await vi.waitFor(() => expect(document.body.textContent).toContain("Выберите задачу или пришлите свою."), { timeout: 10_000 });
    await settle();
    expect(document.querySelector(".remote-hint")).toBeNull();

    // A new chat: the conversation is over, and the tip may show, at the title bar's trailing end.
    fireEvent.click(screen.getByRole("button", { name: "Новая задача" }));
    await settle();
    expect(document.querySelector(".titlebar-trailing .remote-hint")?.textContent).toContain("ВЕЛОРА теперь на телефоне");
    vi.unstubAllGlobals();
  }, 30_000);
});

describe("the record sections in the sidebar", () => {
  it("draws a tile per section; a tile opens its section, and a chat chosen in the list leaves it for the chat", async () => {
    legal = { accepted: true, previously_accepted: true, terms_version: "5", privacy_version: "4" };
    localStorage.setItem("velora-computer-consent-decision-v1", "deferred");
    localStorage.setItem("velora-sidebar", "open");
    const features = { finance: true, sections: { notes: true } };
    shell.on("api_public_get", ok({ serviceEnabled: true, signup: { guestEnabled: true }, features }));
    shell.on("api_request", (args) => ok(args.path === "/me" ? { plan: null, legal } : args.path === "/config" ? { serviceEnabled: true, features } : {}));
    const { MainApp } = await import("./MainApp");
    const { installRecords } = await import("./recordsWiring");
    const { mainWindowChats } = await import("../submit/mainWindow");
    installRecords();
    // The screen loads on first opening; loaded here, the tile's click finds it at once on a busy machine.
    await import("../sections/finance/FinanceScreen");
    render(<MainApp />);
    await settle();
    await settle();
    const chatId = mainWindowChats().list.activeChatId;
    const sidebar = document.querySelector(".workspace-sidebar") as HTMLElement;
    const tiles = () => [...sidebar.querySelectorAll(".section-tile")].map((b) => `${b.textContent?.trim()}${b.getAttribute("aria-current") ? " *" : ""}`);
    expect(tiles()).toEqual(["Мои финансы", "Заметки"]);

    fireEvent.click(screen.getByRole("button", { name: "Мои финансы" }));
    await settle();
    expect(await screen.findByRole("region", { name: "Мои финансы" }, { timeout: 15_000 })).toBeTruthy();
    expect(tiles()).toEqual(["Мои финансы *", "Заметки"]);
    expect(sidebar.querySelector('.task-select[aria-current="page"]')).toBeNull();

    fireEvent.click(sidebar.querySelector(".task-select") as HTMLElement);
    await settle();
    expect(document.querySelector(".section-frame")).toBeNull();
    expect(document.querySelector(".chat-column")).not.toBeNull();
    expect(tiles()).toEqual(["Мои финансы", "Заметки"]);
    expect(mainWindowChats().list.activeChatId).toBe(chatId);
  }, 60_000);
});

describe("«Новая задача» from a record section", () => {
  it("leaves the section for the new chat, and pressing it again shows that same empty chat instead of piling up more", async () => {
    legal = { accepted: true, previously_accepted: true, terms_version: "5", privacy_version: "4" };
    seedChats();
    localStorage.setItem("velora-chats-v1", JSON.stringify(JSON.parse(localStorage.getItem("velora-chats-v1")!).filter((c: { id: string }) => c.id !== "c-empty")));
    localStorage.setItem("velora-sidebar", "open");
    const features = { finance: true };
    shell.on("api_public_get", ok({ serviceEnabled: true, signup: { guestEnabled: true }, features }));
    shell.on("api_request", (args) => ok(args.path === "/me" ? { plan: null, legal } : args.path === "/config" ? { serviceEnabled: true, features } : {}));
    for (const cmd of ["session_prune", "session_delete", "chat_store_write", "chat_store_index"]) shell.on(cmd, ok(null));
    const { MainApp } = await import("./MainApp");
    const { installRecords } = await import("./recordsWiring");
    const { mainWindowChats } = await import("../submit/mainWindow");
    installRecords();
    await import("../sections/finance/FinanceScreen");
    render(<MainApp />);
    await settle();
    await settle();
    const visibleChats = () => mainWindowChats().list.getSnapshot().chats.filter((c) => !c.section);
    expect(visibleChats()).toHaveLength(1);
    const sidebar = document.querySelector(".workspace-sidebar") as HTMLElement;
    const newTask = () => fireEvent.click(sidebar.querySelector(".new-task") as HTMLElement);
    for (let i = 0; i < 3; i++) {
      fireEvent.click(screen.getByRole("button", { name: "Мои финансы" }));
      expect(await screen.findByRole("region", { name: "Мои финансы" }, { timeout: 15_000 })).toBeTruthy();
      newTask();
      await settle();
      expect(document.querySelector(".section-frame")).toBeNull();
      expect(document.querySelector(".chat-header .chat-title")?.textContent).toBe("Новая задача");
      expect(visibleChats()).toHaveLength(2);
    }
    // Ctrl+N on the empty chat shows it again as well.
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "n", code: "KeyN", ctrlKey: true, cancelable: true }));
    await settle();
    expect(visibleChats()).toHaveLength(2);
    const fresh = visibleChats().find((c) => c.messages.length === 0)!;
    expect(mainWindowChats().list.activeChatId).toBe(fresh.id);
    expect(sidebar.querySelector('.task-select[aria-current="page"]')?.textContent).toContain("Новая задача");
  }, 60_000);
});

// ---- the chat screen's pieces, as the window mounts them ---------------------------------------

const at = "2026-03-01T10:00:00.000Z";
function finishedTask(id: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    title: "Отчёт за март",
    request: "Сделай отчёт за март",
    amendments: [],
    plan: [],
    logs: [],
    toolCalls: [],
    provider: "velora",
    model: "auto",
    usage: { inputTokens: 0, cachedInputTokens: 0, outputTokens: 0 },
    startedAt: at,
    finishedAt: at,
    status: "completed",
    summary: "Отчёт готов.",
    source: "main",
    events: [],
    artifacts: [],
    ...extra,
  };
}
function seedChats(): void {
  const done = {
    id: "c-done",
    title: "Отчёт за март",
    titleSource: "user",
    createdAt: at,
    updatedAt: at,
    messages: [
      { id: "m1", role: "user", content: "Сделай отчёт за март", createdAt: at },
      { id: "m2", role: "assistant", content: "", createdAt: at, task: finishedTask("t-done") },
    ],
  };
  const empty = { id: "c-empty", title: "Новая задача", titleSource: "local", createdAt: at, updatedAt: "2026-03-01T09:00:00.000Z", messages: [] };
  localStorage.setItem("velora-chats-v1", JSON.stringify([done, empty]));
  localStorage.setItem("velora-active-chat", "c-done");
  localStorage.setItem("velora-computer-consent-decision-v1", "deferred");
  localStorage.setItem("velora-onboarding-v1", "done");
}

describe("the window mounts the chat screen's pieces", () => {
  beforeEach(() => {
    legal = { accepted: true, previously_accepted: true, terms_version: "5", privacy_version: "4" };
    seedChats();
    shell.on("upload_trace", ok("traces/t-done.json"));
    for (const cmd of ["session_prune", "session_delete", "chat_store_write", "chat_store_index"]) shell.on(cmd, ok(null));
  });
  // The list's debounced save of one case must not land in the next case's storage.
  afterEach(async () => {
    cleanup();
    const { mainChatList } = await import("../chats/mainList");
    await mainChatList().saveNow();
  });
  const posted = (path: string) => shell.calls("api_request").filter((c) => c.args.path === path).map((c) => c.args.body);

  // The panel preference has no control in this build: a user's run never shows the panel nor tells
  // it a task. An automation run can turn it on, and only then does the finished task reach the panel.
  it.each([
    ["a user's run", false],
    ["an automation run", true],
  ])("in %s the panel is shown and told the tasks only once the preference is on", async (_, automation) => {
    if (automation) window.__VELORA_AUTOMATION__ = true;
    try {
      for (const cmd of ["panel_show", "panel_hide"]) shell.on(cmd, ok(null));
      const states = () => shell.emits().filter((e) => e.emit === "panel://state");
      const { MainApp } = await import("./MainApp");
      render(<MainApp />);
      await settle();
      await settle();
      expect(shell.calls("panel_hide").length).toBeGreaterThan(0);
      expect(shell.calls("panel_show")).toHaveLength(0);
      expect(states()).toHaveLength(0);
      if (!automation) {
        expect(window.__VELORA_MAIN_E2E__).toBeUndefined();
        return;
      }
      act(() => window.__VELORA_MAIN_E2E__!.setPanelPreference(true));
      await settle();
      expect(shell.calls("panel_show")).toHaveLength(1);
      const sent = states().at(-1);
      expect(sent?.target).toBe("floating-panel");
      expect(sent?.payload).toMatchObject({ chatId: "c-done", taskId: "t-done", view: { status: "done", capsuleLabel: "Готово" } });
      expect((sent?.payload as { live?: boolean }).live).not.toBe(false);
    } finally {
      delete window.__VELORA_AUTOMATION__;
      delete window.__VELORA_MAIN_E2E__;
    }
  });

  it("a finished task gets the labelled rating and the report row, and both reach the backend", async () => {
    const { MainApp } = await import("./MainApp");
    render(<MainApp />);
    await settle();
    await settle();
    expect(screen.getByText("Получилось?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Да, получилось" }));
    await settle();
    expect(posted("/telemetry/feedback")).toEqual([{ task_id: "t-done", feedback: "positive", reason: null, comment: null }]);
    expect(screen.getByText("Спасибо за оценку")).toBeTruthy();

    fireEvent.click(screen.getByText("Сообщить о проблеме"));
    await settle();
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("Задача «Отчёт за март»");
    fireEvent.change(dialog.querySelector("textarea")!, { target: { value: "  не тот месяц  " } });
    fireEvent.click(Array.from(dialog.querySelectorAll("button")).find((b) => b.textContent?.trim() === "Отправить")!);
    await settle();
    expect(posted("/telemetry/report")).toEqual([{ task_id: "t-done", message: "не тот месяц", object_key: "traces/t-done.json" }]);
    expect(screen.getByText("Спасибо! Отчёт отправлен — мы разберём, что пошло не так.")).toBeTruthy();
    fireEvent.click(screen.getByText("Готово"));
    await settle();
    expect(screen.getByText("Отчёт о проблеме отправлен")).toBeTruthy();
  }, 30_000);

  it("a task that changed the memory shows its mark, whose link opens the memory settings", async () => {
    const chats = JSON.parse(localStorage.getItem("velora-chats-v1")!);
    chats[0].messages[1].task.memoryChanges = [{ action: "add", text: "Бухгалтер в агентстве" }];
    localStorage.setItem("velora-chats-v1", JSON.stringify(chats));
    shell.on("api_public_get", ok({ serviceEnabled: true, signup: { guestEnabled: true }, features: { memory: true } }));
    shell.on("api_request", (args) => {
      if (args.path === "/me") return ok({ plan: null, legal });
      if (args.path === "/config") return ok({ serviceEnabled: true, features: { memory: true } });
      if (String(args.path).startsWith("/memory/v1/changes")) return ok({ records: [], rev: 0, more: false });
      return ok({});
    });
    const { MainApp } = await import("./MainApp");
    (await import("./recordsWiring")).installRecords();
    render(<MainApp />);
    await settle();
    await settle();
    // The mark waits for the memory feature, which the window learns from the service's answer.
    fireEvent.click(await screen.findByText("Память обновлена", undefined, { timeout: 10_000 }));
    expect(screen.getByText("Бухгалтер в агентстве")).toBeTruthy();
    fireEvent.click(screen.getByText("Управлять памятью"));
    await settle();
    expect(await screen.findByText("Запоминать и учитывать", undefined, { timeout: 10_000 })).toBeTruthy();
  }, 30_000);

  it("a refused rating says so, keeps the reason and comment, and is sent once per press", async () => {
    shell.on("api_request", (args) => {
      if (args.path === "/me") return ok({ plan: null, legal });
      if (args.path === "/telemetry/feedback") return fail({ code: "server_error", message: "boom", status: 500 });
      if (args.path === "/config") return ok({ serviceEnabled: true });
      return ok({});
    });
    const { MainApp } = await import("./MainApp");
    render(<MainApp />);
    await settle();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Нет, не получилось" }));
    fireEvent.click(screen.getByText("Неверный результат"));
    fireEvent.change(screen.getByLabelText("Комментарий (необязательно)"), { target: { value: "цифры не те" } });
    fireEvent.click(screen.getByText("Отправить"));
    await settle();
    expect(posted("/telemetry/feedback")).toHaveLength(1);
    expect(screen.getByRole("alert").textContent).toBe("Не удалось отправить оценку. Попробуйте ещё раз.");
    expect(screen.getByText("Неверный результат").getAttribute("aria-pressed")).toBe("true");
    expect((screen.getByLabelText("Комментарий (необязательно)") as HTMLTextAreaElement).value).toBe("цифры не те");
  }, 30_000);

  it("mounts the bell, the chat header, the access menu and the account button; the menu's feedback opens its dialog", async () => {
    const { MainApp } = await import("./MainApp");
    render(<MainApp />);
    await settle();
    await settle();
    expect(document.querySelector(".titlebar .bell-button")).not.toBeNull();
    expect(document.querySelector(".chat-header .chat-title")?.getAttribute("title")).toBe("Отчёт за март");
    expect(document.querySelector(".account-button")?.textContent?.trim()).toBe("Гость");

    fireEvent.click(screen.getByRole("button", { name: "Меню" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Оставить отзыв" }));
    await settle();
    expect(screen.getByRole("dialog").textContent).toContain("Предложение, критика или просто впечатление — мы читаем всё.");
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    await settle();

    fireEvent.click(screen.getByText("С вопросами"));
    fireEvent.click(screen.getByText("Полный доступ"));
    await settle();
    expect(localStorage.getItem("velora-permission-mode")).toBe("full");
  }, 30_000);

  it("deleting a chat with messages asks first; an empty chat goes at once; back returns to a chat still there", async () => {
    const { MainApp } = await import("./MainApp");
    render(<MainApp />);
    await settle();
    await settle();
    const back = () => screen.getByRole("button", { name: "Назад" }) as HTMLButtonElement;
    expect(back().disabled).toBe(true);
    fireEvent.click(screen.getAllByText("Новая задача").find((e) => e.closest(".task-select"))!);
    await settle();
    expect(back().disabled).toBe(false);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", code: "ArrowLeft", altKey: true, cancelable: true }));
    await settle();
    expect(document.querySelector(".chat-header .chat-title")?.textContent).toBe("Отчёт за март");

    fireEvent.click(screen.getByRole("button", { name: "Действия с задачей" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Удалить задачу" }));
    await settle();
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("Удалить задачу?");
    expect(dialog.textContent).toContain("«Отчёт за март»");
    fireEvent.click(screen.getByText("Отмена"));
    await settle();
    expect(document.querySelectorAll(".task-item")).toHaveLength(2);

    // The empty chat's own delete button: no question.
    const emptyRow = Array.from(document.querySelectorAll(".task-item")).find((li) => li.textContent?.includes("Новая задача"))!;
    fireEvent.click(emptyRow.querySelector(".task-delete")!);
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    // One chat left: the list folds away, and no history entry leads to the deleted chat.
    expect(document.querySelector(".desktop-shell.sidebar-collapsed")).not.toBeNull();
    expect(document.querySelector(".chat-header .chat-title")?.textContent).toBe("Отчёт за март");
    expect(back().disabled).toBe(true);
  }, 30_000);

  it("the chat header's toggle asks the pane's state, then creates, closes or shows the chat's browser; expanded, the pane fills the window", async () => {
    const { MainApp } = await import("./MainApp");
    // The native side as it answers: the pane's state per chat, and a state event for each change.
    let pane = { chatId: "c-done", exists: false, open: false, url: null as string | null, loaded: false };
    const report = (patch: Partial<typeof pane>) => {
      pane = { ...pane, ...patch };
      shell.event("browser-panel-state", pane);
    };
    shell.on("browser_panel_status", () => ok(pane));
    shell.on("browser_panel_create", () => (report({ exists: true, open: true, url: "about:blank" }), ok(null)));
    shell.on("browser_panel_show", () => (report({ open: true }), ok(null)));
    shell.on("browser_panel_close", () => (report({ open: false }), ok(null)));
    for (const cmd of ["browser_panel_set_bounds", "browser_panel_hide"]) shell.on(cmd, ok(null));
    render(<MainApp />);
    await settle();
    await settle();
    const toggle = () => document.querySelector(".chat-header button[aria-pressed]") as HTMLButtonElement;
    const sent = () => shell.calls().map((c) => c.cmd).filter((c) => /^browser_panel_(status|create|show|close)$/.test(c));

    expect(toggle().getAttribute("aria-label")).toBe("Открыть встроенный браузер");
    const before = sent().length;
    fireEvent.click(toggle());
    await settle();
    expect(sent().slice(before)).toEqual(["browser_panel_status", "browser_panel_create", "browser_panel_status"]);
    expect(document.querySelector(".desktop-shell.browser-open .browser-pane")).not.toBeNull();
    expect(toggle().getAttribute("aria-label")).toBe("Скрыть встроенный браузер");
    expect(toggle().getAttribute("aria-pressed")).toBe("true");

    fireEvent.click(screen.getByRole("button", { name: "Развернуть браузер на всё окно" }));
    await settle();
    expect(document.querySelector(".desktop-shell.browser-expanded")).not.toBeNull();
    // A pane closed while expanded opens again beside the chat.
    fireEvent.click(toggle());
    await settle();
    expect(document.querySelector(".browser-pane")).toBeNull();
    expect(toggle().getAttribute("aria-label")).toBe("Открыть встроенный браузер");

    const again = sent().length;
    fireEvent.click(toggle());
    await settle();
    expect(sent().slice(again)).toEqual(["browser_panel_status", "browser_panel_show", "browser_panel_status"]);
    expect(document.querySelector(".desktop-shell.browser-open .browser-pane")).not.toBeNull();
  }, 30_000);

  it("a browser the program cannot open is said above the chat, and put away by its button", async () => {
    const { MainApp } = await import("./MainApp");
    const refused =
      "Не удалось открыть встроенный браузер: программе не хватает системных ресурсов (открытых файлов). Закройте браузер в других задачах и повторите.";
    shell.on("browser_panel_status", () => ok({ chatId: "c-done", exists: false, open: false, url: null, loaded: false }));
    shell.on("browser_panel_create", fail(refused));
    render(<MainApp />);
    await settle();
    await settle();
    fireEvent.click(document.querySelector(".chat-header button[aria-pressed]") as HTMLButtonElement);
    await settle();
    const banner = () => document.querySelector('.status-banner[data-kind="browser_refused"]');
    expect(banner()?.textContent).toContain(refused);
    fireEvent.click(screen.getByRole("button", { name: "Скрыть" }));
    await settle();
    expect(banner()).toBeNull();
  }, 30_000);

  it("renaming refuses a blank name and one over 80 characters, and takes a good one", async () => {
    const { MainApp } = await import("./MainApp");
    render(<MainApp />);
    await settle();
    await settle();
    for (const [name, error] of [
      ["   ", "Введите название задачи"],
      ["д".repeat(81), "Название длиннее 80 символов — сократите его"],
    ] as const) {
      fireEvent.click(screen.getByRole("button", { name: "Действия с задачей" }));
      fireEvent.click(screen.getByRole("menuitem", { name: "Переименовать" }));
      await settle();
      const input = screen.getByRole("dialog").querySelector("input")!;
      fireEvent.change(input, { target: { value: name } });
      fireEvent.click(screen.getByText("Сохранить"));
      await settle();
      expect(screen.getByRole("dialog").textContent).toContain(error);
      fireEvent.click(screen.getByText("Отмена"));
      await settle();
    }
    fireEvent.click(screen.getByRole("button", { name: "Действия с задачей" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Переименовать" }));
    await settle();
    fireEvent.change(screen.getByRole("dialog").querySelector("input")!, { target: { value: "Итоги марта" } });
    fireEvent.click(screen.getByText("Сохранить"));
    await settle();
    expect(document.querySelector(".chat-header .chat-title")?.textContent).toBe("Итоги марта");
  }, 30_000);
});
