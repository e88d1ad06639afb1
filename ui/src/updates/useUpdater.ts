// The page's one updater and the hook the main window's root mounts it with.

import { useEffect, useSyncExternalStore } from "react";
import type { UpdaterView } from "../config/banners";
import type { Dictionary } from "../i18n/dictionaries";
import { useDictionary } from "../i18n/useDictionary";
import { Updater, type UpdaterState } from "./updater";

let shared: Updater | null = null;

/** The main window's updater, made on first use. */
export function pageUpdater(): Updater {
  if (!shared) shared = new Updater();
  return shared;
}

/** Replaces the page's updater (tests). */
export function setPageUpdater(updater: Updater | null): void {
  shared = updater;
}

export interface UpdaterActivity {
  busy: boolean;
  typing: boolean;
}

export interface UseUpdaterInput {
  /** `features.autoInstallUpdates` of the configuration; null while it is not known. */
  automatic: boolean | null;
  activity: UpdaterActivity;
}

export interface UpdaterHandle {
  state: UpdaterState;
  installsOnExit: boolean;
  checkForUpdate(): Promise<void>;
  installUpdate(): Promise<void>;
}

/** Mounts the page's updater once and keeps its switch and the user's activity current. */
export function useUpdater(input: UseUpdaterInput): UpdaterHandle {
  const updater = pageUpdater();
  const state = useSyncExternalStore(updater.subscribe, updater.getState);
  useEffect(() => {
    updater.mount();
    return () => updater.unmount();
  }, [updater]);
  useEffect(() => updater.setAutomatic(input.automatic), [updater, input.automatic]);
  const { busy, typing } = input.activity;
  useEffect(() => updater.reportActivity({ busy, typing }), [updater, busy, typing]);
  return {
    state,
    installsOnExit: updater.installsOnExit,
    checkForUpdate: () => updater.checkForUpdate(),
    installUpdate: () => updater.installUpdate(),
  };
}

/** The updater as the banner and the notifications list read it. */
export function bannerUpdaterView(state: UpdaterState, installsOnExit: boolean): UpdaterView {
  switch (state.phase) {
    case "downloading":
      return { phase: "downloading", version: state.version, progress: state.progress };
    case "ready":
      return { phase: "ready", version: state.version, installsOnExit };
    case "installing":
      return { phase: "installing", version: state.version };
    case "error":
      return { phase: "failed", version: state.version ?? null };
    default:
      return { phase: state.phase };
  }
}

export interface AboutUpdaterRow {
  note: string;
  button: { label: string; busy: boolean; action: "check" | "install" } | null;
}

/** The note and button of the about section's version row. */
export function aboutUpdaterRow(state: UpdaterState, d: Dictionary): AboutUpdaterRow {
  const t = d.account.about;
  switch (state.phase) {
    case "unsupported":
      return { note: t.unsupportedNote, button: null };
    case "checking":
      return { note: t.automaticNote, button: { label: t.checking, busy: true, action: "check" } };
    case "downloading":
      return {
        note: state.progress === null ? t.downloadingNote(state.version) : t.downloadingProgressNote(state.version, state.progress),
        button: { label: t.downloading, busy: true, action: "check" },
      };
    case "installing":
      return { note: t.installingNote(state.version), button: { label: t.installing, busy: true, action: "install" } };
    case "ready":
      return { note: t.readyNote(state.version), button: { label: t.restartToUpdate, busy: false, action: "install" } };
    case "idle":
      return { note: `${t.upToDate} ${t.automaticNote}`, button: { label: t.checkUpdates, busy: false, action: "check" } };
    case "error":
      return { note: state.text, button: { label: t.checkUpdates, busy: false, action: "check" } };
  }
}

export interface AboutUpdaterControl {
  note: string;
  button: { label: string; busy: boolean; run(): void } | null;
}

/** The about section's updater row, bound to the page's updater. */
export function useAboutUpdaterRow(): AboutUpdaterControl {
  const updater = pageUpdater();
  const state = useSyncExternalStore(updater.subscribe, updater.getState);
  const row = aboutUpdaterRow(state, useDictionary());
  const button = row.button;
  return {
    note: row.note,
    button: button
      ? {
          label: button.label,
          busy: button.busy,
          run: () => void (button.action === "install" ? updater.installUpdate() : updater.checkForUpdate()),
        }
      : null,
  };
}
