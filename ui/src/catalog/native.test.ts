// @vitest-environment node
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { NATIVE_TOOLS, toolDefinition } from "./catalog";

// The tools library's dispatcher, as the built velora-tool reports it.
const BINARY = resolve(__dirname, "../../../build/release/testing/velora_tool/velora-tool");
const built = existsSync(BINARY);

describe("names the native dispatcher knows", () => {
  it.skipIf(!built)(
    `are native catalog tools${built ? "" : " (skipped: velora-tool is not built; run cmake --build build/release --target velora-tool)"}`,
    () => {
      const names = execFileSync(BINARY, ["--names"], { encoding: "utf8" }).split("\n").filter(Boolean);
      expect(names.length).toBeGreaterThan(0);
      for (const name of names) {
        expect(toolDefinition(name), name).toBeDefined();
        expect(NATIVE_TOOLS.has(name), `${name} runs natively`).toBe(true);
      }
    },
  );
});
