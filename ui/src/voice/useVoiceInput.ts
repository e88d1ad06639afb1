// The one dictation hook of the pages: the dictation machine kept for the
// component's life, its state as React state, and the keyboard shortcuts.

import { useEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { Dictation, type DictationDeps, type DictationOptions, type VoiceNote } from "./dictation";

export interface VoiceInput {
  available: boolean;
  recording: boolean;
  levelRef: RefObject<number>;
  draft: string;
  status: VoiceNote | null;
  start(): void;
  toggle(): void;
  cancel(): void;
  /** Puts away the note of a dictation that is over (a failure, "heard nothing"). */
  dismiss(): void;
  simulateDictation(text: string): void;
}

/** Ctrl+Shift+Space (without Alt) toggles; Escape cancels while capturing. */
export function dictationKey(e: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "shiftKey" | "altKey">): "toggle" | "cancel" | null {
  const space = e.code === "Space" || e.key === " " || e.key === "Spacebar";
  if (space && e.ctrlKey && e.shiftKey && !e.altKey) return "toggle";
  if (e.key === "Escape") return "cancel";
  return null;
}

export function useVoiceInput(options: DictationOptions, deps?: DictationDeps): VoiceInput {
  // The latest callbacks, so a phrase reaches the field the user now sees.
  const latest = useRef(options);
  latest.current = options;
  const [dictation] = useState(
    () =>
      new Dictation(
        {
          ...options,
          onPhrase: (text) => latest.current.onPhrase(text),
          onOpenPlan: () => latest.current.onOpenPlan?.(),
        },
        deps,
      ),
  );
  const snap = useSyncExternalStore(dictation.subscribe, dictation.getSnapshot);

  useEffect(() => {
    dictation.update({
      enabled: options.enabled,
      locked: options.locked,
      sampleRate: options.sampleRate,
      onPhrase: (text) => latest.current.onPhrase(text),
      onOpenPlan: options.onOpenPlan ? () => latest.current.onOpenPlan?.() : undefined,
    });
  }, [dictation, options.enabled, options.locked, options.sampleRate, !!options.onOpenPlan]);

  useEffect(() => {
    dictation.attach();
    return () => dictation.dispose();
  }, [dictation]);

  const available = dictation.available;
  const recording = snap.recording;
  useEffect(() => {
    if (!available && !recording) return;
    const onKey = (e: KeyboardEvent) => {
      const action = dictationKey(e);
      if (action === "toggle") {
        e.preventDefault();
        dictation.toggle();
      } else if (action === "cancel" && dictation.active) {
        e.preventDefault();
        dictation.cancel();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [dictation, available, recording]);

  return {
    available,
    recording,
    levelRef: dictation.levelRef as RefObject<number>,
    draft: snap.draft,
    status: dictation.status,
    start: dictation.start,
    toggle: dictation.toggle,
    cancel: dictation.cancel,
    dismiss: dictation.dismiss,
    simulateDictation: dictation.simulateDictation,
  };
}
