import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, fail, ok, type FakeShell } from "../testing/fakeShell";

const tracked = vi.hoisted(() => [] as Array<[string, unknown]>);
vi.mock("../errors/telemetry", () => ({ trackEvent: (name: string, props: unknown) => tracked.push([name, props]) }));

import { AboutSection } from "./AboutSection";
import { ComputerSection } from "./ComputerSection";
import { SettingsWindow, type SectionDescriptor } from "./SettingsWindow";
import { VoiceSection, parseThreshold } from "./VoiceSection";
import { dictionaryFor, loadLanguage, setLanguagePreference } from "../i18n/language";
import type { PageVoiceCapture, VoiceLevel } from "../voice/pageCapture";
import { PROVIDER_PRESETS, readProviderSettings, storeProviderSettings } from "../platform/prefs";

const NOT_IN_BUILD = (cmd: string) => `command ${cmd} is not available in this build`;

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

let shell: FakeShell;
beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  localStorage.clear();
  tracked.length = 0;
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.useRealTimers();
});

function sections(): SectionDescriptor[] {
  return [
    { id: "general", label: "Общие", title: "Общие", render: () => <p>general body</p> },
    { id: "about", label: "О приложении", title: "О приложении", footer: true, render: () => <p>about body</p> },
    { id: "voice", label: "Голос", title: "Голос", subtitle: "Микрофон", render: () => <p>voice body</p> },
    { id: "billing", label: "Оплата", title: "Оплата", render: () => <p>billing body</p> },
  ];
}

function Harness(props: { active: string | null; overlay?: boolean; onClose?: () => void; besideBrowser?: boolean }) {
  const [active, setActive] = useState(props.active);
  return (
    <SettingsWindow
      open
      sections={sections()}
      active={active}
      onSelect={setActive}
      onClose={props.onClose ?? (() => {})}
      besideBrowser={props.besideBrowser}
      overlay={props.overlay ? <div>payment view</div> : null}
    />
  );
}

const tabs = () => screen.getAllByRole("tab");
const selected = () => tabs().find((t) => t.getAttribute("aria-selected") === "true")!;

describe("the settings window", () => {
  it("shows the first section for a stale active id, and lists the footer sections last", () => {
    render(<Harness active="gone" />);
    expect(screen.getByText("general body")).toBeTruthy();
    expect(tabs().map((t) => t.dataset.section)).toEqual(["general", "voice", "billing", "about"]);
    expect(screen.getByRole("tablist").getAttribute("aria-label")).toBe("Разделы настроек");
  });

  it("lets only the selected tab take Tab focus, and the arrows wrap both ways", () => {
    render(<Harness active="about" />);
    expect(tabs().map((t) => t.tabIndex)).toEqual([-1, -1, -1, 0]);
    fireEvent.keyDown(selected(), { key: "ArrowDown" });
    expect(selected().dataset.section).toBe("general");
    expect(document.activeElement).toBe(selected());
    expect(screen.getByText("general body")).toBeTruthy();
    fireEvent.keyDown(selected(), { key: "ArrowUp" });
    expect(selected().dataset.section).toBe("about");
    fireEvent.keyDown(selected(), { key: "ArrowUp" });
    expect(selected().dataset.section).toBe("billing");
    expect(screen.getByRole("dialog").className).toContain("billing");
    expect(screen.getByRole("heading", { level: 2, name: "Оплата" })).toBeTruthy();
  });

  it("closes on Escape unless the payment view shows, and marks paying and beside-browser", () => {
    const onClose = vi.fn();
    const { rerender } = render(<Harness active="voice" onClose={onClose} />);
    expect(screen.getByText("Микрофон")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    rerender(<Harness active="voice" onClose={onClose} overlay besideBrowser />);
    expect(screen.getByRole("dialog").classList.contains("paying")).toBe(true);
    expect(document.querySelector(".dialog-backdrop")!.classList.contains("beside-browser")).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Закрыть" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("draws nothing when closed or without sections", () => {
    const { container, rerender } = render(<SettingsWindow open={false} sections={sections()} active="general" onSelect={() => {}} onClose={() => {}} />);
    expect(container.innerHTML).toBe("");
    rerender(<SettingsWindow open sections={[]} active="general" onSelect={() => {}} onClose={() => {}} />);
    expect(container.innerHTML).toBe("");
  });
});

describe("section computer", () => {
  it("grants and defers through the switch, with the consent keys and telemetry", () => {
    render(<ComputerSection />);
    const sw = screen.getByRole("switch", { name: "Разрешить ВЕЛОРЕ выполнять задачи на этом компьютере" });
    expect(screen.getByText("Доступ не разрешён")).toBeTruthy();
    fireEvent.click(sw);
    expect([localStorage.getItem("velora-computer-consent"), localStorage.getItem("velora-computer-consent-decision-v1")]).toEqual(["granted", "granted"]);
    expect(screen.getByText("Доступ разрешён")).toBeTruthy();
    fireEvent.click(sw);
    expect([localStorage.getItem("velora-computer-consent"), localStorage.getItem("velora-computer-consent-decision-v1")]).toEqual([null, "deferred"]);
    expect(tracked).toEqual([
      ["computer_use_granted", { source: "settings" }],
      ["computer_use_deferred", { source: "settings" }],
    ]);
    expect(screen.getByText("всегда спрашивать")).toBeTruthy();
  });
});

describe("provider settings", () => {
  it("never keeps an API key or the legacy mode in page storage; unreadable values go", () => {
    localStorage.setItem("velora-provider", JSON.stringify({ id: "custom", label: "L", baseUrl: "http://x/v1", model: "m", apiKey: "sk-secret", permissionMode: "full" }));
    expect(readProviderSettings()).toEqual({ id: "custom", label: "L", baseUrl: "http://x/v1", model: "m", apiKey: "" });
    expect(localStorage.getItem("velora-provider")).not.toContain("sk-secret");
    expect(localStorage.getItem("velora-provider")).not.toContain("permissionMode");
    storeProviderSettings({ ...PROVIDER_PRESETS[0], apiKey: "sk-2" });
    expect(localStorage.getItem("velora-provider")).not.toContain("sk-2");
    localStorage.setItem("velora-provider", "[1,2");
    expect(readProviderSettings()).toEqual(PROVIDER_PRESETS[0]);
    expect(localStorage.getItem("velora-provider")).toBeNull();
  });
});

function voiceShell(settings: Record<string, unknown> = {}) {
  shell.on("wake_word_get_settings", ok({ enabled: true, deviceId: null, sensitivity: 50, logInferences: false, thresholdOverride: null, ...settings }));
  shell.on("wake_word_list_microphones", ok([{ id: "m1", name: "USB Mic", isDefault: true }]));
  shell.on("wake_word_get_status", ok({ state: "listening" }));
  shell.on("wake_word_get_metadata", fail("no model"));
  shell.on("wake_word_set_settings", ok({ state: "listening" }));
}
const saved = () => shell.calls("wake_word_set_settings").map((c) => c.args.settings as Record<string, unknown>);

describe("section voice", () => {
  it("shows a build without the voice commands as not available, with no error", async () => {
    for (const cmd of ["wake_word_get_settings", "wake_word_list_microphones", "wake_word_get_status", "wake_word_get_metadata"]) {
      shell.on(cmd, fail(NOT_IN_BUILD(cmd)));
    }
    render(<VoiceSection capture={null} />);
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getAllByText("Временно недоступен")).toHaveLength(2);
    expect(screen.queryByText("Активация по слову")).toBeNull();
  });

  it.each([
    ["ru", true, "Для диктовки и слова «Велора». Сейчас в системе: USB Mic"],
    ["ru", false, "Для диктовки. Сейчас в системе: USB Mic"],
    ["en", true, "For dictation and the word “Velora”. The system's current one: USB Mic"],
    ["en", false, "For dictation. The system's current one: USB Mic"],
  ] as const)("in %s with the wake word %s, the microphone row says what the microphone is for", async (language, wakeWord, note) => {
    await act(() => loadLanguage("en"));
    act(() => setLanguagePreference(language));
    try {
      voiceShell();
      render(<VoiceSection wakeWord={wakeWord} />);
      await flush();
      expect(screen.getByText(note)).toBeTruthy();
    } finally {
      act(() => setLanguagePreference("ru"));
    }
  });

  it("reports another load failure with its detail", async () => {
    voiceShell();
    shell.on("wake_word_list_microphones", fail("Нет доступа к устройству (os error 13)"));
    render(<VoiceSection />);
    await flush();
    expect(screen.getByRole("alert").textContent).toMatch(/^Не удалось загрузить настройки голоса\. /);
  });

  it("offers the missing microphone, saves a change at once and a pending slider save on close", async () => {
    voiceShell({ deviceId: "gone" });
    const { unmount } = render(<VoiceSection wakeWord />);
    await flush();
    expect(screen.getByText("Выбранный микрофон не подключён — слушаю системный.")).toBeTruthy();
    const select = screen.getByRole("combobox", { name: "Микрофон" }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.text)).toEqual(["Как в системе", "USB Mic", "Выбранный ранее — не подключён"]);
    fireEvent.change(select, { target: { value: "" } });
    await act(async () => void vi.advanceTimersByTime(0));
    expect(saved().map((s) => s.deviceId)).toEqual([null]);
    expect(screen.getByText("Для диктовки и слова «Велора». Сейчас в системе: USB Mic")).toBeTruthy();

    const slider = screen.getByRole("slider", { name: "Чувствительность" });
    fireEvent.change(slider, { target: { value: "20" } });
    fireEvent.change(slider, { target: { value: "80" } });
    await act(async () => void vi.advanceTimersByTime(349));
    expect(saved()).toHaveLength(1);
    expect(screen.getByText("высокая")).toBeTruthy();
    unmount();
    expect(saved().map((s) => s.sensitivity)).toEqual([50, 80]);
  });

  it("saves a threshold typed with a comma and refuses one out of range", async () => {
    voiceShell();
    render(<VoiceSection wakeWord />);
    await flush();
    const field = screen.getByRole("textbox", { name: "Свой порог" });
    fireEvent.change(field, { target: { value: "0,3" } });
    await act(async () => void vi.advanceTimersByTime(1000));
    expect(screen.getByText("Порог должен быть от 0,5 до 0,9999.")).toBeTruthy();
    expect(saved()).toHaveLength(0);
    fireEvent.change(field, { target: { value: "0,75" } });
    await act(async () => void vi.advanceTimersByTime(350));
    expect(saved().map((s) => s.thresholdOverride)).toEqual([0.75]);
    fireEvent.change(field, { target: { value: "" } });
    await act(async () => void vi.advanceTimersByTime(350));
    expect(saved().map((s) => s.thresholdOverride)).toEqual([0.75, null]);
  });

  it.each([
    ["0,75", { ok: true, value: 0.75 }],
    ["0.9999", { ok: true, value: 0.9999 }],
    ["0.3", { ok: false, error: "range" }],
    ["1", { ok: false, error: "range" }],
    ["abc", { ok: false, error: "number" }],
    ["0,5,1", { ok: false, error: "number" }],
    ["  ", { ok: true, value: null }],
  ])("threshold %j reads as %j", (text, reading) => {
    expect(parseThreshold(text)).toEqual(reading);
  });

  function fakeCapture(): { capture: PageVoiceCapture; frame: (peak: number) => void; stopped: () => number; options: () => unknown } {
    let onFrame: ((frame: unknown, level: VoiceLevel) => void) | null = null;
    let stops = 0;
    let given: unknown = null;
    return {
      capture: {
        start: async (options) => {
          given = { sampleRate: options.sampleRate, deviceName: options.deviceName };
          onFrame = options.onFrame;
          return { stop: () => void (stops += 1) };
        },
      },
      frame: (peak) => onFrame?.(new Float32Array(4), { peak, rms: peak / 2 }),
      stopped: () => stops,
      options: () => given,
    };
  }

  it("ends a silent ten-second microphone test with the silent note", async () => {
    voiceShell({ deviceId: "m1" });
    const fake = fakeCapture();
    render(<VoiceSection capture={fake.capture} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Проверить" }));
    await flush();
    expect(fake.options()).toEqual({ sampleRate: 16000, deviceName: "USB Mic" });
    act(() => fake.frame(0.01));
    expect(screen.getByRole("meter").getAttribute("aria-valuenow")).toBe("1");
    await act(async () => void vi.advanceTimersByTime(9_999));
    expect(screen.getByRole("button", { name: "Остановить" })).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(1));
    expect(screen.getByText("Звука не слышно — проверьте микрофон в системе.")).toBeTruthy();
    expect(fake.stopped()).toBe(1);
  });

  it("a test that got no sound at all from the system says no microphone was found", async () => {
    voiceShell();
    const fake = fakeCapture();
    render(<VoiceSection capture={fake.capture} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Проверить" }));
    await flush();
    await act(async () => void vi.advanceTimersByTime(10_000));
    expect(screen.getByText("Микрофон не найден")).toBeTruthy();
    expect(screen.queryByText("Звука не слышно — проверьте микрофон в системе.")).toBeNull();
    expect(screen.getByText("Микрофон не найден").closest(".settings-row-warn")).not.toBeNull();
  });

  // Every check that ran its ten seconds ends with a verdict in the interface's language, never
  // with the start note again.
  it.each([
    ["ru", [0.3, 0.01], "Микрофон работает — звук слышно."],
    ["ru", [0.01, 0.0], "Звука не слышно — проверьте микрофон в системе."],
    ["ru", [], "Микрофон не найден"],
    ["en", [0.3, 0.01], "The microphone works — sound came through."],
    ["en", [0.01, 0.0], "No sound heard — check the microphone in the system."],
    ["en", [], "No microphone found"],
  ] as const)("in %s, a check whose frames peak at %j ends with %j", async (language, peaks, verdict) => {
    await act(() => loadLanguage("en"));
    act(() => setLanguagePreference(language));
    try {
      voiceShell();
      const fake = fakeCapture();
      render(<VoiceSection capture={fake.capture} />);
      await flush();
      const t = dictionaryFor(language).account.voice;
      fireEvent.click(screen.getByRole("button", { name: t.testStart }));
      await flush();
      for (const peak of peaks) act(() => fake.frame(peak));
      await act(async () => void vi.advanceTimersByTime(10_000));
      expect(screen.getByText(verdict)).toBeTruthy();
      expect(screen.queryByText(t.testNote)).toBeNull();
      expect(screen.getByRole("button", { name: t.testStart })).toBeTruthy();
    } finally {
      act(() => setLanguagePreference("ru"));
    }
  });

  it.each([
    ["В системе нет доступного микрофона", "Микрофон не найден"],
    ["no input device", "Микрофон не найден"],
    ["Permission denied", "Нет доступа к микрофону"],
    ["Нет доступа к микрофону", "Нет доступа к микрофону"],
    ["the audio stream stopped: the device is gone", "Микрофон не запустился"],
  ])("the wake word's error %j reads %j", async (message, line) => {
    voiceShell();
    shell.on("wake_word_get_status", ok({ state: "error", message }));
    render(<VoiceSection wakeWord />);
    await flush();
    expect(screen.getByText(line)).toBeTruthy();
  });

  it("follows the level with decay, ends early without the silent note, and maps a denied start", async () => {
    voiceShell();
    const fake = fakeCapture();
    render(<VoiceSection capture={fake.capture} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Проверить" }));
    await flush();
    act(() => fake.frame(0.5));
    act(() => fake.frame(0.1));
    expect(screen.getByRole("meter").getAttribute("aria-valuenow")).toBe("35");
    fireEvent.click(screen.getByRole("button", { name: "Остановить" }));
    expect(screen.queryByText("Звука не слышно — проверьте микрофон в системе.")).toBeNull();
    expect(screen.getByText("Микрофон работает — звук слышно.")).toBeTruthy();
    expect(fake.stopped()).toBe(1);

    const reports: unknown[] = [];
    fake.capture.start = async () => Promise.reject(Object.assign(new Error("denied"), { kind: "denied" }));
    fake.capture.reportFailedStart = (r) => reports.push({ surface: r.surface });
    fireEvent.click(screen.getByRole("button", { name: "Проверить" }));
    await flush();
    expect(screen.getByText("Нет доступа к микрофону")).toBeTruthy();
    expect(reports).toEqual([{ surface: "settings" }]);
  });
});

describe("section about", () => {
  it("shows the unsupported note with no button, and the other phases' notes and buttons", () => {
    const check = vi.fn();
    const { rerender } = render(
      <AboutSection baseUrl="https://api.velora.test:8443/v1" deviceId="0123456789abcdef" appVersion="1.4.0" updater={{ phase: "unsupported" }} feedback={false} onFeedback={() => {}} />,
    );
    expect(screen.getByText("Сервис api.velora.test:8443")).toBeTruthy();
    expect(screen.getByText("Устройство 01234567")).toBeTruthy();
    expect(screen.getByText("ВЕЛОРА 1.4.0")).toBeTruthy();
    expect(screen.getByText("Эта сборка обновляется вместе с системой.")).toBeTruthy();
    expect(document.querySelector(".settings-updater button")).toBeNull();
    rerender(<AboutSection baseUrl={null} deviceId={null} appVersion={null} updater={{ phase: "idle", check }} feedback onFeedback={() => {}} />);
    expect(screen.getByText("У вас последняя версия. Обновления проверяются и скачиваются автоматически.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Проверить обновления" }));
    expect(check).toHaveBeenCalled();
    expect(screen.getByText("Написать")).toBeTruthy();
    rerender(<AboutSection baseUrl={null} deviceId={null} appVersion="1" updater={{ phase: "downloading", version: "1.5.0", progress: 42.4 }} feedback={false} onFeedback={() => {}} />);
    expect(screen.getByText("Скачиваем версию 1.5.0: 42%")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Скачиваем…" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
