// How the message list keeps the newest exchange in view without fighting the
// user's own scrolling: follow the bottom, pin a new request near the top, or
// stay where the user put it.

export type ScrollMode = "follow" | "pin" | "free";

export interface Scroller {
  scrollTop: number;
  readonly scrollHeight: number;
  readonly clientHeight: number;
  scrollTo?(options: { top: number; behavior?: "auto" | "smooth" }): void;
}

export const PIN_OFFSET = 30;
export const FOCUS_OFFSET = 28;
export const FOLLOW_ZONE = 24;
const INTENT_KEYS = new Set(["PageUp", "PageDown", "Home", "End", "ArrowUp", "ArrowDown", " "]);

export class ScrollController {
  mode: ScrollMode = "follow";
  private pinTop = 0;
  private smoothOnce = false;
  private held = false;

  constructor(private readonly el: Scroller) {}

  private go(top: number, smooth: boolean) {
    if (smooth && this.el.scrollTo) this.el.scrollTo({ top, behavior: "smooth" });
    else this.el.scrollTop = top;
  }

  private bottom(): number {
    return Math.max(0, this.el.scrollHeight - this.el.clientHeight);
  }

  open(): void {
    this.mode = "follow";
    this.go(this.bottom(), false);
  }

  /** A new request of the user: keep it 30 px under the top as the answer grows. */
  pin(messageTop: number): void {
    this.mode = "pin";
    this.pinTop = Math.max(0, messageTop - PIN_OFFSET);
    this.smoothOnce = true;
    this.contentChanged();
  }

  /** While held (a slide runs), no automatic scroll; releasing catches up at once. */
  hold(on: boolean): void {
    this.held = on;
    if (!on) this.contentChanged();
  }

  contentChanged(): void {
    if (this.held) return;
    if (this.mode === "follow") {
      this.go(this.bottom(), false);
      return;
    }
    if (this.mode !== "pin") return;
    const reachable = this.bottom();
    const target = Math.min(this.pinTop, reachable);
    if (target > this.el.scrollTop) {
      this.go(target, this.smoothOnce);
      this.smoothOnce = false;
    }
    if (reachable >= this.pinTop) this.mode = "free";
  }

  /** Wheel, touch, a scroll key or a press on the scroll bar. */
  userIntent(): void {
    if (this.mode !== "free") this.mode = "free";
  }

  isIntentKey(key: string): boolean {
    return INTENT_KEYS.has(key);
  }

  scrolled(): void {
    if (this.mode === "free" && this.bottom() - this.el.scrollTop <= FOLLOW_ZONE) this.mode = "follow";
  }

  focus(messageTop: number): void {
    this.mode = "free";
    this.go(Math.max(0, messageTop - FOCUS_OFFSET), false);
  }
}
