// Which office applications are installed, asked of the native installed_apps
// tool at most once an hour and shared by every task that starts meanwhile.

import { invoke, isDesktopShell } from "../ipc/core";
import type { ToolResponse } from "./client";
import type { InstalledAppFlag } from "./groupTable";

export type InstalledApps = Record<InstalledAppFlag, boolean>;

export const INSTALLED_APPS_TTL_MS = 3_600_000;
export const INSTALLED_APPS_WAIT_MS = 1_500;

let cache: { value: InstalledApps; at: number } | null = null;
let running: Promise<InstalledApps | null> | null = null;

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

/** The flags from the tool's data; a missing or odd `office` counts as empty. */
export function installedAppsFrom(data: unknown): InstalledApps {
  const d = isObject(data) ? data : {};
  const office = isObject(d.office) ? d.office : {};
  const onec = d.onec;
  return {
    excel: Boolean(office.excel),
    word: Boolean(office.word),
    outlook: Boolean(office.outlook),
    onec: Array.isArray(onec) ? onec.length > 0 : Boolean(onec),
    telegram: Boolean(d.telegram),
    libreoffice: Boolean(d.libreoffice),
  };
}

function startProbe(): Promise<InstalledApps | null> {
  running ??= invoke<ToolResponse>("execute_tool", { request: { name: "installed_apps", args: {} } })
    .then(
      (response) => {
        if (!isObject(response) || response.ok !== true) return null;
        const value = installedAppsFrom(response.data);
        cache = { value, at: Date.now() };
        return value;
      },
      () => null,
    )
    .finally(() => {
      running = null;
    });
  return running;
}

/** The cached flags when fresh, else a probe's flags, or null when the wait runs out or the probe fails. */
export function probeInstalledApps(waitMs: number = INSTALLED_APPS_WAIT_MS): Promise<InstalledApps | null> {
  if (cache && Date.now() - cache.at < INSTALLED_APPS_TTL_MS) return Promise.resolve(cache.value);
  if (!isDesktopShell()) return Promise.resolve(null);
  const probe = startProbe();
  return new Promise((resolve) => {
    // The probe goes on after the wait and still fills the cache.
    const timer = setTimeout(() => resolve(null), waitMs);
    void probe.then((value) => {
      clearTimeout(timer);
      resolve(value);
    });
  });
}

/** The cached flags whatever their age, or null. */
export function cachedInstalledApps(): InstalledApps | null {
  return cache ? cache.value : null;
}

/** For tests: forget the cache. */
export function resetInstalledAppsCache(): void {
  cache = null;
  running = null;
}
