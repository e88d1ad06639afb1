import { fireAndForget } from "../../ipc/conventions";

/** One line in the native trace log, as a note with the scope word "ui". */
export function traceNote(message: string): Promise<void> {
  return fireAndForget("trace_note", { scope: "ui", message });
}

const WATCH_INTERVAL_MS = 3000;

/**
 * Watches one long native call: notes its start, a line every three seconds
 * while it is pending, and its end. The call's own outcome passes through.
 */
export function watchCall<T>(label: string, call: Promise<T>): Promise<T> {
  const started = Date.now();
  void traceNote(`${label} invoked`);
  const timer = setInterval(() => {
    const seconds = Math.round((Date.now() - started) / 1000);
    void traceNote(`${label} still awaiting ${seconds}s`);
  }, WATCH_INTERVAL_MS);
  const done = () => {
    clearInterval(timer);
    void traceNote(`${label} settled in ${Math.round(Date.now() - started)} ms`);
  };
  return call.then(
    (value) => {
      done();
      return value;
    },
    (err: unknown) => {
      done();
      throw err;
    },
  );
}
