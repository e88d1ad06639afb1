import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installAgentTestEntry } from "../agent/e2e";
import { preloadChatStore } from "../chats/preload";
import { AppErrorBoundary } from "../errors/AppErrorBoundary";
import { installPageErrorHandlers } from "../errors/crash";
import { initMainWindow } from "../i18n/language";
import { MainApp } from "../main/MainApp";
import { applyTheme, readStoredTheme } from "../platform/theme";
import { ZoomController } from "../platform/ZoomController";

/** Start of the main window, in its fixed order; resolves once the first render is scheduled. */
export async function startMainWindow(container: HTMLElement): Promise<Root> {
  applyTheme(readStoredTheme());
  initMainWindow();
  installPageErrorHandlers("main");
  installAgentTestEntry();
  await preloadChatStore();
  const root = createRoot(container);
  root.render(
    <StrictMode>
      <AppErrorBoundary surface="main">
        <ZoomController />
        <MainApp />
      </AppErrorBoundary>
    </StrictMode>,
  );
  return root;
}
