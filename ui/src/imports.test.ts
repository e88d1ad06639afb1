// @vitest-environment node
// The front end's production files import in one direction: no file reaches itself again through
// the files it imports (type-only imports included), as scripts/layer-climbs.mjs finds them.

import { execFileSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

describe("imports between production files", () => {
  it("close no circle", () => {
    const report = execFileSync(process.execPath, [path.join(uiDir, "scripts", "layer-climbs.mjs")], { cwd: uiDir, encoding: "utf8" });
    const circles = report.slice(report.indexOf("file circles:"));
    expect(circles.trim()).toBe("file circles: 0");
  });
});
