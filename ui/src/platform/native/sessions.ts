import { fireAndForget, optionalCall } from "../../ipc/conventions";

export function sessionLoad(chatId: string): Promise<string | null> {
  return optionalCall<string | null>("session_load", { chatId }, null).then((text) => text ?? null);
}

export function sessionAppend(chatId: string, lines: string): Promise<void> {
  return optionalCall<unknown>("session_append", { chatId, lines }, undefined).then(() => undefined);
}

export function sessionWrite(chatId: string, content: string): Promise<void> {
  return optionalCall<unknown>("session_write", { chatId, content }, undefined).then(() => undefined);
}

export function sessionDelete(chatId: string): Promise<void> {
  return fireAndForget("session_delete", { chatId });
}

export function sessionPrune(keep: string[]): Promise<void> {
  return fireAndForget("session_prune", { keep });
}
