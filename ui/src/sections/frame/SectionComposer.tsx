// The section's composer: the main composer's attachment chips, paste and
// drop handling and dictation, with the section's own texts, the manual
// entry and a stop for the running task. While the task's question is open,
// what is typed here answers it.

import { type KeyboardEvent } from "react";
import { AttachmentChip, DictationStatus } from "../../workspace/composer/Composer";
import type { AttachmentsHolder } from "../../workspace/composer/attachments";
import { Icon } from "../../workspace/icons";
import type { VoiceInput } from "../../voice/useVoiceInput";
import type { FrameTexts } from "./texts";

export interface SectionComposerProps {
  texts: FrameTexts;
  value: string;
  onChange(text: string): void;
  /** The running task asks a question: the text is its answer. */
  answering: boolean;
  /** The section's task runs or waits: the stop stands. */
  live: boolean;
  /** The queue still holds the section's task (also for a moment after its stop): no new message. */
  busy: boolean;
  locked: boolean;
  lockReason: string | null;
  attachments: AttachmentsHolder;
  voice: VoiceInput | null;
  onSubmit(): void;
  onStop(): void;
  onManual?: () => void;
}

export function SectionComposer(props: SectionComposerProps) {
  const { texts: t, attachments: holder, voice } = props;
  const files = holder.attachments.filter((a) => a.kind !== "directory");
  const spoken = voice?.draft ?? "";
  const hasText = props.value.trim() !== "";
  // A running task takes no new message; its question takes text only.
  const canSend = !props.locked && (props.answering ? hasText : !props.live && !props.busy && (hasText || files.length > 0));
  const placeholder = spoken
    ? ""
    : props.locked
      ? props.lockReason || t.placeholder
      : props.answering
        ? t.answerPlaceholder ?? t.placeholder
        : files.length > 0
          ? t.filesPlaceholder
          : t.placeholder;

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    if (canSend) props.onSubmit();
  };

  return (
    <form
      className={`frame-composer${holder.dragging ? " dragging" : ""}`}
      {...holder.browserDropHandlers}
      onSubmit={(e) => {
        e.preventDefault();
        if (canSend) props.onSubmit();
      }}
    >
      {files.length > 0 && (
        <div className="attachment-chips">
          {files.map((item) => (
            <AttachmentChip key={item.path} item={item} disabled={props.live} onRemove={() => holder.remove(item.path)} />
          ))}
        </div>
      )}
      {holder.notice && (
        <p className="attachment-notice" role="status">
          {holder.notice}
        </p>
      )}
      {/* Over the field, not under it: the window's bottom edge never cuts a note of dictation. */}
      {/* A dock's status line can be put away; a note of a dictation that is over gets «Скрыть». */}
      {voice?.status && (
        <DictationStatus
          status={voice.status}
          levelRef={voice.levelRef}
          hide={voice.recording || voice.status.action?.putsAway ? null : { label: t.hide, run: voice.dismiss }}
        />
      )}
      <div className="frame-composer-row">
        <button
          type="button"
          className="icon-button frame-attach"
          aria-label={t.attach}
          title={t.attachTitle}
          disabled={props.locked || props.answering}
          onClick={() => void holder.attachFiles(t.pickerTitle)}
        >
          <Icon name="paperclip" />
        </button>
        <div className="frame-field">
          <input
            aria-label={t.label ?? t.placeholder}
            placeholder={placeholder}
            value={props.value}
            disabled={props.locked}
            onChange={(e) => props.onChange(e.target.value)}
            onKeyDown={onKeyDown}
            onPaste={(e) => void holder.handlePaste(e)}
          />
          {spoken && (
            <div className="frame-dictation-overlay" aria-hidden="true">
              {props.value && !/\s$/.test(props.value) ? `${props.value} ` : props.value}
              <span className="dictation-draft">{spoken}</span>
            </div>
          )}
        </div>
        {voice && (voice.available || voice.recording) && (
          <button
            type="button"
            className={`icon-button dictate${voice.recording ? " recording" : ""}`}
            aria-label={voice.recording ? t.stopDictation : t.dictate}
            title={voice.recording ? t.stopDictation : t.dictate}
            aria-pressed={voice.recording}
            onClick={() => voice.toggle()}
          >
            <Icon name="mic" />
          </button>
        )}
        {props.onManual && (
          <button type="button" className="button-quiet frame-manual" title={t.manual} onClick={props.onManual}>
            <Icon name="plus" />
            <span className="frame-compact-label">{t.manual}</span>
          </button>
        )}
        {props.live && (
          <button type="button" className="button-quiet frame-stop" aria-label={t.stop} title={t.stop} onClick={props.onStop}>
            <Icon name="stop" size={14} /> <span className="frame-compact-label">{t.stop}</span>
          </button>
        )}
        <button type="submit" className="button-primary frame-send" title={t.send} disabled={!canSend}>
          <Icon name="send" className="frame-compact-icon" />
          <span className="frame-compact-label">{t.send}</span>
        </button>
      </div>
    </form>
  );
}
