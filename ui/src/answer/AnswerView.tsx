// The answer of a task as Markdown: GitHub tables, task lists and links, no
// raw HTML, a copy button for the source text, and a word-by-word reveal for
// an answer that has just arrived.

import { Children, cloneElement, isValidElement, lazy, Suspense, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { useDictionary } from "../i18n/useDictionary";
import type { Components } from "./markdown";

let markdownModule: Promise<typeof import("./markdown")> | null = null;
/** Loads the Markdown renderer once; the page asks for it early, the first answer waits for it. */
export function loadMarkdown(): Promise<typeof import("./markdown")> {
  markdownModule ??= import("./markdown");
  return markdownModule;
}
const MarkdownBody = lazy(loadMarkdown);

/** Until the renderer is there, the answer reads as plain paragraphs. */
function PlainBody({ source }: { source: string }) {
  return (
    <>
      {source
        .split(/\n{2,}/)
        .filter((part) => part.trim())
        .map((part, i) => (
          <p key={i} className="answer-plain">
            {part}
          </p>
        ))}
    </>
  );
}

export type CopyState = "copy" | "copying" | "copied" | "failed";

export const COPY_RESET_MS = 1_600;
export const REVEAL_FRESH_MS = 2_000;
const REVEAL_TOTAL_MS = 1_500;
const REVEAL_FADE_MS = 380;
const REVEAL_TAIL_MS = 700;

const revealed = new Set<string>();

/** Forgets which answers were revealed (tests). */
export function resetRevealed(): void {
  revealed.clear();
}

/** The delay between two words of a reveal: 1.5 s over the words, kept within 6..46 ms. */
export function revealStep(words: number): number {
  if (words <= 0) return 0;
  return Math.min(46, Math.max(6, REVEAL_TOTAL_MS / words));
}

/** A desktop that asks for reduced motion gets its answers whole. */
const prefersStill = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

/** Whether this answer is revealed now: a new key and an arrival less than 2 s ago. */
export function shouldReveal(key: string | null | undefined, arrivedAt: string | number | Date | null | undefined, now = Date.now()): boolean {
  if (!key || revealed.has(key) || arrivedAt === null || arrivedAt === undefined || prefersStill()) return false;
  const at = new Date(arrivedAt).getTime();
  return Number.isFinite(at) && now - at >= 0 && now - at < REVEAL_FRESH_MS;
}

/** Copies a text: the clipboard interface first, then a hidden text area with the copy command. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // the fallback below
  }
  try {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    const done = typeof document.execCommand === "function" && document.execCommand("copy");
    area.remove();
    return done === true;
  } catch {
    return false;
  }
}

export function CopyButton({ text, className }: { text: string; className?: string }) {
  const t = useDictionary().chat.copy;
  const [state, setState] = useState<CopyState>("copy");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const run = async () => {
    if (timer.current) clearTimeout(timer.current);
    setState("copying");
    const ok = await copyText(text);
    setState(ok ? "copied" : "failed");
    timer.current = setTimeout(() => setState("copy"), COPY_RESET_MS);
  };
  return (
    <button type="button" className={`answer-copy ${state} ${className ?? ""}`.trim()} onClick={() => void run()} aria-live="polite">
      {t[state]}
    </button>
  );
}

// A word comes in hidden; the reveal's clock shows it at its moment.
const UNREVEALED = { opacity: 0 } as const;

/** Wraps every word of a text node in a span of its own, so the reveal can show it at its moment. */
function revealChildren(children: ReactNode): ReactNode {
  return Children.map(children, (child) => {
    if (typeof child === "string") {
      return child.split(/(\s+)/).map((part, i) => {
        if (part === "" || /^\s+$/.test(part)) return part;
        return (
          <span key={i} className="reveal-word" style={UNREVEALED}>
            {part}
          </span>
        );
      });
    }
    if (isValidElement<{ children?: ReactNode }>(child) && child.props.children !== undefined) {
      return cloneElement(child, undefined, revealChildren(child.props.children));
    }
    return child;
  });
}

const REVEAL_TICK_MS = 16;

/**
 * The reveal's clock. Each word's opacity is set by the page itself from the time since the reveal
 * began and the word's own moment, with no animation or transition in between: the web view may hold
 * an animation at its first frame for as long as it likes (it does under some window managers), and
 * a word must never stay hidden once its moment has passed. The moments go to the words in the
 * order they stand in the page, whatever rendered them and however often, until the reveal ends.
 */
function useRevealClock(box: RefObject<HTMLDivElement>, revealing: boolean, step: number): void {
  // Counted from the first frame the reveal has; a text that changes meanwhile keeps that start.
  const started = useRef<number | null>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!revealing || !el) return;
    const start = (started.current ??= performance.now());
    let timer: ReturnType<typeof setTimeout> | null = null;
    const tick = () => {
      const now = performance.now() - start;
      const words = el.querySelectorAll<HTMLElement>(".reveal-word");
      for (let i = 0; i < words.length; i++) {
        const shown = Math.min(1, Math.max(0, (now - i * step) / REVEAL_FADE_MS));
        words[i].style.opacity = shown >= 1 ? "1" : shown.toFixed(3);
      }
      timer = setTimeout(tick, REVEAL_TICK_MS);
    };
    tick();
    return () => {
      if (timer) clearTimeout(timer);
    };
  }, [box, revealing, step]);
}

function countWords(markdown: string): number {
  return markdown.split(/\s+/).filter(Boolean).length;
}

export interface AnswerViewProps {
  text: string;
  /** Reveal only once per key in this page. */
  revealKey?: string | null;
  arrivedAt?: string | number | Date | null;
  compact?: boolean;
  className?: string;
}

function openOutside(href: string | undefined) {
  return { href, target: "_blank", rel: "noopener noreferrer" as const, referrerPolicy: "no-referrer" as const };
}

export function AnswerView({ text, revealKey, arrivedAt, compact, className }: AnswerViewProps) {
  const source = typeof text === "string" ? text : String(text ?? "");
  const [revealing, setRevealing] = useState(() => shouldReveal(revealKey, arrivedAt));
  const words = useMemo(() => countWords(source), [source]);
  const step = revealStep(words);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!revealing || !revealKey) return;
    revealed.add(revealKey);
    const timer = setTimeout(() => setRevealing(false), words * step + REVEAL_FADE_MS + REVEAL_TAIL_MS);
    return () => clearTimeout(timer);
  }, [revealing, revealKey, words, step]);
  useRevealClock(box, revealing, step);

  const components = useMemo<Components>(() => {
    const wrap =
      (Tag: "p" | "li" | "h1" | "h2" | "h3" | "h4" | "h5" | "h6" | "td" | "th" | "blockquote") =>
      ({ children }: { children?: ReactNode }) => <Tag>{revealing ? revealChildren(children) : children}</Tag>;
    const unit =
      (Tag: "pre" | "hr") =>
      ({ children }: { children?: ReactNode }) =>
        revealing ? (
          <Tag className="reveal-word" style={UNREVEALED}>
            {children}
          </Tag>
        ) : (
          <Tag>{children}</Tag>
        );
    return {
      a: ({ href, children }) => <a {...openOutside(href)}>{children}</a>,
      p: wrap("p"),
      li: wrap("li"),
      h1: wrap("h1"),
      h2: wrap("h2"),
      h3: wrap("h3"),
      h4: wrap("h4"),
      h5: wrap("h5"),
      h6: wrap("h6"),
      td: wrap("td"),
      th: wrap("th"),
      pre: unit("pre"),
      hr: unit("hr"),
    };
  }, [revealing]);

  return (
    <div ref={box} className={`answer-view${compact ? " compact" : ""}${revealing ? " revealing" : ""} ${className ?? ""}`.trim()}>
      <div className="answer-body">
        <Suspense fallback={<PlainBody source={source} />}>
          <MarkdownBody source={source} components={components} />
        </Suspense>
      </div>
      <CopyButton text={source} />
    </div>
  );
}
