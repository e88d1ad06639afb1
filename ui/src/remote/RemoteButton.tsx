// The phone button of the title bar, shown while the remote is available, and
// the hint about the phone application that may sit beside it.

import "./remote.css";
import { useEffect, useState } from "react";
import { useDictionary } from "../i18n/useDictionary";
import { countHintShown, finishHint, hintCountedThisPage, hintDue } from "./hint";

export interface RemoteButtonProps {
  available: boolean;
  linked: boolean;
  appOffered: boolean;
  appLinked: boolean;
  firstRunActive: boolean;
  settingsOpen: boolean;
  recordSectionOpen: boolean;
  /** Opens the settings section "remote"; `pairApp` when the hint asked to pair the phone at once. */
  onOpen(pairApp: boolean): void;
}

export function RemoteButton(p: RemoteButtonProps) {
  const t = useDictionary().account.remoteButton;
  const [, setVersion] = useState(0);
  const refresh = () => setVersion((v) => v + 1);

  useEffect(() => {
    if (p.appLinked) finishHint();
  }, [p.appLinked]);

  const conditions = {
    available: p.available,
    appOffered: p.appOffered,
    appLinked: p.appLinked,
    firstRunActive: p.firstRunActive,
    settingsOpen: p.settingsOpen,
    recordSectionOpen: p.recordSectionOpen,
  };
  const showHint = hintDue(conditions, hintCountedThisPage());

  useEffect(() => {
    if (showHint) countHintShown();
  }, [showHint]);

  if (!p.available) return null;
  const label = p.linked ? t.connected : t.open;
  return (
    <div className="titlebar-remote">
      <button
        type="button"
        className="titlebar-button"
        aria-label={label}
        title={label}
        onClick={() => {
          finishHint();
          refresh();
          p.onOpen(false);
        }}
      >
        <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round">
          <path d="M8 3h8a1 1 0 0 1 1 1v16a1 1 0 0 1-1 1H8a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM11 18h2" />
        </svg>
        <span>{label}</span>
      </button>
      {showHint && (
        <div className="remote-hint" role="note">
          <button
            type="button"
            className="remote-hint-body"
            onClick={() => {
              finishHint();
              refresh();
              p.onOpen(p.appOffered);
            }}
          >
            <h4>{t.hintTitle}</h4>
            <p>{t.hintBody}</p>
          </button>
          <button
            type="button"
            className="button-quiet remote-hint-close"
            aria-label={t.hideHint}
            onClick={() => {
              finishHint();
              refresh();
            }}
          >
            ✕
          </button>
        </div>
      )}
    </div>
  );
}
