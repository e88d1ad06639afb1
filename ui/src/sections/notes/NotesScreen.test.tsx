import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { backendTransport } from "../../records/finance/testing";
import { registerSection, sectionStoreOver, unregisterSection, type SectionStore } from "../../records/sections";
import { InPageRecordsBackend } from "../../records/testing/inPageBackend";
import { inMemoryStorage } from "../../records/vault/memoryStorage";
import { VaultSync } from "../../records/vault/VaultSync";
import { notesModule } from "../../records/notes/section";
import { NotesScreen, previewOf, taskNotes } from "./NotesScreen";
import type { SectionTask } from "../frame";
import type { ExportTools } from "./exportNotes";
import type { ChatTask } from "../../chats/types";
import { mainWindowChats } from "../../submit/mainWindow";
import { runNotesTool } from "../../records/notes/tools";

const BASE = "/vault/v1/notes";
// Thursday; the week began on Monday the 14th.
const NOW = new Date(2026, 11, 17, 12, 0).getTime();
const at = (y: number, m: number, d: number, h = 12) => new Date(y, m - 1, d, h).getTime();
const DAY = 86_400_000;

type Seed = { id: string; updatedAt?: number; data: Record<string, unknown> };

async function open(notes: Seed[], now = NOW, exportTools?: ExportTools) {
  const backend = new InPageRecordsBackend();
  for (const n of notes) backend.put(BASE, { id: n.id, kind: "note", updatedAt: n.updatedAt ?? at(2026, 12, 1), data: n.data });
  const transport = {
    ...backendTransport(backend, BASE),
    erase: async () => {
      const r = backend.handle("POST", `${BASE}/erase`, { confirm: "erase" });
      if (r.status !== 200) throw new Error(String(r.status));
      return r.body;
    },
  };
  const sync = new VaultSync({ userId: "u1", transport, storage: inMemoryStorage(), now: () => now });
  await sync.load();
  await sync.sync();
  const store = sectionStoreOver("notes", sync) as SectionStore;
  render(<NotesScreen store={store} now={() => now} exportTools={exportTools} />);
  const stored = () => backend.dump(BASE).records.filter((r) => !r.deleted);
  return { sync, backend, store, stored };
}

const rowTexts = () => within(screen.getByRole("navigation", { name: "Список заметок" })).getAllByRole("button").map((b) => b.textContent);

beforeEach(() => {
  localStorage.clear();
  registerSection(notesModule);
});
afterEach(() => {
  cleanup();
  unregisterSection("notes");
});

describe("the list", () => {
  it("groups pinned, this week and months, with times, previews and progress", async () => {
    await open([
      { id: "a", updatedAt: at(2026, 12, 15), data: { title: "Покупки", body: "- [x] хлеб\n- [ ] молоко\n- [ ] сыр" } },
      { id: "b", updatedAt: at(2026, 11, 3), data: { body: "# План поездки\nВзять паспорт.\nКупить билеты" } },
      { id: "c", updatedAt: at(2025, 1, 20), data: { title: "Старое", body: "текст" } },
      { id: "d", updatedAt: at(2025, 6, 1), data: { title: "Важное", body: "всегда наверху", pinned: true } },
      { id: "e", updatedAt: at(2026, 12, 17, 9), data: { title: "Сегодня", body: "" } },
    ]);
    const groups = [...document.querySelectorAll(".notes-group")].map((h) => h.textContent);
    expect(groups).toEqual(["Закреплённые", "Эта неделя", "Ноябрь", "Январь 2025"]);
    expect(rowTexts()).toEqual([
      "Важное1 июн 2025всегда наверху",
      "Сегодня09:00",
      "Покупкивтмолоко, сыр · отмечено 1 из 3",
      "План поездки3 нояВзять паспорт. Купить билеты",
      "Старое20 янв 2025текст",
    ]);
    expect(previewOf({ title: "Длинная", body: "слово ".repeat(40) })).toMatch(/^(слово ){23}с…$/);
  });

  it("finds word forms, marks the hits, and offers to ask when nothing is found", async () => {
    await open([
      { id: "a", updatedAt: at(2026, 12, 16), data: { title: "Дела", body: "- [x] позвонить маме\n- [ ] купить молоко" } },
      { id: "b", updatedAt: at(2026, 12, 1), data: { title: "Купить молока", body: "две бутылки" } },
      { id: "c", data: { title: "Прочее", body: "ничего" } },
    ]);
    fireEvent.change(screen.getByLabelText("Поиск по заметкам"), { target: { value: "молоко" } });
    expect(document.querySelector(".notes-group")!.textContent).toBe("Найдено · 2");
    const rows = within(screen.getByRole("navigation")).getAllByRole("button");
    expect(rows[0].textContent).toMatch(/^Купить молока/);
    expect([...rows[0].querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["молока"]);
    expect([...rows[1].querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["молоко"]);
    // The first result is opened when the selection is not among the results.
    expect(screen.getByRole("article").getAttribute("aria-label")).toBe("Купить молока");

    // A snippet shows a check list's boxes, not its Markdown.
    fireEvent.change(screen.getByLabelText("Поиск по заметкам"), { target: { value: "маме" } });
    const row = within(screen.getByRole("navigation")).getAllByRole("button")[0];
    expect(row.querySelector(".notes-row-preview")!.textContent).toBe("☑ позвонить маме ☐ купить молоко · отмечено 1 из 2");
    expect([...row.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["маме"]);

    fireEvent.change(screen.getByLabelText("Поиск по заметкам"), { target: { value: "смета" } });
    expect(screen.getByText("Не нашла „смета“")).toBeTruthy();
    fireEvent.click(screen.getByText("Спросить ВЕЛОРУ"));
    expect((screen.getByPlaceholderText("Запишите или найдите: «добавь молоко в покупки»") as HTMLInputElement).value).toBe("Где я писал про смета?");
  });
});

describe("the editor", () => {
  it("refuses an edit past 20,000 characters and keeps the note as it was", async () => {
    const body = "а".repeat(19_990);
    const s = await open([{ id: "a", data: { title: "Длинная", body } }]);
    const box = screen.getByLabelText("Текст заметки") as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: body + "б".repeat(11) } });
    expect(screen.getByRole("alert").textContent).toBe("Заметка не длиннее 20 000 знаков — эта правка не поместится. Начните новую заметку.");
    expect(box.value).toBe(body);
    fireEvent.change(box, { target: { value: body + "б".repeat(10) } });
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(screen.getByText("Закрепить"));
    await waitFor(() => expect((s.stored()[0].data as { body: string }).body).toHaveLength(20_000));
  });

  it("saves a new note at once when another note is selected, and drops one left empty", async () => {
    const s = await open([{ id: "a", data: { title: "Есть", body: "старая" } }]);
    fireEvent.click(screen.getByText("Новая заметка"));
    fireEvent.change(screen.getByLabelText("Текст заметки"), { target: { value: "Купить краску\n- [ ] белую" } });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 50));
    });
    expect(s.stored()).toHaveLength(1);
    fireEvent.click(rowTexts().length ? within(screen.getByRole("navigation")).getByText("Есть") : document.body);
    // Well inside the 1.5-second delay.
    await waitFor(() => expect(s.stored().map((r) => (r.data as { body: string }).body)).toContain("Купить краску\n- [ ] белую"), { timeout: 500 });
    expect((s.stored().find((r) => r.id !== "a")!.data as { source: string }).source).toBe("form");

    fireEvent.click(screen.getByText("Новая заметка"));
    fireEvent.click(within(screen.getByRole("navigation")).getByText("Есть"));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 1_700));
    });
    expect(s.stored()).toHaveLength(2);
  });

  it("shows check-lists as boxes: checking, a new item, and the checked items' bar", async () => {
    const s = await open([{ id: "a", data: { title: "Покупки", body: "Список:\n- [ ] хлеб\n- [x] молоко\n\nпосле" } }]);
    fireEvent.click(screen.getByLabelText("Отметить: хлеб"));
    expect(screen.getByText("Отмечено · 2")).toBeTruthy();
    fireEvent.click(screen.getByText("Снять отметки"));
    fireEvent.click(screen.getByLabelText("Добавить пункт"));
    await waitFor(() => expect((s.stored()[0].data as { body: string }).body).toBe("Список:\n- [ ] хлеб\n- [ ] молоко\n- [ ] \n\nпосле"), { timeout: 3_000 });
  });
});

describe("check-list items from the keyboard", () => {
  it.each([
    ["a new note", null, "- [ ] "],
    ["a note after its first line", "Купить:", "Купить:\n- [ ] "],
    ["a note, with a box already ticked", "Сделано:", "Сделано:\n- [x]"],
  ])("typing a check-list marker in %s turns the line into an item that keeps the caret, and typing goes on there", async (_, body, typed) => {
    const s = await open(body === null ? [] : [{ id: "a", data: { title: "Список", body } }]);
    if (body === null) fireEvent.click(screen.getByText("Новая заметка"));
    const box = screen.getByLabelText("Текст заметки") as HTMLTextAreaElement;
    box.focus();
    fireEvent.change(box, { target: { value: typed } });
    const item = document.activeElement as HTMLInputElement;
    expect([item.tagName, item.className, item.value, item.selectionStart]).toEqual(["INPUT", "notes-item-text", "", 0]);
    fireEvent.change(item, { target: { value: "молоко" } });
    fireEvent.keyDown(item, { key: "Enter" });
    fireEvent.change(document.activeElement!, { target: { value: "хлеб" } });
    const box2 = typed.includes("[x]") ? "x" : " ";
    const expected = `${body === null ? "" : `${body}\n`}- [${box2}] молоко\n- [ ] хлеб`;
    await waitFor(() => expect(s.stored().map((r) => (r.data as { body: string }).body)).toEqual([expected]), { timeout: 3_000 });
  });

  it("Enter splits an item at the cursor, Backspace in an empty item removes its line", async () => {
    const s = await open([{ id: "a", data: { title: "Покупки", body: "- [ ] хлебмолоко\n- [ ] сыр" } }]);
    const first = screen.getAllByLabelText("Текст заметки").find((e) => (e as HTMLInputElement).value === "хлебмолоко") as HTMLInputElement;
    first.setSelectionRange(4, 4);
    fireEvent.keyDown(first, { key: "Enter" });
    const items = () => screen.getAllByRole("checkbox").map((c) => c.getAttribute("aria-label"));
    expect(items()).toEqual(["Отметить: хлеб", "Отметить: молоко", "Отметить: сыр"]);
    fireEvent.change(screen.getAllByLabelText("Текст заметки").find((e) => (e as HTMLInputElement).value === "молоко")!, { target: { value: "" } });
    fireEvent.keyDown(screen.getAllByLabelText("Текст заметки").find((e) => (e as HTMLInputElement).value === "" && e.tagName === "INPUT")!, { key: "Backspace" });
    expect(items()).toEqual(["Отметить: хлеб", "Отметить: сыр"]);
    expect(document.activeElement && (document.activeElement as HTMLInputElement).value).toBe("хлеб");
    await waitFor(() => expect((s.stored()[0].data as { body: string }).body).toBe("- [ ] хлеб\n- [ ] сыр"), { timeout: 3_000 });
  });
});

describe("the trash", () => {
  it("removes notes trashed 30 days ago on opening, and trashes and restores from the screen", async () => {
    const s = await open([
      { id: "old", data: { title: "Давно", body: "x", trashedAt: new Date(NOW - 30 * DAY - 1000).toISOString() } },
      { id: "recent", data: { title: "Недавно", body: "y", trashedAt: new Date(NOW - 29.5 * DAY).toISOString() } },
      { id: "a", data: { title: "Рабочая", body: "z" } },
    ]);
    await waitFor(() => expect(s.stored().map((r) => r.id).sort()).toEqual(["a", "recent"]));
    fireEvent.click(screen.getByText("В корзину"));
    expect(await screen.findByText("«Рабочая» — в корзине")).toBeTruthy();
    fireEvent.click(screen.getByText("Корзина и выгрузка"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Корзина" }));
    const panel = screen.getByRole("dialog", { name: "Корзина" });
    expect([...panel.querySelectorAll(".notes-left")].map((e) => e.textContent)).toEqual(["сотрётся через 30 дней", "сотрётся через 1 день"]);
    fireEvent.click(within(panel).getAllByText("Вернуть")[0]);
    await waitFor(() => expect((s.stored().find((r) => r.id === "a")!.data as { trashedAt?: string }).trashedAt).toBeUndefined());
  });

  it("a note deleted for good takes its «в корзине · Вернуть» line with it", async () => {
    const s = await open([{ id: "a", data: { title: "Рабочая", body: "z" } }]);
    fireEvent.click(screen.getByText("В корзину"));
    expect(await screen.findByText("«Рабочая» — в корзине")).toBeTruthy();
    fireEvent.click(screen.getByText("Корзина и выгрузка"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Корзина" }));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Корзина" })).getByText("Удалить навсегда"));
    fireEvent.click(within(screen.getByRole("alertdialog", { name: "Удалить «Рабочая» навсегда?" })).getByText("Удалить навсегда"));
    await waitFor(() => expect(s.stored()).toHaveLength(0));
    expect(screen.queryByText("«Рабочая» — в корзине")).toBeNull();
    expect(screen.queryByRole("button", { name: "Вернуть" })).toBeNull();
  });
});

describe("what a task wrote", () => {
  it("reads the written notes of successful calls, skipping replays and refusals", () => {
    const task = {
      message: {
        id: "m",
        task: {
          toolCalls: [
            { call: { name: "notes_add", args: {} }, result: { ok: true, data: { written: [{ id: "n1", title: "x" }] } } },
            { call: { name: "notes_edit", args: { check: { item: "хлеб", done: true } } }, result: { ok: true, data: { written: [{ id: "n2", change: ["check"], item: "хлеб" }] } } },
            { call: { name: "notes_edit", args: {} }, result: { ok: true, data: { written: [{ id: "n3", already: "эта правка уже сделана" }] } } },
            { call: { name: "notes_edit", args: {} }, result: { ok: false, error: "нет" } },
          ],
        },
      },
    } as unknown as SectionTask;
    expect(taskNotes(task)).toEqual([
      { id: "n1", created: true, parts: [] },
      { id: "n2", created: false, parts: [expect.objectContaining({ change: ["check"], item: "хлеб", done: true })] },
    ]);
  });
});

describe("the recorded card", () => {
  it("tells what the task wrote and its undo puts every note back as it was before the task", async () => {
    const s = await open([{ id: "list", data: { title: "Покупки", body: "- [ ] хлеб\n- [x] молоко", colour: "red" } }]);
    const list = mainWindowChats().list;
    const chat = list.newChat({ section: "notes", activate: false });
    const messageId = list.beginExchange(chat.id, "добавь сыр и молоко в покупки, и запиши идею")!;
    const task = { id: "t1", status: "running", toolCalls: [] } as unknown as ChatTask;
    act(() => list.setMessageTask(chat.id, messageId, task));
    const ctx = { now: NOW, op: "t1:1:c1", timeZone: "Europe/Moscow" };
    const edit = { id: "list", append: "сыр\nмолоко" };
    const edited = await runNotesTool(s.sync, "notes_edit", edit, ctx);
    const add = { text: "Идея: кофейня у дома" };
    const added = await runNotesTool(s.sync, "notes_add", add, { ...ctx, op: "t1:1:c2" });
    await waitFor(() => expect(s.stored()).toHaveLength(2));
    act(() =>
      list.setMessageTask(chat.id, messageId, {
        ...task,
        status: "completed",
        toolCalls: [
          { call: { name: "notes_edit", args: edit }, result: edited },
          { call: { name: "notes_add", args: add }, result: added },
        ],
      } as unknown as ChatTask),
    );
    const card = await screen.findByLabelText("Что записала ВЕЛОРА");
    expect(card.querySelector("strong")!.textContent).toBe("Сохранено · 2 заметки");
    expect([...card.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "Покупки Дописала: сыр · Уже было — сняла отметку: молоко Открыть",
      "Идея: кофейня у дома Новая заметка: Идея: кофейня у дома Открыть",
    ]);
    // The undo stands on the card's first line, beside its title, not on a line of its own.
    expect(within(card.querySelector(".notes-recorded-head") as HTMLElement).getByRole("button", { name: "Отменить запись" })).toBeTruthy();
    fireEvent.click(within(card).getByText("Отменить запись"));
    await waitFor(() => expect(s.stored().map((r) => r.id)).toEqual(["list"]));
    expect(s.stored()[0].data).toEqual({ title: "Покупки", body: "- [ ] хлеб\n- [x] молоко", colour: "red" });
  });
});

describe("export and erase from the menu", () => {
  const menu = (item: string) => {
    fireEvent.click(screen.getByText("Корзина и выгрузка"));
    fireEvent.click(screen.getByRole("menuitem", { name: item }));
  };

  it.each([
    ["nothing outside the trash", [{ id: "t", data: { title: "В корзине", body: "x", trashedAt: new Date(NOW).toISOString() } }], true, "Выгружать нечего: заметок нет. Заметки из корзины не выгружаются."],
    ["every note written", [{ id: "a", data: { title: "Один", body: "1" } }, { id: "b", data: { title: "Два", body: "2" } }], true, "Выгружено 2 заметки в папку «Заметки 2026-12-17»"],
    ["a file the tool refused", [{ id: "a", data: { title: "Один", body: "1" } }], false, "Не получилось выгрузить заметки. Попробуйте выбрать другую папку."],
  ])("reports %s", async (_, notes, writes, text) => {
    const calls: string[] = [];
    const tools: ExportTools = {
      pick: async () => "/home/u/Документы",
      call: async (name, args) => {
        calls.push(`${name} ${String(args.path)}`);
        if (name === "file_info") return { ok: false, error: "Не найдено" };
        return name === "write_file" && !writes ? { ok: false, error: "нет места" } : { ok: true };
      },
    };
    await open(notes, NOW, tools);
    menu("Выгрузить заметки");
    expect((await screen.findByText(text)).textContent).toContain(text);
    if (notes.length === 2) expect(calls).toEqual(["file_info /home/u/Документы/Заметки 2026-12-17", "create_directory /home/u/Документы/Заметки 2026-12-17", "write_file /home/u/Документы/Заметки 2026-12-17/Один.md", "write_file /home/u/Документы/Заметки 2026-12-17/Два.md"]);
  });

  it("asks for the folder by what it is for, and a folder that will not open leaves the export's line true", async () => {
    const titles: unknown[] = [];
    const tools: ExportTools = {
      pick: async (title) => {
        titles.push(title);
        return "/home/u/Документы";
      },
      call: async (name) => (name === "file_info" ? { ok: false, error: "Не найдено" } : { ok: true }),
    };
    window.webkit = {
      messageHandlers: {
        velora: {
          postMessage(m: unknown) {
            const { id, cmd } = m as { id: number; cmd: string };
            setTimeout(() => window.__VELORA_IPC__?.resolve(id, cmd !== "open_path", cmd === "open_path" ? "Не удалось открыть: нет файлового менеджера" : null), 0);
            return undefined;
          },
        },
      },
    };
    const unhandled: unknown[] = [];
    const onUnhandled = (e: unknown) => unhandled.push(e);
    process.on("unhandledRejection", onUnhandled);
    try {
      await open([{ id: "a", data: { title: "Один", body: "1" } }], NOW, tools);
      menu("Выгрузить заметки");
      const line = (await screen.findByText(/^Выгружено 1 заметка/)).closest(".frame-line") as HTMLElement;
      expect(titles).toEqual(["Куда выгрузить заметки"]);
      fireEvent.click(within(line).getByText("Открыть папку"));
      await waitFor(() => expect(line.textContent).toContain("Открыть папку не получилось — она на месте, откройте её в файлах."));
      expect(line.textContent).toMatch(/^Выгружено 1 заметка в папку «Заметки 2026-12-17»/);
      await new Promise((r) => setTimeout(r, 0));
      expect(unhandled).toEqual([]);
    } finally {
      process.off("unhandledRejection", onUnhandled);
      delete window.webkit;
    }
  });

  it("erases every note and the trash after the confirmation", async () => {
    const s = await open([
      { id: "a", data: { title: "Один", body: "1" } },
      { id: "t", data: { title: "Старая", body: "x", trashedAt: new Date(NOW).toISOString() } },
    ]);
    menu("Удалить все заметки");
    const ask = screen.getByRole("alertdialog", { name: "Удалить все заметки — 2?" });
    fireEvent.click(within(ask).getByText("Удалить все"));
    expect(await screen.findByText("Все заметки удалены.")).toBeTruthy();
    expect(s.stored()).toHaveLength(0);
    expect(screen.getByText("Здесь будут ваши заметки")).toBeTruthy();
  });
});
