// The settings section "remote": pairing this computer with the phone
// application or a messenger bot, the linked phones and bots, and this
// computer's name, task switch and keep-awake choice.

import "./remote.css";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { trackEvent } from "../errors/telemetry";
import { formatShortDate, formatTime } from "../i18n/format";
import { useDictionary } from "../i18n/useDictionary";
import { errorTextAfter } from "../platform/backend";
import { remoteDeviceName, remoteOpenLink, remoteQrSvg } from "../platform/native/remote";
import { activeLinks, MESSENGERS, type Channel, type Pairing, type RemoteLink, type RemoteState } from "./hub";
import type { KeepAwakeStatus, RemoteController } from "./controller";

export const DEVICE_NAME_MAX = 40;

interface OpenPairing extends Pairing {
  qr: string | null;
  startedAt: number;
  before: Record<string, number | null>;
  done: string | null;
}

/** A device name as it may be sent: trimmed and at most 40 characters; null when blank. */
export function cleanDeviceName(name: unknown): string | null {
  const text = typeof name === "string" ? name.trim() : "";
  if (!text) return null;
  return Array.from(text).slice(0, DEVICE_NAME_MAX).join("").trim();
}

/** Only an SVG document from the QR command is shown; anything else counts as no code. */
function safeSvg(text: string | null): string | null {
  if (typeof text !== "string") return null;
  const trimmed = text.trim();
  if (!/^(<\?xml[^>]*>\s*)?<svg[\s>]/i.test(trimmed) || /<script|[\s"'/]on\w+\s*=|javascript:|<foreignObject/i.test(trimmed)) return null;
  return trimmed;
}

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

export interface RemoteSectionProps {
  remote: RemoteController;
  /** Start a pairing of this channel as soon as the section shows (the hint's way in). */
  autoPair?: Channel | null;
  onAutoPairTaken?(): void;
}

export function RemoteSection({ remote, autoPair = null, onAutoPairTaken }: RemoteSectionProps) {
  const d = useDictionary();
  const t = d.account.remote;
  const snap = useSyncExternalStore(remote.subscribe, remote.getSnapshot);
  const state = snap.state;
  const [pairing, setPairing] = useState<OpenPairing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [revoking, setRevoking] = useState<RemoteLink | null>(null);
  const [busy, setBusy] = useState(false);
  const now = useNow(pairing !== null);
  const autoTaken = useRef(false);
  const [wanted] = useState(() => autoPair ?? remote.takePendingPairing());

  useEffect(() => {
    remote.setPairingPoll(pairing !== null && pairing.done === null);
    return () => remote.setPairingPoll(false);
  }, [remote, pairing]);

  useEffect(() => {
    if (!state) void remote.refresh();
  }, [remote, state]);

  async function startPairing(channel: Channel) {
    setError(null);
    setBusy(true);
    try {
      const before: Record<string, number | null> = {};
      if (channel === "app") {
        const fresh = (await remote.refresh()) ?? remote.getSnapshot().state;
        for (const link of activeLinks(fresh)) if (link.channel === "app") before[link.linkId] = link.activatedAt;
      }
      let name = cleanDeviceName(remote.getSnapshot().state?.device?.name);
      if (name === null) name = cleanDeviceName(await remoteDeviceName().catch(() => "")) ?? "";
      const paired = await remote.hub.pair(channel, name);
      const qr = safeSvg(await remoteQrSvg(paired.link).catch(() => null));
      trackEvent("remote_link_started", { channel });
      setPairing({ ...paired, qr, startedAt: Date.now(), before, done: null });
      void remote.refresh();
    } catch (e) {
      setError(errorTextAfter(t.errorStart, e));
    } finally {
      setBusy(false);
    }
  }

  useEffect(() => {
    if (!wanted || autoTaken.current || !state?.enabled || !state.channels[wanted]) return;
    autoTaken.current = true;
    onAutoPairTaken?.();
    void startPairing(wanted);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wanted, state]);

  // The pairing ends when the state shows its link.
  useEffect(() => {
    if (!pairing || pairing.done !== null || !state) return;
    if (pairing.channel === "app") {
      const linked = activeLinks(state).find(
        (l) => l.channel === "app" && (!(l.linkId in pairing.before) || (l.activatedAt ?? 0) > (pairing.before[l.linkId] ?? 0)),
      );
      if (linked) {
        trackEvent("remote_link_confirmed", { channel: "app" });
        setPairing({ ...pairing, done: linked.displayName ?? t.phoneFallback });
      }
    } else if (activeLinks(state).some((l) => l.channel === pairing.channel && (l.activatedAt ?? 0) > pairing.startedAt)) {
      setPairing(null);
    }
  }, [state, pairing, t.phoneFallback]);

  if (!snap.native || (state && !state.enabled)) return <p className="remote-note">{t.unavailable}</p>;
  if (!state) return <p className="remote-note">{t.loading}</p>;

  const active = activeLinks(state);
  const withApp = state.channels.app;

  async function confirm(link: RemoteLink) {
    setError(null);
    try {
      await remote.hub.confirm(link.linkId);
      trackEvent("remote_link_confirmed", { channel: link.channel });
      await remote.refresh();
    } catch (e) {
      setError(errorTextAfter(t.errorConfirm, e));
    }
  }

  async function revoke(link: RemoteLink, by: "user" | "not_me") {
    setError(null);
    try {
      await remote.hub.revoke(link.linkId);
      trackEvent("remote_link_revoked", { channel: link.channel, by });
      if (by === "not_me") setPairing(null);
      await remote.refresh();
    } catch (e) {
      setError(errorTextAfter(link.channel === "app" ? t.errorRevokePhone : t.errorRevokeMessenger, e));
    }
  }

  return (
    <div className="remote-section">
      {error && (
        <p className="remote-error" role="alert">
          {error}
        </p>
      )}
      {pairing ? (
        <PairingView
          pairing={pairing}
          state={state}
          now={now}
          busy={busy}
          onNew={() => void startPairing(pairing.channel)}
          onClose={() => setPairing(null)}
          onConfirm={(link) => void confirm(link)}
          onNotMe={(link) => void revoke(link, "not_me")}
        />
      ) : (
        <>
          <section className="settings-group remote-group">
            <h3>{withApp ? t.groupWithApp : t.group}</h3>
            {active.length === 0 && <p className="remote-note">{withApp ? t.introWithApp : t.intro}</p>}
            <ChannelChoices state={state} busy={busy} onPick={(c) => void startPairing(c)} />
          </section>
          {active.length > 0 && (
            <section className="settings-group remote-group">
              {active.map((link) => (
                <LinkRow key={link.linkId} link={link} onRevoke={() => setRevoking(link)} />
              ))}
            </section>
          )}
          {(active.length > 0 || state.device) && (
            <ThisComputer
              remote={remote}
              state={state}
              linked={active.length > 0}
              keepAwakeChoice={snap.keepAwakeChoice}
              keepAwake={snap.keepAwake}
              socketWanted={snap.socketWanted}
              onError={setError}
            />
          )}
        </>
      )}
      {revoking && (
        <div className="remote-confirm" role="alertdialog" aria-label={t.disconnectFor(t.channels[revoking.channel], linkName(revoking, t.phoneFallback))}>
          <p>{revoking.channel === "app" ? t.revokeAppNote : t.revokeBotNote}</p>
          <div className="remote-actions">
            <button type="button" className="button-secondary" onClick={() => setRevoking(null)}>
              {t.keep}
            </button>
            <button
              type="button"
              className="button-primary"
              onClick={() => {
                const link = revoking;
                setRevoking(null);
                void revoke(link, "user");
              }}
            >
              {t.disconnect}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

function linkName(link: RemoteLink, fallback: string): string {
  const name = link.displayName ?? fallback;
  return link.username ? `${name} (@${link.username})` : name;
}

function ChannelChoices({ state, busy, onPick }: { state: RemoteState; busy: boolean; onPick(c: Channel): void }) {
  const t = useDictionary().account.remote;
  const active = activeLinks(state);
  const offered = MESSENGERS.filter((c) => state.channels[c]);
  return (
    <div className="remote-channels">
      {state.channels.app && (
        <button type="button" className="remote-channel" disabled={busy} onClick={() => onPick("app")}>
          <strong>{t.appChannel}</strong>
          <span>{t.appChannelNote}</span>
        </button>
      )}
      {offered.map((c) => (
        <button type="button" key={c} className="remote-channel" disabled={busy} onClick={() => onPick(c)}>
          <strong>{active.some((l) => l.channel === c) ? t.anotherChannel(t.channels[c]) : t.channels[c]}</strong>
          <span>{t.botChannelNote}</span>
        </button>
      ))}
      {offered.length === 0 && <p className="remote-note">{t.noMessengers}</p>}
    </div>
  );
}

function whenText(at: number, t: ReturnType<typeof useDictionary>["account"]["remote"]): string {
  const now = Date.now();
  if (now - at < 60_000) return t.justNow;
  const date = new Date(at);
  const today = new Date(now);
  if (date.toDateString() === today.toDateString()) return t.todayAt(formatTime(date));
  return t.dateAt(formatShortDate(date), formatTime(date));
}

function LinkRow({ link, onRevoke }: { link: RemoteLink; onRevoke(): void }) {
  const t = useDictionary().account.remote;
  const title = `${t.channels[link.channel]} · ${linkName(link, t.phoneFallback)}`;
  let note: string;
  if (link.lastUsedAt) note = t.lastTask(whenText(link.lastUsedAt, t));
  else if (link.channel === "app") note = link.activatedAt ? t.connectedAt(whenText(link.activatedAt, t)) : t.connected;
  else note = t.connectedNoTasks;
  return (
    <div className="remote-row">
      <div>
        <div className="remote-row-title">{title}</div>
        <div className="remote-note">{note}</div>
      </div>
      <button type="button" className="button-secondary" onClick={onRevoke} aria-label={t.disconnectFor(t.channels[link.channel], linkName(link, t.phoneFallback))}>
        {t.disconnect}
      </button>
    </div>
  );
}

function PairingView(p: {
  pairing: OpenPairing;
  state: RemoteState;
  now: number;
  busy: boolean;
  onNew(): void;
  onClose(): void;
  onConfirm(link: RemoteLink): void;
  onNotMe(link: RemoteLink): void;
}) {
  const t = useDictionary().account.remote;
  const { pairing } = p;
  const expired = pairing.expiresAt !== null && p.now > pairing.expiresAt;
  const name = t.channels[pairing.channel];
  const qr = pairing.qr ? (
    <div className="remote-qr" role="img" aria-label={pairing.channel === "app" ? t.appQrLabel : t.qrLabel} dangerouslySetInnerHTML={{ __html: pairing.qr }} />
  ) : null;
  const code = pairing.code ? (
    <div className="remote-code" aria-label={t.codeLabel(pairing.code)}>
      {pairing.code}
    </div>
  ) : null;

  if (pairing.channel === "app") {
    if (pairing.done !== null) {
      return (
        <section className="settings-group remote-group remote-pairing">
          <h3>{t.appDone(pairing.done)}</h3>
          <p className="remote-note">{t.appDoneNote}</p>
          <div className="remote-actions">
            <button type="button" className="button-primary" onClick={p.onClose}>
              {t.done}
            </button>
          </div>
        </section>
      );
    }
    return (
      <section className="settings-group remote-group remote-pairing">
        <h3>{t.pairingTitles.app}</h3>
        {qr}
        <p>{qr ? t.appInstructions : t.appInstructionsNoQr}</p>
        <p className="remote-note">{qr ? t.appNotInstalled : t.appNotInstalledNoQr}</p>
        {code}
        <p className="remote-note">{expired ? t.codeExpiredNewCode : t.codeValid}</p>
        <div className="remote-actions">
          <button type="button" className="button-secondary" onClick={p.onClose}>
            {t.cancel}
          </button>
          <button type="button" className={expired ? "button-primary" : "button-secondary"} disabled={p.busy} onClick={p.onNew}>
            {t.newCode}
          </button>
        </div>
      </section>
    );
  }

  const pending = p.state.links.find((l) => l.channel === pairing.channel && l.status === "pending");
  if (pending) {
    return (
      <section className="settings-group remote-group remote-pairing">
        <h3>{t.confirmTitle(name, pending.username ? `${pending.displayName ?? ""} (@${pending.username})` : (pending.displayName ?? ""))}</h3>
        <p className="remote-note">{t.confirmNote(name)}</p>
        <div className="remote-actions">
          <button type="button" className="button-secondary" onClick={() => p.onNotMe(pending)}>
            {t.notMe}
          </button>
          <button type="button" className="button-primary" onClick={() => p.onConfirm(pending)}>
            {t.connect}
          </button>
        </div>
      </section>
    );
  }
  return (
    <section className="settings-group remote-group remote-pairing">
      <h3>{t.pairingTitles[pairing.channel]}</h3>
      {qr}
      {pairing.code ? (
        <>
          <p>{(qr ? t.botCodeInstructions : t.botCodeInstructionsNoQr)(t.channelWhere[pairing.channel])}</p>
          {code}
          <p className="remote-note">{expired ? t.codeExpiredRestart : t.codeValid}</p>
        </>
      ) : (
        <p>{expired ? t.linkExpired : (qr ? t.startInstructions : t.startInstructionsNoQr)(t.channelWhere[pairing.channel])}</p>
      )}
      {pairing.channel === "telegram" && <p className="remote-note">{t.telegramNote}</p>}
      <div className="remote-actions">
        <button type="button" className="button-secondary" onClick={p.onClose}>
          {t.cancel}
        </button>
        {expired ? (
          <button type="button" className="button-primary" disabled={p.busy} onClick={p.onNew}>
            {pairing.code ? t.newCode : t.newLink}
          </button>
        ) : (
          <button type="button" className="button-primary" onClick={() => void remoteOpenLink(pairing.link).catch(() => undefined)}>
            {t.openHere}
          </button>
        )}
      </div>
    </section>
  );
}

function keepAwakeLine(t: ReturnType<typeof useDictionary>["account"]["remote"], choice: boolean, wanted: boolean, status: KeepAwakeStatus | null): string {
  if (!choice) return t.keepAwakeOff;
  if (!wanted) return t.keepAwakeInactive;
  if (status?.holding) return t.keepAwakeHolding;
  if (status?.power === "battery") return t.keepAwakeBattery;
  if (!status || status.power === "unknown" || status.power === null) return t.keepAwakeUnknown;
  return t.keepAwakePlugged;
}

function ThisComputer(p: {
  remote: RemoteController;
  state: RemoteState;
  linked: boolean;
  keepAwakeChoice: boolean;
  keepAwake: KeepAwakeStatus | null;
  socketWanted: boolean;
  onError(text: string | null): void;
}) {
  const t = useDictionary().account.remote;
  const current = p.state.device?.name ?? "";
  const [draft, setDraft] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const accepting = p.state.device?.enabled !== false;

  async function saveName() {
    if (draft === null) return;
    const name = cleanDeviceName(draft);
    setDraft(null);
    if (name === null || name === current) return;
    try {
      const device = await p.remote.hub.setDevice({ name });
      if (device) p.remote.setState({ ...p.state, device });
      else void p.remote.refresh();
    } catch (e) {
      p.onError(errorTextAfter(t.errorRename, e));
    }
  }

  async function setAccepting(enabled: boolean) {
    setSaving(true);
    p.onError(null);
    try {
      const device = await p.remote.hub.setDevice({ enabled });
      trackEvent(enabled ? "remote_enabled" : "remote_disabled");
      p.remote.setState({ ...p.state, device: device ?? { name: current || null, enabled } });
    } catch (e) {
      p.onError(errorTextAfter(enabled ? t.errorEnable : t.errorDisable, e));
    } finally {
      setSaving(false);
    }
  }

  return (
    <section className="settings-group remote-group">
      <h3>{t.thisComputer}</h3>
      <div className="remote-row">
        {draft === null ? (
          <>
            <div>
              <div className="remote-row-title">{current || t.computerFallback}</div>
              <div className="remote-note">{p.state.channels.app ? t.nameNoteWithApp : t.nameNote}</div>
            </div>
            <button type="button" className="button-secondary" onClick={() => setDraft(current)}>
              {t.rename}
            </button>
          </>
        ) : (
          <input
            autoFocus
            className="remote-name-input"
            aria-label={t.renameLabel}
            maxLength={DEVICE_NAME_MAX}
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onBlur={() => void saveName()}
            onKeyDown={(e) => {
              if (e.key === "Enter") void saveName();
              if (e.key === "Escape") setDraft(null);
            }}
          />
        )}
      </div>
      {p.linked && (
        <>
          <p className="remote-note">{t.autostartWindows}</p>
          <label className="remote-row remote-switch">
            <div>
              <div className="remote-row-title">{t.acceptTitle}</div>
              <div className="remote-note">{t.acceptNote}</div>
            </div>
            <input type="checkbox" role="switch" checked={accepting} disabled={saving} onChange={(e) => void setAccepting(e.target.checked)} />
          </label>
          <label className="remote-row remote-switch">
            <div>
              <div className="remote-row-title">{t.keepAwakeTitle}</div>
              <div className="remote-note">{keepAwakeLine(t, p.keepAwakeChoice, p.socketWanted, p.keepAwake)}</div>
            </div>
            <input type="checkbox" role="switch" checked={p.keepAwakeChoice} onChange={(e) => p.remote.setKeepAwakeChoice(e.target.checked)} />
          </label>
        </>
      )}
    </section>
  );
}
