// The updater as the main window's root mounts it: the automatic switch from
// the service configuration, the user's activity from the chat workspace, and
// the live session that starts with sign-in.

import { useEffect, useMemo, useState } from "react";
import { submitInputs } from "../submit/inputs";
import { useMainWindowChats } from "../submit/mainWindow";
import type { ConfigState } from "../config/remoteConfig";
import { LiveSession } from "./liveSession";
import { useUpdater, type UpdaterHandle } from "./useUpdater";

const liveSession = new LiveSession();

export interface MainWindowUpdaterInput {
  signedIn: boolean;
  configState: ConfigState;
  /** Dictation recording or a payment being checked; the root knows these. */
  otherwiseBusy?: boolean;
}

export function useMainWindowUpdater(input: MainWindowUpdaterInput): UpdaterHandle {
  const { snapshot, queueState } = useMainWindowChats();
  const [typed, setTyped] = useState(0);

  // Drafts change inside the composer; any input re-reads them.
  useEffect(() => {
    const onInput = () => setTyped((n) => n + 1);
    document.addEventListener("input", onInput, true);
    return () => document.removeEventListener("input", onInput, true);
  }, []);

  const busy =
    queueState.runningTasks.size > 0 ||
    queueState.queuedTasks.size > 0 ||
    queueState.permissions.size > 0 ||
    queueState.questions.size > 0 ||
    queueState.connects.size > 0 ||
    input.otherwiseBusy === true;
  const typing = useMemo(() => {
    if (!input.signedIn) return true;
    const draft = submitInputs().composer.draft;
    return snapshot.chats.some((chat) => draft(chat.id).trim() !== "");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [input.signedIn, snapshot, typed]);

  const known = input.configState.fetchedAt > 0;
  const automatic = known ? input.configState.config.features.autoInstallUpdates === true : null;

  useEffect(() => {
    if (!input.signedIn) return;
    void liveSession.start();
    const end = () => liveSession.end();
    window.addEventListener("beforeunload", end);
    return () => {
      window.removeEventListener("beforeunload", end);
      end();
    };
  }, [input.signedIn]);

  return useUpdater({ automatic, activity: { busy, typing } });
}
