// The answer of a task as Markdown: GitHub tables, task lists and links, no
// raw HTML, a copy button for the source text, and a word-by-word reveal for
// an answer that has just arrived.

import { Children, cloneElement, isValidElement, lazy, Suspense, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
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

/** Whether this answer is revealed now: a new key and an arrival less than 2 s ago. */
export function shouldReveal(key: string | null | undefined, arrivedAt: string | number | Date | null | undefined, now = Date.now()): boolean {
  if (!key || revealed.has(key) || arrivedAt === null || arrivedAt === undefined) return false;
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

interface RevealCounter {
  index: number;
  step: number;
}

/** Wraps every word of a text node in a span that fades in after the previous one. */
function revealChildren(children: ReactNode, counter: RevealCounter): ReactNode {
  return Children.map(children, (child) => {
    if (typeof child === "string") {
      return child.split(/(\s+)/).map((part, i) => {
        if (part === "" || /^\s+$/.test(part)) return part;
        const delay = counter.index++ * counter.step;
        return (
          <span key={i} className="reveal-word" style={{ animationDelay: `${delay}ms` }}>
            {part}
          </span>
        );
      });
    }
    if (isValidElement<{ children?: ReactNode }>(child) && child.props.children !== undefined) {
      return cloneElement(child, undefined, revealChildren(child.props.children, counter));
    }
    return child;
  });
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
  useEffect(() => {
    if (!revealing || !revealKey) return;
    revealed.add(revealKey);
    const timer = setTimeout(() => setRevealing(false), words * step + REVEAL_FADE_MS + REVEAL_TAIL_MS);
    return () => clearTimeout(timer);
  }, [revealing, revealKey, words, step]);

  const components = useMemo<Components>(() => {
    const counter: RevealCounter = { index: 0, step };
    const wrap =
      (Tag: "p" | "li" | "h1" | "h2" | "h3" | "h4" | "h5" | "h6" | "td" | "th" | "blockquote") =>
      ({ children }: { children?: ReactNode }) => <Tag>{revealing ? revealChildren(children, counter) : children}</Tag>;
    const unit =
      (Tag: "pre" | "hr") =>
      ({ children }: { children?: ReactNode }) =>
        revealing ? (
          <Tag className="reveal-word" style={{ animationDelay: `${counter.index++ * step}ms` }}>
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
  }, [revealing, step]);

  return (
    <div className={`answer-view${compact ? " compact" : ""}${revealing ? " revealing" : ""} ${className ?? ""}`.trim()}>
      <div className="answer-body">
        <Suspense fallback={<PlainBody source={source} />}>
          <MarkdownBody source={source} components={components} />
        </Suspense>
      </div>
      <CopyButton text={source} />
    </div>
  );
}
