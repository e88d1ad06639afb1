// The frame around the chat: the list of chats, the application header and
// the chat's own header.

import { memo, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { displayTitle } from "../../chats";
import { useDictionary } from "../../i18n/useDictionary";
import { Icon, type IconName } from "../icons";
import { usePopover } from "../usePopover";
import { asArray, type ChatLike, type TaskLike } from "../types";

export interface SectionTile {
  id: string;
  label: string;
  icon?: IconName;
  active?: boolean;
  onOpen(): void;
}

export interface SidebarProps {
  chats: ChatLike[];
  activeId: string | null;
  runningChatIds?: ReadonlySet<string>;
  accountLabel?: string | null;
  onSelect(id: string): void;
  onNew(): void;
  onDelete(id: string): void;
  onAccount?(): void;
  onSettings?(): void;
  resizer?: ReactNode;
  sections?: SectionTile[];
  /** Older chats kept in the store and not read yet: the list reads them when the user asks. */
  earlier?: { stored: number; load(): Promise<unknown> } | null;
}

/** Rows the list draws at first, and how many more each "show earlier" adds. */
export const SIDEBAR_ROWS_STEP = 100;

const REMOTE = new Set(["telegram", "max", "vk", "app"]);

/** The remote channel of the chat's last task, when it came from the phone. */
export function remoteChannel(chat: ChatLike): "telegram" | "max" | "vk" | "app" | null {
  const tasks = asArray<{ task?: TaskLike | null }>(chat.messages).map((m) => m?.task).filter((t): t is TaskLike => !!t && typeof t === "object");
  const channel = tasks.length > 0 ? tasks[tasks.length - 1].remote?.channel : undefined;
  return typeof channel === "string" && REMOTE.has(channel) ? (channel as "telegram") : null;
}

export function shownTitle(chat: ChatLike): string {
  try {
    return displayTitle(chat as never);
  } catch {
    return (typeof chat.title === "string" && chat.title.trim()) || "";
  }
}

const time = (v: unknown) => {
  const t = typeof v === "string" ? Date.parse(v) : NaN;
  return Number.isFinite(t) ? t : 0;
};

interface ChatRowProps {
  chat: ChatLike;
  current: boolean;
  running: boolean;
  onSelect(id: string): void;
  onDelete(id: string): void;
}

// A row draws again only when its chat, its state or the language changed: a task's progress in one
// chat leaves the other rows as they are.
const ChatRow = memo(function ChatRow({ chat, current, running, onSelect, onDelete }: ChatRowProps) {
  const t = useDictionary().chat.sidebar;
  const channel = remoteChannel(chat);
  return (
    <li className={`task-item${current ? " active" : ""}`}>
      <button type="button" className="task-select" aria-current={current ? "page" : undefined} onClick={() => onSelect(chat.id)}>
        {channel ? (
          <span title={t.remote[channel]}>
            <Icon name="phone" aria-label={t.remote[channel]} />
          </span>
        ) : (
          <Icon name="chat" />
        )}
        <span className="task-title">{shownTitle(chat)}</span>
      </button>
      {running ? (
        <span className="pulse" title={t.running} aria-label={t.running} />
      ) : (
        <button type="button" className="icon-button task-delete" aria-label={t.delete} title={t.delete} onClick={() => onDelete(chat.id)}>
          <Icon name="trash" size={14} />
        </button>
      )}
    </li>
  );
});

export function Sidebar(props: SidebarProps) {
  const t = useDictionary().chat.sidebar;
  // The newest chats first, a hundred rows at a time: a long history neither slows the window's
  // start nor each change of a chat.
  const [rows, setRows] = useState(SIDEBAR_ROWS_STEP);
  const [loading, setLoading] = useState(false);
  const sorted = [...props.chats].sort((a, b) => time(b.updatedAt) - time(a.updatedAt));
  const chats = sorted.slice(0, rows);
  const latest = useRef(props);
  latest.current = props;
  const handlers = useRef({ select: (id: string) => latest.current.onSelect(id), remove: (id: string) => latest.current.onDelete(id) }).current;
  const stored = props.earlier?.stored ?? 0;
  const more = sorted.length > rows || stored > 0;
  const showEarlier = () => {
    const next = rows + SIDEBAR_ROWS_STEP;
    setRows(next);
    if (next > sorted.length && stored > 0 && props.earlier) {
      setLoading(true);
      void props.earlier.load().finally(() => setLoading(false));
    }
  };
  return (
    <aside className="sidebar workspace-sidebar">
      <button type="button" className="new-task" onClick={props.onNew}>
        <Icon name="plus" /> {t.newTask}
      </button>
      <nav aria-label={t.tasks} className="chat-nav">
        <p className="sidebar-heading">{t.tasks}</p>
        <ul className="task-list">
          {chats.map((chat) => (
            <ChatRow
              key={chat.id}
              chat={chat}
              current={chat.id === props.activeId}
              running={props.runningChatIds?.has(chat.id) ?? false}
              onSelect={handlers.select}
              onDelete={handlers.remove}
            />
          ))}
        </ul>
        {more ? (
          <button type="button" className="show-earlier" disabled={loading} onClick={showEarlier}>
            {loading ? <Icon name="spinner" className="spin" /> : null} {t.showEarlier}
          </button>
        ) : null}
      </nav>
      {props.sections && props.sections.length > 0 ? (
        <div className="section-tiles">
          {props.sections.map((s) => (
            <button key={s.id} type="button" className={`section-tile${s.active ? " active" : ""}`} aria-current={s.active ? "page" : undefined} onClick={s.onOpen}>
              {s.icon ? <Icon name={s.icon} /> : null} {s.label}
            </button>
          ))}
        </div>
      ) : null}
      <div className="sidebar-bottom">
        <button type="button" className="account-button" title={props.accountLabel ?? undefined} onClick={props.onAccount}>
          <Icon name="user" /> <span className="account-label">{props.accountLabel ?? t.account}</span>
        </button>
        <button type="button" className="icon-button sidebar-settings" aria-label={t.settings} title={t.settings} onClick={props.onSettings}>
          <Icon name="settings" />
        </button>
      </div>
      {props.resizer}
    </aside>
  );
}

export interface MenuItem {
  id: string;
  icon?: IconName;
  label: string;
  onSelect(): void;
  disabled?: boolean;
  title?: string;
  shortcut?: string;
  shortcutAria?: string;
}

export interface AppHeaderProps {
  sidebarCollapsed?: boolean;
  title?: ReactNode;
  canBack: boolean;
  canForward: boolean;
  onToggleSidebar(): void;
  onNewChat(): void;
  menu?: MenuItem[][] | null;
  onMenuOpenChange?(open: boolean): void;
  onSearch(): void;
  onBack(): void;
  onForward(): void;
  shortcuts?: { search?: string; back?: string; forward?: string };
  trailing?: ReactNode;
  showNavigation?: boolean;
}

const withShortcut = (label: string, shortcut?: string) => (shortcut ? `${label} (${shortcut})` : label);

export interface AppMenuProps {
  sections: MenuItem[][];
  onOpenChange?(open: boolean): void;
  /** The window's title bar draws the button as its other buttons. */
  variant?: "header" | "titlebar";
}

/**
 * Where the focus goes once a chosen item's screen is drawn: the chosen item is gone with the menu,
 * and a focus left on the page's body would make the next Tab start over in the title bar. A
 * screen or dialog that took the focus itself keeps it; otherwise the newest dialog or the main
 * column takes it, so the next Tab reaches the opened screen's first control.
 */
export function focusOpenedScreen(): void {
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  const dialogs = Array.from(document.querySelectorAll<HTMLElement>('[role="dialog"], [role="alertdialog"]'));
  const target = dialogs.at(-1) ?? document.querySelector<HTMLElement>("main");
  if (!target) return;
  if (!target.hasAttribute("tabindex")) target.setAttribute("tabindex", "-1");
  target.focus({ preventScroll: true });
}

// After React has drawn the new screen and run its effects (its own focus among them).
function afterScreenDrawn(fn: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(fn, 0));
  else setTimeout(fn, 0);
}

/**
 * The application menu: the first enabled item takes the focus on opening, the arrows move through
 * the enabled items and wrap around, Home and End go to the first and the last, Escape and a press
 * outside close it.
 */
export function AppMenu({ sections, onOpenChange, variant = "header" }: AppMenuProps) {
  const t = useDictionary().chat.header;
  const [open, setOpenState] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const refs = useRef([button, pop]).current;
  const report = useRef(onOpenChange);
  report.current = onOpenChange;
  const isOpen = useRef(false);
  const setOpen = useCallback((v: boolean) => {
    isOpen.current = v;
    setOpenState(v);
    report.current?.(v);
  }, []);
  const close = useCallback(() => setOpen(false), [setOpen]);
  usePopover(open, close, refs, button);
  const filled = sections.filter((s) => s.length > 0);
  const focusables = () => Array.from(pop.current?.querySelectorAll<HTMLButtonElement>("button[role=menuitem]:not(:disabled)") ?? []);
  useEffect(() => {
    if (open) focusables()[0]?.focus();
  }, [open]);
  // A menu that goes away open still tells its owner it is closed.
  useEffect(
    () => () => {
      if (isOpen.current) report.current?.(false);
    },
    [],
  );
  const titlebar = variant === "titlebar";
  return (
    <div className={titlebar ? "menu-anchor titlebar-menu" : "menu-anchor"}>
      <button
        ref={button}
        type="button"
        className={titlebar ? "titlebar-button" : "icon-button"}
        aria-label={t.menu}
        title={t.menu}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <Icon name="menu" size={titlebar ? 18 : 16} />
      </button>
      {open ? (
        <div
          ref={pop}
          className={titlebar ? "popover-menu app-menu titlebar-menu-list" : "popover-menu app-menu"}
          role="menu"
          data-popover="app-menu"
          onKeyDown={(e) => {
            if (e.key !== "ArrowDown" && e.key !== "ArrowUp" && e.key !== "Home" && e.key !== "End") return;
            e.preventDefault();
            const items = focusables();
            if (items.length === 0) return;
            if (e.key === "Home" || e.key === "End") return items[e.key === "Home" ? 0 : items.length - 1].focus();
            const at = items.indexOf(document.activeElement as HTMLButtonElement);
            const down = e.key === "ArrowDown";
            const next = at < 0 ? (down ? 0 : items.length - 1) : (at + (down ? 1 : -1) + items.length) % items.length;
            items[next].focus();
          }}
        >
          {filled.map((section, i) => (
            <div key={i} className="menu-section" role="group">
              {i > 0 ? <hr /> : null}
              {section.map((item) => (
                <button
                  key={item.id}
                  type="button"
                  role="menuitem"
                  disabled={item.disabled}
                  title={item.title}
                  aria-keyshortcuts={item.shortcutAria}
                  onClick={() => {
                    setOpen(false);
                    item.onSelect();
                    afterScreenDrawn(focusOpenedScreen);
                  }}
                >
                  {item.icon ? <Icon name={item.icon} /> : <span className="menu-icon-space" aria-hidden="true" />}
                  <span className="menu-item-title">{item.label}</span>
                  {item.shortcut ? <kbd>{item.shortcut}</kbd> : null}
                </button>
              ))}
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}

/** The title bar: no window buttons here, the Linux window manager draws them. */
export function AppHeader(props: AppHeaderProps) {
  const t = useDictionary().chat.header;
  const collapsed = props.sidebarCollapsed ?? true;
  const nav = props.showNavigation ?? true;
  return (
    <header className="app-header">
      {nav ? (
        <div className="header-nav">
          <button type="button" className="icon-button" aria-label={collapsed ? t.showTasks : t.hideTasks} title={collapsed ? t.showTasks : t.hideTasks} aria-pressed={!collapsed} onClick={props.onToggleSidebar}>
            <Icon name="sidebar" />
          </button>
          {props.menu ? (
            <AppMenu sections={props.menu} onOpenChange={props.onMenuOpenChange} />
          ) : (
            <button type="button" className="icon-button" aria-label={t.menu} disabled>
              <Icon name="menu" />
            </button>
          )}
          <button type="button" className="icon-button" aria-label={t.search} title={withShortcut(t.search, props.shortcuts?.search)} onClick={props.onSearch}>
            <Icon name="search" />
          </button>
          <button type="button" className="icon-button" aria-label={t.back} title={withShortcut(t.back, props.shortcuts?.back)} disabled={!props.canBack} onClick={props.onBack}>
            <Icon name="back" />
          </button>
          <button type="button" className="icon-button" aria-label={t.forward} title={withShortcut(t.forward, props.shortcuts?.forward)} disabled={!props.canForward} onClick={props.onForward}>
            <Icon name="forward" />
          </button>
          {collapsed ? (
            <button type="button" className="icon-button" aria-label={t.newTask} title={t.newTask} onClick={props.onNewChat}>
              <Icon name="plus" />
            </button>
          ) : null}
        </div>
      ) : null}
      <div className="header-title">{props.title}</div>
      {props.trailing ? <div className="header-trailing">{props.trailing}</div> : null}
    </header>
  );
}

export interface ChatHeaderProps {
  title: string;
  browserOpen?: boolean;
  browserAgentActive?: boolean;
  onToggleBrowser?(): void;
  deleteBlockedReason?: string | null;
  onRename?(): void;
  onDelete(): void;
}

export function ChatHeader(props: ChatHeaderProps) {
  const dict = useDictionary().chat;
  const b = dict.browser;
  const m = dict.chatMenu;
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const refs = useRef([button, pop]).current;
  usePopover(open, () => setOpen(false), refs, button);
  const browserLabel = props.browserAgentActive ? (props.browserOpen ? b.agentHide : b.agentShow) : props.browserOpen ? b.hide : b.show;
  return (
    <div className="chat-header">
      <h1 className="chat-title" title={props.title}>
        {props.title}
      </h1>
      {props.onToggleBrowser ? (
        <button type="button" className={`icon-button${props.browserAgentActive ? " agent" : ""}`} aria-label={browserLabel} title={browserLabel} aria-pressed={props.browserOpen === true} onClick={props.onToggleBrowser}>
          <Icon name="globe" />
        </button>
      ) : null}
      <div className="menu-anchor">
        <button ref={button} type="button" className="icon-button" aria-label={m.actions} title={m.actions} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
          <Icon name="more" />
        </button>
        {open ? (
          <div ref={pop} className="popover-menu chat-menu" role="menu">
            {props.onRename ? (
              <button type="button" role="menuitem" onClick={() => (setOpen(false), props.onRename?.())}>
                {m.rename}
              </button>
            ) : null}
            <button type="button" role="menuitem" disabled={Boolean(props.deleteBlockedReason)} onClick={() => (setOpen(false), props.onDelete())}>
              {m.delete}
            </button>
            {props.deleteBlockedReason ? <p className="menu-hint">{props.deleteBlockedReason}</p> : null}
          </div>
        ) : null}
      </div>
    </div>
  );
}
