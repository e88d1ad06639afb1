// The three cards a running task shows when it needs the user: may it do
// this, an answer to its questions, or access to a mailbox.

import { useEffect, useRef, useState } from "react";
import { useDictionary } from "../../i18n/useDictionary";
import { asksEveryTime, isComputerUseRequest } from "../../agent/permissions/asks";
import { explainError } from "../../platform/backend";
import { Icon } from "../icons";
import { DictationStatus, type VoiceState } from "../composer/Composer";
import type { ConsentPage } from "../../connections/client";
import { ConsentLink } from "../../connections/ConsentLink";
import type { MailConnector } from "../../connections/connector";

export interface CardCall {
  id?: string;
  name: string;
  args?: unknown;
}

export interface PermissionCardRequest {
  call: CardCall;
  risk?: string;
  title: string;
  command?: string | null;
  note?: string | null;
  details?: string | null;
  resolve(allowed: boolean, remember: boolean): void;
}

export type PermissionButton = { label: string; allowed: boolean; remember: boolean; primary?: boolean };

/** The buttons of a permission card, in their order. */
export function permissionButtons(request: Pick<PermissionCardRequest, "call">, t: ReturnType<typeof useDictionary>["chat"]["permission"]): { kind: "checkpoint" | "computer" | "plain"; buttons: PermissionButton[] } {
  const call = request.call;
  if (call.name === "task_cost_checkpoint") {
    return { kind: "checkpoint", buttons: [{ label: t.stop, allowed: false, remember: false }, { label: t.continue, allowed: true, remember: false, primary: true }] };
  }
  if (isComputerUseRequest({ name: call.name, args: call.args })) {
    return {
      kind: "computer",
      buttons: [
        { label: t.deny, allowed: false, remember: false },
        { label: t.onlyNow, allowed: true, remember: false },
        { label: t.allowComputer, allowed: true, remember: true, primary: true },
      ],
    };
  }
  const remember = call.name === "send_to_model" || !asksEveryTime({ name: call.name, args: call.args });
  return {
    kind: "plain",
    buttons: [
      { label: t.deny, allowed: false, remember: false },
      ...(remember ? [{ label: call.name === "send_to_model" ? t.always : t.untilTaskEnd, allowed: true, remember: true }] : []),
      { label: t.once, allowed: true, remember: false, primary: true },
    ],
  };
}

export function PermissionCard({ request }: { request: PermissionCardRequest }) {
  const t = useDictionary().chat.permission;
  const { kind, buttons } = permissionButtons(request, t);
  const [answered, setAnswered] = useState(false);
  const answer = (b: PermissionButton) => {
    if (answered) return;
    setAnswered(true);
    request.resolve(b.allowed, b.remember);
  };
  const danger = request.risk === "dangerous";
  return (
    <section className={`task-card permission-card risk-${request.risk ?? "confirm"}`} aria-label={kind === "computer" ? t.computerTitle : request.title}>
      <h3>
        {danger ? <Icon name="alert" className="danger" /> : <Icon name="shield" />} {kind === "computer" ? t.computerTitle : request.title}
      </h3>
      {kind === "checkpoint" ? (
        request.note ? <p>{request.note}</p> : null
      ) : (
        <>
          {kind === "computer" ? (
            <>
              <p>{request.title}</p>
              <p>{t.computerScope}</p>
            </>
          ) : null}
          {request.command ? <pre className="card-code">{request.command}</pre> : null}
          {kind !== "computer" && request.note ? <p>{request.note}</p> : null}
          {request.details ? (
            <details>
              <summary>{t.details}</summary>
              <pre className="card-code">{request.details}</pre>
            </details>
          ) : null}
        </>
      )}
      <div className="card-actions">
        {buttons.map((b) => (
          <button key={b.label} type="button" className={b.primary ? "small-button primary" : "small-button"} disabled={answered} onClick={() => answer(b)}>
            {b.label}
          </button>
        ))}
      </div>
    </section>
  );
}

export interface Question {
  question: string;
  header?: string;
  options?: { label: string; description?: string }[];
  multiSelect?: boolean;
}

export interface QuestionCardRequest {
  call?: CardCall;
  questions: Question[];
  step?: { index: number; total: number } | null;
  resolve(answers: Record<string, string>): boolean | void;
}

export interface Selection {
  picked: string[];
  other: boolean;
  otherText: string;
}

export function initialSelection(q: Question): Selection {
  return { picked: [], other: !(q.options && q.options.length > 0), otherText: "" };
}

export function pickOption(q: Question, s: Selection, label: string): Selection {
  if (s.picked.includes(label)) return { ...s, picked: s.picked.filter((p) => p !== label) };
  if (q.multiSelect) return { ...s, picked: [...s.picked, label] };
  return { ...s, picked: [label], other: false };
}

export function toggleOther(q: Question, s: Selection): Selection {
  if (s.other) return { ...s, other: false };
  return { ...s, other: true, picked: q.multiSelect ? s.picked : [] };
}

export function answerOf(s: Selection): string {
  const free = s.other ? s.otherText.trim() : "";
  return [...s.picked, ...(free ? [free] : [])].join(", ");
}

export interface DictationContext {
  voice: VoiceState | null;
  setAnswerTarget(fn: ((phrase: string) => void) | null): void;
}

export function QuestionCard({ request, dictation }: { request: QuestionCardRequest; dictation?: DictationContext | null }) {
  const t = useDictionary().chat.question;
  const composer = useDictionary().chat.composer;
  const questions = Array.isArray(request.questions) ? request.questions.filter((q) => q && typeof q.question === "string") : [];
  const [sel, setSel] = useState<Selection[]>(() => questions.map(initialSelection));
  const [answered, setAnswered] = useState(false);
  const micTarget = useRef<number | null>(null);
  const selRef = useRef(sel);
  selRef.current = sel;

  useEffect(() => {
    if (!dictation) return;
    dictation.setAnswerTarget((phrase: string) => {
      const current = selRef.current;
      let index = micTarget.current ?? current.findIndex((s) => s.other);
      if (index < 0) index = 0;
      const q = questions[index];
      if (!q) return;
      setSel((all) =>
        all.map((s, i) => {
          if (i !== index) return s;
          const text = s.otherText.trim() ? `${s.otherText.replace(/\s+$/, "")} ${phrase}` : phrase;
          return { picked: q.multiSelect ? s.picked : [], other: true, otherText: text };
        }),
      );
    });
    return () => dictation.setAnswerTarget(null);
    // Registered once per card.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const ready = questions.length > 0 && sel.every((s) => answerOf(s) !== "");
  const submit = () => {
    if (!ready || answered) return;
    const answers: Record<string, string> = {};
    questions.forEach((q, i) => (answers[q.question] = answerOf(sel[i])));
    const accepted = request.resolve(answers);
    if (accepted !== false) setAnswered(true);
  };
  const voice = dictation?.voice ?? null;
  return (
    <section className="task-card question-card" aria-label={t.eyebrow}>
      <p className="card-eyebrow">{request.step && request.step.total > 1 ? t.eyebrowStep(request.step.index, request.step.total) : t.eyebrow}</p>
      {questions.map((q, i) => {
        const s = sel[i] ?? initialSelection(q);
        const update = (next: Selection) => setSel((all) => all.map((x, j) => (j === i ? next : x)));
        return (
          <fieldset key={i} className="question" disabled={answered}>
            {q.header ? <span className="question-chip">{q.header}</span> : null}
            <legend className="question-text">{q.question}</legend>
            {q.multiSelect ? <p className="question-multi">{t.multiSelect}</p> : null}
            <div className="question-options">
              {(q.options ?? []).map((o) => (
                <button key={o.label} type="button" className={`option${s.picked.includes(o.label) ? " picked" : ""}`} aria-pressed={s.picked.includes(o.label)} onClick={() => update(pickOption(q, s, o.label))}>
                  <span className="option-label">{o.label}</span>
                  {o.description ? <span className="option-hint">{o.description}</span> : null}
                </button>
              ))}
              <button type="button" className={`option${s.other ? " picked" : ""}`} aria-pressed={s.other} onClick={() => update(toggleOther(q, s))}>
                <span className="option-label">{t.other}</span>
                <span className="option-hint">{t.otherHint}</span>
              </button>
            </div>
            {s.other ? (
              <div className="question-free">
                <textarea rows={2} maxLength={2000} autoFocus placeholder={t.otherPlaceholder} aria-label={t.otherPlaceholder} value={s.otherText} onChange={(e) => update({ ...s, otherText: e.target.value })} />
                {voice && (voice.available || voice.recording) ? (
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={t.dictateAnswer}
                    title={composer.withShortcut("")}
                    onClick={() => {
                      micTarget.current = i;
                      voice.toggle();
                    }}
                  >
                    <Icon name="mic" />
                  </button>
                ) : null}
                {voice?.draft && micTarget.current === i ? <p className="dictation-draft">{voice.draft}</p> : null}
                {voice?.status && micTarget.current === i ? <DictationStatus status={voice.status} levelRef={voice.levelRef} /> : null}
              </div>
            ) : null}
          </fieldset>
        );
      })}
      <div className="card-actions">
        <button type="button" className="small-button primary" disabled={!ready || answered} onClick={submit}>
          {t.answer}
        </button>
      </div>
    </section>
  );
}

export interface MailProvider {
  id: string;
  title?: string;
  hint?: string;
  auth: "oauth" | "app_password" | string;
}

export interface ConnectCardRequest {
  call?: CardCall;
  provider?: string | null;
  providers: MailProvider[];
  resolve(result: { connected: true; account: string } | { connected: false; reason: string; code: string }): void;
}

export type ConnectStage = "idle" | "opening" | "waiting" | "connecting" | "connected" | "failed";

export type { MailConnector };

export const DECLINED_REASON = "Пользователь отказался подключать ящик";

export function ConnectCard({ request, connector }: { request: ConnectCardRequest; connector: MailConnector }) {
  const dict = useDictionary();
  const t = dict.account.connect;
  const known = dict.account.mailProviders as Record<string, { title: string; hint: string } | undefined>;
  const providers = Array.isArray(request.providers) ? request.providers : [];
  const oauth = providers.filter((p) => p.auth === "oauth");
  const others = providers.filter((p) => p.auth !== "oauth");
  const [stage, setStage] = useState<ConnectStage>("idle");
  const [consent, setConsent] = useState<ConsentPage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [account, setAccount] = useState<string | null>(null);
  const [code, setCode] = useState("");
  const done = useRef(false);
  const abandoned = useRef(false);
  useEffect(
    () => () => {
      abandoned.current = true;
      connector.abandon?.();
    },
    [connector],
  );
  const finish = (result: { account: string }) => {
    if (done.current || abandoned.current) return;
    done.current = true;
    setAccount(result.account);
    setStage("connected");
    request.resolve({ connected: true, account: result.account });
  };
  const fail = async (e: unknown) => {
    if (done.current || abandoned.current) return;
    setError(await explainError(e, { surface: "mail" }));
    setStage("failed");
  };
  const start = (provider: string) => {
    setError(null);
    setConsent(null);
    setStage("opening");
    connector
      .connectInBrowser(provider, (s, page) => {
        if (abandoned.current || done.current) return;
        setStage(s);
        if (page) setConsent(page);
      })
      .then(finish, fail);
  };
  const byCode = () => {
    const provider = request.provider || oauth[0]?.id;
    if (!provider || !code.trim()) return;
    setStage("connecting");
    connector.completeWithCode(provider, code.trim()).then(finish, fail);
  };
  const decline = () => {
    if (done.current) return;
    done.current = true;
    abandoned.current = true;
    connector.abandon?.();
    request.resolve({ connected: false, reason: DECLINED_REASON, code: "declined" });
    setStage("failed");
  };
  if (stage === "connected" && account) {
    return (
      <section className="task-card connect-card done">
        <p>
          <Icon name="check" /> {t.done(account)}
        </p>
      </section>
    );
  }
  const heading = stage === "opening" ? t.opening : stage === "waiting" ? t.waiting : stage === "connecting" ? t.connecting : stage === "failed" && !done.current ? t.failed : t.idle;
  return (
    <section className="task-card connect-card" aria-label={t.eyebrow}>
      <p className="card-eyebrow">
        <Icon name="mail" /> {t.eyebrow}
      </p>
      <h3>{heading}</h3>
      <p className="card-hint">{stage === "idle" ? t.hintIdle : t.hintWaiting}</p>
      {error ? <p className="card-error">{error}</p> : null}
      {stage === "waiting" && consent && !consent.browserOpened ? <ConsentLink url={consent.url} /> : null}
      {stage === "idle" ? (
        <div className="card-actions providers">
          {oauth.length === 0 ? <p>{t.notConfigured}</p> : null}
          {oauth.map((p) => (
            <button key={p.id} type="button" className="small-button provider" disabled={done.current} onClick={() => start(p.id)}>
              <span>{known[p.id]?.title ?? p.title ?? p.id}</span>
              <span className="option-hint">{known[p.id]?.hint ?? p.hint ?? ""}</span>
            </button>
          ))}
          {others.length > 0 ? <p className="card-hint">{t.passwordOnly(others.map((p) => known[p.id]?.title ?? p.title ?? p.id).join(t.listJoin))}</p> : null}
        </div>
      ) : null}
      {(stage === "waiting" || stage === "failed") && !done.current ? (
        <div className="connect-code">
          <label>
            {t.codeLabel}
            <input value={code} placeholder={t.codePlaceholder} onChange={(e) => setCode(e.target.value)} />
          </label>
          <p className="card-hint">{t.codeHint}</p>
          <button type="button" className="small-button" disabled={!code.trim()} onClick={byCode}>
            {t.connectByCode}
          </button>
        </div>
      ) : null}
      <div className="card-actions">
        {stage === "failed" && !done.current && oauth[0] ? (
          <button type="button" className="small-button primary" onClick={() => start(oauth[0].id)}>
            {t.retry}
          </button>
        ) : null}
        <button type="button" className="small-button" disabled={done.current} onClick={decline}>
          {t.decline}
        </button>
      </div>
    </section>
  );
}
