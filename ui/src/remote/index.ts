export { RemoteSection, cleanDeviceName, DEVICE_NAME_MAX, type RemoteSectionProps } from "./RemoteSection";
export { RemoteButton, type RemoteButtonProps } from "./RemoteButton";
export { useMainWindowRemote, pageRemote, type RemoteView } from "./useRemote";
export { RemoteController, remoteAvailable, socketWanted, KEEP_AWAKE_KEY, type RemoteSnapshot } from "./controller";
export { APP_HINT_KEY, readAppHint } from "./hint";
export { Hub, HubChain, parseRemoteState, activeLinks, type RemoteState, type RemoteLink, type Channel } from "./hub";
export { PhoneInbox, type CommandResult, type InboxCommand, type PhoneWorkspace } from "./inbox";
export { ViewPublisher, buildPhoneTaskView, type PhoneTaskView, type PhoneChat } from "./views";
