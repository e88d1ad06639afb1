// The dictation machine in the shapes the floating panel and the voice
// settings' microphone test take it. The shapes are kept here, beside the
// machine that fills them, so the panel and the settings import them from below.

import { startMicrophoneCapture } from "./capture";
import { Dictation, reportStartFailure, startFailureProperties, type DictationDeps } from "./dictation";

export interface VoiceLevel {
  peak: number;
  rms: number;
}

/** The page's microphone capture, as the voice settings' microphone test uses it. */
export interface PageVoiceCapture {
  start(options: { sampleRate: number; deviceName: string | null; onFrame: (frame: unknown, level: VoiceLevel) => void }): Promise<{ stop(): unknown }>;
  /** The failed-start report of the capture (surface and elapsed time). */
  reportFailedStart?(report: { surface: string; elapsedMs: number; error: unknown }): void;
}

/** The dictation the floating panel drives; the panel's default one reports itself unavailable. */
export interface VoiceCapture {
  available: boolean;
  recording: boolean;
  partial: string;
  note: string | null;
  /** The note's tone ("warning" and "error" are coloured). */
  noteTone?: string | null;
  /** Follow the speech service while the page is mounted. */
  attach?(): void;
  dispose?(): void;
  start(config: { enabled: boolean; sampleRate: number }, onPhrase: (text: string) => void): void;
  simulate(text: string, onPhrase: (text: string) => void): void;
  cancel(): void;
}

/** The panel's dictation: started with the panel's voice configuration, phrases to the panel. */
export class PanelDictation implements VoiceCapture {
  private onPhrase: (text: string) => void = () => undefined;
  private readonly dictation: Dictation;

  constructor(changed: () => void = () => undefined, deps?: DictationDeps) {
    this.dictation = new Dictation({ enabled: false, locked: false, sampleRate: 16_000, onPhrase: (text) => this.onPhrase(text) }, deps);
    this.dictation.subscribe(changed);
  }

  /** Subscribes the panel's re-render; the controller calls it once it exists. */
  observe(changed: () => void): () => void {
    return this.dictation.subscribe(changed);
  }

  attach(): void {
    this.dictation.attach();
  }

  dispose(): void {
    this.dictation.dispose();
  }

  get available(): boolean {
    return this.dictation.available;
  }
  get recording(): boolean {
    return this.dictation.recording;
  }
  get partial(): string {
    return this.dictation.draft;
  }
  get note(): string | null {
    return this.dictation.getSnapshot().note?.text ?? null;
  }
  get noteTone(): string | null {
    return this.dictation.getSnapshot().note?.tone ?? null;
  }
  get levelRef(): { current: number } {
    return this.dictation.levelRef;
  }

  start(config: { enabled: boolean; sampleRate: number }, onPhrase: (text: string) => void): void {
    this.onPhrase = onPhrase;
    this.dictation.update({ enabled: config.enabled, locked: false, sampleRate: config.sampleRate, onPhrase: (text) => this.onPhrase(text) });
    this.dictation.start();
  }

  simulate(text: string, onPhrase: (text: string) => void): void {
    this.onPhrase = onPhrase;
    this.dictation.simulateDictation(text);
  }

  cancel(): void {
    this.dictation.cancel();
  }
}

/** The settings' microphone test: the bare capture, its failed start reported like dictation's. */
export const settingsVoiceCapture: PageVoiceCapture = {
  start: ({ sampleRate, deviceName, onFrame }) => startMicrophoneCapture({ sampleRate, deviceName, onFrame }),
  reportFailedStart: ({ surface, elapsedMs, error }) => reportStartFailure(startFailureProperties(error), surface, elapsedMs),
};
