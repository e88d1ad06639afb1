// Back and forward over the chats and record sections the user visited.

import { useCallback, useEffect, useRef, useState } from "react";

export const HISTORY_LIMIT = 100;

export interface History {
  entries: string[];
  index: number;
}

export const emptyHistory = (): History => ({ entries: [], index: -1 });

/** The active entry changed: drop what lay ahead, append, keep the last 100. */
export function visit(h: History, entry: string): History {
  if (h.index >= 0 && h.entries[h.index] === entry) return h;
  const entries = [...h.entries.slice(0, h.index + 1), entry].slice(-HISTORY_LIMIT);
  return { entries, index: entries.length - 1 };
}

/** Entries that no longer exist go; runs of one entry merge; the index stays on the kept entry at or before it. */
export function prune(h: History, existing: ReadonlySet<string>): History {
  const entries: string[] = [];
  let index = -1;
  h.entries.forEach((entry, i) => {
    if (!existing.has(entry)) return;
    if (entries[entries.length - 1] !== entry) entries.push(entry);
    if (i <= h.index) index = entries.length - 1;
  });
  if (entries.length === h.entries.length && index === h.index) return h;
  return { entries, index: entries.length === 0 ? -1 : Math.max(index, 0) };
}

export function step(h: History, direction: -1 | 1, existing: ReadonlySet<string>): History | null {
  for (let i = h.index + direction; i >= 0 && i < h.entries.length; i += direction) {
    if (existing.has(h.entries[i])) return { entries: h.entries, index: i };
  }
  return null;
}

export function useNavigationHistory({ activeChatId, chatIds, onNavigate }: { activeChatId: string | null; chatIds: readonly string[]; onNavigate(entry: string): void }) {
  const [history, setHistory] = useState<History>(emptyHistory);
  const existing = new Set(chatIds);
  const key = [...existing].sort().join("\n");
  const existingRef = useRef(existing);
  existingRef.current = existing;
  useEffect(() => {
    setHistory((h) => prune(h, existingRef.current));
  }, [key]);
  useEffect(() => {
    if (activeChatId) setHistory((h) => visit(h, activeChatId));
  }, [activeChatId]);
  const go = useCallback(
    (direction: -1 | 1) => {
      const next = step(history, direction, existingRef.current);
      if (!next) return;
      setHistory(next);
      onNavigate(next.entries[next.index]);
    },
    [history, onNavigate],
  );
  return {
    canBack: step(history, -1, existing) !== null,
    canForward: step(history, 1, existing) !== null,
    back: () => go(-1),
    forward: () => go(1),
    history,
  };
}
