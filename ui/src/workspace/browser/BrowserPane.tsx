// The page side of a chat's in-app browser: its toolbar, and the empty area
// whose rectangle the native view covers. The view steps aside while a
// popover of the page would lie under it, and stays out of the pane while no
// page is open in it: the pane then shows its own hint in the theme's colours.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useDictionary } from "../../i18n/useDictionary";
import { addressToUrl } from "../../platform/paths";
import { browserPanelClose, browserPanelHide, browserPanelNavigate, browserPanelOpen, browserPanelSetBounds } from "../../platform/native/browser";
import { Icon } from "../icons";

export interface BrowserPaneProps {
  chatId: string;
  url?: string | null;
  /** False on the pane's first page, where going back would leave an empty pane. */
  canGoBack?: boolean;
  /** True only with a page ahead (after going back); a press with nothing ahead would change nothing. */
  canGoForward?: boolean;
  expanded?: boolean;
  onToggleExpanded?(): void;
  popoverOpen?: boolean;
  resizer?: ReactNode;
}

const POPOVERS = '[data-popover="app-menu"], [data-popover="notifications"]';

function intersects(a: DOMRect, b: DOMRect): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

/** Whether any element of an open popover overlaps the pane. */
export function paneCovered(pane: Element | null, popoverOpen: boolean, root: ParentNode = document): boolean {
  if (!popoverOpen || !pane) return false;
  const rect = pane.getBoundingClientRect();
  for (const popover of Array.from(root.querySelectorAll(POPOVERS))) {
    for (const el of [popover, ...Array.from(popover.querySelectorAll("*"))]) {
      if (intersects(el.getBoundingClientRect(), rect)) return true;
    }
  }
  return false;
}

export function BrowserPane({ chatId, url, canGoBack = true, canGoForward = false, expanded = false, onToggleExpanded, popoverOpen = false, resizer }: BrowserPaneProps) {
  const t = useDictionary().chat.browser;
  const area = useRef<HTMLDivElement>(null);
  const frame = useRef<number | null>(null);
  const [busy, setBusy] = useState(false);
  const shown = url && url !== "about:blank" ? url : "";
  const hasPage = shown !== "";
  const [address, setAddress] = useState(shown);
  const [covered, setCovered] = useState(false);
  // An address was sent and its page has not been reported yet.
  const [opening, setOpening] = useState(false);
  const coveredRef = useRef(false);
  coveredRef.current = covered;
  const hasPageRef = useRef(hasPage);
  hasPageRef.current = hasPage;
  // The native view was laid over the pane (and must be taken out before the pane is empty again).
  const placed = useRef(false);

  useEffect(() => setAddress(shown), [shown]);
  useEffect(() => {
    if (hasPage) setOpening(false);
  }, [hasPage]);

  const measure = useCallback(() => {
    const el = area.current;
    if (!el) return;
    // An empty view is a blank page of its own colour: the pane's hint stays in sight instead.
    if (coveredRef.current || !hasPageRef.current) {
      if (coveredRef.current || placed.current) void browserPanelHide(chatId).catch(() => undefined);
      placed.current = false;
      return;
    }
    const r = el.getBoundingClientRect();
    placed.current = true;
    void browserPanelSetBounds(chatId, { x: r.left, y: r.top, width: r.width, height: r.height }).catch(() => undefined);
  }, [chatId]);

  const schedule = useCallback(() => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      measure();
    });
  }, [measure]);

  useEffect(() => {
    const el = area.current;
    const observer = typeof ResizeObserver !== "undefined" && el ? new ResizeObserver(schedule) : null;
    if (observer && el) observer.observe(el);
    window.addEventListener("resize", schedule);
    schedule();
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", schedule);
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
      void browserPanelHide(chatId).catch(() => undefined);
    };
  }, [chatId, schedule]);

  // A page arriving (typed, or opened by the agent) brings the view over the pane; the mount above
  // measured the first state already.
  const hadPage = useRef(hasPage);
  useEffect(() => {
    if (hadPage.current === hasPage) return;
    hadPage.current = hasPage;
    schedule();
  }, [hasPage, schedule]);

  useLayoutEffect(() => {
    const next = paneCovered(area.current, popoverOpen);
    if (next !== coveredRef.current) {
      coveredRef.current = next;
      setCovered(next);
      measure();
    }
  }, [popoverOpen, expanded, measure]);

  const navigate = async (action: "back" | "forward" | "reload") => {
    setBusy(true);
    try {
      await browserPanelNavigate(chatId, action);
    } catch {
      // the pane keeps its page
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className={`browser-pane${expanded ? " expanded" : ""}`} aria-label={t.title}>
      {!expanded ? resizer : null}
      <div className="browser-toolbar">
        <button type="button" className="icon-button" aria-label={t.back} title={t.back} disabled={busy || !canGoBack} onClick={() => void navigate("back")}>
          <Icon name="back" />
        </button>
        <button type="button" className="icon-button" aria-label={t.forward} title={t.forward} disabled={busy || !canGoForward} onClick={() => void navigate("forward")}>
          <Icon name="forward" />
        </button>
        <button type="button" className="icon-button" aria-label={t.reload} title={t.reload} disabled={busy || !hasPage} onClick={() => void navigate("reload")}>
          <Icon name="reload" className={busy ? "spin" : undefined} />
        </button>
        <form
          className="browser-address"
          onSubmit={(e) => {
            e.preventDefault();
            const target = addressToUrl(address);
            if (!target) return;
            setOpening(true);
            void browserPanelOpen(chatId, target).catch(() => setOpening(false));
          }}
        >
          <input aria-label={t.address} placeholder={t.address} spellCheck={false} title={shown} value={address} disabled={busy} onChange={(e) => setAddress(e.target.value)} />
        </form>
        {onToggleExpanded ? (
          <button type="button" className="icon-button" aria-label={expanded ? t.collapseLabel : t.expandLabel} title={expanded ? t.collapse : t.expand} aria-pressed={expanded} onClick={onToggleExpanded}>
            <Icon name={expanded ? "collapse" : "expand"} />
          </button>
        ) : null}
        <button type="button" className="icon-button" aria-label={t.close} title={t.close} onClick={() => void browserPanelClose(chatId).catch(() => undefined)}>
          <Icon name="x" />
        </button>
      </div>
      <div className="browser-area" ref={area}>
        {!covered ? <p className="browser-loading">{hasPage || opening ? t.loading : t.empty}</p> : null}
      </div>
    </section>
  );
}
