import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { dictionary } from "../../i18n/language";
import { emptyHistory, prune, step, visit, useNavigationHistory } from "../nav/history";
import { AppHeader, AppMenu, Sidebar } from "../nav/Sidebar";
import { ConfirmDialog, NotificationsBell, ProblemReportDialog, SearchDialog } from "./Screens";
import { highlight, searchChats, snippet } from "./search";

const d = dictionary().chat;

describe("navigation history", () => {
  it("keeps the last 100 of 150 switches and skips chats deleted meanwhile", () => {
    let h = emptyHistory();
    for (let i = 0; i < 150; i++) h = visit(h, i % 2 ? "a" : "b");
    expect(h.entries).toHaveLength(100);
    expect(h.index).toBe(99);
    h = visit(visit(visit(emptyHistory(), "a"), "view:finance"), "b");
    h = prune(h, new Set(["a", "b", "view:finance"]));
    const back = step(h, -1, new Set(["a", "b"]));
    expect(back?.entries[back.index]).toBe("a");
    const pruned = prune(visit(visit(visit(emptyHistory(), "a"), "x"), "a"), new Set(["a"]));
    expect(pruned).toEqual({ entries: ["a"], index: 0 });
    const same = visit(emptyHistory(), "a");
    expect(prune(same, new Set(["a"]))).toBe(same);
  });

  it("navigates back and forward through the hook", () => {
    const onNavigate = vi.fn();
    function Probe() {
      const [active, setActive] = useState("a");
      const nav = useNavigationHistory({ activeChatId: active, chatIds: ["a", "b"], onNavigate: (e) => (onNavigate(e), setActive(e)) });
      return (
        <>
          <button onClick={() => setActive("b")}>to b</button>
          <button disabled={!nav.canBack} onClick={nav.back}>
            back
          </button>
          <button disabled={!nav.canForward} onClick={nav.forward}>
            fwd
          </button>
        </>
      );
    }
    render(<Probe />);
    fireEvent.click(screen.getByText("to b"));
    fireEvent.click(screen.getByText("back"));
    expect(onNavigate).toHaveBeenLastCalledWith("a");
    expect((screen.getByText("fwd") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("sidebar and header", () => {
  it("marks phone-born chats, running chats and sorts by update", () => {
    const chats = [
      { id: "old", title: "Старая", updatedAt: "2026-01-01T00:00:00Z" },
      { id: "new", title: "С телефона", updatedAt: "2026-02-01T00:00:00Z", messages: [{ id: "m", role: "assistant", task: { remote: { channel: "app" } } }] },
    ];
    render(<Sidebar chats={chats} activeId="old" runningChatIds={new Set(["old"])} onSelect={() => undefined} onNew={() => undefined} onDelete={() => undefined} />);
    const titles = [...document.querySelectorAll(".task-title")].map((e) => e.textContent);
    expect(titles).toEqual(["С телефона", "Старая"]);
    expect(screen.getByTitle(d.sidebar.remote.app)).toBeTruthy();
    expect(screen.getByTitle(d.sidebar.running)).toBeTruthy();
    expect(screen.getAllByRole("button", { name: d.sidebar.delete })).toHaveLength(1);
  });
  it("draws the newest 100 rows; the earlier ones row draws 100 more, then reads the stored ones", async () => {
    const chat = (i: number) => ({ id: `c${i}`, title: `Задача ${i}`, updatedAt: new Date(Date.UTC(2026, 0, 1) - i * 60_000).toISOString() });
    let chats = Array.from({ length: 150 }, (_, i) => chat(i));
    let stored = 60;
    const load = vi.fn(async () => {
      chats = [...chats, ...Array.from({ length: stored }, (_, i) => chat(150 + i))];
      stored = 0;
      view.rerender(<Sidebar chats={chats} activeId="c0" earlier={{ stored, load }} onSelect={() => undefined} onNew={() => undefined} onDelete={() => undefined} />);
    });
    const view = render(<Sidebar chats={chats} activeId="c0" earlier={{ stored, load }} onSelect={() => undefined} onNew={() => undefined} onDelete={() => undefined} />);
    const titles = () => [...document.querySelectorAll(".task-title")].map((e) => e.textContent);
    expect(titles()).toHaveLength(100);
    expect(titles()[0]).toBe("Задача 0");
    // 200 rows asked, 150 read: the store is asked for its older ones.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: d.sidebar.showEarlier })));
    expect(load).toHaveBeenCalledTimes(1);
    expect(titles()).toHaveLength(200);
    fireEvent.click(screen.getByRole("button", { name: d.sidebar.showEarlier }));
    expect(titles()).toHaveLength(210);
    expect(titles().at(-1)).toBe("Задача 209");
    expect(screen.queryByRole("button", { name: d.sidebar.showEarlier })).toBeNull();
    expect(load).toHaveBeenCalledTimes(1);
  });
  it("shows the new-task button in the header only while the sidebar is collapsed", () => {
    const props = { canBack: false, canForward: false, onToggleSidebar: () => undefined, onNewChat: () => undefined, onSearch: () => undefined, onBack: () => undefined, onForward: () => undefined, shortcuts: { search: "Ctrl+K" } };
    const { rerender } = render(<AppHeader {...props} sidebarCollapsed />);
    expect(screen.queryByRole("button", { name: d.header.newTask })).not.toBeNull();
    expect(screen.getByRole("button", { name: d.header.search }).title).toBe(`${d.header.search} (Ctrl+K)`);
    rerender(<AppHeader {...props} sidebarCollapsed={false} />);
    expect(screen.queryByRole("button", { name: d.header.newTask })).toBeNull();
  });
});

describe("the application menu by keyboard", () => {
  // A window with the menu in its title bar and a main column that draws the chosen screen.
  function Window() {
    const [shown, setShown] = useState<string | null>(null);
    const item = (id: string) => ({ id, label: id, onSelect: () => setShown(id) });
    return (
      <>
        <header>
          <AppMenu sections={[[item("section"), item("dialog"), item("field")], [item("last")]]} variant="titlebar" />
          <button type="button">С телефона</button>
        </header>
        <main>
          {shown === "section" && <button type="button">Месяц</button>}
          {shown === "dialog" && (
            <div role="dialog" aria-label="Диалог">
              <button type="button">Закрыть</button>
            </div>
          )}
          {shown === "field" && <input aria-label="Поле" autoFocus />}
        </main>
      </>
    );
  }
  const openMenu = () => {
    render(<Window />);
    fireEvent.click(screen.getByRole("button", { name: d.header.menu }));
    return () => document.activeElement as HTMLElement;
  };

  it("Home and End go to the first and the last item", () => {
    const focused = openMenu();
    expect(focused().textContent).toBe("section");
    fireEvent.keyDown(focused(), { key: "End" });
    expect(focused().textContent).toBe("last");
    fireEvent.keyDown(focused(), { key: "Home" });
    expect(focused().textContent).toBe("section");
  });

  it.each([
    ["section", () => document.querySelector("main")],
    ["dialog", () => screen.getByRole("dialog", { name: "Диалог" })],
    ["field", () => screen.getByLabelText("Поле")],
  ])("after choosing %s the focus is in what it opened", async (id, where) => {
    const focused = openMenu();
    while (focused().textContent !== id) fireEvent.keyDown(focused(), { key: "ArrowDown" });
    fireEvent.click(focused());
    await waitFor(() => expect(document.activeElement).toBe(where()));
  });
});

const at = (min: number) => new Date(Date.UTC(2026, 0, 1, 10, min)).toISOString();

describe("chat search", () => {
  const chats = [
    { id: "c1", title: "Квартальный отчёт", updatedAt: at(50), messages: Array.from({ length: 10 }, (_, i) => ({ id: `m${i}`, role: i % 2 ? "assistant" : "user", content: `счёт номер ${i} для отчёта`, createdAt: at(i) })) },
    { id: "c2", title: "Другое", updatedAt: at(40), messages: [{ id: "x", role: "assistant", content: "", task: { summary: "Отчёт готов, счёт в таблице" }, createdAt: at(30) }] },
  ];
  const title = (c: { title?: string }) => c.title ?? "";

  it("gives title hits first, then at most 3 message hits per chat, newest first, all terms in any order", () => {
    const hits = searchChats(chats, "ОТЧЁТ", title);
    expect(hits.map((h) => [h.role, h.messageId ?? h.chatId])).toEqual([["title", "c1"], ["assistant", "x"], ["assistant", "m9"], ["user", "m8"], ["assistant", "m7"]]);
    expect(searchChats(chats, "таблице счёт", title).map((h) => h.messageId)).toEqual(["x"]);
    expect(searchChats(chats, "   ", title)).toEqual([]);
  });

  it("cuts snippets around the first term and marks every term", () => {
    const long = `начало ${"слово ".repeat(20)}искомое ${"хвост ".repeat(30)}`;
    const s = snippet(long, ["искомое"]);
    expect(s.startsWith("…")).toBe(true);
    expect(s.endsWith("…")).toBe(true);
    expect(s.indexOf("искомое")).toBe(37);
    expect(snippet("искомое в начале", ["искомое"])).toBe("искомое в начале");
    expect(highlight("abcab", ["ab", "bc"])).toEqual([{ text: "abcab", mark: true }]);
    expect(highlight("xaby", ["ab"])).toEqual([{ text: "x", mark: false }, { text: "ab", mark: true }, { text: "y", mark: false }]);
  });

  it("moves the selection with the arrows without wrapping, picks with Enter and closes with Escape", () => {
    const onPick = vi.fn();
    const onClose = vi.fn();
    render(<SearchDialog chats={chats} open onClose={onClose} onPick={onPick} />);
    expect(screen.getByText(d.search.recent)).toBeTruthy();
    const field = screen.getByRole("combobox");
    fireEvent.change(field, { target: { value: "отчёт" } });
    expect(screen.getAllByRole("option")).toHaveLength(5);
    fireEvent.keyDown(field, { key: "ArrowUp" });
    fireEvent.keyDown(field, { key: "ArrowDown" });
    expect(screen.getAllByRole("option")[1].getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onPick).toHaveBeenCalledWith({ chatId: "c2", messageId: "x" });
    fireEvent.change(field, { target: { value: "нет такого" } });
    expect(screen.getByText(d.search.nothingFound("нет такого"))).toBeTruthy();
    fireEvent.keyDown(field, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("bell", () => {
  it("shows 9+ for 12 unseen, marks all seen on opening and keeps them fresh until closed", () => {
    const items = Array.from({ length: 12 }, (_, i) => ({ id: `n${i}`, kind: "task_completed" as const, title: `T${i}`, status: "Выполнена", at: at(i) }));
    function Probe() {
      const [seen, setSeen] = useState<Set<string>>(new Set());
      return <NotificationsBell items={items} seen={seen} onMarkSeen={(ids) => setSeen(new Set(ids))} onPick={() => undefined} />;
    }
    render(<Probe />);
    const bell = screen.getByRole("button", { name: d.notifications.titleWithCount(d.notifications.newCount(12)) });
    expect(bell.textContent).toBe("9+");
    fireEvent.click(bell);
    expect(document.querySelector(".badge")).toBeNull();
    expect(document.querySelectorAll(".notification.fresh")).toHaveLength(12);
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: d.notifications.title }));
    expect(document.querySelectorAll(".notification.fresh")).toHaveLength(0);
  });
});

describe("confirm dialog", () => {
  it("Enter on the cancel button cancels; Enter in the field confirms with its text", () => {
    const onCancel = vi.fn();
    const onConfirm = vi.fn();
    render(<ConfirmDialog request={{ title: d.app.chatDialog.renameTitle, defaultValue: "Старое", confirmLabel: d.app.chatDialog.save }} onCancel={onCancel} onConfirm={onConfirm} />);
    expect(screen.getByRole("dialog").getAttribute("aria-labelledby")).toBe("confirm-dialog-title");
    const cancel = screen.getByRole("button", { name: d.dialog.cancel });
    cancel.focus();
    fireEvent.keyDown(cancel, { key: "Enter" });
    act(() => cancel.click());
    expect(onConfirm).not.toHaveBeenCalled();
    expect(onCancel).toHaveBeenCalledTimes(1);
    const input = screen.getByRole("textbox");
    fireEvent.change(input, { target: { value: "Новое" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onConfirm).toHaveBeenCalledWith("Новое");
  });
});

describe("the problem report", () => {
  it("keeps what was typed when Escape, the close button or a click beside it closes the dialog, until the report is sent", async () => {
    const task = { id: "t-report", title: "Отчёт за март", request: "Сделай отчёт" };
    const onSend = vi.fn(async () => undefined);
    function Host() {
      const [open, setOpen] = useState(true);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            открыть
          </button>
          <ProblemReportDialog task={open ? task : null} onClose={() => setOpen(false)} onSend={onSend} />
        </>
      );
    }
    render(<Host />);
    const field = () => screen.getByRole("textbox", { name: d.problemReport.whatWentWrong }) as HTMLTextAreaElement;
    fireEvent.change(field(), { target: { value: "таблица пустая, хотя файлы были" } });
    const closers: Array<() => void> = [
      () => fireEvent.keyDown(document, { key: "Escape" }),
      () => fireEvent.click(screen.getByRole("button", { name: d.problemReport.close })),
      () => fireEvent.mouseDown(document.querySelector(".dialog-backdrop")!),
    ];
    for (const close of closers) {
      close();
      expect(screen.queryByRole("dialog")).toBeNull();
      fireEvent.click(screen.getByText("открыть"));
      expect(field().value).toBe("таблица пустая, хотя файлы были");
    }
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: d.problemReport.send })));
    expect(onSend).toHaveBeenCalledWith(task, "таблица пустая, хотя файлы были");
    fireEvent.click(screen.getByRole("button", { name: d.problemReport.done }));
    fireEvent.click(screen.getByText("открыть"));
    expect(field().value).toBe("");
  });
});
