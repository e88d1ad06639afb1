import { describe, expect, it } from "vitest";
import { cutAndRedact, namesSecretFile, redactArgs, redactSecrets, scrubCrashText } from "./redact";

describe("redactSecrets", () => {
  it.each([
    ["Authorization: Bearer abcdefghijkl.mno==", "Authorization: [redacted]"],
    ["bearer   0123456789AB", "[redacted]"],
    ["Bearer short", "Bearer short"],
    ["key sk-abcdefghijklmnop1234 end", "key [redacted] end"],
    ["sk-short", "sk-short"],
    ["ghp_abcdefghijklmnopqrst12", "[redacted]"],
    ["id AKIAABCDEFGHIJKLMNOP here", "id [redacted] here"],
    ["AKIAABCDEFGHIJKLMNOPQ", "AKIAABCDEFGHIJKLMNOPQ"],
    [`k=AIza${"x".repeat(30)}`, "k=[redacted]"],
    ["t eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4", "t [redacted]"],
    ["OPENAI_API_KEY=sk_live_value", "[redacted]"],
    ['{DB_PASSWORD: "hunter22"}', '{[redacted]"}'],
    ['{"DB_PASSWORD": "hunter22"}', '{"DB_PASSWORD": "hunter22"}'],
    ["x;MY_TOKEN:'abcdef', next", "x;[redacted]', next"],
    ["aAPI_KEY=abcdefgh", "aAPI_KEY=abcdefgh"],
    ["api_key=abcdefgh", "api_key=abcdefgh"],
    ["MY_KEY=abc", "MY_KEY=abc"],
  ])("%j -> %j", (input, expected) => {
    expect(redactSecrets(input)).toBe(expected);
  });

  it("takes anything without throwing", () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    for (const value of [null, undefined, 42, cyclic, Symbol("s"), "x".repeat(1_000_000)]) {
      expect(() => redactSecrets(value)).not.toThrow();
    }
    expect(redactSecrets(null)).toBe("");
  });
});

describe("scrubCrashText", () => {
  it.each([
    ["at C:\\Users\\Ivan\\app\\x.js", "at C:\\Users\\…\\app\\x.js"],
    ["d:/users/Ivan/x", "d:/users/…/x"],
    ["at /home/alice/proj/a.ts:3", "at /home/…/proj/a.ts:3"],
    ["open /Users/bob/Documents/a", "open /Users/…/Documents/a"],
    ["/home/alice", "/home/…"],
    ["/var/home/x is no user dir? /opt/app", "/var/home/… is no user dir? /opt/app"],
    ["Bearer abcdefghijklmnop in /home/ivan/", "[redacted] in /home/…/"],
  ])("%j -> %j", (input, expected) => {
    expect(scrubCrashText(input)).toBe(expected);
  });
});

describe("cutAndRedact", () => {
  it("cuts long texts with a mark and still removes a secret the cut would split", () => {
    const text = `${"a".repeat(3990)} Bearer ${"z".repeat(40)}`;
    const out = cutAndRedact(text);
    expect(out.endsWith("…[truncated]")).toBe(true);
    expect(out).not.toContain("zzz");
    expect(cutAndRedact("short")).toBe("short");
  });
});

describe("secret files", () => {
  it.each([
    ["/proj/.env", true],
    ["C:\\proj\\.env.local", true],
    [".npmrc", true],
    ["/home/u/.ssh/config", true],
    ["/home/u/.aws/credentials", true],
    ["conf/Secrets.YAML", true],
    ["/proj/.environment", false],
    ["/proj/id_rsa.pub", false],
    ["/proj/secret.txt", false],
    ["/home/u/.ssh", false],
  ])("%j names a secret file: %s", (path, expected) => {
    expect(namesSecretFile(path)).toBe(expected);
  });
});

describe("redactArgs", () => {
  it("redacts a write to a secret file, secret fields and secret-looking contents", () => {
    expect(redactArgs({ path: "/w/.env", content: "A=1" })).toEqual({ path: "/w/.env", content: "[redacted]" });
    expect(redactArgs({ headers: { Authorization: "x", "X-Api-Key": "y", accept: "json" } })).toEqual({
      headers: { Authorization: "[redacted]", "X-Api-Key": "[redacted]", accept: "json" },
    });
    const pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----";
    expect(redactArgs({ path: "/w/k.txt", text: pem })).toEqual({ path: "/w/k.txt", text: "[redacted]" });
    const env = "DB_HOST=x\nDB_USER=y\nDB_PASSWORD=z";
    expect(redactArgs({ path: "/w/app.conf", content: env })).toEqual({ path: "/w/app.conf", content: "[redacted]" });
    const plain = "A=1\nB=2\nC=3";
    expect(redactArgs({ path: "/w/n.ini", content: plain })).toEqual({ path: "/w/n.ini", content: plain });
  });

  it("reduces memory arguments, deep values, long lists and cycles", () => {
    expect(redactArgs({ command: "save", fact: "secret life" }, "memory")).toEqual({ command: "save" });
    expect(redactArgs(null, "memory")).toEqual({ command: "?" });
    const deep = { a: { b: { c: { d: { e: { f: { g: 1 } } } } } } };
    expect(redactArgs(deep)).toEqual({ a: { b: { c: { d: { e: { f: { g: "[deep]" } } } } } } });
    const list = redactArgs({ rows: Array.from({ length: 80 }, (_, i) => i) }) as { rows: number[] };
    expect(list.rows).toHaveLength(50);
    const cyclic: Record<string, unknown> = { n: 1 };
    cyclic.me = cyclic;
    expect(redactArgs(cyclic)).toEqual({ n: 1, me: "[deep]" });
    expect(redactArgs({ note: "x".repeat(5000) })).toEqual({ note: `${"x".repeat(4000)}…[truncated]` });
  });
});
