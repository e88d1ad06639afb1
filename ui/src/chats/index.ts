export * from "./types";
export { displayTitle, isPlaceholderTitle, newTaskTitle, shortTitle, cleanTitle } from "./titles";
export { normaliseChat, normaliseChats, repairInterruptedTask, createChat, mergeChats } from "./normalise";
export { ChatList, type ChatListSnapshot, type NewChatOptions } from "./store";
export { mainChatList, useChatList } from "./mainList";
