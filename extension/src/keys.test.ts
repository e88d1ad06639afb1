import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// A Chromium extension's id is the first 32 hex digits of the SHA-256 of its public key, written
// with the letters a to p. The program's host manifests allow exactly these ids, in this order.
function idOf(keyBase64: string): string {
  const hex = createHash("sha256").update(Buffer.from(keyBase64.trim(), "base64")).digest("hex").slice(0, 32);
  return [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join("");
}

describe("extension ids", () => {
  it("derive from the keys and match the program's allowed origins", () => {
    const root = join(import.meta.dirname, "..");
    const ids = ["chromium", "store"].map((k) => idOf(readFileSync(join(root, "keys", `${k}.pub.b64`), "utf8")));
    const header = readFileSync(join(root, "../app/include/velora_lib/bridge.hpp"), "utf8");
    const declared = /CHROMIUM_EXTENSION_IDS = \{"([a-p]{32})",\s*"([a-p]{32})"\}/.exec(header);
    expect(declared?.slice(1)).toEqual(ids);
  });
});
