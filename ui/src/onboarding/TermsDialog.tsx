import { useState } from "react";
import { useDictionary } from "../i18n/useDictionary";
import { openLegalPage } from "./legal";

/** Asks for a new revision of the terms over the workspace. */
export function TermsDialog(props: {
  open: boolean;
  termsVersion: string | null;
  privacyVersion: string | null;
  previouslyAccepted: boolean;
  onAccept: () => Promise<void>;
  onDecline: () => void;
}) {
  const t = useDictionary().account.legal;
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  if (!props.open) return null;
  const accept = async () => {
    setBusy(true);
    setFailed(false);
    try {
      await props.onAccept();
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="dialog-backdrop">
      <div className="terms-dialog" role="dialog" aria-modal="true" aria-labelledby="terms-dialog-title">
        <h2 id="terms-dialog-title">{props.previouslyAccepted ? t.updatedTitle : t.title}</h2>
        <p className="terms-lead">{props.previouslyAccepted ? t.updatedLead : t.lead}</p>
        <p>{t.body}</p>
        <ul className="terms-links">
          <li>
            <button type="button" className="button-link" onClick={() => void openLegalPage("terms")}>
              {t.terms}
            </button>
            {props.termsVersion && <span> {t.version(props.termsVersion)}</span>}
          </li>
          <li>
            <button type="button" className="button-link" onClick={() => void openLegalPage("privacy")}>
              {t.privacy}
            </button>
            {props.privacyVersion && <span> {t.version(props.privacyVersion)}</span>}
          </li>
        </ul>
        <p className="terms-note">{t.note}</p>
        {failed && (
          <p className="first-run-error" role="alert">
            {t.sendFailed}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" className="button-secondary" disabled={busy} onClick={props.onDecline}>
            {t.decline}
          </button>
          <button type="button" className="button-primary" disabled={busy} aria-busy={busy} onClick={() => void accept()}>
            {busy && <span className="spinner" aria-hidden="true" />}
            {t.accept}
          </button>
        </div>
      </div>
    </div>
  );
}

export function AccountOfferCard(props: { onCreate: () => void; onDismiss: () => void }) {
  const t = useDictionary().account.offer;
  return (
    <div className="account-offer">
      <p>{t.text}</p>
      <button type="button" className="button-primary" onClick={props.onCreate}>
        {t.save}
      </button>
      <button type="button" className="button-quiet" onClick={props.onDismiss}>
        {t.dismiss}
      </button>
    </div>
  );
}
