// Section "voice": the microphone used for dictation (and for the wake word
// where the build has one), a ten-second microphone test through the page's
// voice capture, and the wake-word groups when the build enables them.
// Every change is saved after a short delay; a waiting save goes out when the
// section closes.

import { useCallback, useEffect, useRef, useState } from "react";
import { useDictionary } from "../i18n/useDictionary";
import {
  getWakeWordMetadata,
  getWakeWordSettings,
  getWakeWordStatus,
  listWakeWordMicrophones,
  onWakeWordTelemetry,
  setWakeWordDiagnostics,
  setWakeWordSettings,
  THRESHOLD_MAX as CLIENT_THRESHOLD_MAX,
  THRESHOLD_MIN as CLIENT_THRESHOLD_MIN,
  type WakeWordSettings,
} from "../voice/wakeWord";
import { errorTextAfter } from "../platform/backend";
import { isNotInBuild } from "../platform/availability";
import { Badge, BlockRow, Group, Row, Switch } from "../platform/blocks";
import type { PageVoiceCapture } from "../voice/pageCapture";

export interface WakeWordStatus {
  state?: string;
  message?: string | null;
  deviceId?: string | null;
  deviceName?: string | null;
  [field: string]: unknown;
}

export interface Microphone {
  id: string;
  name: string;
  isDefault?: boolean;
}

export const TEST_MS = 10_000;
export const TEST_SAMPLE_RATE = 16_000;
export const SILENT_PEAK = 0.02;
export const SLIDER_SAVE_MS = 350;
export const THRESHOLD_MIN = CLIENT_THRESHOLD_MIN;
export const THRESHOLD_MAX = CLIENT_THRESHOLD_MAX;

export type ThresholdReading = { ok: true; value: number | null } | { ok: false; error: "range" | "number" };

/** The manual threshold field: empty is none, a comma counts as a decimal point. */
export function parseThreshold(text: string): ThresholdReading {
  const trimmed = text.trim();
  if (!trimmed) return { ok: true, value: null };
  const value = Number(trimmed.replace(",", "."));
  if (!Number.isFinite(value) || /[^0-9.,\s+-]/.test(trimmed) || (trimmed.match(/[.,]/g)?.length ?? 0) > 1) return { ok: false, error: "number" };
  if (value < THRESHOLD_MIN || value > THRESHOLD_MAX) return { ok: false, error: "range" };
  return { ok: true, value };
}

function readSettings(raw: unknown): WakeWordSettings {
  const r = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  return {
    ...r,
    enabled: r.enabled === true,
    deviceId: typeof r.deviceId === "string" && r.deviceId ? r.deviceId : null,
    sensitivity: typeof r.sensitivity === "number" && Number.isFinite(r.sensitivity) ? r.sensitivity : 50,
    logInferences: r.logInferences === true,
    thresholdOverride: typeof r.thresholdOverride === "number" ? r.thresholdOverride : null,
  };
}

function readMicrophones(raw: unknown): Microphone[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((m): m is Record<string, unknown> => !!m && typeof m === "object" && typeof (m as Microphone).id === "string")
    .map((m) => ({ id: m.id as string, name: typeof m.name === "string" && m.name ? m.name : (m.id as string), isDefault: m.isDefault === true }));
}

type Load = { kind: "loading" } | { kind: "unavailable" } | { kind: "error"; text: string } | { kind: "ready" };
type Test = { kind: "idle" } | { kind: "running" } | { kind: "heard" } | { kind: "silent" } | { kind: "failed"; text: string };

const DENIED = /permission|denied|not permitted|not authori[sz]ed|доступ/i;
// Checked before DENIED: the native capture's «В системе нет доступного микрофона» holds «доступ» too.
const MISSING = /no input device|device not available|not found|микрофон не найден|нет доступного микрофона/i;

function MicrophoneTest(props: { capture: PageVoiceCapture | null | undefined; deviceName: string | null; cancelKey: unknown }) {
  const d = useDictionary();
  const v = d.account.voice;
  const [test, setTest] = useState<Test>({ kind: "idle" });
  const [level, setLevel] = useState(0);
  // The running test: cancel ends it without a result, end with one.
  const run = useRef<{ cancel(): void; end(): void } | null>(null);

  // A change of microphone or closing the section ends a running test without a result.
  useEffect(() => {
    run.current?.cancel();
    setTest({ kind: "idle" });
    setLevel(0);
    return () => run.current?.cancel();
  }, [props.cancelKey]);

  const start = async () => {
    const capture = props.capture;
    if (!capture) return;
    run.current?.cancel();
    const started = Date.now();
    let current = 0;
    let highest = 0;
    // No frame at all in the whole test: the system gave a stream with no microphone behind it.
    let frames = 0;
    let live = true;
    let handle: { stop(): unknown } | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stopCapture = () => {
      try {
        handle?.stop();
      } catch {
        // the capture is over either way
      }
    };
    const finish = (withResult: boolean, fullTime = false) => {
      if (!live) return;
      live = false;
      clearTimeout(timer);
      if (run.current === self) run.current = null;
      stopCapture();
      if (!withResult) return;
      setLevel(0);
      // Every check ends with its verdict: no microphone behind the stream, nothing heard, or sound.
      setTest(frames === 0 && fullTime ? { kind: "failed", text: v.notFound } : highest < SILENT_PEAK ? { kind: "silent" } : { kind: "heard" });
    };
    const self = { cancel: () => finish(false), end: () => finish(true) };
    run.current = self;
    setTest({ kind: "running" });
    setLevel(0);
    try {
      handle = await capture.start({
        sampleRate: TEST_SAMPLE_RATE,
        deviceName: props.deviceName,
        onFrame: (_frame, { peak }) => {
          if (!live) return;
          frames += 1;
          const p = Number.isFinite(peak) ? Math.max(0, peak) : 0;
          highest = Math.max(highest, p);
          current = Math.min(1, Math.max(p, current * 0.7));
          setLevel(current);
        },
      });
    } catch (error) {
      if (!live) return;
      live = false;
      if (run.current === self) run.current = null;
      const kind = (error as { kind?: unknown } | null)?.kind;
      setTest({ kind: "failed", text: kind === "denied" ? v.noAccess : kind === "missing" ? v.notFound : v.testFailed });
      capture.reportFailedStart?.({ surface: "settings", elapsedMs: Date.now() - started, error });
      return;
    }
    if (!live) return stopCapture();
    timer = setTimeout(() => finish(true, true), TEST_MS);
  };

  const running = test.kind === "running";
  const note = running
    ? v.testListening
    : test.kind === "silent"
      ? v.testSilent
      : test.kind === "heard"
        ? v.testHeard
        : test.kind === "failed"
          ? test.text
          : v.testNote;
  return (
    <Row
      title={v.testTitle}
      note={props.capture ? note : v.testNote}
      disabled={!props.capture}
      className={test.kind === "silent" || test.kind === "failed" ? "settings-row-warn settings-test" : "settings-test"}
      control={
        !props.capture ? (
          <Badge>{d.account.billing.unavailableBadge}</Badge>
        ) : running ? (
          <button type="button" className="button-secondary" onClick={() => run.current?.end()}>
            {v.testStop}
          </button>
        ) : (
          <button type="button" className="button-secondary" onClick={() => void start()}>
            {v.testStart}
          </button>
        )
      }
    >
      {props.capture && running ? (
        <span className="settings-meter" role="meter" aria-label={v.testLevel} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(level * 100)}>
          <span style={{ width: `${Math.sqrt(level) * 100}%` }} />
        </span>
      ) : null}
    </Row>
  );
}

function sensitivityWord(v: ReturnType<typeof useDictionary>["account"]["voice"], value: number): string {
  if (value < 35) return v.sensitivityLow;
  if (value > 65) return v.sensitivityHigh;
  return v.sensitivityNormal;
}

function detectorError(v: ReturnType<typeof useDictionary>["account"]["voice"], message: string): string {
  if (MISSING.test(message)) return v.notFound;
  if (DENIED.test(message)) return v.noAccess;
  return v.failed;
}

interface Telemetry {
  score: number;
  rmsDbfs: number;
  threshold: number;
  votes: number;
  voteWindow: number;
}

function LiveDiagnostics(props: { listening: boolean }) {
  const v = useDictionary().account.voice;
  const [open, setOpen] = useState(false);
  const [seen, setSeen] = useState<Telemetry | null>(null);
  useEffect(() => {
    if (!open) return;
    void setWakeWordDiagnostics(true).catch(() => undefined);
    const stop = onWakeWordTelemetry((payload) => setSeen(payload as Telemetry));
    return () => {
      stop();
      void setWakeWordDiagnostics(false).catch(() => undefined);
    };
  }, [open]);
  const fixed = (n: unknown, digits: number) => (typeof n === "number" && Number.isFinite(n) ? n.toFixed(digits) : "—");
  return (
    <details className="settings-diagnostics" onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary>{v.diagnosticsSummary}</summary>
      {!props.listening ? (
        <p>{v.detectorOff}</p>
      ) : seen === null ? (
        <p>{v.speakNow}</p>
      ) : (
        <dl>
          <dt>score</dt>
          <dd>{fixed(seen.score, 5)}</dd>
          <dt>RMS</dt>
          <dd>{fixed(seen.rmsDbfs, 1)} dBFS</dd>
          <dt>{v.threshold}</dt>
          <dd>{fixed(seen.threshold, 6)}</dd>
          <dt>{v.votes}</dt>
          <dd>
            {seen.votes}/{seen.voteWindow}
          </dd>
        </dl>
      )}
    </details>
  );
}

export interface VoiceSectionProps {
  /** The page's voice capture; without one the microphone test shows as not available. */
  capture?: PageVoiceCapture | null;
  /** Whether the build has the wake word: its groups show only then. */
  wakeWord?: boolean;
}

export function VoiceSection(props: VoiceSectionProps) {
  const d = useDictionary();
  const v = d.account.voice;
  const [load, setLoad] = useState<Load>({ kind: "loading" });
  const [settings, setSettings] = useState<WakeWordSettings | null>(null);
  const [microphones, setMicrophones] = useState<Microphone[]>([]);
  const [status, setStatus] = useState<WakeWordStatus | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [thresholdText, setThresholdText] = useState("");
  const [thresholdError, setThresholdError] = useState<string | null>(null);
  const waiting = useRef<{ settings: WakeWordSettings; timer: ReturnType<typeof setTimeout> } | null>(null);
  const mounted = useRef(true);

  const send = useCallback((next: WakeWordSettings) => {
    if (mounted.current) setSaving(true);
    setWakeWordSettings(next).then(
      (answer) => {
        if (!mounted.current) return;
        setSaving(false);
        setSaveError(null);
        if (answer && typeof answer === "object") setStatus(answer);
      },
      (error: unknown) => {
        if (!mounted.current) return;
        setSaving(false);
        setSaveError(errorTextAfter(v.errorSave, error));
      },
    );
  }, [v.errorSave]);

  const schedule = (next: WakeWordSettings, delay: number) => {
    setSettings(next);
    if (waiting.current) clearTimeout(waiting.current.timer);
    const timer = setTimeout(() => {
      waiting.current = null;
      send(next);
    }, delay);
    waiting.current = { settings: next, timer };
  };

  useEffect(() => {
    mounted.current = true;
    let alive = true;
    Promise.all([
      getWakeWordSettings() as Promise<unknown>,
      listWakeWordMicrophones() as Promise<unknown>,
      getWakeWordStatus() as Promise<unknown>,
      getWakeWordMetadata().catch(() => null),
    ]).then(
      ([rawSettings, rawMicrophones, rawStatus]) => {
        if (!alive) return;
        const read = readSettings(rawSettings);
        setSettings(read);
        setThresholdText(read.thresholdOverride === null ? "" : String(read.thresholdOverride));
        setMicrophones(readMicrophones(rawMicrophones));
        setStatus(rawStatus && typeof rawStatus === "object" ? (rawStatus as WakeWordStatus) : null);
        setLoad({ kind: "ready" });
      },
      (error: unknown) => {
        if (!alive) return;
        setLoad(isNotInBuild(error) ? { kind: "unavailable" } : { kind: "error", text: errorTextAfter(v.errorLoad, error) });
      },
    );
    return () => {
      alive = false;
      mounted.current = false;
      // A waiting save goes out when the section closes.
      const pending = waiting.current;
      waiting.current = null;
      if (pending) {
        clearTimeout(pending.timer);
        send(pending.settings);
      }
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (load.kind === "loading" || load.kind === "error") {
    return (
      <Group title={v.microphoneGroup}>
        <Row title={v.microphone} note={load.kind === "loading" ? v.loadingMicrophones : null} />
        {load.kind === "error" ? (
          <BlockRow className="settings-error-row">
            <p className="settings-error" role="alert">
              {load.text}
            </p>
          </BlockRow>
        ) : null}
      </Group>
    );
  }

  if (load.kind === "unavailable" || !settings) {
    return (
      <Group title={v.microphoneGroup}>
        <Row title={v.microphone} note={props.wakeWord ? v.microphoneNote : v.microphoneNoteDictation} disabled control={<Badge>{d.account.billing.unavailableBadge}</Badge>} />
        <MicrophoneTest capture={null} deviceName={null} cancelKey={null} />
      </Group>
    );
  }

  const chosen = settings.deviceId;
  const known = chosen === null || microphones.some((m) => m.id === chosen);
  const systemDefault = microphones.find((m) => m.isDefault) ?? null;
  const chosenName = chosen === null ? null : microphones.find((m) => m.id === chosen)?.name ?? null;
  // Without a built-in wake word the microphone serves dictation alone, as the section's subtitle says.
  const micNote =
    chosen === null && systemDefault
      ? (props.wakeWord ? v.microphoneNoteSystem : v.microphoneNoteDictationSystem)(systemDefault.name)
      : props.wakeWord
        ? v.microphoneNote
        : v.microphoneNoteDictation;
  // Every save carries the manual threshold as the field holds it, unless the field is being corrected.
  const withThreshold = (next: WakeWordSettings): WakeWordSettings => {
    const reading = parseThreshold(thresholdText);
    return reading.ok ? { ...next, thresholdOverride: reading.value } : next;
  };
  const listening = status?.state === "listening";
  const statusLine = saving
    ? v.saving
    : status?.state === "error"
      ? detectorError(v, String(status.message ?? ""))
      : listening
        ? v.listening
        : null;

  return (
    <>
      <Group title={v.microphoneGroup} note={!known ? <span className="settings-warning">{v.missingMicrophoneNote}</span> : saveError}>
        <Row
          title={v.microphone}
          note={micNote}
          control={
            <select
              aria-label={v.microphone}
              value={chosen ?? ""}
              onChange={(e) => {
                const value = e.currentTarget.value || null;
                schedule(withThreshold({ ...settings, deviceId: value }), 0);
              }}
            >
              <option value="">{v.systemMicrophone}</option>
              {microphones.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.name}
                </option>
              ))}
              {!known && chosen !== null ? <option value={chosen}>{v.missingMicrophone}</option> : null}
            </select>
          }
        />
        <MicrophoneTest capture={props.capture} deviceName={chosenName} cancelKey={chosen} />
      </Group>

      {props.wakeWord && (
        <>
          <Group title={v.wakeGroup} note={statusLine}>
            <BlockRow>
              <p className="settings-privacy">{v.privacy}</p>
            </BlockRow>
            <Row
              as="label"
              title={v.wakeTitle}
              note={v.wakeNote}
              control={<Switch checked={settings.enabled} label={v.wakeTitle} onChange={(value) => schedule(withThreshold({ ...settings, enabled: value }), 0)} />}
            />
            <Row
              title={v.sensitivity}
              note={sensitivityWord(v, settings.sensitivity)}
              disabled={!settings.enabled}
              control={
                <input
                  type="range"
                  min={0}
                  max={100}
                  step={5}
                  aria-label={v.sensitivity}
                  disabled={!settings.enabled}
                  value={settings.sensitivity}
                  onChange={(e) => schedule(withThreshold({ ...settings, sensitivity: Number(e.currentTarget.value) }), SLIDER_SAVE_MS)}
                />
              }
            />
          </Group>
          <Group title={v.diagnosticsGroup}>
            <Row
              as="label"
              title={v.logTitle}
              note={v.logNote}
              control={<Switch checked={settings.logInferences} label={v.logTitle} onChange={(value) => schedule(withThreshold({ ...settings, logInferences: value }), 0)} />}
            />
            <Row
              title={v.manualThreshold}
              note={thresholdError ?? v.thresholdNote}
              className={thresholdError ? "settings-row-warn" : undefined}
              control={
                <input
                  type="text"
                  inputMode="decimal"
                  name="threshold"
                  aria-label={v.manualThreshold}
                  aria-invalid={thresholdError !== null}
                  value={thresholdText}
                  onChange={(e) => {
                    const text = e.currentTarget.value;
                    setThresholdText(text);
                    const reading = parseThreshold(text);
                    if (!reading.ok) {
                      setThresholdError(reading.error === "range" ? v.thresholdRange(THRESHOLD_MIN, THRESHOLD_MAX) : v.thresholdNotNumber);
                      return;
                    }
                    setThresholdError(null);
                    schedule({ ...settings, thresholdOverride: reading.value }, SLIDER_SAVE_MS);
                  }}
                />
              }
            />
            <BlockRow>
              <LiveDiagnostics listening={listening} />
            </BlockRow>
          </Group>
        </>
      )}
    </>
  );
}
