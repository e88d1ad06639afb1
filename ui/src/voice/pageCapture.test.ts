import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { installFakeAudio, type FakeAudio } from "../testing/fakeAudio";
import { dictionary } from "../i18n/language";
import { PanelController } from "../panel/controller";
import { PanelDictation } from "./pageCapture";

describe("the panel's dictation", () => {
  let shell: FakeShell;
  let audio: FakeAudio;
  let capture: PanelDictation;
  beforeEach(() => {
    shell = installFakeShell();
    audio = installFakeAudio();
    for (const cmd of ["voice_start", "voice_audio", "voice_stop", "voice_cancel"]) shell.on(cmd, ok());
    shell.on("wake_word_get_settings", ok({ enabled: true, deviceId: "sys" }));
    shell.on("wake_word_list_microphones", ok([{ id: "sys", name: "Default", isDefault: true }]));
    shell.on("backend_info", ok({ os: "linux", os_version: "12" }));
  });
  afterEach(() => {
    capture?.dispose();
    shell.remove();
    audio.remove();
  });

  it("starts with the panel's configuration, shows partials, hands phrases on and cancels with voice_cancel", async () => {
    let changes = 0;
    capture = new PanelDictation(() => changes++);
    capture.attach();
    const phrases: string[] = [];
    capture.start({ enabled: true, sampleRate: 16_000 }, (text) => phrases.push(text));
    await flush();
    expect(shell.calls("voice_start")).toHaveLength(1);
    expect(audio.contexts[0].sampleRate).toBe(16_000);
    // The chosen wake-word microphone is the system default: the default input is opened.
    expect(audio.requests[0]).toEqual({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
    expect(capture.recording).toBe(true);
    shell.voiceMessage({ type: "partial", text: "напиши" });
    expect(capture.partial).toBe("напиши");
    shell.voiceMessage({ type: "phrase", text: "напиши Ане" });
    expect(phrases).toEqual(["напиши Ане"]);
    expect(changes).toBeGreaterThan(0);
    capture.cancel();
    await flush();
    expect(shell.calls("voice_cancel")).toHaveLength(1);
    expect(capture.recording).toBe(false);
  });

  it("gives the note's text and tone, and is unavailable after the service refuses", async () => {
    capture = new PanelDictation();
    capture.attach();
    capture.start({ enabled: true, sampleRate: 16_000 }, () => undefined);
    await flush();
    shell.voiceMessage({ type: "error", code: "voice_disabled" });
    shell.voiceMessage({ type: "closed" });
    expect(capture.note).toBe(dictionary().chat.voice.unavailable);
    expect(capture.noteTone).toBe("warning");
    expect(capture.available).toBe(false);
    capture.start({ enabled: true, sampleRate: 16_000 }, () => undefined);
    await flush();
    expect(shell.calls("voice_start")).toHaveLength(1);
  });
});

describe("the panel outside the shell", () => {
  it("shows the wake word as off, so its menu offers to switch it on", async () => {
    const page = new PanelController(new PanelDictation());
    await page.mount();
    await flush();
    expect(page.state.wakeListening).toBe(false);
    page.unmount();
  });
});
