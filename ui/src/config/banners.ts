// The one banner above the chat, and the update item of the notifications
// list, chosen from the service, updater and account states.

import { dictionary } from "../i18n/language";
import { isDiskFullText, isWriteRefusedText, nativeText } from "../i18n/native";
import { downloadUrl, gate, serviceMessage, updateKnown, type ConfigState } from "./remoteConfig";

export type UpdaterPhase = "idle" | "checking" | "downloading" | "ready" | "installing" | "failed" | "unsupported";

export interface UpdaterView {
  phase: UpdaterPhase;
  version?: string | null;
  progress?: number | null;
  /** The ready update installs when the application closes. */
  installsOnExit?: boolean;
}

export type BannerKind =
  | "offline"
  | "service_disabled"
  | "update_required"
  | "update_available"
  | "email_problem"
  | "superseded"
  | "chats_set_aside"
  | "browser_refused"
  | "history_not_saved";

export interface Banner {
  kind: BannerKind;
  message: string;
  /** Text of the primary button and what it does, when there is one. */
  primary?: { label: string; action: "install" | "fix_email"; busy?: boolean };
  /** Link opened in the user's browser by "download". */
  download?: string | null;
  retry?: "retry_signin" | "retry_config" | "retry_update";
  dismissible: boolean;
  alert: boolean;
}

export interface BannerInputs {
  signedIn: boolean;
  signedOutReason: string | null;
  configState: ConfigState;
  appVersion: string;
  os: string | null;
  updater: UpdaterView;
  updateDismissed: boolean;
  emailProblem: { email: string } | null;
  emailProblemDismissed: string | null;
  settingsOpen: boolean;
}

const updaterIdle = (phase: UpdaterPhase) => phase === "idle" || phase === "failed" || phase === "unsupported";

export function chooseBanner(i: BannerInputs): Banner | null {
  const d = dictionary();
  const app = d.chat.app;
  const config = i.configState.config;
  if (!i.signedIn && i.signedOutReason === "offline") {
    return { kind: "offline", message: app.offlineBanner, retry: "retry_signin", dismissible: false, alert: false };
  }
  if (!config.serviceEnabled) {
    return { kind: "service_disabled", message: serviceMessage(config), retry: "retry_config", dismissible: false, alert: true };
  }
  const g = gate(i.configState, i.appVersion);
  const phase = i.updater.phase;
  const version = i.updater.version ?? "";
  if (!g.allowed) {
    if (i.configState.stale && i.configState.expired) {
      return { kind: "offline", message: g.reason ?? "", retry: "retry_config", dismissible: false, alert: false };
    }
    let message = g.reason ?? "";
    let primary: Banner["primary"];
    if (phase === "installing") {
      message = app.updateBanner.installing;
      primary = { label: app.updateBanner.updating, action: "install", busy: true };
    } else if (phase === "ready") {
      message = app.updateBanner.ready(version);
      primary = { label: app.updateBanner.install, action: "install" };
    } else if (phase === "downloading") {
      message = app.updateBanner.downloadingRequired(i.updater.progress ?? null);
    }
    const busyUpdating = phase === "downloading" || phase === "ready" || phase === "installing";
    return {
      kind: "update_required",
      message,
      primary,
      download: busyUpdating ? null : downloadUrl(i.configState, i.os),
      retry: "retry_update",
      dismissible: false,
      alert: true,
    };
  }
  if ((phase === "ready" || phase === "installing") && !i.updateDismissed) {
    const installing = phase === "installing";
    return {
      kind: "update_available",
      message: installing
        ? app.updateBanner.installing
        : i.updater.installsOnExit
          ? app.updateBanner.readyOnExit(version)
          : app.updateBanner.ready(version),
      primary: {
        label: installing ? app.updateBanner.updating : i.updater.installsOnExit ? app.updateBanner.installNow : app.updateBanner.install,
        action: "install",
        busy: installing,
      },
      dismissible: !installing,
      alert: false,
    };
  }
  if (updateKnown(i.configState, i.appVersion) && updaterIdle(phase) && !i.updateDismissed) {
    return {
      kind: "update_available",
      message: app.updateBanner.available(i.configState.config.latestAppVersion),
      download: downloadUrl(i.configState, i.os),
      retry: "retry_update",
      dismissible: false,
      alert: false,
    };
  }
  if (i.signedIn && i.emailProblem && i.emailProblem.email !== i.emailProblemDismissed && !i.settingsOpen) {
    return {
      kind: "email_problem",
      message: d.chat.banner.emailProblem(i.emailProblem.email),
      primary: { label: d.chat.banner.emailProblemFix, action: "fix_email" },
      dismissible: true,
      alert: false,
    };
  }
  return null;
}

export interface UpdateNotification {
  id: string;
  kind: "update";
  title: string;
  status: string;
  action: { label: string; run: "install" | "download"; url?: string | null } | null;
}

export function updateNotification(
  configState: ConfigState,
  appVersion: string,
  os: string | null,
  updater: UpdaterView,
): UpdateNotification | null {
  const t = dictionary().chat.app.updateNotification;
  const phase = updater.phase;
  if (phase === "ready" || phase === "installing") {
    const version = updater.version ?? "";
    return {
      id: "update:" + version,
      kind: "update",
      title: t.title(version),
      status: phase === "installing" ? t.installing : updater.installsOnExit ? t.readyOnExit : t.ready,
      action: phase === "installing" ? null : { label: t.install, run: "install" },
    };
  }
  if (updateKnown(configState, appVersion) && updaterIdle(phase)) {
    const latest = configState.config.latestAppVersion;
    const url = downloadUrl(configState, os);
    return {
      id: "update:" + (latest || "latest"),
      kind: "update",
      title: latest ? t.newVersion(latest) : t.newVersionPlain,
      status: t.canDownload,
      action: url ? { label: t.download, run: "download", url } : null,
    };
  }
  return null;
}

/** Chats the start-up could not read and set aside: said once, until the user hides it. */
export function chatsSetAsideBanner(count: number): Banner | null {
  if (count <= 0) return null;
  return { kind: "chats_set_aside", message: dictionary().chat.banner.chatsSetAside(count), dismissible: true, alert: false };
}

/** The chat's browser that could not be opened, in the program's own sentence. */
export function browserRefusedBanner(text: string | null): Banner | null {
  if (!text) return null;
  return { kind: "browser_refused", message: text, dismissible: true, alert: false };
}

/**
 * Chats the store could not write (a full disk's sentence names the file), in the interface's
 * language; put away until the next refused save (`hiddenAt`: the refusals counted when hidden).
 */
export function historyNotSavedBanner(problem: { text: string; failures: number } | null, hiddenAt: number): Banner | null {
  if (!problem || problem.failures <= hiddenAt) return null;
  const text = problem.text.trim();
  const t = dictionary().chat.banner;
  // The store's sentences stand alone; a read-only disk or a refused permission adds that the
  // store tries again by itself, which a full disk's sentence (free some space) already implies.
  const message = isDiskFullText(text)
    ? nativeText(text)
    : isWriteRefusedText(text)
      ? `${nativeText(text)} ${t.historyRetry}`
      : t.historyNotSaved(nativeText(text || "unknown"));
  return { kind: "history_not_saved", message, dismissible: true, alert: false };
}
