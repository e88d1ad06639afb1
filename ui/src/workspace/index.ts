// The chat workspace of the main window. The frame mounts `Sidebar` in its
// sidebar slot, `AppHeader` in its title bar and `ChatView` in its chat area,
// and keeps one `useAttachments` holder for the window.

import "./workspace.css";

export { ChatView, type ChatViewProps, type SubmitInput } from "./ChatView";
export { Composer, AttachmentChip, DictationStatus, type ComposerProps, type VoiceState, type ForegroundWindow, type AccessMode, type FolderChip } from "./composer/Composer";
export { useAttachments, FILE_DROP_EVENT, type AttachmentsHolder, type FileDropEvent } from "./composer/attachments";
export { composerRules } from "./composer/rules";
export { MessageList, RequestView, type MessageListProps, type PendingRequests, type FocusRequest } from "./timeline/MessageList";
export { TaskView } from "./timeline/TaskView";
export { buildStepGroups, splitResultFiles, isScreenshot } from "./timeline/steps";
export { ArtifactCard } from "./timeline/ArtifactCard";
export { FileChangesReview, PreviewDialog, undoChange } from "./review/FileChangesReview";
export { PermissionCard, QuestionCard, ConnectCard, type PermissionCardRequest, type QuestionCardRequest, type ConnectCardRequest, type MailConnector, type DictationContext } from "./cards/Cards";
export { Sidebar, AppHeader, AppMenu, ChatHeader, shownTitle, type SidebarProps, type AppHeaderProps, type AppMenuProps, type ChatHeaderProps, type MenuItem, type SectionTile } from "./nav/Sidebar";
export { useNavigationHistory } from "./nav/history";
export { SearchDialog, NotificationsBell, ConfirmDialog, ProblemReportDialog, type ConfirmRequest } from "./search/Screens";
export { searchChats } from "./search/search";
export { buildNotifications, readSince, loadSeen, saveSeen, AttentionWatcher, type Wait, type NotificationItem } from "./notify/notifications";
export { RatingBar, FeedbackDialog, sendAppFeedback, recordSent } from "./notify/Feedback";
export { BrowserPane, type BrowserPaneProps } from "./browser/BrowserPane";
export type { ChatLike, MessageLike, TaskLike } from "./types";
