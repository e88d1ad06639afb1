import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { AppErrorBoundary } from "../errors/AppErrorBoundary";
import { installPageErrorHandlers } from "../errors/crash";
import { dictionary, initSecondaryWindow, isLanguageReady, languageReady, subscribe } from "../i18n/language";
import { PanelApp } from "../panel/PanelApp";
import { PanelMenuApp } from "../panel-menu/PanelMenuApp";
import { followTheme } from "../platform/theme";

export type PanelPage = "panel" | "panel-menu";

/** Start of the floating panel or of its menu, in their fixed order. */
export function startPanelWindow(container: HTMLElement, page: PanelPage): Root {
  followTheme();
  initSecondaryWindow();
  const setTitle = () => {
    const titles = dictionary().panel.window;
    document.title = page === "panel" ? titles.title : titles.menuTitle;
  };
  subscribe(setTitle);
  const surface = page === "panel" ? "panel" : "panel_menu";
  installPageErrorHandlers(surface);
  const root = createRoot(container);
  const render = () => {
    setTitle();
    root.render(
      <StrictMode>
        <AppErrorBoundary surface={surface}>{page === "panel" ? <PanelApp /> : <PanelMenuApp />}</AppErrorBoundary>
      </StrictMode>,
    );
  };
  // A start in English waits for its dictionary, so it shows no Russian first.
  if (isLanguageReady()) render();
  else void languageReady().then(render);
  return root;
}
