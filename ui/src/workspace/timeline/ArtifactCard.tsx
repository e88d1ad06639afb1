// A result file of a task: opens on click, with a context menu of what else
// can be done with it.

import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type MouseEvent } from "react";
import { useDictionary } from "../../i18n/useDictionary";
import { copyText } from "../../answer";
import { Icon, type IconName } from "../icons";
import { openPath, openPathWith, showPathInFolder } from "../native";
import type { ArtifactLike } from "../types";
import { baseName } from "../../platform/paths";

export const COPIED_MS = 900;
export const FAILED_MS = 1_900;
const EDGE = 8;

function kindIcon(kind: string | undefined): IconName {
  if (kind === "folder") return "folder";
  if (kind === "xlsx" || kind === "csv") return "sheet";
  return "file";
}

type Action = "open" | "openWith" | "copyPath" | "reveal";

/** A result file that an undo of the task's changes took away: named, marked, and not offered. */
function RemovedCard({ name, path, note }: { name: string; path: string; note: string }) {
  return (
    <div className="artifact-card removed" title={path}>
      <div className="artifact-main">
        <Icon name="file" size={20} />
        <span className="artifact-text">
          <span className="artifact-name">{name}</span>
          <span className="artifact-path">{path}</span>
          <span className="artifact-removed">{note}</span>
        </span>
      </div>
    </div>
  );
}

export function ArtifactCard({ artifact, removed = false }: { artifact: ArtifactLike; removed?: boolean }) {
  const t = useDictionary().chat.execution.artifact;
  const path = artifact.path ?? "";
  const name = artifact.name || baseName(path);
  if (removed) return <RemovedCard name={name} path={path} note={t.removedByUndo} />;
  return <OfferedCard artifact={artifact} name={name} path={path} />;
}

function OfferedCard({ artifact, name, path }: { artifact: ArtifactLike; name: string; path: string }) {
  const t = useDictionary().chat.execution.artifact;
  const [openFailed, setOpenFailed] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [flash, setFlash] = useState<string | null>(null);
  const card = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const [style, setStyle] = useState<CSSProperties>({});
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const close = () => {
    setMenu(null);
    setFlash(null);
  };

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  useEffect(() => {
    if (!menu) return;
    const onPress = (e: Event) => {
      if (!menuRef.current?.contains(e.target as Node)) close();
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    window.addEventListener("mousedown", onPress, true);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("scroll", close, true);
    window.addEventListener("resize", close);
    window.addEventListener("blur", close);
    document.documentElement.addEventListener("mouseleave", close);
    return () => {
      window.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("blur", close);
      document.documentElement.removeEventListener("mouseleave", close);
    };
  }, [menu]);

  useLayoutEffect(() => {
    if (!menu || !menuRef.current) return;
    const rect = menuRef.current.getBoundingClientRect();
    const maxX = window.innerWidth - rect.width - EDGE;
    let top = menu.y;
    if (menu.y + rect.height > window.innerHeight - EDGE) top = menu.y - rect.height;
    setStyle({ left: Math.max(EDGE, Math.min(menu.x, maxX)), top: Math.max(EDGE, Math.min(top, window.innerHeight - rect.height - EDGE)) });
    menuRef.current.querySelector<HTMLButtonElement>("button")?.focus();
  }, [menu]);

  const open = async () => {
    try {
      await openPath(path);
      setOpenFailed(false);
    } catch {
      setOpenFailed(true);
    }
  };

  const run = async (action: Action) => {
    const failures: Record<Action, string> = { open: t.openFailed, openWith: t.openWithFailed, copyPath: t.copyFailed, reveal: t.revealFailed };
    let ok = true;
    try {
      if (action === "open") await openPath(path);
      else if (action === "openWith") await openPathWith(path);
      else if (action === "reveal") await showPathInFolder(path);
      else ok = await copyText(path);
    } catch {
      ok = false;
    }
    if (ok && action !== "copyPath") return close();
    setFlash(ok ? t.pathCopied : failures[action]);
    timer.current = setTimeout(close, ok ? COPIED_MS : FAILED_MS);
  };

  const onContext = (e: MouseEvent) => {
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY });
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
      e.preventDefault();
      const rect = card.current?.getBoundingClientRect();
      setMenu({ x: (rect?.left ?? 0) + 12, y: (rect?.bottom ?? 0) - 6 });
    }
  };

  const items: [Action, string][] = [
    ["open", t.open],
    ...(artifact.kind === "folder" ? [] : ([["openWith", t.openWith]] as [Action, string][])),
    ["copyPath", t.copyPath],
    ["reveal", t.reveal],
  ];

  return (
    <div className="artifact-card" ref={card} onContextMenu={onContext}>
      <button type="button" className="artifact-main" onClick={() => void open()} onKeyDown={onKey} title={path} aria-label={t.menu(name)}>
        <Icon name={kindIcon(artifact.kind)} size={20} />
        <span className="artifact-text">
          <span className="artifact-name">{name}</span>
          <span className="artifact-path">{path}</span>
        </span>
      </button>
      {openFailed ? (
        <p className="artifact-error">
          {t.openFailed}: {path}
        </p>
      ) : null}
      {menu ? (
        <div className="context-menu" role="menu" ref={menuRef} style={{ position: "fixed", ...style }}>
          {flash ? (
            <p className="context-flash" role="status">
              {flash}
            </p>
          ) : (
            items.map(([action, label]) => (
              <button key={action} type="button" role="menuitem" onClick={() => void run(action)}>
                {label}
              </button>
            ))
          )}
        </div>
      ) : null}
    </div>
  );
}
