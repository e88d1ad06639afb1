// Microphone capture for dictation: the stream (a preferred device by name,
// else the default input), an audio context at the wanted rate and the
// worklet that turns the stream into 16-bit PCM frames of 100 ms.

export type MicrophoneErrorKind = "missing" | "denied" | "failed";
export type MicrophoneStage = "microphone" | "audio";
export type DeniedBy = "system" | "app" | null;

export class MicrophoneError extends Error {
  readonly kind: MicrophoneErrorKind;
  readonly errorName: string | null;
  readonly stage: MicrophoneStage;
  readonly deniedBy: DeniedBy;
  constructor(kind: MicrophoneErrorKind, errorName: string | null, stage: MicrophoneStage = "microphone", deniedBy: DeniedBy = null, message?: string) {
    super(message ?? `microphone ${kind}${errorName ? ` (${errorName})` : ""}`);
    this.name = "MicrophoneError";
    this.kind = kind;
    this.errorName = errorName ? errorName.slice(0, 40) : null;
    this.stage = stage;
    this.deniedBy = deniedBy;
  }
}

export function isMicrophoneError(value: unknown): value is MicrophoneError {
  return value instanceof MicrophoneError || (!!value && typeof value === "object" && (value as { name?: unknown }).name === "MicrophoneError" && typeof (value as { kind?: unknown }).kind === "string");
}

export const STREAM_TIMEOUT_MS = 20_000;
export const WORKLET_URL = "/voice-capture-worklet.js";
export const WORKLET_NAME = "voice-capture";

function errorNameOf(error: unknown): string | null {
  const name = error && typeof error === "object" ? (error as { name?: unknown }).name : null;
  return typeof name === "string" && name ? name.slice(0, 40) : null;
}

function messageOf(error: unknown): string {
  const message = error && typeof error === "object" ? (error as { message?: unknown }).message : null;
  return typeof message === "string" ? message : "";
}

/** A browser error of the stream request as the note needs it. */
export function classifyMicrophoneError(error: unknown, stage: MicrophoneStage = "microphone"): MicrophoneError {
  if (isMicrophoneError(error)) return error;
  const name = errorNameOf(error);
  if (name === "NotAllowedError" || name === "SecurityError") {
    const message = messageOf(error);
    const deniedBy: DeniedBy = /denied by system/i.test(message) ? "system" : /^permission denied\.?$/i.test(message.trim()) ? "app" : null;
    return new MicrophoneError("denied", name, stage, deniedBy, message || undefined);
  }
  if (name === "NotFoundError" || name === "OverconstrainedError") return new MicrophoneError("missing", name, stage, null, messageOf(error) || undefined);
  return new MicrophoneError("failed", name, stage, null, messageOf(error) || undefined);
}

const normalise = (name: string) => name.trim().toLowerCase().replace(/\s+/g, " ");

export interface DeviceLike {
  kind: string;
  deviceId: string;
  label: string;
}

/** The input device whose label answers to the wanted name, or null. */
export function matchDevice(devices: readonly DeviceLike[], wanted: string): DeviceLike | null {
  const want = normalise(wanted);
  if (!want) return null;
  const candidates = devices.filter(
    (d) =>
      d &&
      d.kind === "audioinput" &&
      typeof d.label === "string" &&
      d.label.trim() !== "" &&
      typeof d.deviceId === "string" &&
      d.deviceId !== "" &&
      d.deviceId !== "default" &&
      d.deviceId !== "communications",
  );
  const exact = candidates.find((d) => normalise(d.label) === want);
  if (exact) return exact;
  if (want.length < 4) return null;
  return (
    candidates.find((d) => {
      const label = normalise(d.label);
      return label.includes(want) || (label.length >= 4 && want.includes(label));
    }) ?? null
  );
}

const AUDIO = { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true };

function stopTracks(stream: MediaStream | null | undefined): void {
  if (!stream) return;
  for (const track of stream.getTracks()) {
    try {
      track.stop();
    } catch {
      // already ended
    }
  }
}

async function findDevice(media: MediaDevices, wanted: string): Promise<DeviceLike | null> {
  try {
    return matchDevice((await media.enumerateDevices()) as DeviceLike[], wanted);
  } catch {
    return null;
  }
}

function streamDeviceId(stream: MediaStream): string | null {
  const track = stream.getAudioTracks()[0];
  const id = track?.getSettings?.().deviceId;
  return typeof id === "string" && id ? id : null;
}

/** The microphone stream, from the preferred device when it can be found. */
export async function requestMicrophoneStream(deviceName: string | null): Promise<MediaStream> {
  const media = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
  if (!media || typeof media.getUserMedia !== "function") throw new MicrophoneError("missing", "NoMediaDevices");
  const wanted = deviceName?.trim() ? deviceName : null;
  if (wanted) {
    const device = await findDevice(media, wanted);
    if (device) {
      try {
        return await media.getUserMedia({ audio: { ...AUDIO, deviceId: { exact: device.deviceId } } });
      } catch (error) {
        const classified = classifyMicrophoneError(error);
        if (classified.kind === "denied") throw classified;
        // not found: the default input below
      }
    }
  }
  let stream: MediaStream;
  try {
    stream = await media.getUserMedia({ audio: { ...AUDIO } });
  } catch (error) {
    throw classifyMicrophoneError(error);
  }
  if (!wanted) return stream;
  // Labels are often hidden until access is granted: look again now that it is.
  const device = await findDevice(media, wanted);
  if (!device || device.deviceId === streamDeviceId(stream)) return stream;
  try {
    const exact = await media.getUserMedia({ audio: { ...AUDIO, deviceId: { exact: device.deviceId } } });
    stopTracks(stream);
    return exact;
  } catch {
    return stream;
  }
}

export interface FrameLevel {
  peak: number;
  rms: number;
}

export interface CaptureOptions {
  sampleRate: number;
  deviceName: string | null;
  onFrame(pcm: ArrayBuffer, level: FrameLevel): void;
}

export interface CaptureHandle {
  stop(): void;
}

/** The stream raced against a time-out; a stream arriving late is stopped at once. */
function streamWithin(deviceName: string | null, ms: number): Promise<MediaStream> {
  return new Promise<MediaStream>((resolve, reject) => {
    let late = false;
    const timer = setTimeout(() => {
      late = true;
      reject(new MicrophoneError("failed", "Timeout"));
    }, ms);
    requestMicrophoneStream(deviceName).then(
      (stream) => {
        if (late) return stopTracks(stream);
        clearTimeout(timer);
        resolve(stream);
      },
      (error) => {
        if (late) return;
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export async function startMicrophoneCapture(options: CaptureOptions): Promise<CaptureHandle> {
  const stream = await streamWithin(options.deviceName, STREAM_TIMEOUT_MS);
  let context: AudioContext | null = null;
  let source: MediaStreamAudioSourceNode | null = null;
  let node: AudioWorkletNode | null = null;
  const closeContext = () => {
    try {
      void context?.close().catch(() => undefined);
    } catch {
      // closing is best effort
    }
  };
  try {
    context = new AudioContext({ sampleRate: options.sampleRate });
    await context.audioWorklet.addModule(WORKLET_URL);
    source = context.createMediaStreamSource(stream);
    node = new AudioWorkletNode(context, WORKLET_NAME, {
      numberOfInputs: 1,
      numberOfOutputs: 0,
      processorOptions: { frameSize: Math.round(options.sampleRate / 10) },
    });
    let live = true;
    const port = node.port;
    port.onmessage = (event: MessageEvent) => {
      if (!live) return;
      const data = event.data as { pcm?: unknown; peak?: unknown; rms?: unknown } | null;
      if (!data || !(data.pcm instanceof ArrayBuffer)) return;
      options.onFrame(data.pcm, { peak: Number(data.peak) || 0, rms: Number(data.rms) || 0 });
    };
    source.connect(node);
    const s = source;
    const n = node;
    return {
      stop() {
        if (!live) return;
        live = false;
        port.onmessage = null;
        try {
          s.disconnect();
        } catch {
          // already disconnected
        }
        try {
          n.disconnect();
        } catch {
          // already disconnected
        }
        stopTracks(stream);
        closeContext();
      },
    };
  } catch (error) {
    stopTracks(stream);
    closeContext();
    if (isMicrophoneError(error)) throw error;
    throw new MicrophoneError("failed", errorNameOf(error), "audio", null, messageOf(error) || undefined);
  }
}
