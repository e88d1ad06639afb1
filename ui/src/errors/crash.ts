import { traceNote } from "../platform/native/trace";

export type Surface = "main" | "panel" | "panel_menu";
export type CrashKind = "render" | "uncaught" | "unhandled_rejection";

const MAX_MESSAGE = 500;

/** "{name}: {message}" of any thrown value. */
export function describeError(error: unknown): string {
  let name: string;
  let message: string;
  if (error instanceof Error) {
    name = error.name || "Error";
    message = error.message;
  } else if (typeof error === "string") {
    name = "string";
    message = error;
  } else {
    name = error === null ? "object" : typeof error === "object" ? "Object" : typeof error;
    try {
      message = JSON.stringify(error) ?? String(error);
    } catch {
      message = String(error);
    }
  }
  return `${name}: ${message || "(без сообщения)"}`;
}

// Page crashes go to the native trace log, so a crash leaves a line next to
// the native side's account of the same moment.
export function recordCrash(surface: Surface, kind: CrashKind, error: unknown): Promise<void> {
  const text = describeError(error);
  const cut = text.length > MAX_MESSAGE ? `${text.slice(0, MAX_MESSAGE)}…` : text;
  return traceNote(`crash ui:${surface} ${kind}: ${cut}`);
}

let installed = false;

/** Page-wide handlers: uncaught errors and unhandled rejections are recorded, the page goes on. */
export function installPageErrorHandlers(surface: Surface): void {
  if (installed) return;
  installed = true;
  window.addEventListener("error", (event: ErrorEvent) => {
    const error = event.error ?? event.message;
    if (error === undefined || error === null || error === "") return;
    void recordCrash(surface, "uncaught", error);
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    void recordCrash(surface, "unhandled_rejection", event.reason);
  });
}
