// The active chat's composer while its task runs, as the service configuration's steering switch
// has it: with the switch off the composer waits for the task; with it on a message amends it.

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installHarness, type Harness } from "../agent/testing/harness";
import { ok } from "../testing/fakeShell";
import { mainWindowChats } from "../submit/mainWindow";
import { resetSubmitInputs, setSubmitInputs } from "../submit/inputs";
import { ChatArea } from "./ChatArea";

let h: Harness;

beforeEach(() => {
  localStorage.clear();
  // jsdom has no CSS.escape, which the message list's scrolling reads.
  vi.stubGlobal("CSS", { escape: (s: string) => s });
  h = installHarness();
  for (const cmd of ["context_snapshot", "chat_store_write", "chat_store_index", "session_prune", "session_delete"]) h.shell.on(cmd, ok(null));
  setSubmitInputs({ session: { signedIn: () => true } });
  // Each case in a chat of its own.
  mainWindowChats().list.newChat();
});

afterEach(async () => {
  const { list, queue } = mainWindowChats();
  queue.stop(list.activeChatId);
  await waitFor(() => expect(queue.getState().runningTasks.size + queue.getState().queuedTasks.size).toBe(0));
  cleanup();
  resetSubmitInputs();
  h.remove();
  vi.unstubAllGlobals();
});

const field = () => screen.getByRole("textbox") as HTMLTextAreaElement;
const type = (text: string) => {
  fireEvent.change(field(), { target: { value: text } });
  fireEvent.keyDown(field(), { key: "Enter" });
};
const runningTask = () => {
  const { list } = mainWindowChats();
  return list.getChat(list.activeChatId)!.messages.find((m) => m.role === "assistant")?.task;
};

describe("a message to the active chat while its task runs", () => {
  it.each([
    ["off", undefined, { disabled: true, placeholder: "Дождитесь завершения текущей задачи…", amended: [] as string[] }],
    ["on", true, { disabled: false, placeholder: "Уточните задачу или спросите, как идут дела…", amended: ["и ещё в PDF"] }],
  ] as const)("with the steering switch %s", async (_, steer, expected) => {
    h.script("*", { pending: true });
    render(<ChatArea composerLock={{ locked: false, reason: null }} placeholder="Напишите задачу для агента" greeting={null} steer={steer} />);
    type("Собери отчёт по продажам");
    await waitFor(() => expect(mainWindowChats().queue.getState().runningTasks.has(mainWindowChats().list.activeChatId)).toBe(true), { timeout: 5000 });
    await waitFor(() => expect(field().disabled).toBe(expected.disabled));
    expect(field().placeholder).toBe(expected.placeholder);
    expect(screen.queryByRole("button", { name: "Отправить уточнение" }) !== null).toBe(!expected.disabled);

    await act(async () => type("и ещё в PDF"));
    await waitFor(() => expect((runningTask()?.amendments ?? []).map((a) => a.text)).toEqual(expected.amended));
    expect(mainWindowChats().list.getChat(mainWindowChats().list.activeChatId)!.messages.filter((m) => m.role === "user")).toHaveLength(1);
  });
});
