// The floating panel window follows its content: it is resized to the box the
// page renders (once per animation frame), dragged by any point of its body,
// and told when a drag has ended.

import { panelPopoverSide } from "../platform/native/panel";
import { fireAndForget } from "../ipc/conventions";
import { startDragging } from "../ipc/window";

export const DRAG_THRESHOLD_PX = 4;
export const DOUBLE_CLICK_MS = 400;
export const DOUBLE_CLICK_PX = 6;
export const DRAG_END_MS = 400;

export type PopoverSide = { side: "above" | "below"; pinRight: boolean };

export async function readPopoverSide(): Promise<PopoverSide> {
  try {
    const r = await panelPopoverSide<{ side?: unknown; pinRight?: unknown }>();
    return { side: r?.side === "above" ? "above" : "below", pinRight: r?.pinRight === true };
  } catch {
    return { side: "below", pinRight: false };
  }
}

/** Reports the box's size at most once per animation frame; a zero-sized box reports nothing. */
export class SizeReporter {
  private frame: number | null = null;
  constructor(
    private readonly box: () => { offsetWidth: number; offsetHeight: number } | null,
    private readonly report: (width: number, height: number) => void = (width, height) => void fireAndForget("panel_resize", { width, height }),
    private readonly raf: (fn: () => void) => number = (fn) => requestAnimationFrame(fn),
    private readonly caf: (id: number) => void = (id) => cancelAnimationFrame(id),
  ) {}

  changed(): void {
    if (this.frame !== null) this.caf(this.frame);
    this.frame = this.raf(() => {
      this.frame = null;
      const el = this.box();
      if (!el) return;
      const width = Math.ceil(el.offsetWidth);
      const height = Math.ceil(el.offsetHeight);
      if (width > 0 && height > 0) this.report(width, height);
    });
  }

  dispose(): void {
    if (this.frame !== null) this.caf(this.frame);
    this.frame = null;
  }
}

export interface DragHooks {
  onDoubleClick(): void;
  onPress(): void;
  startDrag(): void;
  dragDone(): void;
}

const NO_DRAG = "button, input, textarea, select, a, [data-no-drag]";

/** Presses, drags and double clicks on the panel's body, in screen coordinates. */
export class DragTracker {
  private lastPress: { time: number; x: number; y: number } | null = null;
  private origin: { x: number; y: number } | null = null;
  dragging = false;
  private endTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly hooks: DragHooks = {
      onDoubleClick: () => undefined,
      onPress: () => undefined,
      startDrag: () => void startDragging().catch(() => undefined),
      dragDone: () => void fireAndForget("panel_drag_done"),
    },
  ) {}

  down(e: { button: number; screenX: number; screenY: number; target: EventTarget | null; timeStamp?: number }, now: number = Date.now()): void {
    this.hooks.onPress();
    if (e.button !== 0) return;
    const prev = this.lastPress;
    if (prev && now - prev.time < DOUBLE_CLICK_MS && Math.hypot(e.screenX - prev.x, e.screenY - prev.y) <= DOUBLE_CLICK_PX) {
      this.lastPress = null;
      this.origin = null;
      this.hooks.onDoubleClick();
      return;
    }
    const el = e.target as Element | null;
    if (el && typeof el.closest === "function" && el.closest(NO_DRAG)) {
      this.lastPress = null;
      this.origin = null;
      return;
    }
    this.lastPress = { time: now, x: e.screenX, y: e.screenY };
    this.origin = { x: e.screenX, y: e.screenY };
  }

  move(e: { screenX: number; screenY: number }): void {
    if (!this.origin || this.dragging) return;
    if (Math.hypot(e.screenX - this.origin.x, e.screenY - this.origin.y) <= DRAG_THRESHOLD_PX) return;
    this.dragging = true;
    this.origin = null;
    this.hooks.startDrag();
  }

  up(): void {
    this.origin = null;
  }

  /** The window's "moved" notification. */
  moved(): void {
    if (!this.dragging) return;
    if (this.endTimer) clearTimeout(this.endTimer);
    this.endTimer = setTimeout(() => {
      this.endTimer = null;
      this.dragging = false;
      this.hooks.dragDone();
    }, DRAG_END_MS);
  }

  dispose(): void {
    if (this.endTimer) clearTimeout(this.endTimer);
  }
}
