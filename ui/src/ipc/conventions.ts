// The four ways a page-side command wrapper behaves outside the desktop shell.
// Every wrapper picks one; none of them calls anything outside the shell.

import { invoke, isDesktopShell } from "./core";

type Args = Record<string, unknown>;

/** Outside the shell: rejects with the not-desktop record. Native errors reach the caller. */
export function requiredCall<T>(cmd: string, args: Args = {}): Promise<T> {
  return invoke<T>(cmd, args);
}

/** Outside the shell: resolves at once with the neutral value. Native errors reach the caller. */
export function optionalCall<T>(cmd: string, args: Args, neutral: T): Promise<T> {
  if (!isDesktopShell()) return Promise.resolve(neutral);
  return invoke<T>(cmd, args);
}

/**
 * Never rejects: outside the shell it resolves at once, inside native errors
 * are swallowed, so trace, lifecycle and cursor traffic cannot break a task.
 */
export function fireAndForget(cmd: string, args: Args = {}): Promise<void> {
  if (!isDesktopShell()) return Promise.resolve();
  return invoke(cmd, args).then(
    () => undefined,
    () => undefined,
  );
}

/** Outside the shell: rejects with an error carrying the given text. */
export function desktopOnlyCall<T>(cmd: string, args: Args, text: string): Promise<T> {
  if (!isDesktopShell()) return Promise.reject(new Error(text));
  return invoke<T>(cmd, args);
}
