// The calendar section as the program knows it: its tools for the runner, its
// lines for the model, and its derived state on the user's store.

import { registerSection, type SectionModule } from "../sections";
import type { VaultSync } from "../vault/VaultSync";
import { CalendarVault } from "./model";
import { reminderSource } from "./reminders";
import { calendarBlock, runCalendarTool, type CalendarContext } from "./tools";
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
  contextBlock: (sync) => calendarBlock(calendarVaultOf(sync), Date.now(), calendarVaultOf(sync).settings.tz),
  extend: (store) => ({ calendar: calendarVaultOf(store.vault), reminders: reminderSource(store, () => calendarVaultOf(store.vault).state) }),
};

export function registerCalendar(): void {
  registerSection(calendarModule);
}
