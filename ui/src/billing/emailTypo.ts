// A likely typo in the domain of a typed e-mail address ("gmial.com"), offered
// as a correction. Only the domain is ever changed.

/** Widely used public mail domains, in the order a tie is broken. */
export const KNOWN_MAIL_DOMAINS: readonly string[] = [
  "gmail.com",
  "yandex.ru",
  "mail.ru",
  "ya.ru",
  "bk.ru",
  "list.ru",
  "inbox.ru",
  "rambler.ru",
  "yandex.com",
  "outlook.com",
  "hotmail.com",
  "icloud.com",
  "yahoo.com",
];

/** Real public domains that sit one or two letters from a known one: never "corrected". */
export const EXEMPT_MAIL_DOMAINS: readonly string[] = [
  "mail.com",
  "email.com",
  "ymail.com",
  "myrambler.ru",
  "googlemail.com",
  "live.com",
  "me.com",
];

const KNOWN = new Set(KNOWN_MAIL_DOMAINS);
const EXEMPT = new Set(EXEMPT_MAIL_DOMAINS);

// Split once: the suggestion runs on every keystroke.
const KNOWN_PARTS = KNOWN_MAIL_DOMAINS.map((domain) => {
  const dot = domain.lastIndexOf(".");
  return { domain, name: domain.slice(0, dot), zone: domain.slice(dot + 1) };
});

/** Optimal-string-alignment distance: insertions, deletions, substitutions, adjacent swaps. */
export function osaDistance(a: string, b: string): number {
  const n = a.length;
  const m = b.length;
  if (n === 0) return m;
  if (m === 0) return n;
  let prev2 = new Array<number>(m + 1).fill(0);
  let prev = Array.from({ length: m + 1 }, (_, j) => j);
  let cur = new Array<number>(m + 1).fill(0);
  for (let i = 1; i <= n; i++) {
    cur[0] = i;
    for (let j = 1; j <= m; j++) {
      const cost = a[i - 1] === b[j - 1] ? 0 : 1;
      let v = Math.min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost);
      if (i > 1 && j > 1 && a[i - 1] === b[j - 2] && a[i - 2] === b[j - 1]) v = Math.min(v, prev2[j - 2] + 1);
      cur[j] = v;
    }
    [prev2, prev, cur] = [prev, cur, prev2];
  }
  return prev[m];
}

function allowance(name: string): number {
  return name.length <= 2 ? 0 : name.length <= 4 ? 1 : 2;
}

/** The corrected address, or null when the domain looks right (or unknown enough to leave alone). */
export function suggestEmailDomain(address: string): string | null {
  const email = address.trim().toLowerCase();
  const at = email.lastIndexOf("@");
  if (at <= 0 || at === email.length - 1) return null;
  const domain = email.slice(at + 1);
  if (!domain.includes(".") || domain.endsWith(".") || KNOWN.has(domain) || EXEMPT.has(domain)) return null;
  const dot = domain.lastIndexOf(".");
  const name = domain.slice(0, dot);
  const zone = domain.slice(dot + 1);
  let best: string | null = null;
  let bestSum = Infinity;
  for (const known of KNOWN_PARTS) {
    const zoneDistance = osaDistance(zone, known.zone);
    if (zoneDistance > 1) continue;
    const nameDistance = osaDistance(name, known.name);
    if (nameDistance > allowance(known.name)) continue;
    const sum = zoneDistance + nameDistance;
    if (sum < 1 || sum > 2) continue;
    if (sum < bestSum) {
      bestSum = sum;
      best = known.domain;
    }
  }
  // The local part stays exactly as typed (trimmed); only the domain is replaced.
  return best ? address.trim().slice(0, address.trim().lastIndexOf("@") + 1) + best : null;
}
