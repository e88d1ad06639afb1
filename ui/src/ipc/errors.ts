/**
 * What a required call answers outside the desktop shell. It has the shape of
 * the backend error record, so every error path treats it like a backend
 * error; the text the user sees comes from the dictionary
 * (chat.errors.codes.not_desktop), not from `message`.
 */
export interface NotDesktopError {
  code: "not_desktop";
  message: string;
  status: 0;
}

export const NOT_DESKTOP_MESSAGE = "ВЕЛОРА работает только в desktop-приложении.";

export function notDesktopError(): NotDesktopError {
  return { code: "not_desktop", message: NOT_DESKTOP_MESSAGE, status: 0 };
}

export function isNotDesktopError(value: unknown): value is NotDesktopError {
  return (
    typeof value === "object" &&
    value !== null &&
    (value as { code?: unknown }).code === "not_desktop"
  );
}

/** True for the shell's answer to a command this build declares but does not carry. */
export function isCommandUnavailable(value: unknown): boolean {
  const text = typeof value === "string" ? value : value instanceof Error ? value.message : "";
  return /^command \S+ is not available in this build$/.test(text.trim());
}
