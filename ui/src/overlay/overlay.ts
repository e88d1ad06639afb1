// The control overlay's moving parts: the main display's layout in the style
// variables that place the status pill, and the agent's pointer with its
// click ripple.

import { follow } from "../ipc/core";
import { AGENT_CURSOR, OVERLAY_LAYOUT } from "../ipc/labels";

export interface OverlayLayout {
  mainLeft: number;
  mainTop: number;
  mainWidth: number;
  mainSafeTop?: number;
}

declare global {
  interface Window {
    __overlayLayout?: OverlayLayout;
  }
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export function applyLayout(layout: unknown, doc: Document = document): void {
  if (!layout || typeof layout !== "object") return;
  const l = layout as Record<string, unknown>;
  const left = num(l.mainLeft);
  const top = num(l.mainTop);
  const width = num(l.mainWidth);
  if (left === null || top === null || width === null) return;
  const style = doc.documentElement.style;
  style.setProperty("--main-left", `${left}px`);
  style.setProperty("--main-top", `${top}px`);
  style.setProperty("--main-width", `${width}px`);
  style.setProperty("--main-safe-top", `${num(l.mainSafeTop) ?? 0}px`);
}

const CLICK_PRESS_MS = 120;

export function moveAgentCursor(event: unknown, doc: Document = document): void {
  if (!event || typeof event !== "object") return;
  const e = event as Record<string, unknown>;
  const x = num(e.x);
  const y = num(e.y);
  if (x === null || y === null) return;
  const pointer = doc.getElementById("agent-cursor") as (HTMLElement & SVGElement) | null;
  if (pointer) {
    pointer.style.left = `${x}px`;
    pointer.style.top = `${y}px`;
    pointer.classList.add("visible");
    if (e.kind === "click") {
      pointer.style.transform = "scale(0.86)";
      setTimeout(() => (pointer.style.transform = "scale(1)"), CLICK_PRESS_MS);
    } else {
      pointer.style.transform = "scale(1)";
    }
  }
  if (e.kind !== "click") return;
  const ripple = doc.getElementById("cursor-ripple");
  if (!ripple) return;
  ripple.style.left = `${x}px`;
  ripple.style.top = `${y}px`;
  ripple.classList.remove("pulse");
  // Reading the size forces a layout, so the animation starts over for every click.
  void ripple.offsetWidth;
  ripple.classList.add("pulse");
}

/** Layout from the preset global, then the shell's events (none outside the shell). */
export function startOverlayPointer(doc: Document = document): () => void {
  if (typeof window !== "undefined" && window.__overlayLayout) applyLayout(window.__overlayLayout, doc);
  const stops = [follow(OVERLAY_LAYOUT, (e) => applyLayout(e.payload, doc)), follow(AGENT_CURSOR, (e) => moveAgentCursor(e.payload, doc))];
  return () => stops.forEach((stop) => stop());
}
