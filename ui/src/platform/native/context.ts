import { requiredCall } from "../../ipc/conventions";

/** The window the user works in now, as the foreground tracker last saw it. */
export function contextCurrent<T = unknown>(): Promise<T> {
  return requiredCall<T>("context_current");
}

/** A fresh look at the foreground window, taken for a submitted task or the wake word. */
export function contextSnapshot<T = unknown>(trigger: "submit" | "wake_word"): Promise<T> {
  return requiredCall<T>("context_snapshot", { trigger });
}
