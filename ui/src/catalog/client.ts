// The page's one client of native tool calls (platform/native/toolCall.ts) and the
// catalog's rules for a call's arguments in the task's working folder.

import { resolveToolArgs } from "../platform/paths";
import { toolDefinition } from "./catalog";

export {
  CANCEL_GRACE_MS,
  NOT_IN_SHELL_TEXT,
  STOPPED_BEFORE_START_TEXT,
  STOPPED_NO_ANSWER_TEXT,
  cancelNativeTool,
  executeNativeTool,
  fileExists,
  type FileExistence,
  type ToolArtifact,
  type ToolCall,
  type ToolRequest,
  type ToolResponse,
} from "../platform/native/toolCall";

/** A copy of the arguments with relative path values joined to the working folder. */
export function joinArgsToWorkspace<T>(args: T, workingFolder: string): T {
  if (args === null || typeof args !== "object" || Array.isArray(args)) return args;
  return resolveToolArgs(args as Record<string, unknown>, workingFolder) as T;
}

/** Today's attachment folder, by the user's own calendar, for email_get_attachment without a destination. */
export function defaultAttachmentFolder(now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `Почта/${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

/**
 * A call's arguments as the runner sends them: unchanged without a working
 * folder or for a pathless tool, otherwise joined to the folder (unknown
 * names included); a saved attachment without a destination goes to the
 * day's mail folder.
 */
export function argsForWorkspace(name: string, args: unknown, workingFolder: string | null | undefined, now: Date = new Date()): unknown {
  if (!workingFolder || toolDefinition(name)?.pathless) return args;
  let out = args;
  if (name === "email_get_attachment" && out !== null && typeof out === "object" && !Array.isArray(out)) {
    const given = out as Record<string, unknown>;
    if (typeof given.destination !== "string") out = { ...given, destination: defaultAttachmentFolder(now) };
  }
  return joinArgsToWorkspace(out, workingFolder);
}
