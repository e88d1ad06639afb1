// Callers tell these apart by name, so they survive being passed across
// module copies and structured clones.

export class VaultNotSavedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "VaultNotSavedError";
  }
}

export class VaultConflictError extends Error {
  constructor(message: "conflict" | "erased") {
    super(message);
    this.name = "VaultConflictError";
  }
}

export const isNotSaved = (e: unknown): boolean => (e as { name?: unknown } | null)?.name === "VaultNotSavedError";
export const isConflict = (e: unknown): boolean => (e as { name?: unknown } | null)?.name === "VaultConflictError";

export const NOT_SAVED_TEXT = "Не записалось: нет связи с сервером ВЕЛОРЫ, ничего не сохранено. Скажи человеку, что записать не вышло, — пусть повторит позже.";
export const CONFLICT_TEXT =
  "Не записалось: эту запись успели изменить на другом устройстве (или раздел очистили). Ничего не сохранено. Перечитай запись и, если правка ещё нужна, повтори её.";

/** The message of any failure value, for `lastError` and the not-saved error. */
export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") return (error as { message: string }).message;
  return String(error);
}
