// send_to_phone: files of this computer handed to the phone app of a task
// that came from it, at most 10 per call and 20 per task.

import { MAX_FILES_PER_HAND_OVER, MAX_PHONE_FILES_PER_TASK, nativeUpload, type PhoneFile } from "../../attachments/phone";
import type { AgentRuntime } from "../runtime/AgentRuntime";
import type { ToolResult } from "../runtime/task";

const pathKey = (path: string) => path.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
const nameOf = (path: string) => path.replace(/\\/g, "/").replace(/\/+$/, "").split("/").pop() || path;

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  const m = (error as { message?: unknown } | null)?.message;
  return typeof m === "string" ? m : String(error);
}

export async function sendToPhone(rt: AgentRuntime, args: Record<string, unknown>, signal: AbortSignal): Promise<ToolResult> {
  if (rt.task?.remote?.channel !== "app") {
    return { ok: false, error: "Отправить файл на телефон можно только в задаче из приложения ВЕЛОРА на телефоне." };
  }
  const seen = new Set<string>();
  const paths: string[] = [];
  for (const raw of Array.isArray(args.paths) ? args.paths : typeof args.paths === "string" ? [args.paths] : []) {
    if (typeof raw !== "string" || !raw.trim()) continue;
    const path = raw.trim();
    if (seen.has(pathKey(path))) continue;
    seen.add(pathKey(path));
    paths.push(path);
  }
  if (paths.length === 0) return { ok: false, error: "Нужен хотя бы один путь к файлу в paths." };
  if (paths.length > MAX_FILES_PER_HAND_OVER) {
    return { ok: false, error: "За один раз — не больше 10 файлов. Остальные упакуй в ZIP через create_archive и отправь архивом." };
  }
  const upload = rt.callbacks.uploadToPhone ?? nativeUpload;
  const before = ((rt.task.phoneFiles ?? []) as PhoneFile[]).filter((f) => f && typeof f.path === "string");
  const known = new Set(before.map((f) => pathKey(f.path)));
  const added: PhoneFile[] = [];
  const sent: string[] = [];
  const failed: string[] = [];
  for (const path of paths) {
    const name = nameOf(path);
    if (signal.aborted) {
      failed.push(`Не отправила «${name}»: задача остановлена`);
      continue;
    }
    if (known.has(pathKey(path))) {
      sent.push(name);
      continue;
    }
    if (before.length + added.length >= MAX_PHONE_FILES_PER_TASK) {
      failed.push(`Не отправила «${name}»: в одну задачу помещается не больше 20 файлов — упакуй остальные в ZIP`);
      continue;
    }
    try {
      const stored = await upload(path);
      added.push({ fileId: stored.fileId, name: stored.name || name, size: stored.size ?? null, path } as PhoneFile);
      known.add(pathKey(path));
      sent.push(stored.name || name);
    } catch (error) {
      failed.push(`Не отправила «${name}»: ${messageOf(error)}`);
    }
  }
  if (added.length && rt.task) rt.patch({ phoneFiles: [...before, ...added] });
  if (sent.length === 0) return { ok: false, error: failed.join("\n") };
  const data: Record<string, unknown> = {
    message: [`Отправила на телефон: ${sent.join(", ")}`, ...failed].join("\n"),
    sent,
    failed,
    note: "Файлы придут человеку в приложение вместе с итогом задачи.",
  };
  if (typeof args.caption === "string" && args.caption) data.caption = args.caption.slice(0, 300);
  return { ok: true, data };
}
