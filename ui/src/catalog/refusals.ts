// Why the runner refuses a call before it runs, the texts the model gets,
// and how refusals of one batch of calls count toward a tier escalation.

export type RefusalReason =
  | "unknown_tool"
  | "disabled_by_operator"
  | "screen_guard"
  | "not_enabled"
  | "malformed_arguments"
  | "invalid_arguments"
  | "missing_program"
  | "conversion_guard";

const fill = (template: string, values: Record<string, string>) =>
  template.replace(/\{(\w+)\}/g, (whole, key: string) => (key in values ? values[key] : whole));

export const REFUSAL_TEXTS = {
  unknownTool: "Инструмент {name} не существует",
  unknownToolHint: ". Возможно, ты имела в виду {nearest}",
  mailActionDisabled:
    "Действие {name} временно отключено администратором сервиса. Скажи пользователю, что эта операция с почтой сейчас недоступна, и сделай остальное.",
  toolDisabled: "Инструмент {name} отключён администратором сервиса. Выполни задачу другим способом.",
  sendToPhoneOnly: "send_to_phone есть только в задаче из приложения ВЕЛОРА на телефоне. Назови файл и папку в итоге.",
  unavailableHere: "Инструмент {name} здесь недоступен: компьютера человека в этой задаче нет. Выполни задачу другим способом.",
  screenDenied:
    "Группа computer недоступна: эта задача не про экран, и смотреть на чужие окна нельзя. Если не хватает данных, спроси их у пользователя через ask_user.",
  notEnabled: "Инструмент {name} сейчас не подключён. Сначала вызови enable_tools.",
  repeated:
    "Этот вызов с теми же аргументами уже отклонён {count} раз: исправь аргументы или выбери другой инструмент.",
} as const;

export function unknownToolText(name: string, nearest: string | null): string {
  const text = fill(REFUSAL_TEXTS.unknownTool, { name });
  return nearest ? text + fill(REFUSAL_TEXTS.unknownToolHint, { nearest }) : text;
}

export function refusalText(key: Exclude<keyof typeof REFUSAL_TEXTS, "unknownTool" | "unknownToolHint">, name = "", count = 0): string {
  return fill(REFUSAL_TEXTS[key], { name, count: String(count) });
}

/** How a refusal marks its batch: lacking a tool, a protocol error, or nothing. */
export function refusalMark(reason: RefusalReason): "lacks_tool" | "protocol_error" | null {
  if (reason === "not_enabled") return "lacks_tool";
  if (
    reason === "disabled_by_operator" ||
    reason === "missing_program" ||
    reason === "conversion_guard" ||
    reason === "screen_guard"
  ) {
    return null;
  }
  return "protocol_error";
}

export interface BatchMarks {
  protocolError: boolean;
  lacksTool: boolean;
  admitted: boolean;
  /** Some call of the batch was refused, whatever the kind. */
  rejected?: boolean;
}

export interface StrikeState {
  strikes: number;
  /** The previous batch had a protocol error or lacked a tool (the hint was given then). */
  previousMarked: boolean;
}

export const STRIKES_TO_ESCALATE = 2;

/**
 * The strike count after one batch. A batch with a protocol error strikes; one
 * that only lacked a tool strikes when the batch before was marked too. At two
 * strikes the runner escalates the tier (reason tool_protocol) and the count
 * starts again; a clean batch with an admitted call resets it.
 */
export function afterBatch(state: StrikeState, batch: BatchMarks): { state: StrikeState; escalate: boolean } {
  const marked = batch.protocolError || batch.lacksTool;
  let strikes = state.strikes;
  if (batch.protocolError || (batch.lacksTool && state.previousMarked)) strikes += 1;
  else if (batch.admitted && !marked && !batch.rejected) strikes = 0;
  const escalate = strikes >= STRIKES_TO_ESCALATE;
  // After an escalation the model starts afresh: the hint counts as not given yet.
  return { state: { strikes: escalate ? 0 : strikes, previousMarked: escalate ? false : marked }, escalate };
}
