// Closing rules shared by the screen's menus and popovers: a press outside,
// Escape (focus back to the opener), and whatever else the caller adds.

import { useEffect, type RefObject } from "react";

export interface PopoverOptions {
  /**
   * The press outside that closes the popover does nothing else: it reaches neither the element
   * under it nor its click (a press meant to close a month picker must not also open an operation).
   */
  swallowOutsidePress?: boolean;
}

// The click that ends a swallowed press; dropped with the press's own end, so no later click is lost.
function swallowTheClick(): void {
  const stop = (event: Event) => {
    event.preventDefault();
    event.stopPropagation();
    document.removeEventListener("click", stop, true);
  };
  const done = () => {
    document.removeEventListener("mouseup", done, true);
    setTimeout(() => document.removeEventListener("click", stop, true), 0);
  };
  document.addEventListener("click", stop, true);
  document.addEventListener("mouseup", done, true);
}

export function usePopover(
  open: boolean,
  close: () => void,
  refs: ReadonlyArray<RefObject<HTMLElement | null>>,
  returnFocus?: RefObject<HTMLElement | null>,
  options: PopoverOptions = {},
): void {
  const swallow = options.swallowOutsidePress === true;
  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node | null;
      if (target && refs.some((r) => r.current?.contains(target))) return;
      if (swallow) {
        event.preventDefault();
        event.stopPropagation();
        swallowTheClick();
      }
      close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      close();
      returnFocus?.current?.focus();
    };
    document.addEventListener("mousedown", onPress, true);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onPress, true);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [open, close, refs, returnFocus, swallow]);
}
