// The rating bar under a finished task and the dialog for feedback about the
// application as a whole.

import { useEffect, useRef, useState } from "react";
import { useDictionary } from "../../i18n/useDictionary";
import { formatShortDate } from "../../i18n/format";
import { apiRequest, explainError } from "../../platform/backend";
import { readItem, writeItem } from "../../platform/storage";
import { Dialog } from "../Dialog";
import { Icon } from "../icons";

export const REASONS = ["wrong_context", "wrong_result", "did_not_complete", "error", "too_slow", "other"] as const;
export type Reason = (typeof REASONS)[number];

export interface RatingBarProps {
  feedback?: { rating?: string } | null;
  explicit?: boolean;
  onSubmit(rating: "positive" | "negative", reason?: Reason, comment?: string): Promise<void> | void;
}

export function RatingBar({ feedback, explicit, onSubmit }: RatingBarProps) {
  const t = useDictionary().chat.rating;
  const [details, setDetails] = useState(false);
  const [reason, setReason] = useState<Reason | null>(null);
  const [comment, setComment] = useState("");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  if (feedback?.rating === "positive") return <p className="rating-thanks">{t.thanksPositive}</p>;
  if (feedback?.rating === "negative") return <p className="rating-thanks">{t.thanksNegative}</p>;
  // A refused rating keeps what the user chose and wrote, so trying again is one press.
  const submit = async (rating: "positive" | "negative", r?: Reason, c?: string) => {
    if (busy) return;
    setBusy(true);
    setFailed(false);
    try {
      await onSubmit(rating, r, c);
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  const error = failed ? (
    <p className="field-error" role="alert">
      {t.sendFailed}
    </p>
  ) : null;
  if (details) {
    return (
      <div className="rating-bar details">
        <p>{t.whatWentWrong}</p>
        <div className="chips">
          {REASONS.map((r) => (
            <button key={r} type="button" className={`chip${reason === r ? " picked" : ""}`} aria-pressed={reason === r} disabled={busy} onClick={() => setReason(reason === r ? null : r)}>
              {t.reasons[r]}
            </button>
          ))}
        </div>
        <textarea rows={2} maxLength={2000} placeholder={t.comment} aria-label={t.comment} value={comment} disabled={busy} onChange={(e) => setComment(e.target.value)} />
        {error}
        <div className="card-actions">
          <button type="button" className="small-button" disabled={busy} onClick={() => setDetails(false)}>
            {t.cancel}
          </button>
          <button type="button" className="small-button primary" disabled={busy} onClick={() => void submit("negative", reason ?? undefined, comment.trim() || undefined)}>
            {t.send}
          </button>
        </div>
      </div>
    );
  }
  return (
    <div className="rating-bar">
      <span>{explicit ? t.questionExplicit : t.question}</span>
      <button type="button" className="icon-button" aria-label={t.yesLabel} disabled={busy} onClick={() => void submit("positive")}>
        <Icon name="thumbUp" /> {explicit ? t.yes : null}
      </button>
      <button type="button" className="icon-button" aria-label={t.noLabel} disabled={busy} onClick={() => setDetails(true)}>
        <Icon name="thumbDown" /> {explicit ? t.no : null}
      </button>
      {error}
    </div>
  );
}

export const FEEDBACK_KINDS = ["suggestion", "complaint", "praise", "other"] as const;
export type FeedbackKind = (typeof FEEDBACK_KINDS)[number];
export const SENT_KEY = "velora.appFeedback.sent";
const MESSAGE_LIMIT = 4_000;

export interface SentRecord {
  sentAt: string;
  kind: FeedbackKind;
  preview: string;
}

export function isValidEmail(value: string): boolean {
  return /^[^\s@]+@[^\s@.]+\.[^\s@]+$/.test(value);
}

/** "windows", "macos", else "other" (Linux among them). */
export function feedbackPlatform(platform: string = typeof navigator !== "undefined" ? navigator.platform || navigator.userAgent : ""): string {
  const p = platform.toLowerCase();
  if (p.includes("win")) return "windows";
  if (p.includes("mac") || p.includes("darwin")) return "macos";
  return "other";
}

export async function sendAppFeedback(input: { kind: FeedbackKind; message: string; contactEmail?: string }): Promise<string | null> {
  const body: Record<string, unknown> = { kind: input.kind, message: input.message.slice(0, MESSAGE_LIMIT), platform: feedbackPlatform() };
  if (input.contactEmail) body.contact_email = input.contactEmail;
  const answer = await apiRequest<{ id?: unknown }>("POST", "/feedback/app", body);
  return answer && typeof answer.id === "string" ? answer.id : null;
}

export function readSent(): SentRecord[] {
  try {
    const parsed: unknown = JSON.parse(readItem(SENT_KEY) ?? "[]");
    return Array.isArray(parsed)
      ? parsed.filter((r): r is SentRecord => r && typeof r === "object" && (FEEDBACK_KINDS as readonly string[]).includes(r.kind) && typeof r.sentAt === "string")
      : [];
  } catch {
    return [];
  }
}

export function recordSent(kind: FeedbackKind, message: string, now: Date = new Date()): void {
  const preview = message.replace(/\s+/g, " ").trim().slice(0, 80);
  writeItem(SENT_KEY, JSON.stringify([{ sentAt: now.toISOString(), kind, preview }, ...readSent()].slice(0, 10)));
}

export interface FeedbackDialogProps {
  open: boolean;
  accountEmail?: string | null;
  onClose(): void;
  onSubmit(input: { kind: FeedbackKind; message: string; contactEmail?: string }): Promise<unknown>;
}

export function FeedbackDialog({ open, accountEmail, onClose, onSubmit }: FeedbackDialogProps) {
  if (!open) return null;
  return <FeedbackForm accountEmail={accountEmail} onClose={onClose} onSubmit={onSubmit} />;
}

function FeedbackForm({ accountEmail, onClose, onSubmit }: Omit<FeedbackDialogProps, "open">) {
  const t = useDictionary().chat.feedback;
  const [kind, setKind] = useState<FeedbackKind | null>(null);
  const [message, setMessage] = useState("");
  const [email, setEmail] = useState(accountEmail ?? "");
  const [contact, setContact] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Whether the feedback went with an address to reply to: only then is a reply promised.
  const [sent, setSent] = useState<{ withAddress: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  const [history, setHistory] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const records = readSent();
  useEffect(() => field.current?.focus(), []);
  const addressBroken = contact && email.trim() !== "" && !isValidEmail(email.trim());
  const ready = kind !== null && message.trim() !== "" && (!contact || isValidEmail(email.trim())) && !busy;
  const send = async () => {
    if (!ready || !kind) return;
    setBusy(true);
    setError(null);
    try {
      const withAddress = contact && isValidEmail(email.trim());
      await onSubmit({ kind, message: message.trim(), ...(withAddress ? { contactEmail: email.trim() } : {}) });
      setSent({ withAddress });
    } catch (e) {
      setError(`${t.sendFailed}. ${await explainError(e, { surface: "feedback" })}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={t.title} subtitle={t.subtitle} onClose={onClose} closeLabel={t.close} className="feedback-dialog" initialFocus={field}>
      {sent ? (
        <div className="dialog-done">
          <p>{sent.withAddress ? t.sent : t.sentNoReply}</p>
          <button type="button" className="small-button primary" onClick={onClose}>
            {t.done}
          </button>
        </div>
      ) : (
        <>
          <div className="chips" role="group" aria-label={t.kindLabel}>
            {FEEDBACK_KINDS.map((k) => (
              <button key={k} type="button" className={`chip${kind === k ? " picked" : ""}`} aria-pressed={kind === k} onClick={() => setKind(k)}>
                {t.kinds[k]}
              </button>
            ))}
          </div>
          <label className="field">
            {t.messageLabel}
            <textarea ref={field} rows={5} maxLength={MESSAGE_LIMIT} placeholder={t.messagePlaceholder} value={message} onChange={(e) => setMessage(e.target.value)} />
          </label>
          <label className="field">
            {t.emailLabel}
            <input type="email" placeholder="name@example.ru" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
          <label className="check">
            <input type="checkbox" checked={contact} onChange={(e) => setContact(e.target.checked)} /> {t.allowContact}
          </label>
          {addressBroken ? <p className="field-error">{t.emailBroken}</p> : null}
          <p className="dialog-note">{t.scope}</p>
          {error ? <p className="field-error" role="alert">{error}</p> : null}
          <div className="card-actions">
            <button type="button" className="small-button" onClick={onClose}>
              {t.cancel}
            </button>
            <button type="button" className="small-button primary" disabled={!ready} onClick={() => void send()}>
              {t.send}
            </button>
          </div>
          {records.length > 0 ? (
            <div className="feedback-history">
              <button type="button" className="link" aria-expanded={history} onClick={() => setHistory((v) => !v)}>
                {t.history(records.length)}
              </button>
              {history ? (
                <ul>
                  {records.map((r, i) => (
                    <li key={i}>
                      {formatShortDate(r.sentAt)}, {t.kindLower[r.kind]}
                      {r.preview ? ` — ${t.quoted(r.preview.length >= 80 ? `${r.preview}…` : r.preview)}` : ""}
                    </li>
                  ))}
                </ul>
              ) : null}
            </div>
          ) : null}
        </>
      )}
    </Dialog>
  );
}
