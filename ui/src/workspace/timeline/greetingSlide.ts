// When the first-run greeting leaves the chat, the list does not jump: it
// slides from where it stood to where it now stands, and the automatic
// scrolling waits until the slide is over.

import { useCallback, useLayoutEffect, useRef, type RefObject } from "react";
import type { ScrollController } from "./scroll";

export const GREETING_SLIDE_MS = 520;
export const GREETING_SLIDE_EASING = "cubic-bezier(.4,.7,.25,1)";
/** The slide ends by then even when the browser never reports the transition's end. */
export const GREETING_SLIDE_LIMIT_MS = 1_120;
export const GREETING_SLIDE_MIN_SHIFT = 2;

function reducedMotion(): boolean {
  try {
    return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
}

/** Where the list's first row stands in the visible area (px from its top), or null with no row. */
function firstRowTop(content: HTMLElement | null, view: HTMLElement | null): number | null {
  const row = content?.firstElementChild;
  if (!row || !view) return null;
  return row.getBoundingClientRect().top - view.getBoundingClientRect().top;
}

/**
 * Call before the list's own scroll effects, so that the scroll a new request
 * asks for waits for the slide. Returns the function that remembers the
 * position after the user scrolled.
 */
export function useGreetingSlide(
  hasGreeting: boolean,
  scroller: RefObject<HTMLElement>,
  content: RefObject<HTMLElement>,
  controller: RefObject<ScrollController | null>,
): () => void {
  const had = useRef(hasGreeting);
  const lastTop = useRef<number | null>(null);
  const stop = useRef<(() => void) | null>(null);

  const remember = useCallback(() => {
    if (!stop.current) lastTop.current = firstRowTop(content.current, scroller.current);
  }, [content, scroller]);

  useLayoutEffect(() => {
    const el = content.current;
    const view = scroller.current;
    const top = firstRowTop(el, view);
    const before = lastTop.current;
    const left = had.current && !hasGreeting;
    had.current = hasGreeting;
    lastTop.current = top;
    if (!left || !el || !view || before === null || top === null) return;
    const shift = before - top;
    if (Math.abs(shift) < GREETING_SLIDE_MIN_SHIFT || reducedMotion()) return;
    stop.current?.();
    controller.current?.hold(true);
    view.classList.add("greeting-sliding");
    el.style.transition = "none";
    el.style.transform = `translateY(${shift}px)`;
    void el.offsetHeight; // the start position is laid out before the transition begins
    el.style.transition = `transform ${GREETING_SLIDE_MS}ms ${GREETING_SLIDE_EASING}`;
    el.style.transform = "";
    let timer: ReturnType<typeof setTimeout> | null = null;
    const end = () => {
      if (stop.current !== end) return;
      stop.current = null;
      if (timer !== null) clearTimeout(timer);
      el.removeEventListener("transitionend", onEnd);
      el.style.transition = "";
      el.style.transform = "";
      view.classList.remove("greeting-sliding");
      controller.current?.hold(false);
      lastTop.current = firstRowTop(el, view);
    };
    const onEnd = (e: Event) => {
      if (e.target === el) end();
    };
    stop.current = end;
    el.addEventListener("transitionend", onEnd);
    timer = setTimeout(end, GREETING_SLIDE_LIMIT_MS);
  });

  useLayoutEffect(() => () => stop.current?.(), []);

  return remember;
}
