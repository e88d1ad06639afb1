// Stored chats that name one folder and its file in every place a chat keeps a name, for the suites
// of how stored names are read.

import { taskFileChanges } from "../agent/files";
import { attachmentPaths, parseAttachmentBlock } from "../attachments/block";
import type { StoredChat } from "./preload";
import type { ChatRecord, ChatTask } from "./types";

const AT = "2026-03-01T10:00:00.000Z";

/**
 * A chat as a build stored it, naming the folder `folder` (and its file итог.txt) in every place a
 * chat keeps a name: its working folder, the attachments of the request, of an amendment and of the
 * user's message, result files, calls' path arguments and result files, file changes, phone files.
 */
export function storedChat(id: string, folder: string, marked: boolean): StoredChat {
  const file = `${folder}/итог.txt`;
  const block = `Сверь\n\nПрикреплено:\n- ${file}\n- ${folder} (папка)`;
  const artifact = { name: "итог.txt", path: file, kind: "file" };
  const task = {
    id: `${id}-t`,
    title: "Сверка",
    request: block,
    amendments: [{ id: `${id}-am`, text: `И это\n\nПрикреплено:\n- ${file}` }],
    plan: [],
    logs: [],
    provider: "velora",
    model: "auto",
    usage: { inputTokens: 0, cachedInputTokens: 0, outputTokens: 0 },
    startedAt: AT,
    status: "completed",
    source: "main",
    events: [],
    heartbeatAt: AT,
    summary: `Готово: ${file}`,
    artifacts: [artifact],
    toolCalls: [
      { call: { id: "c1", name: "write_file", args: { path: file, content: file } }, result: { ok: true, artifacts: [artifact] }, durationMs: 1 },
      { call: { id: "c2", name: "email_send", args: { attachments: [file], body: file } }, result: { ok: true }, durationMs: 1 },
      { call: { id: "c3", name: "apply_file_plan", args: { moves: [{ from: file, to: `${folder}/старое.txt` }] } }, result: { ok: true }, durationMs: 1 },
    ],
    fileChanges: [
      { key: `created:${file}`, kind: "created", path: file },
      { key: `moved:${folder}/старое.txt`, kind: "moved", path: `${folder}/старое.txt`, from: file, backupId: `20260301-итог\\xE9.txt` },
    ],
    phoneFiles: [{ fileId: "f1", name: "итог.txt", size: 4, path: file }],
  };
  return {
    id,
    title: "Сверка",
    titleSource: "user",
    createdAt: AT,
    updatedAt: AT,
    workspacePath: folder,
    ...(marked ? { nameForm: "shown" } : {}),
    messages: [
      { id: `${id}-u`, role: "user", content: block, createdAt: AT },
      { id: `${id}-a`, role: "assistant", content: `Готово: ${file}`, createdAt: AT, task },
    ],
  };
}

/** Every name the chat keeps, in the order storedChat puts them. */
export function namesOf(chat: ChatRecord): string[] {
  const [user, answer] = chat.messages;
  const task = answer.task as ChatTask & { phoneFiles: Array<{ path: string }> };
  const calls = task.toolCalls as Array<{ call: { args: Record<string, any> }; result: { artifacts?: Array<{ path: string }> } }>;
  const changes = taskFileChanges(task);
  return [
    chat.workspacePath!,
    ...parseAttachmentBlock(user.content).attachments.map((a) => a.path),
    ...attachmentPaths(task.request),
    ...attachmentPaths(task.amendments[0].text),
    task.artifacts[0].path,
    calls[0].call.args.path,
    calls[0].result.artifacts![0].path,
    calls[1].call.args.attachments[0],
    calls[2].call.args.moves[0].from,
    changes[0].path,
    changes[1].from!,
    task.phoneFiles[0].path,
  ];
}
