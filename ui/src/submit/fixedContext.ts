// The desktop context of a task whose words did not come from this desktop: a phone command, a
// record section's own composer. The window in front has nothing to do with them, so none is
// named, and the task's telemetry counts no captured window.

export interface FixedDesktopContext {
  capturedAt: string;
  trigger: "submit";
  platform: "unsupported";
  foreground: null;
  omittedByUser: false;
}

export function fixedDesktopContext(now: number = Date.now()): FixedDesktopContext {
  return { capturedAt: new Date(now).toISOString(), trigger: "submit", platform: "unsupported", foreground: null, omittedByUser: false };
}
