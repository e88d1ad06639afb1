// Настройки → Компьютер: the note under the switch says what the switch lets through, held against
// the permission gate the switch feeds, in both languages. What it names passes without a card only
// with the switch on; work with files goes as the chosen question rule says, the switch on or off.

import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { PermissionGate } from "../agent/permissions/gate";
import { toolGroupOf } from "../catalog";
import { dictionaryFor, loadLanguage, setLanguagePreference } from "../i18n/language";
import { ComputerSection } from "./ComputerSection";

beforeAll(() => loadLanguage("en"));
afterEach(() => {
  cleanup();
  act(() => setLanguagePreference("ru"));
});

const HOME = "/home/alice";
const call = (name: string, args: Record<string, unknown> = {}) => ({ id: `c-${name}`, name, args });

/** Whether the call runs without a card, under a question rule, with the switch on or off. */
async function runsUnasked(mode: string, granted: boolean, c: ReturnType<typeof call>): Promise<boolean> {
  let asked = false;
  const gate = new PermissionGate({ mode, workspacePath: `${HOME}/velora`, homePath: HOME, remembered: new Set(), computerUseGranted: () => granted }, () => {
    asked = true;
    return { allowed: false };
  });
  return (await gate.authorize(c)) && !asked;
}

// What the note names, a call of it, and the words that name it.
const GOVERNED: Array<[string, ReturnType<typeof call>, { ru: RegExp; en: RegExp }]> = [
  ["the screen", call("look_at_screen"), { ru: /экран/, en: /screen/ }],
  ["the mouse", call("mouse_click", { x: 10, y: 10 }), { ru: /мыш/, en: /mouse/ }],
  ["the keyboard", call("keyboard_type", { text: "a" }), { ru: /клавиатур/, en: /keyboard/ }],
  ["the windows", call("focus_window", { app: "Firefox" }), { ru: /окон/, en: /windows/ }],
  ["opening sites", call("open_url", { url: "https://example.org/" }), { ru: /сайт/, en: /sites/ }],
];
// Work with files, under either rule the composer offers, whatever the switch says.
const FILES = [
  call("write_file", { path: `${HOME}/Документы/новый.txt`, content: "x" }),
  call("create_directory", { path: `${HOME}/Документы/Отчёты` }),
  call("read_file", { path: `${HOME}/Документы/план.txt` }),
];

describe.each(["ru", "en"] as const)("the computer-access note in %s", (language) => {
  const noteOf = () => {
    act(() => setLanguagePreference(language));
    render(<ComputerSection />);
    const d = dictionaryFor(language);
    // The switch's own row: its note, the first of the section.
    return { d, note: document.querySelector(".settings-row-note")?.textContent ?? "" };
  };

  it.each(GOVERNED)("names %s, which the switch lets through without a card", async (_, c, words) => {
    const { note } = noteOf();
    expect(note).toMatch(words[language]);
    // The switch's own rule: the computer group and opening links, passed on the grant alone.
    expect(toolGroupOf(c.name) === "computer" || c.name === "open_url").toBe(true);
    expect([await runsUnasked("auto", true, c), await runsUnasked("auto", false, c)]).toEqual([true, false]);
    expect(await runsUnasked("consequence", true, c)).toBe(true);
  });

  it("says files follow the chosen question rule, and they do with the switch off", async () => {
    const { d, note } = noteOf();
    const access = d.chat.accessMode;
    for (const name of [access.title, access.modes.consequence.title, access.modes.full.title]) expect(note).toContain(name);
    expect(note).toMatch(language === "ru" ? /файл/ : /files/);
    for (const c of FILES) {
      for (const mode of ["consequence", "full"]) {
        expect([mode, c.name, await runsUnasked(mode, false, c)]).toEqual([mode, c.name, true]);
        expect(await runsUnasked(mode, true, c)).toBe(await runsUnasked(mode, false, c));
      }
    }
  });

  it("promises nothing for programs, which the switch does not govern", async () => {
    const { note } = noteOf();
    expect(note).not.toMatch(language === "ru" ? /приложени/ : /\bapps?\b/);
    const app = call("open_application", { application: "gedit" });
    for (const mode of ["consequence", "auto"]) expect(await runsUnasked(mode, true, app)).toBe(await runsUnasked(mode, false, app));
  });
});
