import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

const state = vi.hoisted(() => ({ questions: new Map<string, unknown>(), stop: vi.fn() }));
vi.mock("../../submit/mainWindow", async (original) => {
  const real = (await original()) as typeof import("../../submit/mainWindow");
  return {
    ...real,
    useMainWindowChats: () => ({ ...real.mainWindowChats(), queue: { stop: state.stop }, queueState: { questions: state.questions } }),
  };
});

import { mainWindowChats } from "../../submit/mainWindow";
import { AgentQuestion } from "./CalendarScreen";

afterEach(() => {
  cleanup();
  state.questions.clear();
  state.stop.mockReset();
});

function ask(questions: unknown[]) {
  const list = mainWindowChats().list;
  const chat = list.sectionChat("calendar") ?? list.newChat({ section: "calendar", activate: false });
  list.beginExchange(chat.id, "завтра в 3 к врачу");
  const resolve = vi.fn(() => true);
  state.questions.set(chat.id, { taskId: "t1", questions, resolve });
  return { chat, resolve };
}

describe("the agent's question in the calendar dock", () => {
  it("answers a single-choice question by its option and stops the task on «Не записывать»", () => {
    const { chat, resolve } = ask([{ question: "В 3 ночи?", options: [{ label: "3:00 · ночью" }, { label: "15:00" }] }]);
    render(<AgentQuestion />);
    const card = screen.getByRole("group", { name: "ВЕЛОРА спрашивает" });
    expect(card.textContent).toContain("«завтра в 3 к врачу»");
    fireEvent.click(within(card).getByRole("button", { name: "3:00 ночью" }));
    expect(resolve).toHaveBeenCalledWith({ "В 3 ночи?": "3:00 · ночью" });
    fireEvent.click(within(card).getByText("Не записывать"));
    expect(state.stop).toHaveBeenCalledWith(chat.id);
  });

  it.each([
    ["two questions", [{ question: "а?", options: [{ label: "1" }] }, { question: "б?", options: [{ label: "2" }] }]],
    ["a question without options", [{ question: "Во сколько?" }]],
    ["several choices at once", [{ question: "Какие дни?", options: [{ label: "пн" }], multiSelect: true }]],
  ])("leaves %s to the chat", (_name, questions) => {
    ask(questions);
    render(<AgentQuestion />);
    expect(screen.queryByRole("group", { name: "ВЕЛОРА спрашивает" })).toBeNull();
  });
});
