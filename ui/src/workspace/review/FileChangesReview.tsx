// Under a finished task: what it changed on disk, what each change was, and a
// way back for each of them or for all at once.

import { useEffect, useState } from "react";
import { useDictionary } from "../../i18n/useDictionary";
import { formatBytes } from "../../i18n/format";
import { executeNativeTool } from "../../platform/native/toolCall";
import { randomUuid } from "../../platform/uuid";
import { explainError } from "../../platform/backend";
import {
  changeLabel,
  changeName,
  changePathToOpen,
  changingCommandCount,
  oldLocationDisplay,
  parentDisplay,
  revertFailureText,
  taskFileChanges,
  undoPlan,
  type FileChange,
  type TaskWithChanges,
} from "../../agent/files";
import { fileChangePreview } from "../../platform/native/files";
import { Dialog } from "../Dialog";
import { Icon, type IconName } from "../icons";
import { openPath } from "../native";

export const ROWS_BEFORE_MORE = 5;
export const ROWS_LIMIT = 6;
const UNDO_FAILED = "Не удалось вернуть файл";

export interface ReviewTask extends TaskWithChanges {
  id?: string;
}

export interface ReviewProps {
  task: ReviewTask;
  patchTask(patch: { fileChangesReview: { reverted: string[]; confirmedAt?: string | null } }): void;
}

function icon(change: FileChange): IconName {
  if (change.directory || change.kind === "unpacked") return "folder";
  if (change.kind === "deleted") return "trash";
  if (change.kind === "restored") return "undo";
  return "file";
}

/** Runs the undo calls of one change in order; the first answer that is not ok stops it. */
export async function undoChange(change: FileChange): Promise<{ ok: true } | { ok: false; error: string }> {
  for (const call of undoPlan(change)) {
    let answer: { ok?: boolean; error?: unknown };
    try {
      answer = await executeNativeTool({ id: `undo-${randomUuid()}`, name: call.name, args: call.args });
    } catch (error) {
      return { ok: false, error: typeof error === "string" ? error : error instanceof Error ? error.message : UNDO_FAILED };
    }
    if (answer?.ok !== true) return { ok: false, error: typeof answer?.error === "string" && answer.error ? answer.error : UNDO_FAILED };
  }
  return { ok: true };
}

interface PreviewAnswer {
  kind?: string;
  hunks?: { old_start?: number; new_start?: number; lines?: { t?: string; s?: string }[] }[];
  added?: number;
  removed?: number;
  truncated?: boolean;
  old_bytes?: number | null;
  new_bytes?: number | null;
}

export function PreviewDialog({ change, onClose }: { change: FileChange; onClose(): void }) {
  const t = useDictionary().chat.fileChanges.preview;
  const [state, setState] = useState<{ loading: true } | { loading: false; answer?: PreviewAnswer; error?: string }>({ loading: true });
  useEffect(() => {
    let gone = false;
    fileChangePreview<PreviewAnswer>(change.path, change.backupId ?? null).then(
      (answer) => !gone && setState({ loading: false, answer: answer ?? {} }),
      async (error) => {
        const text = await explainError(error, { surface: "files" });
        if (!gone) setState({ loading: false, error: text });
      },
    );
    return () => {
      gone = true;
    };
  }, [change.path, change.backupId]);
  const answer = !state.loading ? state.answer : undefined;
  const counts =
    answer?.kind === "text"
      ? [answer.added ? `+${answer.added}` : "", answer.removed ? `−${answer.removed}` : ""].filter(Boolean).join(" ")
      : "";
  const subtitle = `${changeLabel(change)}${counts ? ` · ${counts}` : ""}`;
  let body;
  if (state.loading) body = <p className="preview-note">{t.comparing}</p>;
  else if (state.error !== undefined) body = <p className="preview-error">{`${t.failed}. ${state.error}`}</p>;
  else if (answer?.kind === "binary") {
    const known = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n);
    const size = (n: unknown) => (known(n) ? formatBytes(n) : t.absent);
    // With no previous version there are no two sizes to set side by side and no copy kept of one.
    body = (
      <p className="preview-note">
        {!known(answer.old_bytes) && known(answer.new_bytes) ? t.createdBinary(formatBytes(answer.new_bytes)) : t.binary(size(answer.old_bytes), size(answer.new_bytes))}
      </p>
    );
  } else if (answer?.kind === "directory") body = <p className="preview-note">{t.directory}</p>;
  else if (answer?.kind === "missing") body = <p className="preview-note">{t.missing}</p>;
  else {
    const hunks = Array.isArray(answer?.hunks) ? answer!.hunks : [];
    body = (
      <div className="preview-diff">
        {hunks.length === 0 ? <p className="preview-note">{t.unchanged}</p> : null}
        {hunks.map((hunk, i) => (
          <div key={i} className="diff-hunk">
            {i > 0 ? <div className="diff-gap">⋯</div> : null}
            {(Array.isArray(hunk?.lines) ? hunk.lines : []).map((line, j) => (
              <div key={j} className={`diff-line ${line?.t === "+" ? "added" : line?.t === "-" ? "removed" : "same"}`}>
                <span className="diff-sign">{line?.t === "+" || line?.t === "-" ? line.t : " "}</span>
                <span className="diff-text">{line?.s || " "}</span>
              </div>
            ))}
          </div>
        ))}
        {answer?.truncated ? <p className="preview-note">{t.truncated}</p> : null}
      </div>
    );
  }
  return (
    <Dialog title={t.title(changeName(change.path))} subtitle={subtitle} onClose={onClose} closeLabel={t.close} className="preview-dialog">
      {body}
    </Dialog>
  );
}

export function FileChangesReview({ task, patchTask }: ReviewProps) {
  const dict = useDictionary();
  const t = dict.chat.fileChanges;
  const openFailedText = dict.chat.execution.artifact.openFailed;
  const changes = taskFileChanges(task);
  const commands = changingCommandCount(task);
  const review = task.fileChangesReview ?? {};
  const reverted = new Set(Array.isArray(review.reverted) ? review.reverted : []);
  const accepted = Boolean(review.confirmedAt);
  const [open, setOpen] = useState(!accepted);
  const [showAll, setShowAll] = useState(false);
  const [running, setRunning] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [openFailed, setOpenFailed] = useState<Record<string, boolean>>({});
  const [preview, setPreview] = useState<FileChange | null>(null);
  const revertedRef = useState(() => ({ keys: reverted }))[0];
  revertedRef.keys = reverted;

  if (changes.length === 0 && commands === 0) return null;
  if (changes.length === 0) return <p className="commands-line">{t.commands(false, commands)}</p>;

  const canUndo = (c: FileChange) => !reverted.has(c.key) && undoPlan(c).length > 0;
  const allUndone = changes.every((c) => reverted.has(c.key));
  const headline = accepted ? t.headline.confirmed(changes.length) : allUndone ? t.headline.reverted(changes.length) : t.headline.pending(changes.length);
  const limited = changes.length > ROWS_LIMIT && !showAll;
  const rows = limited ? changes.slice(0, ROWS_BEFORE_MORE) : changes;

  const undoOne = async (change: FileChange): Promise<void> => {
    setErrors((e) => ({ ...e, [change.key]: "" }));
    setRunning(change.key);
    const result = await undoChange(change);
    if (result.ok) {
      const keys = [...new Set([...revertedRef.keys, change.key])];
      revertedRef.keys = new Set(keys);
      patchTask({ fileChangesReview: { reverted: keys, confirmedAt: review.confirmedAt ?? null } });
    } else {
      const failure = await revertFailureText(result.error);
      setErrors((e) => ({ ...e, [change.key]: failure.heading ? `${failure.heading}. ${failure.text}` : failure.text }));
    }
    setRunning(null);
  };

  const undoAll = async () => {
    setShowAll(true);
    for (const change of changes) if (canUndo(change) && !revertedRef.keys.has(change.key)) await undoOne(change);
  };

  const openChange = async (change: FileChange, path: string) => {
    try {
      await openPath(path);
      setOpenFailed((f) => ({ ...f, [change.key]: false }));
    } catch {
      setOpenFailed((f) => ({ ...f, [change.key]: true }));
    }
  };

  return (
    <section className="file-changes">
      <button type="button" className="file-changes-toggle" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        <Icon name={open ? "chevronDown" : "chevronRight"} /> {headline}
      </button>
      {open ? (
        <>
          <ul className="file-change-rows">
            {rows.map((change) => {
              const undone = reverted.has(change.key);
              const target = changePathToOpen(change, undone);
              const name = changeName(change.path);
              const where = change.kind === "moved" && !undone ? ` · ${t.movedFrom(oldLocationDisplay(change))}` : parentDisplay(change.path) ? ` · ${parentDisplay(change.path)}` : "";
              return (
                <li key={change.key} className={`file-change-row kind-${change.kind}${undone ? " undone" : ""}`}>
                  <Icon name={icon(change)} />
                  <div className="file-change-text">
                    {target ? (
                      <button type="button" className="link file-change-name" onClick={() => void openChange(change, target)}>
                        {name}
                      </button>
                    ) : (
                      <span className="file-change-name">{name}</span>
                    )}
                    <span className="file-change-sub">{undone ? t.revertedAsWas : `${changeLabel(change)}${where}`}</span>
                    {errors[change.key] ? <p className="file-change-error" role="alert">{errors[change.key]}</p> : null}
                    {openFailed[change.key] ? <p className="file-change-error">{openFailedText}</p> : null}
                  </div>
                  {!undone && change.kind !== "unpacked" && !change.directory ? (
                    <button type="button" className="link" onClick={() => setPreview(change)}>
                      {t.whatChanged}
                    </button>
                  ) : null}
                  {undone ? (
                    <span className="file-change-done">{t.reverted}</span>
                  ) : canUndo(change) ? (
                    <button type="button" className="small-button" disabled={running !== null} onClick={() => void undoOne(change)}>
                      {running === change.key ? <Icon name="spinner" className="spin" /> : <Icon name="undo" />} {t.revert}
                    </button>
                  ) : null}
                </li>
              );
            })}
          </ul>
          {limited ? (
            <button type="button" className="link" onClick={() => setShowAll(true)}>
              {t.more(changes.length - ROWS_BEFORE_MORE)}
            </button>
          ) : null}
          {commands > 0 ? <p className="commands-line">{t.commands(true, commands)}</p> : null}
          {!accepted && changes.some(canUndo) ? (
            <div className="file-changes-actions">
              <button type="button" className="small-button" disabled={running !== null} onClick={() => void undoAll()}>
                {t.revertAll}
              </button>
              <button
                type="button"
                className="small-button primary"
                disabled={running !== null}
                onClick={() => {
                  patchTask({ fileChangesReview: { reverted: [...reverted], confirmedAt: new Date().toISOString() } });
                  setOpen(false);
                }}
              >
                {t.keep}
              </button>
            </div>
          ) : null}
        </>
      ) : null}
      {preview ? <PreviewDialog change={preview} onClose={() => setPreview(null)} /> : null}
    </section>
  );
}

