import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { calls, installHarness, reply, toolCall, type Harness } from "../../agent/testing/harness";
import { ok } from "../../testing/fakeShell";
import { mainWindowChats } from "../../submit/mainWindow";
import { resetSubmitInputs, setSubmitInputs } from "../../submit/inputs";
import { financeModule } from "../finance";
import { CARD_ID } from "../finance/model";
import { FinanceScreen } from "../finance/screens/FinanceScreen";
import { account, engineWith } from "../finance/testing";
import { registerSection, sectionStoreOver, unregisterSection, type SectionStore } from "../sections";
import { HeldCard, RECORDED_MS } from "./SectionFrame";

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
    render(<FinanceScreen store={sectionStoreOver("finance", sync) as SectionStore} today="2026-06-15" />);
  });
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

  it("stops the live task from the dock and says so; a failed one says it could not answer", async () => {
    h.script("*", { pending: true });
    say("сколько ушло на еду?");
    await waitFor(() => expect(dock().querySelector(".frame-reply")?.textContent).toContain("Думаю…"), { timeout: 5000 });
    fireEvent.click(within(dock()).getByRole("button", { name: "Остановить" }));
    await waitFor(() => expect(dock().querySelector(".frame-reply")?.textContent).toContain("Остановлено"), { timeout: 5000 });
    expect(within(dock()).queryByRole("button", { name: "Остановить" })).toBeNull();

    h.script("*", { error: { code: "bad_request", message: "модель недоступна", status: 400 } });
    say("и на такси?");
    await waitFor(() => expect(dock().querySelector(".frame-reply")?.textContent).toContain("Не получилось ответить"), { timeout: 5000 });
  });
});
