// The interface texts in both languages, one file per section under ru/ and
// en/. Both dictionaries carry exactly the same paths: each English section
// is typed by its Russian one, so a missing or extra key fails to compile.

import { account as enAccount } from "./en/account";
import { agent as enAgent } from "./en/agent";
import { calendar as enCalendar } from "./en/calendar";
import { chat as enChat } from "./en/chat";
import { common as enCommon } from "./en/common";
import { finance as enFinance } from "./en/finance";
import { notes as enNotes } from "./en/notes";
import { panel as enPanel } from "./en/panel";
import { run as enRun } from "./en/run";
import { account } from "./ru/account";
import { agent } from "./ru/agent";
import { calendar } from "./ru/calendar";
import { chat } from "./ru/chat";
import { common } from "./ru/common";
import { finance } from "./ru/finance";
import { notes } from "./ru/notes";
import { panel } from "./ru/panel";
import { run } from "./ru/run";

/**
 * A screen bug that passes fewer arguments than a text function takes must
 * still get a sentence: a missing argument reads as an empty text, never as
 * "undefined". Null stays null, since it selects a sentence of its own.
 */
function tolerant<T>(node: T): T {
  if (typeof node === "function") {
    const fn = node as unknown as (...args: unknown[]) => unknown;
    const wrapped = (...args: unknown[]) => fn(...args.map((arg) => (arg === undefined ? "" : arg)));
    // Padding to the declared arity lets defaults of trailing flags apply.
    const padded = (...args: unknown[]) => {
      const full = args.length >= fn.length ? args : [...args, ...Array(fn.length - args.length).fill("")];
      return wrapped(...full);
    };
    Object.defineProperty(padded, "length", { value: fn.length });
    return padded as unknown as T;
  }
  if (Array.isArray(node) || node === null || typeof node !== "object") return node;
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(node as Record<string, unknown>)) out[key] = tolerant(value);
  return out as T;
}

export const ru = tolerant({ common, account, chat, panel, agent, run, finance, notes, calendar });

export type Dictionary = typeof ru;

export const en: Dictionary = tolerant({
  common: enCommon,
  account: enAccount,
  chat: enChat,
  panel: enPanel,
  agent: enAgent,
  run: enRun,
  finance: enFinance,
  notes: enNotes,
  calendar: enCalendar,
});
