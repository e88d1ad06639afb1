// The chat area of the main window: the chat's header, its message list and
// the composer under it, and the chat's in-app browser beside them.

import type { ReactNode } from "react";
import { composeWithAttachments } from "../attachments/block";
import { BrowserPane, type BrowserPaneProps } from "./browser/BrowserPane";
import { Composer, type AccessMode, type ForegroundWindow, type VoiceState } from "./composer/Composer";
import type { AttachmentsHolder } from "./composer/attachments";
import { ChatHeader, type ChatHeaderProps } from "./nav/Sidebar";
import { MessageList, type MessageListProps } from "./timeline/MessageList";
import type { ChatLike } from "./types";
import "./workspace.css";

/** What a submit hands over: the text with its attachment block, the new working folder, the context. */
export interface SubmitInput {
  text: string;
  workingFolder: string | null;
  desktopContext: ForegroundWindow | null;
}

export interface ChatViewProps extends Omit<MessageListProps, "chat"> {
  chat: ChatLike;
  draft: string;
  onDraftChange(text: string): void;
  /** The chat has a waiting or running task. */
  busy: boolean;
  steer?: boolean;
  disabled?: boolean;
  disabledReason?: string | null;
  placeholder?: string | null;
  /** Resolves true when the submit was accepted: the draft and the attachments are then cleared. */
  onSubmit(input: SubmitInput): Promise<boolean> | boolean;
  onStop(): void;
  /** The main window's one attachments holder, keyed by this chat. */
  attachments: AttachmentsHolder;
  /** The chat's working folder and the starter workspace, for the folder chip. */
  workingFolder?: string | null;
  starterWorkspace?: string | null;
  onWorkingFolderChange?(path: string | null): void;
  onOpenFolder?(path: string): void;
  context?: { window: ForegroundWindow | null; omitted: boolean; onOmit(): void } | null;
  voice?: VoiceState | null;
  access?: { mode: AccessMode; onChange(mode: AccessMode): void } | null;
  credits?: ReactNode;
  header?: ChatHeaderProps | null;
  browser?: BrowserPaneProps | null;
  /** Shown over the list (banners of the frame). */
  banner?: ReactNode;
}

export function ChatView(props: ChatViewProps) {
  const holder = props.attachments;
  const list = holder.attachments;
  const folders = list.filter((a) => a.kind === "directory");
  const folderChips =
    folders.length > 0
      ? folders.map((f) => ({ path: f.path, onOpen: () => props.onOpenFolder?.(f.path), onRemove: () => holder.remove(f.path) }))
      : props.workingFolder && props.workingFolder !== props.starterWorkspace
        ? [
            {
              path: props.workingFolder,
              onOpen: () => props.onOpenFolder?.(props.workingFolder as string),
              onRemove: () => props.onWorkingFolderChange?.(props.starterWorkspace ?? null),
            },
          ]
        : [];

  const submit = async () => {
    const text = composeWithAttachments(props.draft, list);
    if (!text.trim()) return;
    const lastFolder = folders.length > 0 ? folders[folders.length - 1].path : null;
    const context = props.context && !props.context.omitted ? props.context.window : null;
    const accepted = await props.onSubmit({ text, workingFolder: lastFolder, desktopContext: context });
    if (accepted) {
      holder.clear(props.chat.id);
      props.onDraftChange("");
    }
  };

  return (
    <div className={`chat-view${props.browser ? " with-browser" : ""}`}>
      <div className="chat-column">
        {props.header ? <ChatHeader {...props.header} /> : null}
        {props.banner}
        <MessageList {...props} chat={props.chat} />
        <Composer
          value={props.draft}
          onChange={props.onDraftChange}
          busy={props.busy}
          steer={props.steer}
          disabled={props.disabled}
          disabledReason={props.disabledReason}
          placeholder={props.placeholder}
          onSubmit={() => void submit()}
          onStop={props.onStop}
          attachments={list}
          dragging={holder.dragging}
          attachmentNotice={holder.notice}
          onAttachFiles={() => void holder.attachFiles()}
          onAttachDirectory={() => void holder.attachDirectory()}
          onRemoveAttachment={holder.remove}
          onPaste={(e) => holder.handlePaste(e)}
          dropHandlers={holder.browserDropHandlers}
          folders={folderChips}
          context={props.context}
          voice={props.voice}
          access={props.access}
          credits={props.credits}
        />
      </div>
      {props.browser ? <BrowserPane {...props.browser} /> : null}
    </div>
  );
}
