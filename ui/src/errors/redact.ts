// Secrets and personal names never leave the page in a report: crash records,
// error telemetry, problem reports and task traces all pass through here.
// Every function takes any value and never throws.

export const REDACTED = "[redacted]";
export const DEEP = "[deep]";
export const TRUNCATED_MARK = "…[truncated]";
export const TEXT_LIMIT = 4000;
const MAX_DEPTH = 6;
const MAX_LIST = 50;

// Order matters only for readability: every pattern replaces with the same mark.
const TOKEN_PATTERNS: RegExp[] = [
  /Bearer\s+[A-Za-z0-9._~+/-]{12,}=*/gi,
  // Keys of OpenAI-compatible model providers.
  /sk-[A-Za-z0-9_-]{16,}/g,
  // GitHub personal access tokens.
  /ghp_[A-Za-z0-9]{20,}/g,
  // AWS access key ids: exactly sixteen characters after the prefix.
  /AKIA[A-Z0-9]{16}(?![A-Z0-9])/g,
  // Google API keys.
  /AIza[A-Za-z0-9_-]{30,}/g,
  // JSON Web Tokens: the header always starts with the encoding of '{"'.
  /eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}/g,
];

// NAME_KEY=value and friends; the character before the name is kept.
const ASSIGNMENT =
  /(^|[\s'"`;,{])[A-Z][A-Z0-9_]{2,}(?:KEY|TOKEN|SECRET|PASSWORD)\s*[:=]\s*['"`]?[^\s'"`,}]{6,}/g;

function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return "";
  try {
    return String(value);
  } catch {
    return "";
  }
}

/** Bearer values, provider keys, access tokens, JWTs and KEY=value assignments become "[redacted]". */
export function redactSecrets(text: unknown): string {
  let out = asText(text);
  if (!out) return out;
  for (const pattern of TOKEN_PATTERNS) out = out.replace(pattern, REDACTED);
  return out.replace(ASSIGNMENT, (_match, before: string) => `${before}${REDACTED}`);
}

const WINDOWS_USER_DIR = /([A-Za-z]:[\\/]+users[\\/]+)([^\\/\s"'`<>|:*?]+)/gi;
// On Linux every path under the home folder carries the user's name, and so
// does every macOS path under /Users.
const POSIX_USER_DIR = /(\/(?:home|Users)\/)([^/\s"'`<>|:]+)/g;

/** A crash message or stack as it may be sent: secrets redacted, user names replaced by "…". */
export function scrubCrashText(text: unknown): string {
  return redactSecrets(text)
    .replace(WINDOWS_USER_DIR, (_m, head: string) => `${head}…`)
    .replace(POSIX_USER_DIR, (_m, head: string) => `${head}…`);
}

/**
 * A text cut to `limit` characters (ending in "…[truncated]" when it was
 * longer) and token-redacted. The redaction looks a little past the cut, so a
 * secret the cut would split is still recognised and removed whole.
 */
export function cutAndRedact(text: unknown, limit: number = TEXT_LIMIT): string {
  const value = asText(text);
  const head = redactSecrets(value.length > limit ? value.slice(0, limit + 512) : value);
  if (value.length <= limit) return head;
  return `${head.slice(0, limit)}${TRUNCATED_MARK}`;
}

const SECRET_FIELD =
  /authorization|api[-_]?key|secret|password|passwd|token|cookie|session|credential|private[-_]?key|access[-_]?key/i;
const SECRET_WORD = SECRET_FIELD;
const PEM_PRIVATE_KEY = /-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----/;
const ENV_LINE = /^[A-Z][A-Z0-9_]*\s*=/gm;
const SECRET_FILE =
  /(?:^|[/\\])(?:(?:\.env(?:\.[^/\\]+)?|\.npmrc|\.netrc|id_rsa|id_ed25519|credentials)(?=$|[/\\])|(?:\.aws|\.ssh)[/\\]|secrets?\.(?:json|ya?ml|toml)(?=$|[/\\]))/i;

/** Whether a path names a file that usually holds secrets (.env, keys, credentials, …). */
export function namesSecretFile(value: unknown): boolean {
  return typeof value === "string" && SECRET_FILE.test(value);
}

/** Whether a file's text looks like secrets: a private key, or several NAME= lines with secret words. */
export function looksLikeSecretFile(text: string): boolean {
  if (PEM_PRIVATE_KEY.test(text)) return true;
  const lines = text.match(ENV_LINE);
  return lines !== null && lines.length >= 3 && SECRET_WORD.test(text);
}

function redactValue(value: unknown, depth: number, ancestors: object[]): unknown {
  if (depth > MAX_DEPTH) return DEEP;
  if (typeof value === "string") return cutAndRedact(value);
  if (value === null || typeof value !== "object") return value;
  // A cycle would nest without end: it counts as too deep.
  if (ancestors.includes(value)) return DEEP;
  ancestors.push(value);
  try {
    if (Array.isArray(value)) {
      return value.slice(0, MAX_LIST).map((item) => redactValue(item, depth + 1, ancestors));
    }
    const out: Record<string, unknown> = {};
    for (const [key, field] of Object.entries(value as Record<string, unknown>)) {
      if (SECRET_FIELD.test(key)) {
        out[key] = REDACTED;
      } else if ((key === "content" || key === "text") && typeof field === "string" && looksLikeSecretFile(field)) {
        out[key] = REDACTED;
      } else {
        out[key] = redactValue(field, depth + 1, ancestors);
      }
    }
    return out;
  } catch {
    return DEEP;
  } finally {
    ancestors.pop();
  }
}

/**
 * The arguments of one tool call as a trace may carry them: a deep copy with
 * secret fields, secret files' contents and long or deep values reduced.
 */
export function redactArgs(args: unknown, tool?: string): unknown {
  if (tool === "memory") {
    const command = args && typeof args === "object" ? (args as { command?: unknown }).command : undefined;
    return { command: typeof command === "string" ? command : "?" };
  }
  const copy = redactValue(args, 0, []);
  if (copy && typeof copy === "object" && !Array.isArray(copy) && args && typeof args === "object") {
    const namesSecret = Object.values(args as Record<string, unknown>).some(namesSecretFile);
    if (namesSecret) {
      const record = copy as Record<string, unknown>;
      for (const key of ["content", "text"]) if (key in record) record[key] = REDACTED;
    }
  }
  return copy;
}
