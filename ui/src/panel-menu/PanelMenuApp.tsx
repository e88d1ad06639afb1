// The panel's popup menu: six items, its own size reported to the native
// side for each opening, the chosen item sent to the floating panel.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useDictionary } from "../i18n/useDictionary";
import { emitTo, follow, isDesktopShell } from "../ipc/core";
import { panelMenuPull, panelMenuResize } from "../platform/native/panel";
import { PANEL_MENU_ACTION, PANEL_MENU_STATE, WINDOW_FLOATING_PANEL } from "../ipc/labels";
import { MicIcon, PowerIcon } from "../panel/icons";
import "./panel-menu.css";

export interface MenuState {
  generation: number;
  above: boolean;
  pinRight: boolean;
  state: { micMuted: boolean; showInCapture: boolean };
}

export type MenuKind = "mute" | "capture" | "open-main" | "settings" | "hide" | "exit";

export function asMenuState(v: unknown): MenuState | null {
  if (!v || typeof v !== "object") return null;
  const m = v as Record<string, unknown>;
  if (typeof m.generation !== "number" || !Number.isFinite(m.generation)) return null;
  const inner = (m.state && typeof m.state === "object" ? m.state : {}) as Record<string, unknown>;
  return {
    generation: m.generation,
    above: m.above === true,
    pinRight: m.pinRight === true,
    state: { micMuted: inner.micMuted === true, showInCapture: inner.showInCapture === true },
  };
}

/** Keeps the newest menu state: events replace it, a pull only when it is newer. */
export class MenuStateKeeper {
  current: MenuState | null = null;
  fromEvent(v: unknown): boolean {
    const s = asMenuState(v);
    if (!s) return false;
    this.current = s;
    return true;
  }
  fromPull(v: unknown): boolean {
    const s = asMenuState(v);
    if (!s || (this.current && this.current.generation >= s.generation)) return false;
    this.current = s;
    return true;
  }
}

/** Reports a size once per distinct "WxH" text for one generation; zero sizes never. */
export class MenuSizeReporter {
  private last: string | null = null;
  private generation: number | null = null;
  constructor(private readonly send: (width: number, height: number, generation: number) => void) {}
  report(width: number, height: number, generation: number): void {
    if (generation !== this.generation) {
      this.generation = generation;
      this.last = null;
    }
    const w = Math.ceil(width);
    const h = Math.ceil(height);
    if (w <= 0 || h <= 0) return;
    const text = `${w}x${h}`;
    if (text === this.last) return;
    this.last = text;
    this.send(w, h, generation);
  }
}

const sendAction = (kind: MenuKind) => void emitTo(WINDOW_FLOATING_PANEL, PANEL_MENU_ACTION, { kind }).catch(() => undefined);

export function PanelMenuApp() {
  const t = useDictionary().panel.menu;
  const [state, setState] = useState<MenuState | null>(null);
  const shell = useRef<HTMLDivElement>(null);
  const keeper = useRef(new MenuStateKeeper());
  const sizes = useRef(new MenuSizeReporter((width, height, generation) => void panelMenuResize(width, height, generation).catch(() => undefined)));

  useEffect(() => {
    if (!isDesktopShell()) return;
    const stop = follow(PANEL_MENU_STATE, (e) => {
      if (keeper.current.fromEvent(e.payload)) setState(keeper.current.current);
    });
    panelMenuPull().then(
      (v) => {
        if (keeper.current.fromPull(v)) setState(keeper.current.current);
      },
      () => undefined,
    );
    return stop;
  }, []);

  useLayoutEffect(() => {
    const el = shell.current;
    if (!el || !state) return;
    const measure = () => sizes.current.report(el.offsetWidth, el.offsetHeight, state.generation);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [state]);

  if (!state) return null;
  const { micMuted, showInCapture } = state.state;
  const items: { kind: MenuKind; icon: ReactNode; strong: string; small?: string; check?: boolean }[] = [
    { kind: "mute", icon: <MicIcon crossed={!micMuted} />, strong: micMuted ? t.enableWake : t.disableMic, small: micMuted ? t.wakeWillListen : t.wakeWillStop },
    { kind: "capture", icon: "▣", strong: t.showInCapture, small: showInCapture ? t.captureVisible : t.captureHidden, check: showInCapture },
    { kind: "open-main", icon: "☰", strong: t.openTasks, small: t.openTasksHint },
    { kind: "settings", icon: "⚙", strong: t.settings },
    { kind: "hide", icon: "⤓", strong: t.hide },
    { kind: "exit", icon: <PowerIcon />, strong: t.exit },
  ];
  return (
    <div
      ref={shell}
      className={`menu-shell ${state.above ? "above" : "below"}${state.pinRight ? " pin-right" : ""}`}
      onContextMenu={(e) => e.preventDefault()}
    >
      <div className="panel-menu" role="menu" data-no-drag key={state.generation}>
        {items.map((item) => (
          <button
            type="button"
            key={item.kind}
            role={item.check === undefined ? "menuitem" : "menuitemcheckbox"}
            aria-checked={item.check}
            className="menu-item"
            data-kind={item.kind}
            onClick={() => sendAction(item.kind)}
          >
            <span className="menu-icon" aria-hidden>{item.icon}</span>
            <span className="menu-text">
              <span className="menu-strong">{item.strong}</span>
              {item.small && <span className="menu-small">{item.small}</span>}
            </span>
            <span className="menu-check" aria-hidden>{item.check === undefined ? null : <input type="checkbox" readOnly tabIndex={-1} checked={item.check} />}</span>
          </button>
        ))}
      </div>
    </div>
  );
}
