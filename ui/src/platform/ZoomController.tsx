import { useEffect, useRef, useState } from "react";
import { isDesktopShell } from "../ipc/core";
import { INTERFACE_ZOOM_DOM_EVENT } from "../ipc/labels";
import { useDictionary } from "../i18n/useDictionary";
import {
  applyZoom,
  automaticStep,
  pageWindowSize,
  parseZoomStep,
  readStoredZoom,
  stepFrom,
  storeZoom,
  windowSize,
  zoomPercent,
} from "./zoom";

const TOAST_MS = 1400;
const RESIZE_SETTLE_MS = 120;

interface Toast {
  kind: "manual" | "automatic";
  percent: number;
  // Each toast is its own: the same text shown twice restarts its time.
  serial: number;
}

/**
 * The main window's zoom: the stored step or the automatic one, the keyboard,
 * the settings screen's event and window resizes. It renders only the toast.
 */
export function ZoomController() {
  const t = useDictionary().account.zoom;
  const [toast, setToast] = useState<Toast | null>(null);
  const state = useRef({ manual: false, zoom: 1, serial: 0 });

  useEffect(() => {
    const s = state.current;
    let alive = true;
    let resizeTimer: ReturnType<typeof setTimeout> | undefined;

    const apply = (value: number) => {
      s.zoom = value;
      void applyZoom(value);
    };
    const show = (kind: Toast["kind"], value: number) => {
      s.serial += 1;
      setToast({ kind, percent: zoomPercent(value), serial: s.serial });
    };
    /** Reads the size the shell's way and applies the automatic step; answers it, or null on failure. */
    const recompute = async (): Promise<number | null> => {
      try {
        const size = await windowSize();
        if (!alive || s.manual) return null;
        const step = automaticStep(size.width, size.height);
        if (step !== s.zoom) apply(step);
        return step;
      } catch (err) {
        console.error("Не удалось определить размер окна для автомасштаба", err);
        return null;
      }
    };

    const stored = readStoredZoom();
    s.manual = stored !== null;
    if (stored !== null) {
      apply(stored);
    } else {
      const size = pageWindowSize();
      apply(automaticStep(size.width, size.height));
      void recompute();
    }

    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
      const key = event.key;
      const delta = key === "+" || key === "=" || key === "Add" ? 1 : key === "-" || key === "_" || key === "Subtract" ? -1 : 0;
      if (delta !== 0) {
        event.preventDefault();
        const step = stepFrom(s.zoom, delta);
        storeZoom(step);
        s.manual = true;
        apply(step);
        show("manual", step);
      } else if (key === "0") {
        event.preventDefault();
        storeZoom(null);
        s.manual = false;
        void recompute().then(() => {
          if (alive && !s.manual) show("automatic", s.zoom);
        });
      }
    };

    const onZoomEvent = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      const step = detail === null || detail === undefined ? null : parseZoomStep(String(detail));
      if (step === null) {
        s.manual = false;
        void recompute();
      } else {
        s.manual = true;
        if (step !== s.zoom) apply(step);
      }
    };

    const onResize = () => {
      if (!isDesktopShell()) {
        document.documentElement.style.setProperty("--app-height", `${window.innerHeight / s.zoom}px`);
      }
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        if (!s.manual) void recompute();
      }, RESIZE_SETTLE_MS);
    };

    window.addEventListener("keydown", onKey);
    window.addEventListener(INTERFACE_ZOOM_DOM_EVENT, onZoomEvent);
    window.addEventListener("resize", onResize);
    return () => {
      alive = false;
      clearTimeout(resizeTimer);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener(INTERFACE_ZOOM_DOM_EVENT, onZoomEvent);
      window.removeEventListener("resize", onResize);
    };
  }, []);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  if (!toast) return null;
  return (
    <div className="interface-zoom-toast" role="status" aria-live="polite">
      {toast.kind === "manual" ? t.manual(toast.percent) : t.automatic(toast.percent)}
    </div>
  );
}
