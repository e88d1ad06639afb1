// The first answer of the first conversation: it becomes the profile only when its task shows the
// words were about the person; a first task typed at the greeting is run and kept out of it.

import { beforeEach, describe, expect, it, vi } from "vitest";
import { firstAnswerWasAboutSelf, ONBOARDING_KEY, PROFILE_KEY } from "./store";

type Calls = Array<{ call: { name: string } }>;
const calls = (...names: string[]): Calls => names.map((name) => ({ call: { name } }));

beforeEach(() => {
  localStorage.clear();
  vi.resetModules();
});

describe("whether the first answer was about the person", () => {
  it.each<[string, { status?: unknown; toolCalls?: unknown } | null, boolean]>([
    ["an answer in words alone", { status: "completed", toolCalls: [] }, true],
    ["an answer with its title", { status: "completed", toolCalls: calls("set_task_title") }, true],
    ["an answer that wrote a fact to the memory", { status: "completed", toolCalls: calls("set_task_title", "memory") }, true],
    ["a task with its plan", { status: "completed", toolCalls: calls("set_task_title", "set_plan") }, false],
    ["a task that worked on files", { status: "completed", toolCalls: calls("set_task_title", "set_plan", "list_directory", "create_xlsx") }, false],
    ["a task that wrote to the calendar", { status: "completed", toolCalls: calls("calendar_add") }, false],
    ["a task that asked a question", { status: "completed", toolCalls: calls("ask_user") }, false],
    ["a task that read the screen", { status: "completed", toolCalls: calls("memory", "look_at_screen") }, false],
    ["a failed start", { status: "failed", toolCalls: [] }, false],
    ["a stop", { status: "stopped", toolCalls: [] }, false],
    ["a call without a name", { status: "completed", toolCalls: [{ call: {} }] }, false],
    ["no task", null, false],
  ])("%s", (_what, task, about) => {
    expect(firstAnswerWasAboutSelf(task)).toBe(about);
  });
});

async function firstRunModule() {
  const m = await import("./firstRun");
  m.initFirstRun({ cloud: false, chatsHaveMessages: false });
  return m;
}

describe("the first answer's task", () => {
  it("keeps a reply about the person as the profile once its task answers in words", async () => {
    const m = await firstRunModule();
    const answer = m.contextForSubmission("Я бухгалтер в небольшой фирме, веду отчёты", "main", false, "c1");
    expect(answer.greeting).not.toBeNull();
    expect(answer.userContext).toContain("знакомство при первом запуске");
    expect(localStorage.getItem(ONBOARDING_KEY)).toBe("done");
    // Nothing is known until the task ends.
    expect(m.currentProfile()).toBeNull();
    expect(localStorage.getItem(PROFILE_KEY)).toBeNull();
    expect(m.firstAnswerEnded({ status: "completed", toolCalls: calls("set_task_title", "memory") })).toBe(true);
    expect(m.currentProfile()?.about).toBe("Я бухгалтер в небольшой фирме, веду отчёты");
    expect(JSON.parse(localStorage.getItem(PROFILE_KEY)!).about).toBe("Я бухгалтер в небольшой фирме, веду отчёты");
    // A later task gets the profile as background.
    expect(m.contextForSubmission("Сделай сверку", "main", false, "c1").userContext).toContain("«Я бухгалтер в небольшой фирме, веду отчёты»");
  });

  it("runs a first task and keeps it out of the profile", async () => {
    const m = await firstRunModule();
    m.contextForSubmission("Сделай таблицу расходов за март", "main", false, "c1");
    expect(m.firstAnswerEnded({ status: "completed", toolCalls: calls("set_task_title", "set_plan", "create_xlsx") })).toBe(false);
    expect(m.currentProfile()).toBeNull();
    expect(localStorage.getItem(PROFILE_KEY)).toBeNull();
    expect(localStorage.getItem(ONBOARDING_KEY)).toBe("done");
    expect(m.contextForSubmission("Ещё одну", "main", false, "c1").userContext).toBeNull();
    // The first answer is decided once: a later task's end changes nothing.
    expect(m.firstAnswerEnded({ status: "completed", toolCalls: [] })).toBe(false);
    expect(m.currentProfile()).toBeNull();
  });

  it("keeps nothing from a first answer whose task failed", async () => {
    const m = await firstRunModule();
    m.contextForSubmission("Я юрист", "main", false, "c1");
    expect(m.firstAnswerEnded({ status: "failed", toolCalls: [] })).toBe(false);
    expect(m.currentProfile()).toBeNull();
  });

  it("tells its listeners when the profile comes", async () => {
    const m = await firstRunModule();
    const heard = vi.fn();
    m.subscribeFirstRun(heard);
    m.contextForSubmission("Я дизайнер", "main", false, "c1");
    heard.mockClear();
    m.firstAnswerEnded({ status: "completed", toolCalls: [] });
    expect(heard).toHaveBeenCalled();
  });
});
