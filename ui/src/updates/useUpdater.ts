// The page's one updater and the hook the main window's root mounts it with.

import { useEffect, useMemo, useSyncExternalStore } from "react";
import type { UpdaterView } from "../config/banners";
import type { AboutUpdater } from "./about";
import { Updater, type UpdaterState } from "./updater";

let shared: Updater | null = null;

/** The main window's updater, made on first use. */
export function pageUpdater(): Updater {
  if (!shared) shared = new Updater();
  return shared;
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

/** What the settings' about section shows of the updater, from its state. */
export function aboutUpdater(state: UpdaterState, actions: { check(): void; install(): void }): AboutUpdater {
  return {
    phase: state.phase,
    version: "version" in state ? (state.version ?? null) : null,
    progress: state.phase === "downloading" ? state.progress : null,
    error: state.phase === "error" ? state.text : null,
    check: actions.check,
    install: actions.install,
  };
}

/** The about section's updater, bound to the page's updater. */
export function useAboutUpdater(): AboutUpdater {
  const updater = pageUpdater();
  const state = useSyncExternalStore(updater.subscribe, updater.getState);
  return useMemo(
    () => aboutUpdater(state, { check: () => void updater.checkForUpdate(), install: () => void updater.installUpdate() }),
    [state, updater],
  );
}
