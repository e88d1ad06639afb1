// One task under its request: the answer, the result files, the review of
// its changes, and the disclosure of its plan, checks and steps.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { changeKeyPath, taskFileChanges } from "../../agent/files";
import { finishedTaskState } from "../../agent/runtime/outcome";
import { AnswerView } from "../../answer";
import { useDictionary } from "../../i18n/useDictionary";
import { Icon, type IconName } from "../icons";
import { openPath } from "../native";
import { FileChangesReview } from "../review/FileChangesReview";
import type { Dictionary } from "../../i18n/dictionaries";
import { wordedText, type WordArg } from "../../i18n/worded";
import { asArray, asText, isFinal, isLive, type ArtifactLike, type CheckLike, type TaskLike } from "../types";
import { ArtifactCard } from "./ArtifactCard";
import { taskHeadline } from "./headline";
import { buildStepGroups, formatStepDuration, screenshotCaption, splitResultFiles, type StepGroup, type StepItem } from "./steps";

export const VISIBLE_GROUPS = 6;

export interface TaskViewProps {
  task: TaskLike;
  running: boolean;
  onStop?(): void;
  onRetry?(): void;
  onContinueCredits?(): void;
  patchTask?(patch: Record<string, unknown>): void;
  onOpenMemory?(): void;
  /** Cards under the disclosure: credits, permission, question, connect. */
  cards?: ReactNode;
  now?: () => number;
}

function planIcon(status: string, taskStatus: string): IconName {
  if (status === "completed") return "check";
  if (status === "failed" || (status === "active" && taskStatus === "failed")) return "cross";
  if (status === "stopped" || (status === "active" && !isLive(taskStatus))) return "stopMark";
  if (status === "active") return "spinner";
  return "dot";
}

// A check line in the language of the moment; a record written before its words were kept, or
// with words this dictionary no longer has, shows the text it was written with.
function checkText(d: Dictionary, check: CheckLike, field: "title" | "detail"): string {
  const key = field === "title" ? check.titleKey : check.detailKey;
  const args = field === "title" ? check.titleArgs : check.detailArgs;
  return (typeof key === "string" ? wordedText(d, { key, args: args as WordArg[] | undefined }) : null) ?? asText(check[field]);
}

function checkIcon(status: string): IconName {
  return status === "pass" ? "check" : status === "fail" ? "cross" : status === "unknown" ? "alert" : "dot";
}

function disclosureIcon(task: TaskLike): IconName {
  const status = asText(task.status);
  if (status === "waiting_credits" || (status === "stopped" && task.creditsWait)) return "credits";
  if (isLive(status)) return "spinner";
  // A task that answered but whose actions did not all go through ended, but not as asked; one
  // whose action the person did not allow ended as the person chose, with no mark of a fault.
  const state = finishedTaskState(task);
  if (state === "completed") return "check";
  if (state === "declined") return "stopMark";
  return "alert";
}

/** The files the task made that an undo of its changes has since taken away, by key path. */
function removedByUndo(task: TaskLike): Set<string> {
  const reverted = new Set(asArray<string>(task.fileChangesReview?.reverted));
  if (reverted.size === 0) return new Set();
  return new Set(taskFileChanges(task as never).filter((c) => c.kind === "created" && reverted.has(c.key)).map((c) => changeKeyPath(c.path)));
}

function Screenshots({ files }: { files: ArtifactLike[] }) {
  return (
    <div className="step-shots">
      {files.map((f, i) => (
        <button key={i} type="button" className="link" onClick={() => void openPath(asText(f.path)).catch(() => undefined)}>
          {screenshotCaption(asText(f.path), i, files.length)}
        </button>
      ))}
    </div>
  );
}

function Item({ item, bare }: { item: StepItem; bare: boolean }) {
  const [open, setOpen] = useState(false);
  const body = item.kind === "call" ? [item.args, item.result].filter(Boolean) : [item.result].filter(Boolean);
  if (bare && body.length === 0 && item.files.length === 0) return null;
  // A call the person did not allow says so in words, not as a system's error text.
  const declinedCall = item.kind === "call" && item.declined;
  return (
    <li className={`step-item ${item.kind}${item.failed ? " failed" : ""}${item.declined ? " declined" : ""}${item.pending ? " pending" : ""}`}>
      {item.kind === "call" ? (
        <button type="button" className="step-item-head" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
          {bare ? null : <span className="step-item-title">{item.title}</span>}
          {item.durationMs !== null ? <span className="step-duration">{formatStepDuration(item.durationMs)}</span> : null}
        </button>
      ) : bare ? null : (
        <span className="step-item-title">{item.title}</span>
      )}
      {declinedCall ? (
        <>
          {open && item.args ? <pre className="step-body">{item.args}</pre> : null}
          {item.result ? <p className="step-note">{item.result}</p> : null}
        </>
      ) : (item.kind === "note" || open || bare || (item.failed && item.result !== "")) && body.length > 0 ? (
        // A failed call says why without unfolding: its error is the step's detail.
        <pre className="step-body">{(item.kind === "call" && !open ? body.slice(-1) : body).join("\n\n")}</pre>
      ) : null}
      {item.files.length > 0 ? <Screenshots files={item.files} /> : null}
    </li>
  );
}

// A pause carries the credits mark the task's line has while it waits; a step the person did not
// allow the mark of a step not run; the closing step of a task not done the mark of the task's line.
const GROUP_ICONS: Record<StepGroup["status"], IconName> = { running: "spinner", failed: "cross", ok: "check", declined: "stopMark", paused: "credits", ended: "alert" };

function Group({ group, startOpen }: { group: StepGroup; startOpen: boolean }) {
  const [open, setOpen] = useState(startOpen);
  const icon: IconName = GROUP_ICONS[group.status];
  const heading = group.target ? `${group.label} — ${group.target}` : group.label;
  // One item that only repeats the group's heading is shown without its title.
  const single = group.items.length === 1 && (group.items[0].title === group.label || group.items[0].title === heading);
  return (
    <li className={`step-group status-${group.status}`}>
      <button type="button" className="step-group-head" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        <Icon name={icon} className={group.status === "running" ? "spin" : undefined} />
        <span className="step-label">
          {heading}
          {group.count > 1 ? ` · ${group.count}` : ""}
        </span>
        {group.durationMs !== null ? <span className="step-duration">{formatStepDuration(group.durationMs)}</span> : null}
      </button>
      {open ? (
        <ul className="step-items">
          {group.items.map((item) => (
            <Item key={item.id} item={item} bare={single} />
          ))}
        </ul>
      ) : null}
    </li>
  );
}

export function StepList({ groups, all, live }: { groups: StepGroup[]; all: boolean; live: boolean }) {
  const t = useDictionary().chat.execution;
  const [more, setMore] = useState(false);
  const list = useRef<HTMLUListElement>(null);
  const shown = all || more ? groups : groups.slice(-VISIBLE_GROUPS);
  useEffect(() => {
    const el = list.current;
    if (!live || !el) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= 80) el.scrollTop = el.scrollHeight;
  });
  return (
    <>
      {!all && !more && groups.length > VISIBLE_GROUPS ? (
        <button type="button" className="link more-steps" onClick={() => setMore(true)}>
          {t.moreSteps(groups.length - VISIBLE_GROUPS)}
        </button>
      ) : null}
      <ul className="step-list" ref={list}>
        {shown.map((g, i) => (
          <Group key={g.id} group={g} startOpen={live && g.status === "running" && i === shown.length - 1} />
        ))}
      </ul>
    </>
  );
}

function MemoryMark({ changes, onOpenMemory }: { changes: { action?: string; text?: string }[]; onOpenMemory?(): void }) {
  const t = useDictionary().chat.memory;
  const [open, setOpen] = useState(false);
  return (
    <div className="memory-mark">
      <button type="button" className="link" title={t.updatedTitle} aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        <Icon name="memory" /> {t.updated}
      </button>
      {open ? (
        <>
          <ul>
            {changes.map((c, i) => (
              <li key={i}>{c.action === "remove" ? t.removed(asText(c.text)) : asText(c.text)}</li>
            ))}
          </ul>
          {onOpenMemory ? (
            <button type="button" className="link" onClick={onOpenMemory}>
              {t.manage}
            </button>
          ) : null}
        </>
      ) : null}
    </div>
  );
}

export function TaskView({ task, running, onStop, onRetry, onContinueCredits, patchTask, onOpenMemory, cards, now = Date.now }: TaskViewProps) {
  const d = useDictionary();
  const t = d.chat.execution;
  const [opened, setOpened] = useState(false);
  const [moreFiles, setMoreFiles] = useState(false);
  const [, tick] = useState(0);
  const status = asText(task.status);
  const live = isLive(status);
  const final = isFinal(status);
  const headline = taskHeadline(task, now());
  const icon = disclosureIcon(task);
  useEffect(() => {
    if (!headline.ticking) return;
    const timer = setInterval(() => tick((n) => n + 1), 1_000);
    return () => clearInterval(timer);
  }, [headline.ticking]);

  const summary = asText(task.summary).trim();
  const answer = final ? summary || (status === "failed" ? t.fallbackFailed : status === "stopped" ? t.fallbackStopped : "") : "";
  const files = splitResultFiles(task);
  const removed = removedByUndo(task);
  const gone = (a: ArtifactLike) => removed.has(changeKeyPath(asText(a.path)));
  const groups = buildStepGroups(task);
  const plan = asArray<{ id?: string; title?: string; status?: string }>(task.plan).filter((s) => typeof s === "object");
  const checks = asArray<CheckLike>(task.checks).filter((c) => typeof c === "object" && c !== null);
  const calls = asArray(task.toolCalls).length;
  const stoppedForCredits = status === "stopped" && Boolean(task.creditsWait);
  const showDisclosure = live || plan.length > 0 || asArray(task.logs).length > 0 || calls > 0 || (stoppedForCredits && onContinueCredits);
  const memory = asArray<{ action?: string; text?: string }>(task.memoryChanges).filter((m) => typeof m === "object");
  const refund = task.creditsRefund;

  return (
    <div className={`task-view status-${status || "unknown"}`}>
      {answer ? <AnswerView text={answer} revealKey={asText(task.id) || null} arrivedAt={task.finishedAt ?? null} /> : null}
      {files.shown.length > 0 ? (
        <div className="result-files">
          {files.shown.map((a, i) => (
            <ArtifactCard key={`${a.path}-${i}`} artifact={a} removed={gone(a)} />
          ))}
          {files.more.length > 0 ? (
            moreFiles ? (
              files.more.map((a, i) => <ArtifactCard key={`m-${a.path}-${i}`} artifact={a} removed={gone(a)} />)
            ) : (
              <button type="button" className="link" onClick={() => setMoreFiles(true)}>
                {t.moreFiles(files.more.length)}
              </button>
            )
          ) : null}
        </div>
      ) : null}
      {final && !running ? (
        <>
          {patchTask ? <FileChangesReview task={task as never} patchTask={patchTask} /> : null}
          {memory.length > 0 ? <MemoryMark changes={memory} onOpenMemory={onOpenMemory} /> : null}
        </>
      ) : null}
      {showDisclosure ? (
        <div className="task-disclosure">
          <div className="disclosure-row">
            <button type="button" className="disclosure-toggle" aria-expanded={opened} onClick={() => setOpened((v) => !v)}>
              <Icon name={icon} className={icon === "spinner" ? "spin" : undefined} />
              <span className="headline">{headline.text}</span>
            </button>
            {live && task.narration?.text ? <span className="narration">{task.narration.text}</span> : null}
            {headline.hint ? <span className="long-hint">{headline.hint}</span> : null}
            {stoppedForCredits && onContinueCredits ? (
              <button type="button" className="small-button" onClick={onContinueCredits}>
                {t.continueFromHere}
              </button>
            ) : null}
            {status === "failed" && onRetry ? (
              <button type="button" className="small-button" onClick={onRetry}>
                {t.retry}
              </button>
            ) : null}
            {live && onStop ? (
              <button type="button" className="small-button task-stop" onClick={onStop}>
                <Icon name="stop" size={12} />
                {t.stop}
              </button>
            ) : null}
          </div>
          {live || opened ? (
            <div className="disclosure-details">
              {opened && plan.length > 0 ? (
                <ol className="task-plan">
                  {plan.map((s, i) => (
                    <li key={s.id ?? i}>
                      <Icon name={planIcon(asText(s.status), status)} /> {asText(s.title)}
                    </li>
                  ))}
                </ol>
              ) : null}
              {opened && checks.length > 0 ? (
                <ul className="task-checks">
                  {checks.map((c, i) => (
                    <li key={c.id ?? i} title={checkText(d, c, "detail")}>
                      <Icon name={checkIcon(asText(c.status))} /> {checkText(d, c, "title")}
                    </li>
                  ))}
                </ul>
              ) : null}
              <StepList groups={groups} all={opened} live={live} />
              {opened ? (
                <p className="disclosure-footer">
                  {t.actions(calls)}
                  {final ? ` · ${typeof task.durationMs === "number" && Number.isFinite(task.durationMs) ? formatStepDuration(task.durationMs) : "—"}` : ""}
                </p>
              ) : null}
            </div>
          ) : null}
        </div>
      ) : null}
      {refund?.state === "refunded" && typeof refund.credits === "number" && refund.credits > 0 ? <p className="credits-refunded">{t.creditsRefunded(refund.credits)}</p> : null}
      {cards}
    </div>
  );
}
