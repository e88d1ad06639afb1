// The desktop shell of the workspace: title bar, chat list, the chat column
// and the browser pane, with the two user widths. The chat list and the chat
// column are slots; their contents belong to the workspace screens.

import { useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useDictionary } from "../i18n/useDictionary";
import { AppMenu, type MenuItem } from "../workspace";
import { BrowserPane } from "./Placeholders";
import { Resizer } from "./Resizer";
import { browserLimits, BROWSER_WIDTH_KEY, readWidth, sidebarLimits, SIDEBAR_WIDTH_KEY } from "./layout";
import { shortcutAria, shortcutLabel } from "./shortcuts";

const ICONS = {
  sidebar: "M4 5h16v14H4zM9 5v14",
  plus: "M12 5v14M5 12h14",
  search: "M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14zM20 20l-4-4",
  back: "M15 5l-7 7 7 7",
  forward: "M9 5l7 7-7 7",
} as const;

const Icon = ({ name }: { name: keyof typeof ICONS }) => (
  <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round">
    <path d={ICONS[name]} />
  </svg>
);

export type SettingsSection = "general" | "memory" | "computer" | "voice" | "connections" | "remote" | "billing" | "about";

export interface WorkspaceProps {
  sidebar: ReactNode;
  chat: ReactNode;
  banner: ReactNode;
  offer: ReactNode;
  dialogs: ReactNode;
  collapsed: boolean;
  onToggleSidebar: () => void;
  onNewChat: () => void;
  onSearch: () => void;
  onBack: () => void;
  onForward: () => void;
  canBack: boolean;
  canForward: boolean;
  menu: MenuItemGroup[];
  browser: { shown: boolean; expanded: boolean; overlay: boolean; content?: ReactNode };
  curtain: ReactNode;
  /** The composer is locked (offline, blocked gate); the chat slot reads it too. */
  composerLock: { locked: boolean; reason: string | null };
  /** Buttons of other areas at the title bar's trailing end, before the bell (the phone remote's). */
  titleExtra?: ReactNode;
  /** The notification bell, at the title bar's trailing end. */
  bell?: ReactNode;
  /** The menu or the bell's popover is open: the browser pane keeps clear of it. */
  popoverOpen?: boolean;
  /** The application menu opened or closed. */
  onMenuOpenChange?(open: boolean): void;
}

/** One group of the application menu; the menu draws a line between groups. */
export type MenuItemGroup = MenuItem[];

export function Workspace(p: WorkspaceProps) {
  const t = useDictionary();
  const shellRef = useRef<HTMLDivElement>(null);
  const [sidebarWidth, setSidebarWidth] = useState<number | null>(() => readWidth(SIDEBAR_WIDTH_KEY));
  const [browserWidth, setBrowserWidth] = useState<number | null>(() => readWidth(BROWSER_WIDTH_KEY));
  const shellWidth = () => shellRef.current?.clientWidth || window.innerWidth;
  const paneWidth = (selector: string) => () => shellRef.current?.querySelector<HTMLElement>(selector)?.getBoundingClientRect().width ?? 0;

  const classes = ["desktop-shell"];
  if (p.collapsed) classes.push("sidebar-collapsed");
  if (p.browser.shown) classes.push(p.browser.expanded ? "browser-expanded" : "browser-open");
  const style: Record<string, string> = {};
  if (sidebarWidth !== null) style["--sidebar-width"] = `${sidebarWidth}px`;
  if (browserWidth !== null) style["--browser-panel-width"] = `${browserWidth}px`;

  return (
    <div className={classes.join(" ")} style={style as CSSProperties} ref={shellRef}>
      <header className="titlebar">
        <button type="button" className="titlebar-button" aria-pressed={!p.collapsed} onClick={p.onToggleSidebar} aria-label={p.collapsed ? t.chat.header.showTasks : t.chat.header.hideTasks}>
          <Icon name="sidebar" />
        </button>
        {p.collapsed ? (
          <button type="button" className="titlebar-button" onClick={p.onNewChat} aria-keyshortcuts={shortcutAria("new_task")} aria-label={t.chat.header.newTask} title={`${t.chat.header.newTask} (${shortcutLabel("new_task")})`}>
            <Icon name="plus" />
          </button>
        ) : null}
        <button type="button" className="titlebar-button" onClick={p.onSearch} aria-keyshortcuts={shortcutAria("search")} aria-label={t.chat.header.search} title={`${t.chat.header.search} (${shortcutLabel("search")})`}>
          <Icon name="search" />
        </button>
        <button type="button" className="titlebar-button" disabled={!p.canBack} onClick={p.onBack} aria-keyshortcuts={shortcutAria("back")} aria-label={t.chat.header.back} title={`${t.chat.header.back} (${shortcutLabel("back")})`}>
          <Icon name="back" />
        </button>
        <button type="button" className="titlebar-button" disabled={!p.canForward} onClick={p.onForward} aria-keyshortcuts={shortcutAria("forward")} aria-label={t.chat.header.forward} title={`${t.chat.header.forward} (${shortcutLabel("forward")})`}>
          <Icon name="forward" />
        </button>
        <AppMenu sections={p.menu} onOpenChange={p.onMenuOpenChange} variant="titlebar" />
        <span className="titlebar-product">{t.common.product}</span>
        {p.titleExtra || p.bell ? (
          <div className="titlebar-trailing">
            {p.titleExtra}
            {p.bell}
          </div>
        ) : null}
      </header>
      {!p.collapsed && (
        <aside className="sidebar">
          {p.sidebar}
          <Resizer
            edge="right"
            variable="--sidebar-width"
            storageKey={SIDEBAR_WIDTH_KEY}
            label={t.chat.app.sidebarWidth}
            paneWidth={paneWidth(".sidebar")}
            limits={() => sidebarLimits(shellWidth(), p.browser.shown && !p.browser.overlay)}
            onWidth={setSidebarWidth}
          />
        </aside>
      )}
      <main
        className="chat-column"
        data-composer-locked={p.composerLock.locked ? "true" : "false"}
        data-composer-reason={p.composerLock.reason ?? undefined}
      >
        {p.banner}
        {p.chat}
        {p.offer}
      </main>
      {p.browser.shown && (
        // The column holds the width handle and the pane; the pane (a section.browser-pane of its
        // own) fills the column's height, so its page area is the whole rest of the column.
        <div className={p.browser.overlay ? "browser-column overlay" : "browser-column"}>
          {!p.browser.expanded && (
            <Resizer
              edge="left"
              variable="--browser-panel-width"
              storageKey={BROWSER_WIDTH_KEY}
              label={t.chat.app.browserWidth}
              paneWidth={paneWidth(".browser-column")}
              limits={() => browserLimits(shellWidth(), p.browser.overlay, p.collapsed ? 0 : paneWidth(".sidebar")())}
              onWidth={setBrowserWidth}
            />
          )}
          {p.browser.content ?? <BrowserPane />}
        </div>
      )}
      {p.dialogs}
      {p.curtain}
    </div>
  );
}
