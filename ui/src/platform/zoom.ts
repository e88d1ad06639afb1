// The main window's interface zoom: nine steps, a stored step or the
// automatic one chosen from the window's size, applied to the web view
// itself inside the shell. Native surfaces laid over the page (the in-app
// browser pane) are placed in the scale of the current factor.

import { isDesktopShell } from "../ipc/core";
import { INTERFACE_ZOOM_DOM_EVENT } from "../ipc/labels";
import { outerSize, scaleFactor, setWebviewZoom } from "../ipc/window";
import { readItem, removeItem, writeItem } from "./storage";

export const ZOOM_STEPS = [0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2] as const;
export type ZoomStep = (typeof ZOOM_STEPS)[number];

export const ZOOM_KEY = "velora-interface-zoom";

let factor = 1;

export function currentZoomFactor(): number {
  return factor;
}

export function setCurrentZoomFactor(value: number): void {
  if (Number.isFinite(value) && value > 0) factor = value;
}

/** The step a stored text names, or null (automatic) for anything else. */
export function parseZoomStep(value: unknown): ZoomStep | null {
  if (typeof value !== "string" || !value.trim()) return null;
  const number = Number(value.trim());
  if (!Number.isFinite(number)) return null;
  return ZOOM_STEPS.find((step) => Math.abs(step - number) < 0.001) ?? null;
}

export function readStoredZoom(): ZoomStep | null {
  return parseZoomStep(readItem(ZOOM_KEY));
}

/** Stores a step without telling anyone (the keyboard's own change). */
export function storeZoom(step: ZoomStep | null): void {
  if (step === null) removeItem(ZOOM_KEY);
  else writeItem(ZOOM_KEY, String(step));
}

/** The settings screen's choice: stored, and the controller of this page told. */
export function setStoredZoom(step: ZoomStep | null): void {
  const value = step === null ? null : parseZoomStep(String(step));
  storeZoom(value);
  window.dispatchEvent(new CustomEvent(INTERFACE_ZOOM_DOM_EVENT, { detail: value }));
}

/** The automatic step for a logical window size in CSS pixels. */
export function automaticStep(width: number, height: number): ZoomStep {
  if (width >= 3200 && height >= 1750) return 1.5;
  if (width >= 2300 && height >= 1250) return 1.25;
  if (width >= 1700 && height >= 930) return 1.1;
  return 1;
}

/** The step nearest to a zoom (ties go to the smaller one), moved by `delta` within the list. */
export function stepFrom(current: number, delta: -1 | 1): ZoomStep {
  let nearest = 0;
  for (let i = 1; i < ZOOM_STEPS.length; i++) {
    if (Math.abs(ZOOM_STEPS[i] - current) < Math.abs(ZOOM_STEPS[nearest] - current)) nearest = i;
  }
  const index = Math.min(ZOOM_STEPS.length - 1, Math.max(0, nearest + delta));
  return ZOOM_STEPS[index];
}

export interface WindowSize {
  width: number;
  height: number;
}

/** The window's size as a plain page sees it: outer size bounded by the screen. */
export function pageWindowSize(): WindowSize {
  const bound = (outer: number, inner: number, available: number) => {
    const size = outer || inner;
    return available > 0 ? Math.min(size, available) : size;
  };
  return {
    width: bound(window.outerWidth, window.innerWidth, window.screen?.availWidth ?? 0),
    height: bound(window.outerHeight, window.innerHeight, window.screen?.availHeight ?? 0),
  };
}

/** The window's logical size: inside the shell its outer size over its scale factor. */
export async function windowSize(): Promise<WindowSize> {
  if (!isDesktopShell()) return pageWindowSize();
  const [size, scale] = await Promise.all([outerSize(), scaleFactor()]);
  const s = typeof scale === "number" && scale > 0 ? scale : 1;
  return { width: size.width / s, height: size.height / s };
}

/** Applies a zoom: the web view's own zoom inside the shell, CSS zoom outside it. */
export async function applyZoom(value: number): Promise<void> {
  setCurrentZoomFactor(value);
  try {
    if (isDesktopShell()) {
      await setWebviewZoom(value);
    } else {
      const root = document.documentElement;
      root.style.zoom = String(value);
      root.style.setProperty("--app-height", `${window.innerHeight / value}px`);
    }
  } catch (err) {
    console.error("Не удалось применить масштаб интерфейса", err);
  }
}

/** Percentage of a zoom as the toast shows it. */
export const zoomPercent = (value: number): number => Math.round(value * 100);
