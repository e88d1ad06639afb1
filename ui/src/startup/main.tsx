import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { E2eEntry } from "../agent/e2e";
import { preloadChatStore } from "../chats/preload";
import { AppErrorBoundary } from "../errors/AppErrorBoundary";
import { installPageErrorHandlers } from "../errors/crash";
import { initMainWindow, languageReady } from "../i18n/language";
import { accountSession } from "../account/session";
import { loadMarkdown } from "../answer";
import { BootScreen } from "../main/BootScreen";
import { askLaunchedByAutostart, MainApp } from "../main/MainApp";
import { applyTheme, readStoredTheme } from "../platform/theme";
import { ZoomController } from "../platform/ZoomController";
import { loadTaskServices, taskServicesNeed } from "../submit/mainWindow";

let records: Promise<void> | null = null;

/** The record sections and the memory: no first screen needs them, tasks and the workspace menu do. */
function loadRecords(): Promise<void> {
  records ??= import("../main/recordsWiring").then(
    (m) => m.installRecords(),
    (error: unknown) => {
      records = null;
      throw error;
    },
  );
  return records;
}

/** A window that shows no screen (started into the tray) still loads the task code by then. */
const LATE_LOAD_MS = 3_000;

/** Start of the main window, in its fixed order; resolves once the root's render is scheduled. */
export async function startMainWindow(container: HTMLElement): Promise<Root> {
  // Launch timing reads this mark: from here on the page's own start-up runs.
  performance.mark("velora:start:script");
  applyTheme(readStoredTheme());
  initMainWindow();
  installPageErrorHandlers("main");
  installAgentTestEntry();
  taskServicesNeed(loadRecords);
  // The boot screen paints at once, and the account's start-up reads and the start-at-login
  // question run while the chats load: none of them needs the chat history.
  const session = accountSession();
  void session.start();
  // Launch timing also reads when the account's start-up has decided and when the chats are in.
  const stopWatching = session.subscribe(() => {
    if (session.getState().phase === "loading") return;
    performance.mark("velora:start:account");
    stopWatching();
  });
  void askLaunchedByAutostart();
  const root = createRoot(container);
  root.render(
    <div className="main-screen">
      <BootScreen />
    </div>,
  );
  // A start in English loads its dictionary beside the chats: the boot screen shows no text,
  // and no other screen renders before the dictionary of its language is in.
  const language = languageReady();
  await preloadChatStore();
  performance.mark("velora:start:chats");
  await language;
  root.render(
    <StrictMode>
      <AppErrorBoundary surface="main">
        <ZoomController />
        <MainApp />
      </AppErrorBoundary>
    </StrictMode>,
  );
  // No first screen needs the records, the agent, the tool catalog or the answers' Markdown
  // renderer: they load once the first screen is on, the task code first after the records (a
  // task sent sooner waits for both).
  afterFirstScreen(() => {
    void loadRecords()
      .catch(() => undefined)
      .then(() => loadTaskServices())
      .catch(() => undefined)
      .then(() => loadMarkdown())
      .then(
        () => performance.mark("velora:start:loaded"),
        () => undefined,
      );
  });
  return root;
}

const FIRST_SCREEN_MARK = /^velora:screen:(?!boot$)/;

/** Runs `then` once a screen other than the boot screen has painted, or after LATE_LOAD_MS. */
function afterFirstScreen(then: () => void): void {
  let done = false;
  let observer: PerformanceObserver | null = null;
  const fire = () => {
    if (done) return;
    done = true;
    observer?.disconnect();
    clearTimeout(late);
    // The mark is set in the frame's own callback: the load starts after that frame.
    setTimeout(then, 0);
  };
  const late = setTimeout(fire, LATE_LOAD_MS);
  const shown = () => performance.getEntriesByType("mark").some((m) => FIRST_SCREEN_MARK.test(m.name));
  if (typeof PerformanceObserver === "function") {
    try {
      observer = new PerformanceObserver(() => {
        if (shown()) fire();
      });
      observer.observe({ type: "mark" });
    } catch {
      observer = null;
    }
  }
  if (shown()) fire();
}

/**
 * Automation runs drive tasks through window.__VELORA_E2E__. The entry is there from the start;
 * the agent behind it loads on the first call.
 */
function installAgentTestEntry(): void {
  if (window.__VELORA_AUTOMATION__ !== true) return;
  let real: E2eEntry | null = null;
  const load = async (): Promise<E2eEntry> => {
    if (real) return real;
    const [{ installAgentTestEntry: install }] = await Promise.all([import("../agent/e2e"), loadRecords().catch(() => undefined)]);
    const holder = { __VELORA_AUTOMATION__: true } as unknown as Window;
    install(holder);
    real ??= holder.__VELORA_E2E__!;
    return real;
  };
  const entry: E2eEntry = {
    get last() {
      return real?.last ?? null;
    },
    runTask: (request) => load().then((e) => e.runTask(request)),
    stopTask: () => {
      if (real) real.stopTask();
      else void load().then((e) => e.stopTask());
    },
    amendTask: (request) => (real ? real.amendTask(request) : "inactive"),
  };
  window.__VELORA_E2E__ = entry;
}
