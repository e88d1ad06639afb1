// Section "about": the service and the device, the running version with the
// updater's note and button, feedback, and the legal documents.

import { openLegalPage } from "../onboarding/legal";
import { useDictionary } from "../i18n/useDictionary";
import { Group, Row } from "../platform/blocks";
import type { AboutUpdater } from "../updates/about";

export interface AboutSectionProps {
  baseUrl: string | null;
  deviceId: string | null;
  appVersion: string | null;
  updater: AboutUpdater;
  /** Shown when app feedback is on and the user is signed in. */
  feedback: boolean;
  onFeedback: () => void;
}

function hostOf(url: string | null): string {
  if (!url) return "—";
  try {
    return new URL(url).host || url;
  } catch {
    return url;
  }
}

function UpdaterControl(props: { updater: AboutUpdater }) {
  const a = useDictionary().account.about;
  const u = props.updater;
  const busy = (label: string) => (
    <button type="button" className="button-secondary" disabled aria-busy="true">
      {label}
    </button>
  );
  switch (u.phase) {
    case "unsupported":
      return null;
    case "checking":
      return busy(a.checking);
    case "downloading":
      return busy(a.downloading);
    case "installing":
      return busy(a.installing);
    case "ready":
      return (
        <button type="button" className="button-primary" onClick={() => u.install?.()}>
          {a.restartToUpdate}
        </button>
      );
    default:
      return (
        <button type="button" className="button-secondary" onClick={() => u.check?.()}>
          {a.checkUpdates}
        </button>
      );
  }
}

export function updaterNote(a: ReturnType<typeof useDictionary>["account"]["about"], u: AboutUpdater, fallbackError: string): string {
  const version = u.version ?? "";
  switch (u.phase) {
    case "unsupported":
      return a.unsupportedNote;
    case "checking":
      return a.automaticNote;
    case "downloading":
      return typeof u.progress === "number" && Number.isFinite(u.progress) ? a.downloadingProgressNote(version, u.progress) : a.downloadingNote(version);
    case "installing":
      return a.installingNote(version);
    case "ready":
      return a.readyNote(version);
    case "error":
      return u.error || fallbackError;
    default:
      return `${a.upToDate} ${a.automaticNote}`;
  }
}

export function AboutSection(props: AboutSectionProps) {
  const d = useDictionary();
  const a = d.account.about;
  const device = props.deviceId ? props.deviceId.slice(0, 8) : "—";
  return (
    <>
      <Group title={a.versionGroup}>
        <Row
          title={<span title={props.baseUrl ?? undefined}>{a.service(hostOf(props.baseUrl))}</span>}
          note={a.device(device)}
        />
        <Row
          className={props.updater.phase === "error" ? "settings-updater settings-row-warn" : "settings-updater"}
          title={`${d.common.product} ${props.appVersion || "—"}`}
          note={updaterNote(a, props.updater, d.chat.errors.generic)}
          control={<UpdaterControl updater={props.updater} />}
        />
      </Group>
      {props.feedback && (
        <Group title={a.feedbackGroup}>
          <Row
            title={a.feedbackTitle}
            note={a.feedbackNote}
            control={
              <button type="button" className="button-secondary" onClick={props.onFeedback}>
                {a.feedbackButton}
              </button>
            }
          />
        </Group>
      )}
      <Group title={a.dataGroup} note={a.dataNote}>
        {(["terms", "privacy", "thirdParty"] as const).map((page) => (
          <Row
            key={page}
            title={
              <a
                href="#"
                className="settings-link"
                onClick={(e) => {
                  e.preventDefault();
                  void openLegalPage(page);
                }}
              >
                {a[page]}
              </a>
            }
          />
        ))}
      </Group>
    </>
  );
}
