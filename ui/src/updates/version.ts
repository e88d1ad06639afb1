// The running and previous version, handed to the agent with every task so it
// can tell the user what changed since the last run.

import { readItem, storageAvailable, writeItem } from "../platform/storage";

export const APP_VERSION_KEY = "velora-app-version";

export interface VersionRecord {
  current: string;
  previous?: string;
  updatedAt?: string;
}

function storedCurrent(): { record: VersionRecord | null } {
  const text = readItem(APP_VERSION_KEY);
  if (text === null) return { record: null };
  try {
    const value = JSON.parse(text) as unknown;
    if (value && typeof value === "object" && typeof (value as VersionRecord).current === "string") {
      return { record: value as VersionRecord };
    }
  } catch {
    // an unreadable record counts as none
  }
  return { record: null };
}

/** The version record for a task starting now; a changed version is stored with its predecessor. */
export function versionRecord(running: string, now: Date = new Date()): VersionRecord {
  if (!storageAvailable()) return { current: running };
  const { record } = storedCurrent();
  if (record && record.current === running) return record;
  const next: VersionRecord = record ? { current: running, previous: record.current, updatedAt: now.toISOString() } : { current: running };
  writeItem(APP_VERSION_KEY, JSON.stringify(next));
  return next;
}
