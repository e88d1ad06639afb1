import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeShell, ok, type FakeShell } from "../testing/fakeShell";
import { installFakeAudio } from "../testing/fakeAudio";
import { defaultConfigState } from "../config/remoteConfig";
import { Dictation, resetVoicePlatform } from "../voice/dictation";
import { pageUpdater } from "./useUpdater";
import { useMainWindowUpdater } from "./useMainWindowUpdater";

vi.mock("../errors/telemetry", () => ({ trackEvent: () => undefined, flushEvents: async () => undefined }));

let shell: FakeShell;

beforeEach(() => {
  resetVoicePlatform();
  shell = installFakeShell();
  installFakeAudio();
  for (const cmd of ["voice_start", "voice_audio", "voice_stop", "voice_cancel"]) shell.on(cmd, ok());
  shell.on("backend_info", ok({ os: "linux", os_version: "Debian GNU/Linux 12" }));
});

afterEach(() => {
  shell.remove();
  vi.restoreAllMocks();
});

describe("the main window's activity for the update at launch", () => {
  it("dictation counts as busy while it records, in the composer or a section, and not once it is over", async () => {
    const reported: boolean[] = [];
    const report = pageUpdater().reportActivity.bind(pageUpdater());
    vi.spyOn(pageUpdater(), "reportActivity").mockImplementation((activity) => {
      reported.push(activity.busy);
      report(activity);
    });
    renderHook(() => useMainWindowUpdater({ signedIn: true, configState: defaultConfigState() }));
    expect(reported.at(-1)).toBe(false);

    const composer = new Dictation({ enabled: true, locked: false, sampleRate: 16_000, onPhrase: () => undefined }, { deviceName: async () => null });
    const section = new Dictation({ enabled: true, locked: false, sampleRate: 16_000, onPhrase: () => undefined }, { deviceName: async () => null });
    for (const d of [composer, section]) d.attach();
    await act(async () => {
      composer.start();
      await flush();
    });
    expect(composer.recording).toBe(true);
    expect(reported.at(-1)).toBe(true);
    await act(async () => {
      section.start();
      await flush();
      composer.cancel();
      await flush();
    });
    expect(reported.at(-1)).toBe(true);
    await act(async () => {
      section.dispose();
      await flush();
    });
    expect(section.recording || composer.recording).toBe(false);
    expect(reported.at(-1)).toBe(false);
    composer.dispose();
  });
});
