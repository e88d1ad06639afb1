// The first answer of the first conversation: it becomes the profile only when its task shows the
// words were about the person; a first task typed at the greeting is run and kept out of it.

import { beforeEach, describe, expect, it, vi } from "vitest";
import { firstAnswerWasAboutSelf, ONBOARDING_KEY, PROFILE_KEY } from "./store";

type Calls = Array<{ call: { name: string; args?: unknown }; result?: { ok: boolean } }>;
const calls = (...names: string[]): Calls => names.map((name) => ({ call: { name }, result: { ok: true } }));
// The model keeps the message in the memory as who the person is.
const recorded = (args: Record<string, unknown> = { command: "add", kind: "about", text: "Работает бухгалтером в небольшой фирме" }, ok = true) => ({
  call: { name: "memory", args },
  result: { ok },
});
const about = (...more: Calls) => [...calls("set_task_title"), recorded(), ...more];

beforeEach(() => {
  localStorage.clear();
  vi.resetModules();
});

describe("whether the first answer was about the person", () => {
  it.each<[string, { status?: unknown; toolCalls?: unknown } | null, boolean]>([
    ["a reply the model kept as who the person is", { status: "completed", toolCalls: about() }, true],
    ["the same without its title", { status: "completed", toolCalls: [recorded()] }, true],
    ["a task answered in words alone", { status: "completed", toolCalls: [] }, false],
    ["a task answered in words with its title", { status: "completed", toolCalls: calls("set_task_title") }, false],
    ["a reply kept as a preference, not as who the person is", { status: "completed", toolCalls: [recorded({ command: "add", kind: "preference", text: "Просит писать короче" })] }, false],
    ["a memory look, no record", { status: "completed", toolCalls: [recorded({ command: "view" })] }, false],
    ["a record the memory refused", { status: "completed", toolCalls: [recorded(undefined, false)] }, false],
    ["a task with its plan beside the record", { status: "completed", toolCalls: about(...calls("set_plan")) }, false],
    ["a task that worked on files", { status: "completed", toolCalls: about(...calls("set_plan", "list_directory", "create_xlsx")) }, false],
    ["a task that wrote to the calendar", { status: "completed", toolCalls: calls("calendar_add") }, false],
    ["a task that asked a question", { status: "completed", toolCalls: about(...calls("ask_user")) }, false],
    ["a task that read the screen", { status: "completed", toolCalls: about(...calls("look_at_screen")) }, false],
    ["a failed start", { status: "failed", toolCalls: about() }, false],
    ["a stop", { status: "stopped", toolCalls: about() }, false],
    ["a call without a name", { status: "completed", toolCalls: [recorded(), { call: {} }] }, false],
    ["no task", null, false],
  ])("%s", (_what, task, expected) => {
    expect(firstAnswerWasAboutSelf(task)).toBe(expected);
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
    expect(m.firstAnswerEnded({ status: "completed", toolCalls: about() })).toBe(true);
    expect(m.currentProfile()?.about).toBe("Я бухгалтер в небольшой фирме, веду отчёты");
    expect(JSON.parse(localStorage.getItem(PROFILE_KEY)!).about).toBe("Я бухгалтер в небольшой фирме, веду отчёты");
    // A later task gets the profile as background.
    expect(m.contextForSubmission("Сделай сверку", "main", false, "c1").userContext).toContain("«Я бухгалтер в небольшой фирме, веду отчёты»");
  });

  it.each([
    ["a task answered in words alone", "Напиши поздравление коллеге с Новым годом", calls("set_task_title")],
    ["a task run with file tools", "Сделай таблицу расходов за март", calls("set_task_title", "set_plan", "create_xlsx")],
  ])("keeps %s out of the profile", async (_what, text, toolCalls) => {
    const m = await firstRunModule();
    m.contextForSubmission(text, "main", false, "c1");
    expect(m.firstAnswerEnded({ status: "completed", toolCalls })).toBe(false);
    expect(m.currentProfile()).toBeNull();
    expect(localStorage.getItem(PROFILE_KEY)).toBeNull();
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
    m.firstAnswerEnded({ status: "completed", toolCalls: about() });
    expect(heard).toHaveBeenCalled();
  });
});
