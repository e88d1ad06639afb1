import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeStream, installFakeAudio, pcmFrame, type FakeAudio } from "../testing/fakeAudio";
import { classifyMicrophoneError, matchDevice, MicrophoneError, startMicrophoneCapture, STREAM_TIMEOUT_MS } from "./capture";

const browserError = (name: string, message = "") => Object.assign(new Error(message), { name });

describe("microphone capture", () => {
  let audio: FakeAudio;
  beforeEach(() => {
    audio = installFakeAudio();
  });
  afterEach(() => {
    audio.remove();
    vi.useRealTimers();
  });

  it("opens a 16 kHz context with the worklet at 1,600-sample frames, hands frames on, and stop releases everything", async () => {
    const frames: Array<[number, number, number]> = [];
    const stream = fakeStream();
    audio.answer = async () => stream;
    const handle = await startMicrophoneCapture({
      sampleRate: 16_000,
      deviceName: null,
      onFrame: (pcm, { peak, rms }) => frames.push([pcm.byteLength, peak, rms]),
    });
    expect(audio.requests).toEqual([{ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true } }]);
    const [context] = audio.contexts;
    expect(context.sampleRate).toBe(16_000);
    expect(context.modules).toEqual(["/voice-capture-worklet.js"]);
    const [node] = audio.nodes;
    expect(node.name).toBe("voice-capture");
    expect(node.options).toMatchObject({ numberOfInputs: 1, numberOfOutputs: 0, processorOptions: { frameSize: 1600 } });
    expect(node.connectedFrom).toBe(true);

    audio.frame(pcmFrame(5, 1600), 0.5, 0.2);
    handle.stop();
    audio.frame(pcmFrame(6, 1600), 0.5, 0.2);
    expect(frames).toEqual([[3200, 0.5, 0.2]]);
    expect(stream.tracks[0].stopped).toBe(true);
    expect(context.closed).toBe(true);
    expect(node.disconnected).toBe(true);
  });

  it("gives up after 20 s and stops a stream that arrives late", async () => {
    vi.useFakeTimers();
    const stream = fakeStream();
    let deliver: (s: typeof stream) => void = () => undefined;
    audio.answer = () => new Promise((resolve) => (deliver = resolve));
    const started = startMicrophoneCapture({ sampleRate: 16_000, deviceName: null, onFrame: () => undefined });
    await vi.advanceTimersByTimeAsync(STREAM_TIMEOUT_MS - 1);
    deliver(stream);
    // Still within the time: the capture goes on.
    await expect(started).resolves.toBeTruthy();

    const late = fakeStream();
    audio.answer = () => new Promise((resolve) => (deliver = resolve));
    const second = startMicrophoneCapture({ sampleRate: 16_000, deviceName: null, onFrame: () => undefined }).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(STREAM_TIMEOUT_MS);
    const error = (await second) as MicrophoneError;
    expect(error).toBeInstanceOf(MicrophoneError);
    expect({ kind: error.kind, errorName: error.errorName, stage: error.stage }).toEqual({ kind: "failed", errorName: "Timeout", stage: "microphone" });
    deliver(late);
    await vi.advanceTimersByTimeAsync(0);
    expect(late.tracks[0].stopped).toBe(true);
    expect(audio.contexts).toHaveLength(1);
  });

  it("stops the stream and closes the context when the audio side fails", async () => {
    const stream = fakeStream();
    audio.answer = async () => stream;
    audio.moduleError = browserError("AbortError", "worklet did not load");
    const error = (await startMicrophoneCapture({ sampleRate: 16_000, deviceName: null, onFrame: () => undefined }).catch((e: unknown) => e)) as MicrophoneError;
    expect({ name: error.name, kind: error.kind, errorName: error.errorName, stage: error.stage }).toEqual({ name: "MicrophoneError", kind: "failed", errorName: "AbortError", stage: "audio" });
    expect(stream.tracks[0].stopped).toBe(true);
    expect(audio.contexts[0].closed).toBe(true);
  });

  it("fails as missing without a media-device interface, and classifies the stream request's refusal", async () => {
    audio.answer = async () => {
      throw browserError("NotAllowedError", "Permission denied.");
    };
    const denied = (await startMicrophoneCapture({ sampleRate: 16_000, deviceName: null, onFrame: () => undefined }).catch((e: unknown) => e)) as MicrophoneError;
    expect({ kind: denied.kind, deniedBy: denied.deniedBy, stage: denied.stage }).toEqual({ kind: "denied", deniedBy: "app", stage: "microphone" });
    expect(audio.contexts).toHaveLength(0);

    audio.remove();
    const missing = (await startMicrophoneCapture({ sampleRate: 16_000, deviceName: null, onFrame: () => undefined }).catch((e: unknown) => e)) as MicrophoneError;
    expect({ kind: missing.kind, errorName: missing.errorName }).toEqual({ kind: "missing", errorName: "NoMediaDevices" });
  });

  it("opens the preferred device by exact id, and looks again once labels show after the default opened", async () => {
    audio.devices = [
      { kind: "audioinput", deviceId: "default", label: "Default - USB Headset" },
      { kind: "audioinput", deviceId: "usb-1", label: "USB  Headset " },
    ];
    await startMicrophoneCapture({ sampleRate: 16_000, deviceName: "usb headset", onFrame: () => undefined });
    expect(audio.requests).toHaveLength(1);
    expect(audio.requests[0]).toMatchObject({ audio: { deviceId: { exact: "usb-1" } } });

    // Labels hidden before access: the default opens first, then the named device replaces it.
    audio.requests.length = 0;
    audio.devices = [{ kind: "audioinput", deviceId: "usb-1", label: "" }];
    const defaults = fakeStream("mic-default");
    audio.answer = async (c) => {
      const exact = (c.audio as { deviceId?: { exact: string } }).deviceId?.exact;
      if (!exact) audio.devices = [{ kind: "audioinput", deviceId: "usb-1", label: "USB Headset" }];
      return exact ? fakeStream(exact) : defaults;
    };
    await startMicrophoneCapture({ sampleRate: 16_000, deviceName: "USB Headset", onFrame: () => undefined });
    expect(audio.requests.map((c) => (c.audio as { deviceId?: { exact: string } }).deviceId?.exact ?? "default")).toEqual(["default", "usb-1"]);
    expect(defaults.tracks[0].stopped).toBe(true);

    // A denied exact device is the user's answer, not a reason to try the default.
    audio.requests.length = 0;
    audio.answer = async () => {
      throw browserError("NotAllowedError", "denied by system settings");
    };
    const error = (await startMicrophoneCapture({ sampleRate: 16_000, deviceName: "USB Headset", onFrame: () => undefined }).catch((e: unknown) => e)) as MicrophoneError;
    expect({ kind: error.kind, deniedBy: error.deniedBy }).toEqual({ kind: "denied", deniedBy: "system" });
    expect(audio.requests).toHaveLength(1);
  });
});

describe("device matching", () => {
  const devices = [
    { kind: "audioinput", deviceId: "default", label: "Default" },
    { kind: "audioinput", deviceId: "communications", label: "USB" },
    { kind: "audioinput", deviceId: "", label: "Nameless id" },
    { kind: "audioinput", deviceId: "blank", label: "  " },
    { kind: "audiooutput", deviceId: "spk", label: "Built-in Speakers" },
    { kind: "audioinput", deviceId: "usb", label: "USB Microphone Pro" },
    { kind: "audioinput", deviceId: "int", label: "Built-in  Microphone" },
    { kind: "audioinput", deviceId: "usb3", label: "USB" },
  ];
  it.each([
    ["built-in microphone", "int"],
    ["  BUILT-IN   MICROPHONE ", "int"],
    ["Microphone Pro", "usb"],
    ["The USB Microphone Pro (2)", "usb"],
    ["USB", "usb3"],
    ["usb", "usb3"],
    ["Mic", null],
    ["Speakers", null],
    ["Default", null],
    ["Nameless id", null],
    ["", null],
  ])("%j → %s", (wanted, id) => {
    expect(matchDevice(devices, wanted)?.deviceId ?? null).toBe(id);
  });

  it("matches a short name only exactly", () => {
    expect(matchDevice([{ kind: "audioinput", deviceId: "a", label: "USB Audio" }], "USB")).toBeNull();
  });
});

describe("error classification", () => {
  it.each([
    ["NotAllowedError", "Permission denied", "denied", "app"],
    ["NotAllowedError", " permission DENIED. ", "denied", "app"],
    ["NotAllowedError", "Permission denied by system", "denied", "system"],
    ["SecurityError", "The request is not allowed", "denied", null],
    ["NotAllowedError", "Permission denied for this page", "denied", null],
    ["NotFoundError", "", "missing", null],
    ["OverconstrainedError", "", "missing", null],
    ["NotReadableError", "Could not start audio source", "failed", null],
    ["AbortError", "", "failed", null],
  ])("%s %j → %s (%s)", (name, message, kind, deniedBy) => {
    const error = classifyMicrophoneError(browserError(name, message));
    expect({ kind: error.kind, deniedBy: error.deniedBy, errorName: error.errorName, stage: error.stage }).toEqual({ kind, deniedBy, errorName: name, stage: "microphone" });
  });

  it("cuts the name to 40 characters and keeps a MicrophoneError as it is", () => {
    expect(classifyMicrophoneError(browserError("X".repeat(60))).errorName).toBe("X".repeat(40));
    const own = new MicrophoneError("missing", "NoMediaDevices");
    expect(classifyMicrophoneError(own)).toBe(own);
    expect(classifyMicrophoneError("text").errorName).toBeNull();
  });
});
