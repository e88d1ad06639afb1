import { useDictionary } from "../i18n/useDictionary";
import { VeloraLogo } from "../platform/Logo";
import { openLegalPage } from "./legal";

export type FirstRunAction = "accept" | "decline" | "defer" | "allow";

const icon = (d: string) => (
  <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.7" strokeLinecap="round" strokeLinejoin="round">
    <path d={d} />
  </svg>
);
const MONITOR = "M3 5h18v11H3zM8 20h8M12 16v4";
const GLOBE = "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM3 12h18M12 3c2.5 2.7 2.5 15.3 0 18M12 3c-2.5 2.7-2.5 15.3 0 18";
const SHIELD = "M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6z";

export function FirstRunFrame(props: {
  frame: "intro" | "access";
  termsVersion: string | null;
  privacyVersion: string | null;
  busy: boolean;
  error: string | null;
  onAction: (action: FirstRunAction) => void;
}) {
  const t = useDictionary().account.firstRun;
  const versions = [props.termsVersion, props.privacyVersion].filter(Boolean).join(" · ");
  const button = (id: FirstRunAction, label: string, style: string) => (
    <button key={id} type="button" className={style} disabled={props.busy} onClick={() => props.onAction(id)}>
      {label}
    </button>
  );
  const link = (label: string, page: "terms" | "privacy") => (
    <a
      href="#"
      onClick={(e) => {
        e.preventDefault();
        void openLegalPage(page);
      }}
    >
      {label}
    </a>
  );
  if (props.frame === "intro") {
    return (
      <div className="first-run" data-frame="intro">
        <div className="first-run-visual">
          <VeloraLogo width={200} />
        </div>
        <h1>{t.intro.heading}</h1>
        <p className="first-run-body">{t.intro.body}</p>
        <footer className="first-run-footer">
          <p className="first-run-consent">
            {t.consent} {link(t.terms, "terms")} {t.and} {link(t.privacy, "privacy")}
            {versions ? <span className="first-run-revision"> {t.revision(versions)}</span> : null}
          </p>
          {props.error && (
            <p className="first-run-error" role="alert">
              {props.error}
            </p>
          )}
          <div className="first-run-actions">
            {button("accept", t.intro.accept, "button-primary")}
            {button("decline", t.intro.decline, "button-quiet")}
          </div>
        </footer>
      </div>
    );
  }
  return (
    <div className="first-run" data-frame="access">
      <div className="first-run-visual first-run-monitor">{icon(MONITOR)}</div>
      <h1>{t.access.heading}</h1>
      <p className="first-run-body">{t.access.body}</p>
      <details className="first-run-details">
        <summary>{t.access.details}</summary>
        <ul>
          <li>
            {icon(MONITOR)}
            <span>{t.access.monitor}</span>
          </li>
          <li>
            {icon(GLOBE)}
            <span>{t.access.globe}</span>
          </li>
          <li>
            {icon(SHIELD)}
            <span>{t.access.shield}</span>
          </li>
        </ul>
      </details>
      <footer className="first-run-footer">
        {props.error && (
          <p className="first-run-error" role="alert">
            {props.error}
          </p>
        )}
        <div className="first-run-actions">
          {button("defer", t.access.defer, "button-secondary")}
          {button("allow", t.access.allow, "button-primary")}
        </div>
        <p className="first-run-fine">{t.access.fine}</p>
      </footer>
    </div>
  );
}
