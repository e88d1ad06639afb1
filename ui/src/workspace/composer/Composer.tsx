// The input area under the active chat: field, chips, the attach and the
// computer-access menus, dictation, send and stop.

import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { useDictionary } from "../../i18n/useDictionary";
import { attachmentLabel } from "../../attachments/list";
import { Icon, type IconName } from "../icons";
import { usePopover } from "../usePopover";
import type { AttachmentInfo } from "../native";
import { composerRules, contextChipText } from "./rules";
import { baseName } from "../../platform/paths";

export interface ForegroundWindow {
  windowId: number | string;
  appName: string;
  windowTitle?: string | null;
  stillOpen?: boolean;
}

export interface VoiceStatus {
  tone?: string;
  icon?: string;
  text: string;
  /** Why, when the failure says so (no connection, …). */
  detail?: string;
  action?: { label: string; run(): void } | null;
}

export interface VoiceState {
  available: boolean;
  recording: boolean;
  toggle(): void;
  draft?: string;
  status?: VoiceStatus | null;
  levelRef?: RefObject<number>;
  /** Puts away the note of a dictation that is over. */
  dismiss?(): void;
}

export interface FolderChip {
  path: string;
  onOpen(): void;
  onRemove(): void;
}

export type AccessMode = "consequence" | "full";

export interface ComposerProps {
  value: string;
  onChange(value: string): void;
  busy: boolean;
  steer?: boolean;
  disabled?: boolean;
  disabledReason?: string | null;
  placeholder?: string | null;
  onSubmit(): void;
  onStop(): void;
  attachments: AttachmentInfo[];
  dragging?: boolean;
  attachmentNotice?: string | null;
  onAttachFiles(): void;
  onAttachDirectory(): void;
  onRemoveAttachment(path: string): void;
  onPaste?(event: ClipboardEvent<HTMLTextAreaElement>): boolean;
  dropHandlers?: { onDragOver(e: { preventDefault(): void }): void; onDragLeave(): void; onDrop(e: { preventDefault(): void }): void };
  folders?: FolderChip[];
  context?: { window: ForegroundWindow | null; omitted: boolean; onOmit(): void } | null;
  voice?: VoiceState | null;
  access?: { mode: AccessMode; onChange(mode: AccessMode): void } | null;
  credits?: ReactNode;
}

function kindIcon(item: AttachmentInfo): IconName {
  if (item.kind === "missing") return "missing";
  if (item.kind === "directory") return "folder";
  return item.image ? "image" : "file";
}

/** The dictation status line, also used by the question card and the record sections. */
export function DictationStatus({ status, levelRef, hide }: { status: VoiceStatus; levelRef?: RefObject<number>; hide?: { label: string; run(): void } | null }) {
  const meter = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (status.icon !== "level" || !levelRef) return;
    let frame = 0;
    const tick = () => {
      const level = Math.max(0, Math.min(1, Number(levelRef.current) || 0));
      meter.current?.style.setProperty("--voice-level", level.toFixed(3));
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [status.icon, levelRef]);
  const icon: IconName = status.icon === "paused" ? "pause" : status.icon === "silent" || status.icon === "denied" ? "alert" : status.icon === "limit" ? "credits" : "mic";
  return (
    <div className={`dictation-status tone-${status.tone ?? "info"}`} role="status">
      {status.icon === "level" ? (
        <span className="voice-meter" ref={meter} aria-hidden="true">
          <i />
          <i />
          <i />
          <i />
        </span>
      ) : (
        <Icon name={icon} />
      )}
      <span className="dictation-text">
        {status.text}
        {status.detail ? <span className="dictation-detail">{status.detail}</span> : null}
      </span>
      {status.action ? (
        <button type="button" className="link" onClick={() => status.action?.run()}>
          {status.action.label}
        </button>
      ) : null}
      {hide ? (
        <button type="button" className="link dictation-hide" onClick={hide.run}>
          {hide.label}
        </button>
      ) : null}
    </div>
  );
}

export function AttachmentChip({ item, disabled, onRemove }: { item: AttachmentInfo; disabled: boolean; onRemove(): void }) {
  const t = useDictionary().chat.attachments;
  return (
    <div className={`attachment-chip kind-${item.kind}`} title={item.path}>
      {item.thumbnail ? <img className="attachment-thumb" src={item.thumbnail} alt="" /> : <Icon name={kindIcon(item)} size={18} />}
      <span className="attachment-text">
        <span className="attachment-name">{item.name}</span>
        <span className="attachment-sub">{attachmentLabel(item)}</span>
      </span>
      <button type="button" className="chip-remove" aria-label={t.removeItem(item.name)} title={t.remove} disabled={disabled} onClick={onRemove}>
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}

function AttachMenu({ disabled, onFiles, onFolder }: { disabled: boolean; onFiles(): void; onFolder(): void }) {
  const t = useDictionary().chat.attachments;
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const refs = useRef([button, menu]).current;
  usePopover(open, () => setOpen(false), refs, button);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  return (
    <div className="menu-anchor">
      <button ref={button} type="button" className="icon-button" title={t.attach} aria-label={t.attach} aria-haspopup="menu" aria-expanded={open} disabled={disabled} onClick={() => setOpen((v) => !v)}>
        <Icon name="paperclip" />
      </button>
      {open ? (
        <div ref={menu} className="popover-menu attach-menu" role="menu" aria-label={t.whatToAttach}>
          <button type="button" role="menuitem" onClick={() => (setOpen(false), onFiles())}>
            <Icon name="file" /> {t.addFile}
          </button>
          <button type="button" role="menuitem" onClick={() => (setOpen(false), onFolder())}>
            <Icon name="folder" /> {t.addFolder}
          </button>
          <p className="menu-hint">{t.hint}</p>
        </div>
      ) : null}
    </div>
  );
}

function AccessMenu({ mode, onChange }: { mode: AccessMode; onChange(mode: AccessMode): void }) {
  const t = useDictionary().chat.accessMode;
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const refs = useRef([button, menu]).current;
  usePopover(open, () => setOpen(false), refs, button);
  const modes: AccessMode[] = ["consequence", "full"];
  return (
    <div className="menu-anchor">
      <button ref={button} type="button" className="access-button" aria-label={t.buttonLabel(t.modes[mode].title)} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        <Icon name="shield" /> {t.modes[mode].title}
      </button>
      {open ? (
        <div ref={menu} className="popover-menu access-menu" role="menu" aria-label={t.title}>
          <p className="menu-title">{t.title}</p>
          {modes.map((m) => (
            <button
              key={m}
              type="button"
              role="menuitemradio"
              aria-checked={m === mode}
              onClick={() => {
                setOpen(false);
                if (m !== mode) onChange(m);
              }}
            >
              <span className="menu-item-title">{t.modes[m].title}</span>
              <span className="menu-item-hint">{t.modes[m].hint}</span>
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function Composer(props: ComposerProps) {
  const t = useDictionary().chat;
  const voice = props.voice ?? null;
  const draft = voice?.draft ?? "";
  const rules = composerRules(
    {
      text: props.value,
      attachments: props.attachments.length,
      busy: props.busy,
      steer: props.steer === true,
      disabled: props.disabled === true,
      disabledReason: props.disabledReason,
      dragging: props.dragging === true,
      dictationDraft: draft !== "",
      placeholder: props.placeholder,
    },
    t.composer,
  );
  const chipsDisabled = props.busy && props.steer !== true;
  const files = props.attachments.filter((item) => item.kind !== "directory");
  const context = props.context;
  const showContext = context?.window && !context.omitted && !props.busy;
  const showDictate = voice?.available && (!props.busy || props.steer);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    if (rules.canSend) props.onSubmit();
  };

  const overlay = draft ? `${props.value}${props.value === "" || /\s$/.test(props.value) ? "" : " "}` : "";

  return (
    <div className={`composer${props.dragging ? " dragging" : ""}${props.busy ? " busy" : ""}`} {...(props.dropHandlers ?? {})}>
      {props.folders && props.folders.length > 0 ? (
        <div className="folder-chips">
          {props.folders.map((folder) => (
            <div key={folder.path} className="folder-chip">
              <button type="button" className="folder-open" title={t.composer.folderOpen(folder.path)} onClick={folder.onOpen}>
                <Icon name="folder" /> {baseName(folder.path)}
              </button>
              <button type="button" className="chip-remove" aria-label={t.composer.folderRemove} title={t.composer.folderRemove} disabled={props.busy} onClick={folder.onRemove}>
                <Icon name="x" size={14} />
              </button>
            </div>
          ))}
        </div>
      ) : null}
      <div className="composer-box">
        {files.length > 0 || showContext ? (
          <div className="attachment-chips">
            {files.map((item) => (
              <AttachmentChip key={item.path} item={item} disabled={chipsDisabled} onRemove={() => props.onRemoveAttachment(item.path)} />
            ))}
            {showContext && context?.window ? (
              <div className="context-chip" title={t.composer.contextTitle}>
                <Icon name="window" />
                <span>{contextChipText(context.window.appName, context.window.windowTitle, context.window.stillOpen !== false, t.composer.contextClosed)}</span>
                <button type="button" className="chip-remove" aria-label={t.composer.contextOmit} onClick={context.onOmit}>
                  <Icon name="x" size={14} />
                </button>
              </div>
            ) : null}
          </div>
        ) : null}
        {props.attachmentNotice ? (
          <p className="attachment-notice" role="status">
            {props.attachmentNotice}
          </p>
        ) : null}
        <div className="composer-field">
          <textarea
            className="composer-input"
            aria-label={t.composer.placeholder}
            value={props.value}
            placeholder={rules.placeholder}
            disabled={rules.fieldDisabled}
            rows={1}
            onChange={(e) => props.onChange(e.target.value)}
            onKeyDown={onKeyDown}
            onPaste={(e) => {
              props.onPaste?.(e);
            }}
          />
          {draft ? (
            <div className="dictation-overlay" aria-hidden="true">
              {overlay}
              <span className="dictation-draft">{draft}</span>
            </div>
          ) : null}
        </div>
        {voice?.status ? (
          <DictationStatus
            status={voice.status}
            levelRef={voice.levelRef}
            // A note of a dictation that is over (a failure, "heard nothing") can be put away, as in the sections.
            hide={voice.recording || !voice.dismiss || (voice.status.action as { putsAway?: boolean } | null | undefined)?.putsAway ? null : { label: t.banner.dismiss, run: voice.dismiss }}
          />
        ) : null}
        <div className="composer-footer">
          <AttachMenu disabled={rules.fieldDisabled} onFiles={props.onAttachFiles} onFolder={props.onAttachDirectory} />
          {props.access ? <AccessMenu mode={props.access.mode} onChange={props.access.onChange} /> : null}
          <span className="composer-spacer" />
          {props.credits}
          {showDictate ? (
            <button type="button" className={`icon-button dictate${voice?.recording ? " recording" : ""}`} aria-label={voice?.recording ? t.composer.stopRecording : t.composer.dictate} aria-pressed={voice?.recording} onClick={() => voice?.toggle()}>
              <Icon name="mic" />
            </button>
          ) : null}
          {rules.showStop ? (
            <button type="button" className="icon-button stop" aria-label={t.composer.stop} title={t.composer.stop} onClick={props.onStop}>
              <Icon name="stop" />
            </button>
          ) : null}
          {rules.showSend ? (
            <button type="button" className="send-button" aria-label={rules.sendLabel} title={rules.sendLabel} disabled={!rules.canSend} onClick={props.onSubmit}>
              <Icon name="send" />
            </button>
          ) : null}
        </div>
      </div>
    </div>
  );
}
