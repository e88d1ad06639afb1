// The page's monotonic clock, for every measured duration: it never steps back or forward when the
// wall clock is corrected (a time server, a manual change), so a duration is the time that passed.
// Wall-clock times (Date) stay for the moments a record shows or compares with files.

/** Milliseconds on the monotonic clock; only differences between two readings mean anything. */
export function monotonicNow(): number {
  return performance.now();
}

/** Whole milliseconds since a reading of monotonicNow(). */
export function elapsedSince(started: number): number {
  return Math.max(0, Math.round(monotonicNow() - started));
}
