// Starts Debian's chromium headless with the unpacked extension and a loopback fixture page, for
// the bridge's end-to-end suite: `node launch.mjs <unpacked extension> <user data dir>`. Prints
// "ready <fixture url>" once the page is open, and closes everything when standard input ends.

import { chromium } from "playwright-core";
import { createServer } from "node:http";

const [extension, userDataDir] = process.argv.slice(2);
const server = createServer((req, res) => {
  res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
  res.end("<!doctype html><title>Fixture page</title><h1>fixture</h1>");
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const url = `http://127.0.0.1:${server.address().port}/fixture`;

const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: process.env.VELORA_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  ignoreDefaultArgs: ["--disable-extensions"],
  args: [`--disable-extensions-except=${extension}`, `--load-extension=${extension}`],
});
const page = await context.newPage();
await page.goto(url);
process.stdout.write(`ready ${url}\n`);

process.stdin.resume();
process.stdin.on("end", async () => {
  await context.close().catch(() => {});
  server.close();
  process.exit(0);
});
