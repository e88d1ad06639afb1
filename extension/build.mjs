// Builds the extension for Chromium-family browsers (dist/chromium) and for Firefox (dist/firefox):
// one bundled background script each, with the page functions taken from the program's own page
// script, and the manifest of each family.

import { build } from "esbuild";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
// The output folder: dist/ beside this file, or the one given (the suites build into a folder of their own).
const dist = process.argv[2] ?? join(here, "dist");
const pkg = JSON.parse(readFileSync(join(here, "package.json"), "utf8"));

const common = {
  manifest_version: 3,
  name: "VELORA",
  description: "Lets the VELORA assistant work in tabs it opens in this browser, with your sign-ins.",
  version: pkg.version,
  permissions: ["nativeMessaging", "tabs", "scripting", "cookies", "storage", "alarms"],
  host_permissions: ["<all_urls>"],
};

const targets = {
  chromium: {
    ...common,
    // The extension's id derives from this public key: it must stay as it is.
    key: readFileSync(join(here, "keys/chromium.pub.b64"), "utf8").trim(),
    background: { service_worker: "background.js" },
    minimum_chrome_version: "111",
  },
  firefox: {
    ...common,
    background: { scripts: ["background.js"] },
    browser_specific_settings: { gecko: { id: "bridge@velora.app", strict_min_version: "115.0" } },
  },
};

for (const [name, manifest] of Object.entries(targets)) {
  const out = join(dist, name);
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  await build({
    entryPoints: [join(here, "src/background.ts")],
    bundle: true,
    format: "iife",
    target: name === "firefox" ? "firefox115" : "chrome111",
    outfile: join(out, "background.js"),
    // The page functions are injected by their source: their names and bodies must survive as written.
    minify: false,
    keepNames: false,
    logLevel: "warning",
  });
  writeFileSync(join(out, "manifest.json"), JSON.stringify(manifest, null, 2) + "\n");
}
