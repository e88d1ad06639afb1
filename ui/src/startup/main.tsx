import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installAgentTestEntry } from "../agent/e2e";
import { preloadChatStore } from "../chats/preload";
import { AppErrorBoundary } from "../errors/AppErrorBoundary";
import { installPageErrorHandlers } from "../errors/crash";
import { initMainWindow } from "../i18n/language";
import { accountSession } from "../account/session";
import { loadMarkdown } from "../answer";
import { BootScreen } from "../main/BootScreen";
import { askLaunchedByAutostart, MainApp } from "../main/MainApp";
import { applyTheme, readStoredTheme } from "../platform/theme";
import { ZoomController } from "../platform/ZoomController";

const MARKDOWN_PRELOAD_MS = 1_500;

/** Start of the main window, in its fixed order; resolves once the root's render is scheduled. */
export async function startMainWindow(container: HTMLElement): Promise<Root> {
  // Launch timing reads this mark: from here on the page's own start-up runs.
  performance.mark("velora:start:script");
  applyTheme(readStoredTheme());
  initMainWindow();
  installPageErrorHandlers("main");
  installAgentTestEntry();
  // The boot screen paints at once, and the account's start-up reads and the start-at-login
  // question run while the chats load: none of them needs the chat history.
  void accountSession().start();
  void askLaunchedByAutostart();
  const root = createRoot(container);
  root.render(
    <div className="main-screen">
      <BootScreen />
    </div>,
  );
  await preloadChatStore();
  root.render(
    <StrictMode>
      <AppErrorBoundary surface="main">
        <ZoomController />
        <MainApp />
      </AppErrorBoundary>
    </StrictMode>,
  );
  // The answers' Markdown renderer is no part of any first screen: it loads once the start-up is over.
  setTimeout(() => void loadMarkdown().catch(() => undefined), MARKDOWN_PRELOAD_MS);
  return root;
}
