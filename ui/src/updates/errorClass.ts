// Update failures are reported by class, never by their raw text: the text may
// carry paths and host names, and the classes are what the team counts.

export type UpdateErrorClass = "signature" | "busy" | "permission" | "format" | "network" | "other";

const CLASSES: ReadonlyArray<readonly [UpdateErrorClass, RegExp]> = [
  ["signature", /signature|minisign|pubkey|public key/],
  ["busy", /already in progress|update_busy|update_not_staged/],
  ["permission", /permission|access is denied|os error 5(?!\d)|operation not permitted|eacces|eperm/],
  ["format", /invalid\s*updater\s*format|binarynotfound|not found in archive|corrupt|invalid gzip|unexpected eof/],
  ["network", /error sending request|timed out|timeout|dns|connect|network|status: [45]\d\d|offline/],
];

/** The class of an update failure, tested in a fixed order on the lower-cased text. */
export function updateErrorClass(error: unknown): UpdateErrorClass {
  const text = errorText(error).toLowerCase();
  for (const [name, pattern] of CLASSES) if (pattern.test(text)) return name;
  return "other";
}

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}
