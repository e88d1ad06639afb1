import { useState } from "react";
import { useDictionary } from "../i18n/useDictionary";
import { VeloraLogo } from "../platform/Logo";

export function BootScreen() {
  const t = useDictionary();
  return (
    <div className="boot-screen">
      <VeloraLogo width={190} />
      <div className="boot-progress" role="progressbar" aria-label={t.chat.app.loading}>
        <span />
      </div>
    </div>
  );
}

export function MeUnavailableScreen(props: { offline: boolean; onRetry: () => Promise<void>; onSignOut: () => Promise<void> }) {
  const t = useDictionary().chat.app.meUnavailable;
  const [running, setRunning] = useState<"retry" | "signout" | null>(null);
  const run = (which: "retry" | "signout", action: () => Promise<void>) => {
    setRunning(which);
    void action().finally(() => setRunning(null));
  };
  return (
    <div className="me-unavailable">
      <VeloraLogo width={150} />
      <h1>{props.offline ? t.offlineTitle : t.failedTitle}</h1>
      <p>{props.offline ? t.offlineBody : t.failedBody}</p>
      <div className="me-unavailable-actions">
        <button type="button" className="button-primary" disabled={running !== null} onClick={() => run("retry", props.onRetry)}>
          {running === "retry" ? t.checking : t.retry}
        </button>
        <button type="button" className="button-secondary" disabled={running !== null} onClick={() => run("signout", props.onSignOut)}>
          {t.signOut}
        </button>
      </div>
    </div>
  );
}
