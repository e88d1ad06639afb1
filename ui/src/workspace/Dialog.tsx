// A modal dialog: labelled by its heading, Escape and a press on the backdrop
// close it, focus moves in on opening and goes back where it was on closing.

import { useEffect, useId, useRef, type ReactNode, type RefObject } from "react";

export interface DialogProps {
  title: ReactNode;
  subtitle?: ReactNode;
  onClose(): void;
  children: ReactNode;
  className?: string;
  labelId?: string;
  closeLabel?: string;
  /** Receives the focus on opening; the dialog itself otherwise. */
  initialFocus?: RefObject<HTMLElement | null>;
  onKeyDown?(event: React.KeyboardEvent<HTMLDivElement>): void;
}

export function Dialog({ title, subtitle, onClose, children, className, labelId, closeLabel, initialFocus, onKeyDown }: DialogProps) {
  const ownId = useId();
  const headingId = labelId ?? `dialog-${ownId}`;
  const box = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    (initialFocus?.current ?? box.current)?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        closeRef.current();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      before?.focus?.();
    };
    // Only on opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <div className="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className={`dialog ${className ?? ""}`.trim()} role="dialog" aria-modal="true" aria-labelledby={headingId} tabIndex={-1} ref={box} onKeyDown={onKeyDown}>
        <div className="dialog-head">
          <div>
            <h2 id={headingId}>{title}</h2>
            {subtitle ? <p className="dialog-subtitle">{subtitle}</p> : null}
          </div>
          {closeLabel ? (
            <button type="button" className="icon-button dialog-close" aria-label={closeLabel} onClick={onClose}>
              ×
            </button>
          ) : null}
        </div>
        {children}
      </div>
    </div>
  );
}
