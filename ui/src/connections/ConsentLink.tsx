// The consent page's link where no browser opened it: said so, with the link to open by hand and a
// button that copies it. The settings' mailbox row and the agent's mailbox card show the same.

import { useEffect, useRef, useState } from "react";
import { copyText } from "../answer";
import { useDictionary } from "../i18n/useDictionary";
import "./connections.css";

const COPY_RESET_MS = 2000;

export function ConsentLink({ url, className }: { url: string; className?: string }) {
  const d = useDictionary();
  const c = d.account.connections;
  const [copied, setCopied] = useState<"copy" | "copied" | "failed">("copy");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = async () => {
    const ok = await copyText(url);
    setCopied(ok ? "copied" : "failed");
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied("copy"), COPY_RESET_MS);
  };
  return (
    <div className={`consent-link ${className ?? ""}`.trim()}>
      <p className="consent-link-title" role="alert">
        {c.browserNotOpened}
      </p>
      <p className="consent-link-hint">{c.openLinkByHand}</p>
      {url ? (
        <span className="consent-link-row">
          <input type="text" readOnly value={url} aria-label={c.consentLink} onFocus={(e) => e.currentTarget.select()} />
          <button type="button" className="button-secondary consent-link-copy" onClick={() => void copy()} aria-live="polite">
            {d.chat.copy[copied]}
          </button>
        </span>
      ) : null}
    </div>
  );
}
