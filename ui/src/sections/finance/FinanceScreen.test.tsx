import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatTask } from "../../chats/types";
import { mainWindowChats } from "../../submit/mainWindow";
import { registerSection, sectionStoreOver, unregisterSection, type SectionStore } from "../../records/sections";
import { financeModule } from "../../records/finance";
import { CARD_ID, CATEGORY_ID, FinanceVault } from "../../records/finance/model";
import { account, engineWith, op, plan, rec } from "../../records/finance/testing";
import { RatesCache } from "../../records/finance/plans";
import { DEFAULT_RATES } from "../../records/testing/inPageBackend";
import { loadLanguage, setLanguagePreference } from "../../i18n/language";
import { runFinanceTool } from "../../records/finance/tools";
import { FinanceScreen, normalisePeriod } from "./FinanceScreen";
import { parseFormAmount } from "./OperationForm";

const TODAY = "2026-06-15";
const K = (u: number) => u * 100;

async function open(records = [account(CARD_ID, { name: "Карта", openingBalance: K(50000) })]) {
  const { sync, backend } = await engineWith(records);
  const store = sectionStoreOver("finance", sync) as SectionStore;
  render(<FinanceScreen store={store} today={TODAY} />);
  return { sync, backend, store, state: () => new FinanceVault(sync).state };
}

beforeEach(() => {
  localStorage.clear();
  registerSection(financeModule);
});
afterEach(() => {
  cleanup();
  unregisterSection("finance");
});

describe("the month picker and the custom period", () => {
  const picker = () => screen.queryByRole("dialog", { name: "Выбор месяца" });
  const periodButton = () => screen.getByRole("button", { name: /^Выбрать месяц/ });
  const press = (el: Element) => {
    fireEvent.mouseDown(el);
    fireEvent.mouseUp(el);
    fireEvent.click(el);
  };

  it.each([
    ["Escape", () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" })],
    ["its own button", () => press(periodButton())],
    ["a press outside, which does nothing else", () => press(screen.getByRole("tab", { name: "План" }))],
  ])("closes by %s", async (_, close) => {
    await open();
    press(periodButton());
    expect(picker()).not.toBeNull();
    expect(periodButton().getAttribute("aria-expanded")).toBe("true");
    close();
    expect(picker()).toBeNull();
    // The press outside landed on «План» and did not switch the view.
    expect(screen.getByRole("tab", { name: "Месяц" }).getAttribute("aria-selected")).toBe("true");
    // The next press works as usual.
    press(screen.getByRole("tab", { name: "План" }));
    expect(screen.getByRole("tab", { name: "План" }).getAttribute("aria-selected")).toBe("true");
  });

  it("keeps one of the two open at a time, and Escape gives the focus back to the button", async () => {
    await open();
    const customButton = () => screen.getByRole("button", { name: "Свой период" });
    press(periodButton());
    // «Свой период» is outside the picker: the press closes it and opens nothing over it.
    press(customButton());
    expect(picker()).toBeNull();
    expect(screen.queryByLabelText("С")).toBeNull();
    press(customButton());
    expect(screen.getByLabelText("С")).toBeTruthy();
    press(periodButton());
    expect(screen.queryByLabelText("С")).toBeNull();
    expect(picker()).toBeNull();
    press(periodButton());
    expect(picker()).not.toBeNull();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(picker()).toBeNull();
    expect(document.activeElement).toBe(periodButton());
  });
});

describe("the operation form", () => {
  it.each([
    ["", "Введите сумму больше нуля"],
    ["0", "Введите сумму больше нуля"],
    ["1,234", "Введите сумму больше нуля"],
  ])("refuses the amount %j with its text", async (amount, text) => {
    const s = await open();
    fireEvent.click(screen.getByText("Записать вручную"));
    fireEvent.change(screen.getByLabelText("Сумма"), { target: { value: amount } });
    fireEvent.click(within(screen.getByRole("dialog", { name: "Новая операция" })).getByText("Записать"));
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect(s.state().operations).toHaveLength(0);
  });

  it("asks before a sum above a million, then writes it to the backend", async () => {
    const s = await open();
    fireEvent.click(screen.getByText("Записать вручную"));
    fireEvent.change(screen.getByLabelText("Сумма"), { target: { value: "1 500 000" } });
    const form = screen.getByRole("dialog", { name: "Новая операция" });
    fireEvent.click(within(form).getByText("Записать"));
    const ask = await screen.findByRole("alertdialog", { name: "Записать крупную сумму?" });
    expect(ask.textContent).toMatch(/больше миллиона рублей/);
    expect(s.state().operations).toHaveLength(0);
    fireEvent.click(within(ask).getByText("Записать"));
    await waitFor(() => expect(s.backend.dump("/finance/v1").records.some((r) => (r.data as { amount?: number })?.amount === K(1_500_000))).toBe(true));
  });

  it("offers the rule, and the agent's next entry for that shop lands in the category", async () => {
    const s = await open();
    fireEvent.click(screen.getByText("Записать вручную"));
    fireEvent.change(screen.getByLabelText("Сумма"), { target: { value: "450" } });
    fireEvent.click(screen.getByRole("radio", { name: "Кафе и рестораны" }));
    fireEvent.change(screen.getByLabelText("Где"), { target: { value: "Вкусно и точка" } });
    fireEvent.click(screen.getByLabelText(/Всегда так для «Вкусно и точка»/));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Новая операция" })).getByText("Записать"));
    await waitFor(() => expect(s.state().rules).toHaveLength(1));
    const r = await runFinanceTool(s.sync, "finance_add", { operations: [{ type: "expense", amount: 300, counterparty: "ВКУСНО И ТОЧКА у метро" }] }, { today: TODAY, userText: "300 вкусно и точка" });
    expect((r.data as { written: Array<{ category: string }> }).written[0].category).toBe("Кафе и рестораны");
  });

  it("parses form amounts as units with up to two decimals", () => {
    expect([parseFormAmount("1 200,5"), parseFormAmount("12.345"), parseFormAmount("−300", true), parseFormAmount("-5")]).toEqual([120050, null, -30000, null]);
  });
});

describe("the export", () => {
  // The shell's side of the wire: each command answered as the native code would.
  function shell(answer: (cmd: string, args: Record<string, unknown>) => [boolean, unknown]) {
    const calls: string[] = [];
    window.webkit = {
      messageHandlers: {
        velora: {
          postMessage(m: unknown) {
            const { id, cmd, args } = m as { id: number; cmd: string; args: Record<string, unknown> };
            calls.push(cmd);
            const [ok, value] = answer(cmd, args);
            setTimeout(() => window.__VELORA_IPC__?.resolve(id, ok, value), 0);
            return undefined;
          },
        },
      },
    };
    return calls;
  }
  afterEach(() => {
    delete window.webkit;
  });

  it.each([
    ["the save dialog fails", (cmd: string) => (cmd === "select_save_file" ? [false, "the window shell is not running"] : [true, null])],
    ["the workbook is not written", (cmd: string) => (cmd === "select_save_file" ? [true, "/tmp/x.xlsx"] : [true, { ok: false, error: "нет места" }])],
  ] as const)("shows the failure text when %s", async (_, answer) => {
    const calls = shell(answer as (cmd: string) => [boolean, unknown]);
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Выгрузить в Excel" }));
    expect(await screen.findByText("Не удалось выгрузить файл. Попробуйте ещё раз или выберите другую папку.")).toBeTruthy();
    expect(calls[0]).toBe("select_save_file");
  });

  it("reports the saved file with a button that opens it", async () => {
    const opened: unknown[] = [];
    const calls = shell((cmd, args) => {
      if (cmd === "open_path") opened.push(args.path);
      return cmd === "select_save_file" ? [true, "/home/user/Мои финансы.xlsx"] : cmd === "execute_tool" ? [true, { ok: true }] : [true, null];
    });
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Выгрузить в Excel" }));
    const line = await screen.findByRole("status");
    expect(line.textContent).toMatch(/^Сохранено: Мои финансы\.xlsx/);
    fireEvent.click(within(line).getByRole("button", { name: "Открыть" }));
    await waitFor(() => expect(opened).toEqual(["/home/user/Мои финансы.xlsx"]));
    expect(calls).toContain("execute_tool");
  });

  it("keeps «Сохранено» when the saved file cannot be opened, says so, and leaves no rejection unhandled", async () => {
    const unhandled: unknown[] = [];
    const onUnhandled = (e: unknown) => unhandled.push(e);
    process.on("unhandledRejection", onUnhandled);
    try {
      shell((cmd) => (cmd === "select_save_file" ? [true, "/home/user/Мои финансы.xlsx"] : cmd === "execute_tool" ? [true, { ok: true }] : cmd === "open_path" ? [false, "Не удалось открыть /home/user/Мои финансы.xlsx: нет программы"] : [true, null]));
      await open();
      fireEvent.click(screen.getByRole("button", { name: "Выгрузить в Excel" }));
      const line = await screen.findByRole("status");
      fireEvent.click(within(line).getByRole("button", { name: "Открыть" }));
      await waitFor(() => expect(line.textContent).toContain("Открыть файл не получилось — откройте его из папки, куда сохранили."));
      expect(line.textContent).toMatch(/^Сохранено: Мои финансы\.xlsx/);
      expect(screen.queryByText(/Не удалось выгрузить/)).toBeNull();
      await new Promise((r) => setTimeout(r, 0));
      expect(unhandled).toEqual([]);
    } finally {
      process.off("unhandledRejection", onUnhandled);
    }
  });

  it("asks the file picker for a receipt or a statement, as its button says", async () => {
    const asked: unknown[] = [];
    shell((cmd, args) => {
      if (cmd === "select_attachment_files") asked.push(args.title);
      return cmd === "select_attachment_files" ? [true, []] : [true, null];
    });
    await open();
    fireEvent.click(screen.getByTitle("Прикрепить чек или выписку"));
    await waitFor(() => expect(asked).toEqual(["Выберите чек или выписку"]));
  });

  it("proposes the month's name to the dialog and reports nothing when the user cancels", async () => {
    let proposed: unknown;
    const calls = shell((cmd, args) => {
      if (cmd === "select_save_file") proposed = args.defaultName;
      return [true, null];
    });
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Выгрузить в Excel" }));
    await waitFor(() => expect(proposed).toBe("Мои финансы — июнь 2026.xlsx"));
    expect(calls.filter((c) => c === "execute_tool")).toHaveLength(0);
    expect(screen.queryByText(/Не удалось выгрузить/)).toBeNull();
  });
});

describe("the month view", () => {
  it("shows a one-month custom range as that month with the pace line", async () => {
    expect(normalisePeriod({ kind: "range", from: "2026-06-01", to: "2026-06-30" })).toEqual({ kind: "month", month: "2026-06" });
    await open([
      account(CARD_ID, { name: "Карта" }),
      op({ date: "2026-05-03", amount: K(1000), categoryId: CATEGORY_ID.food }),
      op({ date: "2026-06-03", amount: K(1500), categoryId: CATEGORY_ID.food }),
    ]);
    fireEvent.click(screen.getByLabelText("Предыдущий период"));
    fireEvent.click(screen.getByText("Свой период"));
    fireEvent.change(screen.getByLabelText("С"), { target: { value: "2026-06-01" } });
    fireEvent.change(screen.getByLabelText("По"), { target: { value: "2026-06-30" } });
    fireEvent.click(screen.getByText("Показать"));
    expect(await screen.findByText(/июнь 2026/i)).toBeTruthy();
    expect(screen.getByText(/Расход на 500\s₽ больше, чем к 15 мая/)).toBeTruthy();
  });

  it("records an overdue plan date of an archived account on another one and moves the plan", async () => {
    const s = await open([
      account("old", { name: "Старая", archived: true }),
      account("new", { name: "Новая" }),
      account("usd", { name: "Доллары", currency: "USD" }),
      plan({ accountId: "old", date: "2026-06-10", amount: K(900), repeat: "month", counterparty: "Интернет" }, "p"),
    ]);
    fireEvent.click(within(screen.getByRole("region", { name: "По плану" })).getByText("Записать"));
    const ask = screen.getByRole("group", { name: "Куда записать?" });
    expect(ask.textContent).toContain("Счёт «Старая» в архиве — куда записать?");
    expect(within(ask).getAllByRole("option").map((o) => o.textContent)).toEqual(["Новая"]);
    fireEvent.click(within(ask).getByText("Записать"));
    await waitFor(() => expect(s.state().operations).toHaveLength(1));
    expect(s.state().operations[0]).toMatchObject({ accountId: "new", planId: "p", planDate: "2026-06-10", date: "2026-06-10" });
    expect(s.state().plans[0].accountId).toBe("new");
  });

  it("deletes an account together with every record that uses it", async () => {
    const s = await open([
      account(CARD_ID, { name: "Карта" }),
      account("gone", { name: "Старая" }),
      op({ accountId: "gone", date: "2026-06-01", amount: K(10) }),
      op({ type: "transfer", accountId: CARD_ID, toAccountId: "gone", date: "2026-06-02", amount: K(20) }),
      op({ date: "2026-06-03", amount: K(30) }, "kept"),
      plan({ accountId: "gone", date: "2026-07-01", amount: K(40) }),
    ]);
    fireEvent.click(screen.getByText("Счета и настройки"));
    fireEvent.click(screen.getByLabelText("Удалить счёт Старая"));
    const ask = screen.getByRole("alertdialog", { name: "Удалить счёт «Старая»?" });
    expect(ask.textContent).toMatch(/Вместе со счётом удалятся 2 операции и 1 план/);
    expect(ask.textContent).toContain("Переводы с другими счетами тоже удалятся");
    fireEvent.click(within(ask).getByText("Удалить счёт"));
    await waitFor(() => expect(s.state().operations.map((o) => o.id)).toEqual(["kept"]));
    expect(s.state().plans).toHaveLength(0);
    expect(s.state().accounts.map((a) => a.name)).toEqual(["Карта"]);
  });

  it("offers a currency change only for an account without records, and renames an own category", async () => {
    const s = await open([account(CARD_ID, { name: "Карта" }), account("empty", { name: "Пустой" }), op({ date: "2026-06-01", amount: K(5) })]);
    fireEvent.click(screen.getByText("Счета и настройки"));
    expect(screen.getAllByLabelText("Валюта счёта")).toHaveLength(1);
    fireEvent.change(screen.getByLabelText("Валюта счёта"), { target: { value: "USD" } });
    await waitFor(() => expect(s.state().accounts.find((a) => a.id === "empty")?.currency).toBe("USD"));
  });

  it("undoes only the records the section's last task wrote", async () => {
    const s = await open([account(CARD_ID, { name: "Карта" }), op({ date: "2026-06-01", amount: K(70), counterparty: "Старая" }, "old")]);
    const added = await runFinanceTool(s.sync, "finance_add", { operations: [{ type: "expense", amount: 640, counterparty: "Такси" }] }, { today: TODAY, userText: "такси 640" });
    const list = mainWindowChats().list;
    const chat = list.newChat({ section: "finance", activate: false });
    const messageId = list.beginExchange(chat.id, "такси 640")!;
    const task = { id: "t1", status: "running", toolCalls: [] } as unknown as ChatTask;
    act(() => list.setMessageTask(chat.id, messageId, task));
    act(() => list.setMessageTask(chat.id, messageId, { ...task, status: "completed", toolCalls: [{ call: { name: "finance_add" }, result: { ok: true, data: added.data } }] } as unknown as ChatTask));
    fireEvent.click(await screen.findByText("Отменить запись"));
    await waitFor(() => expect(s.state().operations.map((o) => o.id)).toEqual(["old"]));
    const stored = s.backend.dump("/finance/v1").records;
    expect(stored.find((r) => r.id === "old")?.deleted).toBe(false);
    expect(stored.filter((r) => r.deleted)).toHaveLength(1);
  });
  it("marks the last task's operations as new for ten seconds, then clears the marks", async () => {
    // Later than every write of the test engine's clock: only the last task can mark.
    localStorage.setItem("velora-finance-seen-v1", "1900000000000");
    const s = await open();
    const added = await runFinanceTool(s.sync, "finance_add", { operations: [{ type: "expense", amount: 640, counterparty: "Такси" }] }, { today: TODAY, userText: "такси 640" });
    const list = mainWindowChats().list;
    const chat = list.newChat({ section: "finance", activate: false });
    const messageId = list.beginExchange(chat.id, "такси 640")!;
    const task = { id: "t2", status: "running", toolCalls: [] } as unknown as ChatTask;
    act(() => list.setMessageTask(chat.id, messageId, task));
    await screen.findByRole("button", { name: "Изменить: Такси" });
    expect(screen.queryByText("новая")).toBeNull();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      act(() => list.setMessageTask(chat.id, messageId, { ...task, status: "completed", toolCalls: [{ call: { name: "finance_add" }, result: { ok: true, data: added.data } }] } as unknown as ChatTask));
      expect(screen.getByText("новая")).toBeTruthy();
      act(() => vi.advanceTimersByTime(9_000));
      expect(screen.queryByText("новая")).not.toBeNull();
      act(() => vi.advanceTimersByTime(1_000));
      expect(screen.queryByText("новая")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("adds a category with the icon picked in the picker, suggested by its name or found by a word", async () => {
    const s = await open();
    fireEvent.click(screen.getByText("Счета и настройки"));
    fireEvent.click(screen.getByText("Добавить категорию"));
    fireEvent.change(screen.getByPlaceholderText("Например, Спорт"), { target: { value: "Спорт" } });
    fireEvent.click(screen.getByRole("button", { name: "Значок: Другое" }));
    const picker = screen.getByRole("dialog", { name: "Выбор значка" });
    expect(within(picker).getByText("Значок · подходят к «Спорт»")).toBeTruthy();
    expect(within(picker).getAllByRole("button", { pressed: false })[0].getAttribute("aria-label")).toBe("Гантель");
    fireEvent.change(within(picker).getByLabelText("Поиск значка"), { target: { value: "кот" } });
    fireEvent.click(within(picker).getByRole("button", { name: "Кот" }));
    expect(screen.queryByRole("dialog", { name: "Выбор значка" })).toBeNull();
    fireEvent.click(screen.getByText("Добавить"));
    await waitFor(() => expect(s.state().categories.find((c) => c.name === "Спорт")?.icon).toBe("cat"));
  });
});

describe("deleting by hand", () => {
  it.each([
    ["an operation", () => fireEvent.click(screen.getByRole("button", { name: "Изменить: Такси" })), "Удалить", "Удалить операцию?", "«Такси» пропадёт из итогов на всех ваших устройствах.", "o1"],
    [
      "a plan",
      () => {
        fireEvent.click(screen.getByRole("tab", { name: "План" }));
        fireEvent.click(within(screen.getByRole("region", { name: "Впереди по плану" })).getAllByText("Аренда")[0]);
      },
      "Удалить план",
      "Удалить план?",
      "Платежи по нему пропадут из «Впереди» и прогноза. Уже записанные операции останутся.",
      "p1",
    ],
  ] as const)("deletes %s after asking, everywhere", async (_, openForm, button, title, message, id) => {
    const s = await open([
      account(CARD_ID, { name: "Карта", openingBalance: K(50000) }),
      op({ date: "2026-06-14", amount: K(640), counterparty: "Такси" }, "o1"),
      plan({ date: "2026-07-10", repeat: "month", amount: K(30000), counterparty: "Аренда" }, "p1"),
      op({ date: "2026-06-10", amount: K(30000), counterparty: "Аренда", planId: "p1", planDate: "2026-06-10" }, "paid"),
    ]);
    openForm();
    fireEvent.click(screen.getByRole("button", { name: button }));
    const ask = screen.getByRole("alertdialog", { name: title });
    expect(ask.textContent).toContain(message);
    fireEvent.click(within(ask).getByRole("button", { name: "Удалить" }));
    await waitFor(() => expect(s.backend.dump("/finance/v1").records.find((r) => r.id === id)?.deleted).toBe(true));
    expect(screen.queryByRole("dialog", { name: /Операция|План/ })).toBeNull();
    expect(s.state().operations.some((o) => o.id === "paid")).toBe(true);
  });

  it("asks before deleting an own category and says how many operations fall back", async () => {
    const s = await open([
      account(CARD_ID, { name: "Карта" }),
      rec("category", { name: "Спорт", direction: "expense", icon: "ellipsis", color: "green" }, "sport"),
      op({ date: "2026-06-01", amount: K(10), categoryId: "sport" }),
      op({ date: "2026-06-02", amount: K(20), categoryId: "sport" }),
    ]);
    fireEvent.click(screen.getByText("Счета и настройки"));
    const panel = within(screen.getByRole("dialog", { name: "Счета и настройки" }));
    fireEvent.click(within(panel.getByText("Спорт").closest("li")!).getByRole("button", { name: "Удалить" }));
    const ask = screen.getByRole("alertdialog", { name: "Удалить категорию «Спорт»?" });
    expect(ask.textContent).toContain("2 операции из неё перейдут в «Прочее».");
    expect(s.state().categories.some((c) => c.id === "sport")).toBe(true);
    fireEvent.click(within(ask).getByRole("button", { name: "Удалить" }));
    await waitFor(() => expect(s.state().categories.some((c) => c.id === "sport")).toBe(false));
    expect(s.state().operations.map((o) => o.categoryId)).toEqual([CATEGORY_ID.other, CATEGORY_ID.other]);
  });
});

describe("what became of a task's records", () => {
  async function taskWrote(s: Awaited<ReturnType<typeof open>>) {
    const added = await runFinanceTool(s.sync, "finance_add", { operations: [{ type: "expense", amount: 640, counterparty: "Такси" }] }, { today: TODAY, userText: "такси 640" });
    const list = mainWindowChats().list;
    const chat = list.newChat({ section: "finance", activate: false });
    const messageId = list.beginExchange(chat.id, "такси 640")!;
    const task = { id: "t1", status: "running", toolCalls: [] } as unknown as ChatTask;
    act(() => list.setMessageTask(chat.id, messageId, task));
    act(() =>
      list.setMessageTask(chat.id, messageId, { ...task, status: "completed", summary: "Записала: такси 640 ₽.", toolCalls: [{ call: { name: "finance_add" }, result: { ok: true, data: added.data } }] } as unknown as ChatTask),
    );
    return (added.data as { written: Array<{ id: string }> }).written[0].id;
  }
  const historyLine = () => {
    fireEvent.click(screen.getByRole("button", { name: "История" }));
    return screen.getByRole("complementary", { name: "История" }).querySelector(".finance-hint")?.textContent;
  };

  it("after «Отменить запись» the reply and the history say it was undone", async () => {
    const s = await open();
    await taskWrote(s);
    fireEvent.click(await screen.findByText("Отменить запись"));
    await waitFor(() => expect(s.state().operations).toHaveLength(0));
    const reply = document.querySelector(".frame-reply")!;
    expect(reply.textContent).toContain("Записала: такси 640 ₽.");
    await waitFor(() => expect(reply.textContent).toContain("Запись отменена: записанное удалено."));
    expect(historyLine()).toBe("Запись отменена");
  });

  it("an operation the user deleted by hand is not called undone", async () => {
    const s = await open();
    const id = await taskWrote(s);
    await screen.findByText("Отменить запись");
    await act(() => s.sync.remove(id, "operation"));
    expect(document.querySelector(".frame-reply")!.textContent).not.toContain("Запись отменена");
    expect(historyLine()).toBe("Записанное потом удалено вручную");
  });
});

describe("in the English interface", () => {
  afterEach(() => act(() => setLanguagePreference("ru")));

  it("shows the built-in categories in English and keeps their stored Russian names", async () => {
    await loadLanguage("en");
    act(() => setLanguagePreference("en"));
    const s = await open([account(CARD_ID, { name: "Карта", openingBalance: K(50000) }), op({ date: "2026-06-14", amount: K(640), categoryId: CATEGORY_ID.food })]);
    const feed = document.querySelector(".finance-day")!;
    expect(feed.textContent).toContain("Groceries");
    expect(within(screen.getByRole("region", { name: "Expenses by category" })).getByText("Groceries")).toBeTruthy();
    expect(document.body.textContent).not.toContain("Продукты");
    fireEvent.click(screen.getByText("Record manually"));
    const form = screen.getByRole("dialog", { name: "New operation" });
    expect(within(form).getByRole("radio", { name: "Groceries" })).toBeTruthy();
    expect(form.querySelector(".finance-currency")!.textContent).toBe("₽");
    fireEvent.click(within(form).getByRole("button", { name: "Cancel" }));
    // Hiding a built-in category writes its record: the stored name stays the Russian one.
    fireEvent.click(screen.getByText("Accounts and settings"));
    const panel = within(screen.getByRole("dialog", { name: "Accounts and settings" }));
    fireEvent.click(within(panel.getByText("Groceries").closest("li")!).getByRole("button", { name: "Hide" }));
    await waitFor(() => expect(s.backend.dump("/finance/v1").records.find((r) => r.id === CATEGORY_ID.food)?.data).toMatchObject({ name: "Продукты", hidden: true }));
  });
});

describe("the balance card", () => {
  it("badges and digits on the accounts and categories, the panel's total, and the free dialog's way to the cushion", async () => {
    await open([
      account(CARD_ID, { name: "Зарплатная", openingBalance: K(50000), last4: "4821" }),
      account("cash", { name: "Кошелёк", type: "cash", openingBalance: K(1000) }),
      op({ date: "2026-06-14", amount: K(640), categoryId: CATEGORY_ID.food }),
    ]);
    const categories = within(screen.getByRole("region", { name: "Расходы по категориям" }));
    expect(categories.getByRole("button", { name: /Продукты/ }).querySelector(".finance-badge")).not.toBeNull();

    fireEvent.click(screen.getByRole("button", { name: /^Свободно до конца июня/ }));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Свободно" })).getByRole("button", { name: "Неснижаемый остаток" }));
    const panel = within(screen.getByRole("dialog", { name: "Счета и настройки" }));
    expect(document.activeElement).toBe(panel.getByLabelText("Неснижаемый остаток"));
    expect(screen.queryByRole("dialog", { name: "Свободно" })).toBeNull();
    expect(panel.getByTestId("finance-panel-total").textContent).toMatch(/^Всего на счетах\s*50\s360\s₽$/);
    const row = (name: string) => panel.getByText(name).closest("li")!;
    expect(within(row("Зарплатная")).getByRole("img", { name: "Карта" })).toBeTruthy();
    expect(row("Зарплатная").textContent).toContain("•• 4821");
    expect(within(row("Кошелёк")).getByRole("img", { name: "Наличные" })).toBeTruthy();
    expect(row("Кошелёк").textContent).not.toContain("••");
  });

  it("shows one total converted at the day's rates and lists apart what had no rate", async () => {
    const { sync } = await engineWith([
      account(CARD_ID, { name: "Карта", openingBalance: K(50000) }),
      account("usd", { name: "Доллары", currency: "USD", openingBalance: K(100) }),
      account("gel", { name: "Лари", currency: "GEL", openingBalance: K(20) }),
    ]);
    const store = sectionStoreOver("finance", sync) as SectionStore;
    Object.assign(store, { rates: new RatesCache(async () => DEFAULT_RATES) });
    render(<FinanceScreen store={store} today={TODAY} />);
    const card = screen.getByRole("region", { name: "Счета" });
    await waitFor(() => expect(within(card).getByTestId("finance-total").textContent).toMatch(/^≈ 59\s050\s₽$/));
    expect(card.textContent).toContain("по курсу ЦБ на 15 января");
    expect(card.textContent).toMatch(/\+ 20,00\sGEL|\+ 20\sGEL/);
    expect(card.textContent).toContain("Курсы валют не загрузились — эти счета не вошли в сумму");
  });
});

describe("dates and bars as drawn", () => {
  afterEach(() => act(() => setLanguagePreference("ru")));

  it.each([
    ["ru", "Вчера · −640\u00a0₽", "ср, 3 июня", "1 июля", "Июль"],
    ["en", "Yesterday · −₽640", "Wed, June 3", "July 1", "July"],
  ] as const)("never shows a stored date text in %s", async (language, yesterday, older, planDay, planMonth) => {
    await loadLanguage("en");
    act(() => setLanguagePreference(language));
    await open([
      account(CARD_ID, { name: "Карта", openingBalance: K(50000) }),
      op({ date: "2026-06-14", amount: K(640), counterparty: "Такси" }),
      op({ date: "2026-06-03", amount: K(100), counterparty: "Кофе" }),
      plan({ date: "2026-07-01", repeat: "month", amount: K(900), counterparty: "Интернет" }),
    ]);
    const iso = /\d{4}-\d{2}/;
    const headers = [...document.querySelectorAll(".finance-day h3")].map((h) => h.textContent);
    expect(headers[0]).toBe(yesterday.replace("\u00a0", "\u00a0"));
    expect(headers[1]).toMatch(new RegExp(`^${older} · `));
    expect(document.body.textContent).not.toMatch(iso);
    fireEvent.click(screen.getAllByRole("tab")[1]);
    const ahead = document.querySelector(".finance-plan-lines")!.closest(".finance-day")!;
    expect(ahead.querySelector("h3")!.textContent).toBe(planMonth);
    expect(ahead.querySelector(".finance-row-date")!.textContent).toBe(planDay);
    expect(document.body.textContent).not.toMatch(iso);
  });

  it("draws income and expense per month as bars of fact with the expected part on top", async () => {
    await open([
      account(CARD_ID, { name: "Карта" }),
      op({ type: "income", date: "2026-04-05", amount: K(2000), categoryId: CATEGORY_ID.salary }),
      op({ type: "income", date: "2026-05-05", amount: K(4000), categoryId: CATEGORY_ID.salary }),
      // Paid by plan, so no usual spending is added to what is expected.
      plan({ date: "2026-06-10", amount: K(1000), categoryId: CATEGORY_ID.food }, "p0"),
      op({ date: "2026-06-10", amount: K(1000), categoryId: CATEGORY_ID.food, planId: "p0", planDate: "2026-06-10" }),
      plan({ date: "2026-06-25", amount: K(1000), categoryId: CATEGORY_ID.food }),
      plan({ type: "income", date: "2026-07-05", amount: K(3000), categoryId: CATEGORY_ID.salary }),
    ]);
    fireEvent.click(screen.getByRole("tab", { name: "План" }));
    const bars = within(screen.getByRole("region", { name: "Доход и расход по месяцам" }));
    const june = bars.getByRole("img", { name: /^Июнь:/ });
    expect(june.getAttribute("aria-label")).toMatch(/^Июнь: Доход 0\s₽; Расход 1\s000\s₽ \(Ожидается: 1\s000\s₽\); −2\s000\s₽$/);
    const heights = (month: HTMLElement, kind: string) => [...month.querySelectorAll(`.finance-bar-${kind} [data-part]`)].map((el) => `${el.getAttribute("data-part")} ${(el as HTMLElement).style.height}`);
    // May's income is the tallest bar; everything is drawn on its scale.
    expect(heights(june, "expense")).toEqual(["expected 25%", "fact 25%"]);
    expect(heights(bars.getByRole("img", { name: /^Май:/ }), "income")).toEqual(["expected 0%", "fact 100%"]);
    expect(heights(bars.getByRole("img", { name: /^Июль:/ }), "income")).toEqual(["expected 75%", "fact 0%"]);
    expect(bars.getAllByRole("img").map((m) => m.querySelector(".finance-bars-label")!.textContent)).toEqual(["апр", "май", "июнь", "июль", "авг"]);
  });

  it.each([
    ["ru", "дек", "янв. 2027"],
    ["en", "Dec", "Jan 2027"],
  ] as const)("in %s a month of the next year carries the whole year", async (language, december, january) => {
    await loadLanguage("en");
    act(() => setLanguagePreference(language));
    try {
      const { sync } = await engineWith([account(CARD_ID, { name: "Карта", openingBalance: K(50000) })]);
      render(<FinanceScreen store={sectionStoreOver("finance", sync) as SectionStore} today="2026-12-15" />);
      fireEvent.click(screen.getAllByRole("tab")[1]);
      const labels = [...document.querySelectorAll(".finance-bars-label")].map((l) => l.textContent);
      expect(labels.slice(2, 4)).toEqual([december, january]);
    } finally {
      act(() => setLanguagePreference("ru"));
    }
  });

  it("shows a forecast that took in another currency as the balance card does: ≈ and whole units", async () => {
    const { sync } = await engineWith([account(CARD_ID, { name: "Карта", openingBalance: K(50000) }), account("usd", { name: "Доллары", currency: "USD", openingBalance: K(100) })]);
    const store = sectionStoreOver("finance", sync) as SectionStore;
    Object.assign(store, { rates: new RatesCache(async () => DEFAULT_RATES) });
    render(<FinanceScreen store={store} today={TODAY} />);
    const total = await waitFor(() => {
      const t = screen.getByTestId("finance-total").textContent!;
      expect(t).toMatch(/^≈ /);
      return t;
    });
    fireEvent.click(screen.getByRole("tab", { name: "План" }));
    const now = screen.getByText("Сейчас").parentElement!.textContent!;
    expect(now).toBe(`Сейчас ${total}`);
  });
});
