// The workspace laid out by real Chromium with the page's own style sheets, in an 820-px-high
// window: what a user can reach must lie inside it. The screens are rendered here as the window
// renders them (the section's task run by the real queue and agent loop), then measured there.

import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterAll, afterEach, beforeEach, describe, expect, it } from "vitest";
import { calls, installHarness, toolCall, type Harness } from "../agent/testing/harness";
import { fail, ok } from "../testing/fakeShell";
import { installFakeAudio, type FakeAudio } from "../testing/fakeAudio";
import { closeLayoutBrowser, layOut, usePageFont, type Box } from "../testing/layout";
import { mainWindowChats } from "../submit/mainWindow";
import { resetSubmitInputs, setSubmitInputs } from "../submit/inputs";
import { financeModule } from "../records/finance";
import { CARD_ID } from "../records/finance/model";
import { account, backendTransport, engineWith } from "../records/finance/testing";
import { registerSection, sectionStoreOver, unregisterSection, type SectionStore } from "../records/sections";
import { InPageRecordsBackend } from "../records/testing/inPageBackend";
import { inMemoryStorage } from "../records/vault/memoryStorage";
import { VaultSync } from "../records/vault/VaultSync";
import { CalendarVault } from "../records/calendar/model";
import { calendarModule } from "../records/calendar/section";
import { deviceZone } from "../records/calendar/zones";
import { FinanceScreen } from "../sections/finance/FinanceScreen";
import { CalendarScreen, ZONE_KEY } from "../sections/calendar/CalendarScreen";
import { SectionHostContext } from "../sections/frame/host";
import { BrowserPane } from "../workspace/browser/BrowserPane";
import { ChatHeader, Sidebar } from "../workspace/nav/Sidebar";
import { RemoteButton } from "../remote/RemoteButton";
import { StatusBanner } from "../config/StatusBanner";
import { dictionary } from "../i18n/language";
import { Workspace, type WorkspaceProps } from "./Workspace";

const WINDOW = { width: 1280, height: 820 };
const none = () => undefined;

function shell(parts: Partial<WorkspaceProps>): ReactNode {
  return (
    <Workspace
      sidebar={null}
      chat={null}
      banner={null}
      offer={null}
      dialogs={null}
      curtain={null}
      collapsed
      onToggleSidebar={none}
      onNewChat={none}
      onSearch={none}
      onBack={none}
      onForward={none}
      canBack={false}
      canForward={false}
      menu={[]}
      composerLock={{ locked: false, reason: null }}
      browser={{ shown: false, expanded: false, overlay: false }}
      {...parts}
    />
  );
}

// The rendered window, laid out; the boxes of the given selectors (null for one not there).
async function measure(selectors: Record<string, string>, window: { width: number; height: number } = WINDOW): Promise<Record<string, Box | null>> {
  const laid = await layOut(document.body.firstElementChild!.innerHTML, window);
  try {
    const out: Record<string, Box | null> = {};
    for (const [name, selector] of Object.entries(selectors)) out[name] = await laid.box(selector);
    return out;
  } finally {
    await laid.close();
  }
}

const inside = (box: Box | null, window: { width: number; height: number } = WINDOW) =>
  !!box && box.top >= 0 && box.left >= 0 && box.bottom <= window.height && box.right <= window.width;
const overlaps = (a: Pick<Box, "left" | "top" | "right" | "bottom">, b: Pick<Box, "left" | "top" | "right" | "bottom">) =>
  a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const SIZES = [
  { width: 1280, height: 820 },
  { width: 1024, height: 700 },
] as const;
// The chat list open beside the section, as a user with a few chats has it.
const openList = () => ({ collapsed: false, sidebar: <Sidebar chats={[]} activeId={null} onSelect={none} onNew={none} onDelete={none} /> });
// How much of the composer's placeholder the field leaves out, in the page's own font (the system
// font standing in for it elsewhere here is wider than the page's).
async function placeholderCut(laid: Awaited<ReturnType<typeof layOut>>): Promise<{ text: string; need: number; room: number }> {
  await usePageFont(laid.page);
  return laid.page.evaluate(() => {
    const input = document.querySelector(".frame-composer input") as HTMLInputElement;
    const style = getComputedStyle(input);
    const text = document.createElement("span");
    text.style.font = style.font;
    text.style.whiteSpace = "pre";
    text.textContent = input.placeholder;
    document.body.appendChild(text);
    const need = text.getBoundingClientRect().width;
    text.remove();
    return { text: input.placeholder, need, room: input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) };
  });
}
// A dock as tall as a recorded card with its chips and a reply make it.
function tallDock(height = 240): void {
  const lines = document.querySelector(".frame-dock-lines")!;
  const card = document.createElement("div");
  card.className = "frame-card";
  card.style.height = `${height}px`;
  lines.appendChild(card);
}

afterAll(() => closeLayoutBrowser());
afterEach(() => cleanup());

describe.each(SIZES)("a section's dock in a $width × $height window", (size) => {
  let h: Harness;
  let audio: FakeAudio;
  beforeEach(async () => {
    localStorage.clear();
    h = installHarness();
    audio = installFakeAudio();
    for (const cmd of ["context_snapshot", "chat_store_write", "chat_store_index", "session_prune", "session_delete", "cancel_tool", "voice_audio", "voice_stop", "voice_cancel", "attachment_preview"])
      h.shell.on(cmd, ok(null));
    h.shell.on("wake_word_get_settings", ok({}));
    h.shell.on("backend_info", ok({ os: "linux", os_version: "" }));
    h.shell.on("voice_start", fail({ code: "network_unavailable", message: "Нет связи с распознаванием: Connection refused", status: 0 }));
    const receipt = "/home/user/Загрузки/чек-из-магазина-у-дома.jpg";
    h.shell.on("select_attachment_files", ok([receipt]));
    h.shell.on("describe_attachments", ok([{ path: receipt, name: "чек-из-магазина-у-дома.jpg", kind: "file", size: 48_000, image: true }]));
    setSubmitInputs({ session: { signedIn: () => true }, config: { current: () => ({ features: { finance: true } }) } });
    registerSection(financeModule);
    const { sync } = await engineWith([account(CARD_ID, { name: "Карта" })]);
    // A notice stands over the section as the window puts it there: the frame shares the column with it.
    const banner = <StatusBanner banner={{ kind: "superseded", message: dictionary().chat.banner.superseded, dismissible: true, alert: false }} />;
    render(
      shell({
        ...openList(),
        banner,
        chat: (
          <SectionHostContext.Provider value={{ voice: { enabled: true, sampleRateHertz: 16_000 }, composerLock: { locked: false, reason: null }, starterWorkspace: null }}>
            <FinanceScreen store={sectionStoreOver("finance", sync) as SectionStore} today="2026-06-15" />
          </SectionHostContext.Provider>
        ),
      }),
    );
  });
  afterEach(async () => {
    // The next case's phrase must find the section chat free again.
    const chat = mainWindowChats().list.sectionChat("finance");
    if (chat) {
      const { queue } = mainWindowChats();
      queue.stop(chat.id);
      await waitFor(() => expect(queue.getState().runningTasks.has(chat.id) || queue.getState().queuedTasks.has(chat.id)).toBe(false), { timeout: 5000 });
    }
    unregisterSection("finance");
    resetSubmitInputs();
    audio.remove();
    h.remove();
  });

  const dock = () => document.querySelector(".frame-dock") as HTMLElement;
  const say = (text: string) => {
    fireEvent.change(screen.getByRole("textbox", { name: "Записать или спросить ВЕЛОРУ" }), { target: { value: text } });
    fireEvent.click(within(dock()).getByRole("button", { name: "Отправить" }));
  };

  // The question takes typed text only, so its composer holds no attachment; the permission's does.
  it.each([
    ["a question", "такси вчера", () => calls(toolCall("ask_user", { questions: [{ question: "Сколько стоило такси до вокзала, и с какой карты платили?", options: [{ label: "640 ₽ · с карты" }, { label: "710 ₽ · наличными" }, { label: "Другая сумма" }] }] }, "q1")), "Нужно уточнение", false],
    ["a permission request", "удали старые выписки", () => calls(toolCall("delete_file", { path: "/home/user/Документы" }, "d1")), /Документы/, true],
  ] as const)("with %s open and a failed dictation keeps the field, «Остановить» and the note inside the window", async (_, phrase, step, card, attach) => {
    h.script("*", step(), { pending: true });
    say(phrase);
    await screen.findByRole("region", { name: card }, { timeout: 5000 });
    within(dock()).getByRole("button", { name: "Остановить" });
    if (attach) {
      await act(async () => void fireEvent.click(within(dock()).getByRole("button", { name: "Прикрепить" })));
      await waitFor(() => expect(dock().querySelector(".attachment-chip")).not.toBeNull());
    }
    await act(async () => void fireEvent.click(within(dock()).getByRole("button", { name: "Продиктовать" })));
    await waitFor(() => expect(dock().querySelector(".dictation-status")?.textContent).toContain("Не удалось начать запись"));
    const box = await measure(
      { field: ".frame-composer input", stop: ".frame-stop", send: ".frame-composer button[type=submit]", note: ".frame-composer .dictation-status", chip: ".frame-composer .attachment-chip", card: ".frame-dock .task-card", body: ".frame-main", header: ".frame-header", title: ".frame-title", history: ".frame-header > .button-quiet" },
      size,
    );
    for (const name of ["field", "stop", "send", "note", ...(attach ? ["chip"] : [])]) expect(inside(box[name], size), `${name} ${JSON.stringify(box[name])}`).toBe(true);
    // The card starts on screen, and the body gives way but keeps room to read.
    expect(box.card!.top).toBeGreaterThanOrEqual(0);
    expect(box.card!.top).toBeLessThan(box.field!.top);
    expect(box.body!.height).toBeGreaterThanOrEqual(size.height * 0.35);
    // The composer's whole placeholder shows beside the stop of the running task.
    const laid = await layOut(document.body.firstElementChild!.innerHTML, size);
    try {
      const cut = await placeholderCut(laid);
      expect(cut.need, JSON.stringify(cut)).toBeLessThanOrEqual(cut.room);
    } finally {
      await laid.close();
    }
    // The header in one row, every control of it within the window.
    expect(Math.abs(box.history!.top - box.title!.top)).toBeLessThan(12);
    expect(box.header!.height).toBeLessThan(64);
    expect(box.history!.right).toBeLessThanOrEqual(size.width);
  });
});

describe("the calendar's panels in an 820-px window", () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem(ZONE_KEY, deviceZone());
    registerSection(calendarModule);
  });
  afterEach(() => unregisterSection("calendar"));

  async function calendarIn(parts: Partial<WorkspaceProps> = {}) {
    const now = Date.UTC(2026, 11, 17, 9, 0);
    const backend = new InPageRecordsBackend();
    backend.put("/vault/v1/calendar", { id: "settings", kind: "settings", updatedAt: 1000, data: { tz: "Europe/Moscow", dayStart: "09:00", defaultRemind: 15, weekStart: 1, channels: ["push", "pc"], pushText: true, brief: false } });
    backend.put("/vault/v1/calendar", { id: "e1", kind: "event", updatedAt: 1001, data: { title: "Стоматолог", start: "2026-12-17T15:00", end: "2026-12-17T16:00", tz: "Europe/Moscow", remind: [15], source: "manual" } });
    const sync = new VaultSync({ userId: "u1", transport: backendTransport(backend, "/vault/v1/calendar"), storage: inMemoryStorage(), now: () => now });
    await sync.load();
    await sync.sync();
    const store = sectionStoreOver("calendar", sync) as SectionStore;
    Object.assign(store, { calendar: new CalendarVault(sync, "Europe/Moscow") });
    render(shell({ ...parts, chat: <CalendarScreen store={store} now={now} permission={async () => "granted"} /> }));
  }

  it.each(SIZES)("at $width × $height the new-entry form stands by the day, clear of the month and the day's card, its actions in sight over a tall dock", async (size) => {
    await calendarIn(openList());
    fireEvent.click(await screen.findByRole("button", { name: "Новая запись" }));
    await waitFor(() => expect(document.querySelector(".calendar-form")).not.toBeNull());
    tallDock();
    const box = await measure({ form: ".calendar-form", grid: ".calendar-grid", day: ".calendar-day", actions: ".calendar-form-actions", body: ".frame-body", dock: ".frame-dock", side: ".calendar-side", layout: ".calendar-layout", header: ".frame-header" }, size);
    expect(overlaps(box.form!, box.grid!), `${JSON.stringify(box.form)} over the month ${JSON.stringify(box.grid)}`).toBe(false);
    expect(overlaps(box.form!, box.day!), `${JSON.stringify(box.form)} over the day ${JSON.stringify(box.day)}`).toBe(false);
    expect(box.grid!.right).toBeLessThanOrEqual(size.width);
    expect(box.actions!.top).toBeGreaterThanOrEqual(box.body!.top);
    expect(box.actions!.bottom).toBeLessThanOrEqual(box.dock!.top);
    expect(box.actions!.bottom).toBeLessThanOrEqual(box.body!.bottom);
  });

  it.each([
    ["the new-entry form", "Новая запись", ".calendar-form"],
    ["the settings panel", "Настройки календаря", ".calendar-settings"],
  ])("%s opens under the section's header, never over «История» and the settings", async (_, button, panel) => {
    await calendarIn();
    fireEvent.click(await screen.findByRole("button", { name: button }));
    await waitFor(() => expect(document.querySelector(panel)).not.toBeNull());
    const box = await measure({ header: ".frame-header", panel, history: ".frame-header > .button-quiet" });
    expect(box.panel!.top).toBeGreaterThanOrEqual(box.header!.bottom);
    // The form scrolls with the body, the settings panel within itself.
    if (panel === ".calendar-settings") expect(box.panel!.bottom).toBeLessThanOrEqual(WINDOW.height);
    expect(box.history!.bottom).toBeLessThanOrEqual(box.panel!.top);
  });
});

describe.each(SIZES)("the finance form in a $width × $height window", (size) => {
  beforeEach(() => {
    localStorage.clear();
    setSubmitInputs({ session: { signedIn: () => true }, config: { current: () => ({ features: { finance: true } }) } });
    registerSection(financeModule);
  });
  afterEach(() => {
    unregisterSection("finance");
    resetSubmitInputs();
  });

  it("stands beside the month, the balances of «Счета» in view, its actions in sight", async () => {
    const { sync } = await engineWith([account(CARD_ID, { name: "Карта", openingBalance: 8_512_000 }), account("acc-2", { name: "Сбер Зарплатная", openingBalance: 12_345_600 })]);
    render(shell({ ...openList(), chat: <FinanceScreen store={sectionStoreOver("finance", sync) as SectionStore} today="2026-06-15" /> }));
    fireEvent.click(await screen.findByRole("button", { name: "Записать вручную" }));
    await waitFor(() => expect(document.querySelector(".finance-form")).not.toBeNull());
    const laid = await layOut(document.body.firstElementChild!.innerHTML, size);
    try {
      const form = (await laid.box(".finance-form"))!;
      const actions = (await laid.box(".finance-form-actions"))!;
      const dock = (await laid.box(".frame-dock"))!;
      const balances = await laid.page.evaluate(() => [...document.querySelectorAll(".finance-accounts li > :last-child")].map((e) => e.getBoundingClientRect().toJSON()));
      expect(balances.length).toBeGreaterThan(0);
      for (const b of balances) expect(overlaps(form, b), `${JSON.stringify(form)} over ${JSON.stringify(b)}`).toBe(false);
      expect(form.right).toBeLessThanOrEqual(size.width);
      expect(actions.bottom).toBeLessThanOrEqual(dock.top);
      expect(actions.top).toBeGreaterThan(form.top);
      // The composer's whole placeholder shows.
      const cut = await placeholderCut(laid);
      expect(cut.need, JSON.stringify(cut)).toBeLessThanOrEqual(cut.room);
    } finally {
      await laid.close();
    }
  });
});

describe("the finance month picker", () => {
  beforeEach(() => {
    localStorage.clear();
    registerSection(financeModule);
  });
  afterEach(() => unregisterSection("finance"));

  it("opens under its own button, which stays in view to close it again", async () => {
    const { sync } = await engineWith([account(CARD_ID, { name: "Карта" })]);
    render(shell({ ...openList(), chat: <FinanceScreen store={sectionStoreOver("finance", sync) as SectionStore} today="2026-06-15" /> }));
    fireEvent.click(await screen.findByRole("button", { name: /^Выбрать месяц/ }));
    const box = await measure({ picker: ".finance-month-picker", button: ".finance-period" }, { width: 1024, height: 700 });
    expect(overlaps(box.picker!, box.button!), `${JSON.stringify(box.picker)} over ${JSON.stringify(box.button)}`).toBe(false);
    expect(box.picker!.top).toBeGreaterThanOrEqual(box.button!.bottom);
  });
});

describe("the phone tip", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [1280, 820],
    [1024, 700],
  ])("at %i × %i stands beside the phone button, clear of the chat's title and its buttons", async (width, height) => {
    render(
      shell({
        titleExtra: <RemoteButton available linked={false} appOffered appLinked={false} firstRunActive={false} settingsOpen={false} recordSectionOpen={false} onOpen={none} />,
        bell: <button type="button" className="titlebar-button bell-button" aria-label="Уведомления" />,
        chat: <ChatHeader title="Сводка закупок за третий квартал по всем поставщикам" onToggleBrowser={none} onDelete={none} />,
      }),
    );
    expect(document.querySelector(".remote-hint")).not.toBeNull();
    const laid = await layOut(document.body.firstElementChild!.innerHTML, { width, height });
    try {
      const hint = (await laid.box(".remote-hint"))!;
      const phone = (await laid.box(".titlebar-remote .titlebar-button"))!;
      const title = (await laid.page.evaluate(() => {
        const range = document.createRange();
        range.selectNodeContents(document.querySelector(".chat-title")!);
        const r = range.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      })) as Box;
      const buttons = await laid.page.evaluate(() => [...document.querySelectorAll(".chat-header button")].map((b) => b.getBoundingClientRect().toJSON()));
      expect(hint.left).toBeGreaterThanOrEqual(0);
      expect(hint.right).toBeLessThanOrEqual(width);
      // Beside: on the button's left, level with it.
      expect(hint.right).toBeLessThanOrEqual(phone.left);
      expect(hint.top).toBeLessThan(phone.bottom);
      expect(overlaps(hint, title), `${JSON.stringify(hint)} over the title ${JSON.stringify(title)}`).toBe(false);
      for (const b of buttons) expect(overlaps(hint, b), JSON.stringify(b)).toBe(false);
    } finally {
      await laid.close();
    }
  });
});

describe("the window frame", () => {
  it("shows an expanded browser pane over the whole window under the title bar, the chat list and the chat included", async () => {
    render(
      shell({
        collapsed: false,
        sidebar: <Sidebar chats={[]} activeId={null} onSelect={none} onNew={none} onDelete={none} />,
        chat: <div className="chat-view" />,
        browser: { shown: true, expanded: true, overlay: false, content: <BrowserPane chatId="c1" url="https://example.org/" expanded onToggleExpanded={none} /> },
      }),
    );
    const box = await measure({ pane: ".browser-column", title: ".titlebar", area: ".browser-area" });
    expect(box.pane).toMatchObject({ left: 0, right: WINDOW.width, top: box.title!.bottom, bottom: WINDOW.height });
    expect(box.area!.width).toBe(WINDOW.width);
  });

  it.each(SIZES)("at $width × $height gives the browser pane beside the chat its whole column, to the window's edge", async (size) => {
    render(
      shell({
        ...openList(),
        chat: <div className="chat-view" />,
        browser: { shown: true, expanded: false, overlay: false, content: <BrowserPane chatId="c1" url="https://example.org/" onToggleExpanded={none} /> },
      }),
    );
    const box = await measure({ column: ".browser-column", pane: ".browser-pane", chat: ".chat-column" }, size);
    expect(box.column!.right).toBe(size.width);
    expect(box.pane!.right).toBe(size.width);
    expect(box.pane!.left).toBeLessThanOrEqual(box.column!.left + 1);
    expect(box.chat!.right).toBeLessThanOrEqual(box.column!.left + 1);
  });

  it.each([
    // At most 1,040 px: min(640px, shell − 48), the chat keeping at least 360 px beside it.
    ["collapsed", { width: 1024, height: 700 }, true, 640],
    ["open", { width: 1024, height: 700 }, false, 1024 - 235 - 360],
    ["collapsed", { width: 1280, height: 820 }, true, Math.round(0.46 * 1280)],
  ] as const)("with the chat list %s at %o the pane in the flow is as wide as its token gives", async (_list, size, collapsed, width) => {
    render(
      shell({
        ...(collapsed ? { collapsed: true } : openList()),
        chat: <div className="chat-view" />,
        browser: { shown: true, expanded: false, overlay: false, content: <BrowserPane chatId="c1" url="https://example.org/" onToggleExpanded={none} /> },
      }),
    );
    const box = await measure({ column: ".browser-column", pane: ".browser-pane", chat: ".chat-column" }, size);
    expect(Math.abs(box.column!.width - width)).toBeLessThanOrEqual(1);
    expect(box.pane!.right).toBe(size.width);
    expect(box.chat!.width).toBeGreaterThanOrEqual(360 - 1);
  });

  it("cuts a long account address in the chat list, not the settings button beside it", async () => {
    render(
      shell({
        collapsed: false,
        sidebar: <Sidebar chats={[]} activeId={null} accountLabel="ekaterina.vinogradova-smirnova@mail.example.ru" onSelect={none} onNew={none} onDelete={none} onSettings={none} />,
      }),
    );
    const laid = await layOut(document.body.firstElementChild!.innerHTML, WINDOW);
    try {
      const side = await laid.box(".desktop-shell > .sidebar");
      const settings = await laid.box(".sidebar-bottom .icon-button");
      expect(settings!.right).toBeLessThanOrEqual(side!.right);
      expect(settings!.width).toBeGreaterThanOrEqual(30);
      // Neither the cell (with the width handle over its edge) nor the list in it scrolls sideways.
      const sideways = await laid.page.evaluate(() =>
        [".desktop-shell > .sidebar", ".workspace-sidebar"].filter((sel) => {
          const el = document.querySelector(sel) as HTMLElement;
          return getComputedStyle(el).overflowX !== "visible" && el.scrollWidth > el.clientWidth;
        }),
      );
      expect(sideways).toEqual([]);
    } finally {
      await laid.close();
    }
  });
});
