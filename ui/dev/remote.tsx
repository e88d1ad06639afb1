// A development mount of the settings section "remote" and the title-bar phone button with
// sample hub states, for looking at them in a browser before the native half is in the build
// (served by `npx vite`, never part of the build). ?lang=en, ?view=intro|app|bot|linked.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../src/styles/main.css";
import "../src/main/main-window.css";
import { setLanguagePreference } from "../src/i18n/language";
import { Hub } from "../src/remote/hub";
import { RemoteController } from "../src/remote/controller";
import { RemoteButton } from "../src/remote/RemoteButton";
import { RemoteSection } from "../src/remote/RemoteSection";
import { installFakeShell, ok } from "../src/testing/fakeShell";

const params = new URLSearchParams(location.search);
setLanguagePreference(params.get("lang") === "en" ? "en" : "ru");
const view = params.get("view") ?? "intro";
const now = Date.now();

// A QR-like picture: a fixed pattern, enough to see the layout.
const cells: string[] = [];
for (let y = 0; y < 25; y++) for (let x = 0; x < 25; x++) if ((x * 7 + y * 13 + x * y) % 3 === 0 || ((x < 7 || x > 17) && y < 7) || (x < 7 && y > 17)) cells.push(`<rect x="${x}" y="${y}" width="1" height="1"/>`);
const qr = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 25 25">${cells.join("")}</svg>`;

const links =
  view === "linked"
    ? [
        { linkId: "a", channel: "app", status: "active", displayName: "Pixel 8", activatedAt: now - 86_400_000 * 3, lastUsedAt: now - 3_600_000 },
        { linkId: "t", channel: "telegram", status: "active", displayName: "Иван", username: "ivan", activatedAt: now - 600_000, lastUsedAt: null },
      ]
    : [];
const state = { enabled: true, channels: { app: true, telegram: true, max: true, vk: false }, device: { name: "Рабочий ноутбук", enabled: true }, links };

// WebKit's own `window.webkit` cannot be replaced in a browser tab: hide it first.
try {
  Object.defineProperty(window, "webkit", { value: undefined, writable: true, configurable: true });
} catch {
  // not WebKit
}
const shell = installFakeShell();
shell.on("remote_qr_svg", ok(qr));
shell.on("remote_keep_awake", ok({ wanted: view === "linked", holding: view === "linked", power: "ac" }));
for (const cmd of ["remote_socket_start", "remote_socket_stop", "remote_autostart", "remote_open_link", "trace_note"]) shell.on(cmd, ok(null));
shell.on("remote_device_name", ok("laptop"));
shell.on("api_request", (args) => {
  const { path } = args as { path: string };
  if (path === "/remote/v1/state") return ok(state);
  if (path === "/remote/v1/inbox") return ok({ commands: [] });
  if (path === "/remote/v1/pairings") {
    return ok(view === "bot" ? { link: "https://t.me/velora_bot?start=x", code: "482913", expiresAt: now + 600_000, channel: "telegram" } : { link: "https://velora.example/pair/x", code: "482913", expiresAt: now + 600_000, channel: "app" });
  }
  return ok({});
});
if (view === "linked") localStorage.setItem("velora-remote-keep-awake", "1");

const remote = new RemoteController({
  hub: new Hub(),
  workspace: { chats: () => [], submit: async () => ({ status: "rejected", message: "" }), steer: async () => ({ status: "rejected", message: "" }), stop: () => undefined, openTasks: () => [], record: () => undefined },
  storeResults: () => undefined,
  record: () => undefined,
});
remote.start();
remote.setInputs({ signedIn: true, cloud: false });
if (view === "app" || view === "bot") remote.requestAppPairing();

function Page() {
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 16, padding: 16, maxWidth: 640 }}>
      <header className="titlebar" style={{ display: "flex", gap: 4 }}>
        <RemoteButton available linked={view === "linked"} appOffered appLinked={view === "linked"} firstRunActive={false} settingsOpen={false} recordSectionOpen={false} onOpen={() => undefined} />
      </header>
      <div style={{ height: view === "intro" ? 120 : 0 }} />
      <section className="settings-body">
        <RemoteSection remote={remote} autoPair={view === "bot" ? "telegram" : view === "app" ? "app" : null} />
      </section>
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Page />
  </StrictMode>,
);
