import { afterEach, describe, expect, it } from "vitest";
import { flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import {
  getWakeWordMetadata,
  getWakeWordSettings,
  getWakeWordStatus,
  listWakeWordMicrophones,
  onWakeWordDetected,
  onWakeWordTelemetry,
  preferredMicrophoneName,
  setWakeWordDiagnostics,
  setWakeWordSettings,
  toggleWakeWord,
  wakeWordOn,
  wakeWordOnAtStart,
} from "./wakeWord";

describe("the wake-word client outside the shell", () => {
  it("answers with the defaults, the disabled status and nothing else, and refuses to save", async () => {
    await expect(getWakeWordSettings()).resolves.toEqual({ enabled: false, deviceId: null, sensitivity: 50, logInferences: false, thresholdOverride: null });
    await expect(getWakeWordStatus()).resolves.toEqual({ state: "disabled", message: null, deviceId: null, deviceName: null, lastScore: null });
    await expect(getWakeWordMetadata()).resolves.toBeNull();
    await expect(listWakeWordMicrophones()).resolves.toEqual([]);
    await expect(setWakeWordDiagnostics(true)).resolves.toBeUndefined();
    await expect(preferredMicrophoneName()).resolves.toBeNull();
    const detected: unknown[] = [];
    onWakeWordDetected((d) => detected.push(d))();
    onWakeWordTelemetry((d) => detected.push(d))();
    await expect(setWakeWordSettings(await getWakeWordSettings())).rejects.toThrow("Wake word доступен только в desktop-приложении");
    // Off as the panel shows it, so its menu offers to switch it on.
    expect(wakeWordOnAtStart(await getWakeWordSettings(), await getWakeWordStatus())).toBe(false);
  });
});

describe("the wake-word client inside the shell", () => {
  let shell: FakeShell;
  afterEach(() => shell.remove());

  const microphones = [
    { id: "sys", name: "Системный микрофон", isDefault: true },
    { id: "usb-1", name: "USB Headset", isDefault: false },
    { id: "blank", name: "  ", isDefault: false },
  ];
  it.each([
    [null, null],
    ["sys", null],
    ["usb-1", "USB Headset"],
    ["gone", null],
    ["blank", null],
  ])("deviceId %j gives the preferred microphone %j", async (deviceId, name) => {
    shell = installFakeShell();
    shell.on("wake_word_get_settings", ok({ enabled: true, deviceId, sensitivity: 50, logInferences: false, thresholdOverride: null }));
    shell.on("wake_word_list_microphones", ok(microphones));
    await expect(preferredMicrophoneName()).resolves.toBe(name);
  });

  it("gives no preferred name when a command fails", async () => {
    shell = installFakeShell();
    shell.on("wake_word_get_settings", { ok: false, value: "command wake_word_get_settings is not available in this build" });
    await expect(preferredMicrophoneName()).resolves.toBeNull();
  });

  it("toggles by writing the settings back with enabled inverted and reads on/off from the status", async () => {
    shell = installFakeShell();
    const settings = { enabled: false, deviceId: "usb-1", sensitivity: 70, logInferences: true, thresholdOverride: 0.8, extra: "kept" };
    shell.on("wake_word_get_settings", ok(settings));
    shell.on("wake_word_set_settings", ok({ state: "starting", message: null, deviceId: "usb-1", deviceName: "USB Headset", lastScore: null }));
    await expect(toggleWakeWord()).resolves.toBe(true);
    expect(shell.calls("wake_word_set_settings")[0].args).toEqual({ settings: { ...settings, enabled: true } });
    expect([wakeWordOn({ state: "listening" }), wakeWordOn({ state: "error" }), wakeWordOn(null)]).toEqual([true, false, false]);
    expect([wakeWordOnAtStart({ enabled: true }, { state: "disabled" }), wakeWordOnAtStart({ enabled: true }, { state: "error" })]).toEqual([true, false]);
  });

  it("hands detections to a subscriber until it unsubscribes", async () => {
    shell = installFakeShell();
    const seen: unknown[] = [];
    const stop = onWakeWordDetected((d) => seen.push(d));
    await flush();
    shell.event("wake-word-detected", { score: 0.93, occurredAtMs: 5, deviceId: null });
    stop();
    shell.event("wake-word-detected", { score: 0.99, occurredAtMs: 6, deviceId: null });
    expect(seen).toEqual([{ score: 0.93, occurredAtMs: 5, deviceId: null }]);
  });
});
