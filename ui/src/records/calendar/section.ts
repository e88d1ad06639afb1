// The calendar section as the program knows it: its tools for the runner, its
// lines for the model, and its derived state on the user's store.

import { registerSection, type SectionModule } from "../sections";
import type { VaultSync } from "../vault/VaultSync";
import { CalendarVault } from "./model";
import { reminderSource } from "./reminders";
import { localText } from "./zones";
import { calendarBlock, calendarLine, calendarWrites, justWrittenLine, runCalendarTool, type CalendarContext } from "./tools";
import { deviceZone } from "./zones";

const vaults = new WeakMap<VaultSync, CalendarVault>();
export function calendarVaultOf(sync: VaultSync): CalendarVault {
  let v = vaults.get(sync);
  if (!v) vaults.set(sync, (v = new CalendarVault(sync, deviceZone())));
  return v;
}

export const calendarModule: SectionModule = {
  id: "calendar",
  runTool: (sync, name, args, context) => runCalendarTool(sync, name, args, context as CalendarContext),
  contextBlock: (sync, options = {}) => {
    // The calendar line always; today, tomorrow and what the previous turn wrote
    // only where the task is about the calendar or just wrote to it.
    const vault = calendarVaultOf(sync);
    const now = options.now ?? Date.now();
    const tz = deviceZone();
    const line = calendarLine(now, tz);
    const fromSection = options.section === "calendar";
    const withBlock = fromSection || !!options.skills?.includes("calendar");
    const writes = calendarWrites(options.previousResults ?? []);
    if (!withBlock && !writes.length) return line;
    const lines = [line];
    if (withBlock) lines.push(calendarBlock(vault, now, tz, { fromSection }));
    const written = justWrittenLine(vault.state, writes, localText(now, tz).slice(0, 10), tz);
    if (written) lines.push(written);
    return lines.join("\n");
  },
  extend: (store) => ({ calendar: calendarVaultOf(store.vault), reminders: reminderSource(store, () => calendarVaultOf(store.vault).state) }),
};

export function registerCalendar(): void {
  registerSection(calendarModule);
}
