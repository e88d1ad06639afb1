import { requiredCall } from "../../ipc/conventions";

/** One completion from a provider the user set up, made by the shell (the key never leaves it). */
export function chatCompletion(request: Record<string, unknown>): Promise<unknown> {
  return requiredCall<unknown>("chat_completion", { request });
}
