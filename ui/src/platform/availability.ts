// Native commands a build leaves out answer with a fixed refusal; a screen
// built on them shows itself as not available rather than as failing.

const NOT_IN_BUILD = /^command \S+ is not available in this build$/;

export function isNotInBuild(error: unknown): boolean {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  return NOT_IN_BUILD.test(text.trim());
}
