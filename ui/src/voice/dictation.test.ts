import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { installFakeAudio, pcmFrame, type FakeAudio } from "../testing/fakeAudio";
import { dictionary } from "../i18n/language";
import { MicrophoneError } from "./capture";
import { Dictation, encodeFrame, joinPhrase, privacySettingsAddress, resetVoicePlatform, type DictationOptions } from "./dictation";
import { useVoiceInput } from "./useVoiceInput";

const tracked = vi.hoisted(() => [] as Array<{ event: string; properties: Record<string, unknown> }>);
vi.mock("../errors/telemetry", () => ({
  trackEvent: (event: string, properties: Record<string, unknown>) => tracked.push({ event, properties }),
}));

const t = () => dictionary().chat.voice;

// The first sample of a frame sent with voice_audio: frames are numbered by it.
function frameNumber(chunk: unknown): number {
  const bytes = Uint8Array.from(atob(String(chunk)), (c) => c.charCodeAt(0));
  return new DataView(bytes.buffer).getInt16(0, true);
}

let shell: FakeShell;
let audio: FakeAudio;
let phrases: string[];
// Every machine a test makes stops listening afterwards, so none hears the next test's messages.
const made: Dictation[] = [];
function dictation(opts: DictationOptions, deps?: ConstructorParameters<typeof Dictation>[1]): Dictation {
  const d = new Dictation(opts, deps);
  made.push(d);
  return d;
}

function options(patch: Partial<DictationOptions> = {}): DictationOptions {
  return { enabled: true, locked: false, sampleRate: 16_000, onPhrase: (text) => phrases.push(text), ...patch };
}

async function started(patch: Partial<DictationOptions> = {}): Promise<Dictation> {
  const d = dictation(options(patch), { deviceName: async () => null, random: () => 0.3 });
  d.attach();
  d.start();
  await flush();
  return d;
}

const sent = () => shell.calls("voice_audio").map((c) => frameNumber(c.args.chunk));
const message = async (payload: unknown) => {
  shell.voiceMessage(payload);
  await flush();
};

beforeEach(() => {
  tracked.length = 0;
  phrases = [];
  resetVoicePlatform();
  shell = installFakeShell();
  audio = installFakeAudio();
  for (const cmd of ["voice_start", "voice_audio", "voice_stop", "voice_cancel"]) shell.on(cmd, ok());
  shell.on("backend_info", ok({ os: "linux", os_version: "Debian GNU/Linux 12 (bookworm) with a long tail of words" }));
});

afterEach(() => {
  for (const d of made.splice(0)) d.dispose();
  shell.remove();
  audio.remove();
  vi.useRealTimers();
});

describe("a dictation session", () => {
  it("holds the newest 100 frames until ready and sends them in order, then streams", async () => {
    const d = await started();
    expect(shell.calls("voice_start")).toHaveLength(1);
    expect(d.recording).toBe(true);
    for (let i = 1; i <= 120; i++) audio.frame(pcmFrame(i), 0.3, 0.1);
    expect(sent()).toEqual([]);
    await message({ type: "ready" });
    expect(sent()).toEqual(Array.from({ length: 100 }, (_, i) => i + 21));
    audio.frame(pcmFrame(121), 0.9, 0.1);
    await flush();
    expect(sent().at(-1)).toBe(121);
    expect(d.levelRef.current).toBe(0.9);
    audio.frame(pcmFrame(122), 0.1, 0.1);
    expect(d.levelRef.current).toBeCloseTo(0.54);
  });

  it("keeps capturing when voice_audio fails", async () => {
    shell.on("voice_audio", fail("socket gone"));
    const d = await started();
    await message({ type: "ready" });
    audio.frame(pcmFrame(1), 0.3, 0.1);
    audio.frame(pcmFrame(2), 0.3, 0.1);
    await flush();
    expect(sent()).toEqual([1, 2]);
    expect(d.recording).toBe(true);
  });

  it.each([
    [true, "pausedAfterSilence", "continue"],
    [false, "heardNothing", "again"],
  ] as const)("stops after 10 s below rms 0.012; a phrase before closed still arrives (heard a phrase: %s)", async (heard, noteKey, actionKey) => {
    const start = new Date("2026-01-01T10:00:00Z").getTime();
    vi.setSystemTime(start);
    const d = await started();
    await message({ type: "ready" });
    vi.setSystemTime(start + 5_000);
    audio.frame(pcmFrame(1), 0.05, 0.012); // loud enough: the silence starts again here
    vi.setSystemTime(start + 14_999);
    audio.frame(pcmFrame(2), 0.01, 0.0119);
    expect(shell.calls("voice_stop")).toHaveLength(0);
    vi.setSystemTime(start + 15_000);
    audio.frame(pcmFrame(3), 0.01, 0.0119);
    await flush();
    expect(shell.calls("voice_stop")).toHaveLength(1);
    expect(d.recording).toBe(false);
    expect(audio.contexts[0].closed).toBe(true);
    // Frames after the stop are dropped.
    audio.frame(pcmFrame(4), 0.5, 0.5);
    await flush();
    expect(sent()).toEqual([1, 2, 3]);

    if (heard) await message({ type: "phrase", text: "купить молоко" });
    expect(phrases).toEqual(heard ? ["купить молоко"] : []);
    await message({ type: "closed" });
    expect(d.status?.text).toBe(t()[noteKey]);
    expect(d.status?.tone).toBe("quiet");
    expect(d.status?.action?.label).toBe(t()[actionKey]);
    // Its action starts again.
    d.status?.action?.run();
    await flush();
    expect(shell.calls("voice_start")).toHaveLength(2);
  });

  it("turns partials, phrases and ends of utterance into draft and phrases, and ignores bad and foreign messages", async () => {
    const d = dictation(options(), { deviceName: async () => null });
    d.attach();
    await message({ type: "partial", text: "чужая" }); // no session of this page
    expect(d.draft).toBe("");
    d.start();
    await flush();
    for (const bad of [null, "ready", 42, [1], { type: "mystery", text: "x" }, { type: "phrase" }, { type: "phrase", text: "  " }, { type: "partial", text: 5 }]) {
      await message(bad);
    }
    expect(phrases).toEqual([]);
    await message({ type: "partial", text: "напомни" });
    expect(d.draft).toBe("напомни");
    await message({ type: "eou" });
    expect(d.draft).toBe("");
    await message({ type: "partial", text: "напомни завтра" });
    await message({ type: "phrase", text: "Напомни завтра." });
    expect(d.draft).toBe("");
    expect(phrases).toEqual(["Напомни завтра."]);
    // The user stops: the note clears once the service closes.
    d.toggle();
    await flush();
    expect(shell.calls("voice_stop")).toHaveLength(1);
    await message({ type: "disconnected" });
    expect(d.status).toBeNull();
    await message({ type: "phrase", text: "после конца" });
    expect(phrases).toEqual(["Напомни завтра."]);
  });

  it("acts only on its own session: the late end of the previous one does not end a dictation just started", async () => {
    const d = await started();
    const first = shell.calls("voice_start")[0].args.session;
    expect(typeof first).toBe("string");
    await message({ type: "ready", session: first });
    await message({ type: "phrase", text: "первая", session: first });
    d.toggle();
    await flush();
    // The service says it is done but keeps its socket: the session is over for the page.
    await message({ type: "closed", session: first });
    expect(d.recording).toBe(false);

    d.start();
    await flush();
    const second = shell.calls("voice_start")[1].args.session;
    expect(typeof second).toBe("string");
    expect(second).not.toBe(first);
    // The new start cancels the old socket natively; its end and its last words come afterwards.
    for (const late of [{ type: "disconnected" }, { type: "closed" }, { type: "error", code: "session_limit" }, { type: "phrase", text: "поздняя" }]) {
      await message({ ...late, session: first });
    }
    expect(d.recording).toBe(true);
    expect(d.getSnapshot().note).toBeNull(); // the old session's error is not this one's note
    await message({ type: "ready", session: second });
    audio.frame(pcmFrame(7), 0.3, 0.1);
    await flush();
    expect(sent()).toEqual([7]);
    await message({ type: "phrase", text: "вторая", session: second });
    expect(phrases).toEqual(["первая", "вторая"]);
    await message({ type: "disconnected", session: second });
    expect(d.recording).toBe(false);
  });

  it("cancel drops the session with voice_cancel and clears the draft", async () => {
    const d = await started();
    await message({ type: "partial", text: "что-то" });
    d.cancel();
    await flush();
    expect(shell.calls("voice_cancel")).toHaveLength(1);
    expect({ draft: d.draft, recording: d.recording, status: d.status }).toEqual({ draft: "", recording: false, status: null });
    expect(audio.contexts[0].closed).toBe(true);
  });
});

describe("notes", () => {
  const plan = vi.fn();
  it.each([
    ["voice_disabled", "warning", "unavailable", "dismiss"],
    ["service_disabled", "warning", "unavailable", "dismiss"],
    ["forbidden", "warning", "unavailable", "dismiss"],
    ["insufficient_credits", "warning", "minutesOut", "topUp"],
    ["free_seat_unavailable", "warning", "minutesOut", "topUp"],
    ["app_update_required", "warning", "updateRequired", null],
    ["rate_limited", "warning", "rateLimited", null],
    ["session_limit", "warning", "linesBusy", null],
    ["upstream_exploded", "error", "connectionLost", "retry"],
  ] as const)("service error %s → %s %s", async (code, tone, text, action) => {
    const d = await started({ onOpenPlan: plan });
    await message({ type: "error", code });
    await message({ type: "closed" });
    expect(d.status).toMatchObject({ tone, text: t()[text] });
    expect(d.status?.action?.label ?? null).toBe(action ? t()[action] : null);
    expect(tracked).toEqual([
      {
        event: "voice_start_failed",
        properties: expect.objectContaining({ reason: "service", stage: "session", code, surface: "main", platform: "linux", os_version: "Debian GNU/Linux 12 (bookworm) with a lo" }),
      },
    ]);
  });

  it("an error after ready reports no failed start, and without onOpenPlan minutes-out has no action", async () => {
    const d = await started();
    await message({ type: "ready" });
    await message({ type: "error", code: "insufficient_credits" });
    await message({ type: "closed" });
    expect(tracked).toEqual([]);
    expect(d.status?.action).toBeUndefined();
  });

  it("voice_disabled makes start a no-op until the page reloads", async () => {
    shell.on("voice_start", fail({ code: "voice_disabled", message: "Голосовой ввод недоступен.", status: 0 }));
    const d = await started();
    expect(d.status?.text).toBe(t().unavailable);
    expect(d.available).toBe(false);
    d.status?.action?.run();
    expect(d.status).toBeNull();
    d.start();
    await flush();
    expect(shell.calls("voice_start")).toHaveLength(1);
    expect(audio.contexts).toHaveLength(1);
  });

  const micFailure = (kind: "missing" | "denied" | "failed", name: string, deniedBy: "app" | "system" | null = null) => ({ mic: new MicrophoneError(kind, name, "microphone", deniedBy) });
  const backend = (code: string) => ({ backend: { code, message: "x", status: 400 } });
  it.each([
    [micFailure("missing", "OverconstrainedError"), "warning", "micMissing", { reason: "missing", stage: "microphone", error_name: "OverconstrainedError" }],
    [micFailure("denied", "NotAllowedError", "app"), "warning", "micDenied", { reason: "denied", stage: "microphone", error_name: "NotAllowedError", denied_by: "app" }],
    [micFailure("failed", "NotReadableError"), "error", "micFailed", { reason: "failed", stage: "microphone", error_name: "NotReadableError" }],
    [backend("service_disabled"), "warning", "unavailable", { reason: "service", stage: "connect", code: "service_disabled" }],
    [backend("free_seat_unavailable"), "warning", "minutesOut", { reason: "service", stage: "connect", code: "free_seat_unavailable" }],
    [backend("unauthorized"), "error", "signInRequired", { reason: "service", stage: "connect", code: "unauthorized" }],
    [{ plain: "Нет связи с распознаванием: timeout" }, "error", "startFailed", { reason: "failed", stage: "connect" }],
  ] as const)("start failure %# → %s %s", async (failure, tone, text, properties) => {
    if ("mic" in failure) {
      audio.answer = async () => {
        throw failure.mic;
      };
    } else {
      shell.on("voice_start", fail("backend" in failure ? failure.backend : failure.plain));
    }
    const d = await started();
    expect(d.status).toMatchObject({ tone, text: t()[text] });
    expect(d.recording).toBe(false);
    if (!("mic" in failure)) expect(audio.contexts[0].closed).toBe(true);
    expect(tracked).toEqual([{ event: "voice_start_failed", properties: { ...properties, surface: "main", elapsed_ms: expect.any(Number), platform: "linux", os_version: expect.any(String) } }]);
    if (text === "micFailed" || text === "startFailed") expect(d.status?.action?.label).toBe(t().retry);
    // On Linux the microphone notes carry no settings action: there is no address to open.
    if (text === "micMissing" || text === "micDenied") expect(d.status?.action).toBeUndefined();
  });

  const unreachable = { code: "network_unavailable", message: "Нет связи с распознаванием: Could not connect: Connection refused", status: 0, details: { reason: "speech_unreachable" } };
  it.each<[string, Record<string, unknown>, string]>([
    ["the speech service unreachable", unreachable, "Сервис распознавания речи недоступен"],
    ["the backend unreachable before it gave the address", { code: "network_unavailable", message: "Нет связи с сервером: Could not connect", status: 0 }, "Нет связи с сервером ВЕЛОРЫ."],
  ])("with a working microphone and %s, says that once the microphone has started, and stops it", async (_what, refusal, detail) => {
    let capture: (handle: { stop(): void }) => void = () => undefined;
    const stopped = vi.fn();
    shell.on("voice_start", fail(refusal));
    const d = dictation(options(), { deviceName: async () => null, capture: () => new Promise((resolve) => (capture = resolve as never)) });
    d.attach();
    d.start();
    await flush();
    // The microphone has not answered yet: nothing is told before it does.
    expect(d.status).toBeNull();
    capture({ stop: stopped });
    await flush();
    expect(d.status).toMatchObject({ tone: "error", text: t().startFailed, detail, action: { label: t().retry } });
    expect(d.status?.text).not.toBe(t().micMissing);
    expect(stopped).toHaveBeenCalledTimes(1);
    expect(d.recording).toBe(false);
  });

  it.each<[string, "before" | "after"]>([
    ["before the service refused", "before"],
    ["after the service refused", "after"],
  ])("without a microphone says the microphone is missing whether it failed %s, and never blames the server", async (_what, order) => {
    let missing: (error: unknown) => void = () => undefined;
    shell.on("voice_start", "pending");
    const refuse = (error: unknown) => shell.answer(shell.calls("voice_start")[0].id, false, error);
    const d = dictation(options(), { deviceName: async () => null, capture: () => new Promise((_, reject) => (missing = reject)) });
    d.attach();
    d.start();
    await flush();
    const noMicrophone = new MicrophoneError("missing", "NotFoundError");
    if (order === "before") {
      missing(noMicrophone);
      await flush();
      refuse(unreachable);
    } else {
      refuse(unreachable);
      await flush();
      expect(d.status).toBeNull();
      missing(noMicrophone);
    }
    await flush();
    expect(d.status).toMatchObject({ tone: "warning", text: t().micMissing });
    expect(JSON.stringify(d.status)).not.toContain("сервер");
    expect(d.recording).toBe(false);
  });

  it("ends quietly when stopped while the service has not answered yet: the start answers as stopped", async () => {
    shell.on("voice_start", "pending");
    const d = await started();
    expect(d.recording).toBe(true);
    d.toggle();
    await flush();
    expect(shell.calls("voice_stop")).toHaveLength(1);
    shell.answer(shell.calls("voice_start")[0].id, false, { code: "cancelled", message: "Голосовой ввод остановлен до подключения.", status: 0 });
    await flush();
    expect(d.recording).toBe(false);
    expect(d.status).toBeNull();
    expect(tracked).toEqual([]);
  });

  it("ends the connection being made at once when cancelled while the microphone is still starting", async () => {
    shell.on("voice_start", "pending");
    let capture: (handle: { stop(): void }) => void = () => undefined;
    const stopped = vi.fn();
    const d = dictation(options(), { deviceName: async () => null, capture: () => new Promise((resolve) => (capture = resolve as never)) });
    d.attach();
    d.start();
    await flush();
    d.cancel();
    await flush();
    expect(shell.calls("voice_cancel")).toHaveLength(1);
    shell.answer(shell.calls("voice_start")[0].id, false, { code: "cancelled", message: "Голосовой ввод остановлен до подключения.", status: 0 });
    capture({ stop: stopped });
    await flush();
    expect(stopped).toHaveBeenCalledTimes(1);
    expect(d.recording).toBe(false);
    expect(d.status).toBeNull();
    expect(tracked).toEqual([]);
  });

  it("offers the privacy settings only where there is an address for them", () => {
    expect(privacySettingsAddress("Mozilla/5.0 (Windows NT 10.0; Win64; x64)")).toBe("ms-settings:privacy-microphone");
    expect(privacySettingsAddress("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)")).toBe("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
    expect(privacySettingsAddress("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15")).toBeNull();
  });

  it("does nothing outside the shell, when not enabled or when locked", async () => {
    for (const patch of [{ enabled: false }, { locked: true }]) {
      const d = await started(patch);
      expect(d.available).toBe(false);
    }
    shell.remove();
    const outside = await started();
    expect(outside.available).toBe(false);
    expect(audio.requests).toHaveLength(0);
  });
});

describe("simulated dictation", () => {
  it("shows words a step at a time after 1 s and hands the whole text on 250 ms after the last", () => {
    vi.useFakeTimers();
    const rolls = [0.2, 0.9, 0.7, 0.0];
    const d = dictation(options(), { random: () => rolls.shift() ?? 0.9 });
    d.simulateDictation("   ");
    expect(d.recording).toBe(false);
    d.simulateDictation("  открой  почту и найди счёт ");
    expect(d.recording).toBe(true);
    vi.advanceTimersByTime(999);
    expect(d.draft).toBe("");
    vi.advanceTimersByTime(1); // roll 0.2: one word
    expect(d.draft).toBe("открой");
    vi.advanceTimersByTime(240 + Math.floor(0.9 * 320) - 1); // wait rolled 0.9
    expect(d.draft).toBe("открой");
    vi.advanceTimersByTime(1); // roll 0.7: two words
    expect(d.draft).toBe("открой почту и");
    vi.advanceTimersByTime(240); // wait rolled 0.0, then roll 0.9: two more words, the end
    expect(d.draft).toBe("открой почту и найди счёт");
    expect(phrases).toEqual([]);
    vi.advanceTimersByTime(250);
    expect(d.draft).toBe("");
    expect(phrases).toEqual(["открой  почту и найди счёт"]);
    expect(d.recording).toBe(true);
    d.simulateDictation("ещё");
    vi.advanceTimersByTime(5_000);
    expect(phrases).toHaveLength(1);
    d.cancel();
    expect(d.recording).toBe(false);
    expect(shell.calls("voice_cancel")).toHaveLength(0);
    expect(shell.calls("voice_start")).toHaveLength(0);
  });
});

describe("useVoiceInput", () => {
  it("toggles with Ctrl+Shift+Space, cancels with Escape, and suppresses both keys' defaults", async () => {
    const { result } = renderHook(() => useVoiceInput(options(), { deviceName: async () => null }));
    expect(result.current.available).toBe(true);
    const press = (init: KeyboardEventInit) => {
      const e = new KeyboardEvent("keydown", { cancelable: true, ...init });
      act(() => void window.dispatchEvent(e));
      return e.defaultPrevented;
    };
    expect(press({ key: " ", code: "Space", ctrlKey: true, shiftKey: true, altKey: true })).toBe(false);
    expect(press({ key: "Escape" })).toBe(false); // nothing to cancel
    expect(press({ key: " ", code: "Space", ctrlKey: true, shiftKey: true })).toBe(true);
    await act(flush);
    expect(result.current.recording).toBe(true);
    expect(result.current.status).toMatchObject({ tone: "rec", icon: "level", text: t().listening, action: { label: t().cancel } });
    expect(press({ key: "Escape" })).toBe(true);
    await act(flush);
    expect(shell.calls("voice_cancel")).toHaveLength(1);
    expect(result.current.recording).toBe(false);

    expect(press({ key: " ", code: "Space", ctrlKey: true, shiftKey: true })).toBe(true);
    await act(flush);
    expect(press({ key: " ", code: "Space", ctrlKey: true, shiftKey: true })).toBe(true);
    await act(flush);
    expect(shell.calls("voice_stop")).toHaveLength(1);
  });

  it("cancels a running capture when it becomes locked, and when the owner goes away", async () => {
    let locked = false;
    const { result, rerender, unmount } = renderHook(() => useVoiceInput(options({ locked }), { deviceName: async () => null }));
    act(() => result.current.start());
    await act(flush);
    expect(result.current.recording).toBe(true);
    locked = true;
    rerender();
    await act(flush);
    expect(shell.calls("voice_cancel")).toHaveLength(1);
    expect(result.current.available).toBe(false);
    expect(result.current.recording).toBe(false);
    locked = false;
    rerender();
    act(() => result.current.start());
    await act(flush);
    unmount();
    await flush();
    expect(shell.calls("voice_cancel")).toHaveLength(2);
    expect(audio.contexts.every((c) => c.closed)).toBe(true);
  });
});

describe("helpers", () => {
  it.each([
    ["", " привет ", "привет"],
    ["Купи", "молоко", "Купи молоко"],
    ["Купи ", "молоко", "Купи молоко"],
    ["Купи\n", "молоко", "Купи\nмолоко"],
    ["Купи", "   ", "Купи"],
  ])("joins %j and %j", (text, phrase, joined) => {
    expect(joinPhrase(text, phrase)).toBe(joined);
  });

  it("encodes a frame as standard base64", () => {
    const bytes = Uint8Array.from({ length: 3200 }, (_, i) => (i * 7) % 256);
    expect(encodeFrame(bytes.buffer)).toBe(Buffer.from(bytes).toString("base64"));
  });
});

describe("useVoiceInput availability", () => {
  it("follows the configuration as it arrives", async () => {
    let enabled = false;
    const { result, rerender } = renderHook(() => useVoiceInput(options({ enabled }), { deviceName: async () => null }));
    expect(result.current.available).toBe(false);
    enabled = true;
    rerender();
    await act(flush);
    expect(result.current.available).toBe(true);
  });
});
