// The task queue and submission of the main window: the part of the chat
// services that brings the agent and the tool catalog with it. The main window
// loads this module on its own once the first screen is on (submit/mainWindow.ts).

import { MainQueue } from "../chats/queue";
import type { ChatList } from "../chats/store";
import { Submitter } from "./submit";

export function createTaskServices(list: ChatList): { queue: MainQueue; submitter: Submitter } {
  const queue = new MainQueue(list);
  return { queue, submitter: new Submitter(list, queue) };
}
