// The settings window: a vertical list of sections on the left (the footer
// sections at its bottom) and the chosen section on the right. Only the
// selected tab is reachable by Tab; the arrows move through the tabs and wrap.

import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { useDictionary } from "../i18n/useDictionary";

export interface SectionDescriptor {
  id: string;
  label: string;
  title: string;
  subtitle?: string;
  icon?: ReactNode;
  /** Listed at the bottom of the list. */
  footer?: boolean;
  render: () => ReactNode;
}

export interface SettingsWindowProps {
  open: boolean;
  sections: SectionDescriptor[];
  active: string | null;
  onSelect: (id: string) => void;
  onClose: () => void;
  /** The window leaves room for the payment view beside it. */
  besideBrowser?: boolean;
  /** Drawn over the window: the payment view. */
  overlay?: ReactNode;
}

/** The section shown: the active one, else the first. */
export function shownSection(sections: readonly SectionDescriptor[], active: string | null): SectionDescriptor | null {
  return sections.find((s) => s.id === active) ?? sections[0] ?? null;
}

/** The tabs in the order a person meets them: the main ones, then the footer. */
export function tabOrder(sections: readonly SectionDescriptor[]): SectionDescriptor[] {
  return [...sections.filter((s) => !s.footer), ...sections.filter((s) => s.footer)];
}

export function SettingsWindow(props: SettingsWindowProps) {
  const d = useDictionary();
  const tabs = useRef(new Map<string, HTMLButtonElement>());
  const shown = props.open ? shownSection(props.sections, props.active) : null;
  const paying = props.overlay !== undefined && props.overlay !== null && props.overlay !== false;
  const onClose = props.onClose;

  useEffect(() => {
    if (!shown) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape" || paying || e.defaultPrevented) return;
      e.preventDefault();
      onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shown, paying, onClose]);

  if (!shown) return null;
  const ordered = tabOrder(props.sections);

  const onTabKey = (e: KeyboardEvent<HTMLButtonElement>, index: number) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const next = ordered[(index + (e.key === "ArrowDown" ? 1 : -1) + ordered.length) % ordered.length];
    props.onSelect(next.id);
    tabs.current.get(next.id)?.focus();
  };

  const tab = (section: SectionDescriptor) => {
    const selected = section.id === shown.id;
    return (
      <button
        key={section.id}
        ref={(el) => {
          if (el) tabs.current.set(section.id, el);
          else tabs.current.delete(section.id);
        }}
        type="button"
        role="tab"
        id={`settings-tab-${section.id}`}
        data-section={section.id}
        aria-selected={selected}
        aria-controls="settings-pane"
        tabIndex={selected ? 0 : -1}
        className={selected ? "settings-tab active" : "settings-tab"}
        onClick={() => props.onSelect(section.id)}
        onKeyDown={(e) => onTabKey(e, ordered.indexOf(section))}
      >
        {section.icon ? <span className="settings-tab-icon" aria-hidden="true">{section.icon}</span> : null}
        <span className="settings-tab-label">{section.label}</span>
      </button>
    );
  };

  const windowClass = ["settings-dialog", "settings-window", paying && "paying", shown.id === "billing" && "billing"].filter(Boolean).join(" ");
  return (
    <div
      className={props.besideBrowser ? "dialog-backdrop settings-backdrop beside-browser" : "dialog-backdrop settings-backdrop"}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && !paying) props.onClose();
      }}
    >
      <div className={windowClass} role="dialog" aria-modal="true" aria-label={d.account.window.title} data-section={shown.id}>
        <nav className="settings-nav">
          <h2 className="settings-nav-title">{d.account.window.title}</h2>
          <div className="settings-tabs" role="tablist" aria-orientation="vertical" aria-label={d.account.window.navLabel}>
            {ordered.filter((s) => !s.footer).map(tab)}
            <div className="settings-tabs-spacer" role="presentation" />
            {ordered.filter((s) => s.footer).map(tab)}
          </div>
        </nav>
        <section className="settings-pane" id="settings-pane" role="tabpanel" aria-labelledby={`settings-tab-${shown.id}`}>
          <header className="settings-pane-header">
            <div>
              <h2>{shown.title}</h2>
              {shown.subtitle ? <p>{shown.subtitle}</p> : null}
            </div>
            <button type="button" className="button-quiet settings-close" onClick={props.onClose} aria-label={d.account.window.close} title={d.account.window.close}>
              ✕
            </button>
          </header>
          <div className="settings-content" key={shown.id}>
            {shown.render()}
          </div>
        </section>
        {paying ? <div className="settings-overlay">{props.overlay}</div> : null}
      </div>
    </div>
  );
}
