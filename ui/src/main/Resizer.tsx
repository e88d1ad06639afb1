import { useRef, type KeyboardEvent, type PointerEvent } from "react";
import { clamp, clearWidth, RESIZE_STEP, storeWidth, type Limits } from "./layout";

/**
 * A focusable vertical separator that resizes its pane: the chat list from its
 * right edge, the browser pane from its left edge.
 */
export function Resizer(props: {
  edge: "right" | "left";
  variable: "--sidebar-width" | "--browser-panel-width";
  storageKey: string;
  label: string;
  /** The pane's current rounded width in px. */
  paneWidth: () => number;
  limits: () => Limits;
  onWidth: (width: number | null) => void;
}) {
  const drag = useRef<{ x: number; start: number; width: number; limits: Limits; pointer: number } | null>(null);

  const shell = (el: Element | null) => el?.closest<HTMLElement>(".desktop-shell") ?? null;
  const apply = (el: Element, width: number) => shell(el)?.style.setProperty(props.variable, `${width}px`);

  const end = (el: HTMLElement) => {
    const d = drag.current;
    if (!d) return;
    drag.current = null;
    el.classList.remove("active");
    document.body.classList.remove("panel-resizing");
    if (el.hasPointerCapture?.(d.pointer)) el.releasePointerCapture(d.pointer);
    if (d.width !== d.start) {
      storeWidth(props.storageKey, d.width);
      props.onWidth(d.width);
    }
  };

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    const el = e.currentTarget;
    el.setPointerCapture?.(e.pointerId);
    const start = Math.round(props.paneWidth());
    drag.current = { x: e.clientX, start, width: start, limits: props.limits(), pointer: e.pointerId };
    el.classList.add("active");
    document.body.classList.add("panel-resizing");
    e.preventDefault();
  };

  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    if ((e.buttons & 1) === 0) return end(e.currentTarget);
    const dx = e.clientX - d.x;
    const next = clamp(props.edge === "right" ? d.start + dx : d.start - dx, d.limits);
    if (next !== d.width) {
      d.width = next;
      apply(e.currentTarget, next);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
    e.preventDefault();
    const grow = (e.key === "ArrowRight") === (props.edge === "right");
    const next = clamp(Math.round(props.paneWidth()) + (grow ? RESIZE_STEP : -RESIZE_STEP), props.limits());
    apply(e.currentTarget, next);
    storeWidth(props.storageKey, next);
    props.onWidth(next);
  };

  const onDoubleClick = (e: React.MouseEvent<HTMLDivElement>) => {
    shell(e.currentTarget)?.style.removeProperty(props.variable);
    clearWidth(props.storageKey);
    props.onWidth(null);
  };

  return (
    <div
      className={`pane-resizer pane-resizer-${props.edge}`}
      role="separator"
      aria-orientation="vertical"
      aria-label={props.label}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={(e) => end(e.currentTarget)}
      onPointerCancel={(e) => end(e.currentTarget)}
      onLostPointerCapture={(e) => end(e.currentTarget)}
      onKeyDown={onKeyDown}
      onDoubleClick={onDoubleClick}
    />
  );
}
