// Argument blocks that several tools share, defined once.

import { anyValue, bool, int, num, oneOf, operationList, str, type ArgSchema } from "./schema";

export const SHEET_OPERATIONS = [
  "set_cell",
  "set_range",
  "append_rows",
  "insert_rows",
  "delete_rows",
  "insert_columns",
  "delete_columns",
  "set_number_format",
  "set_style",
  "set_column_width",
  "autofilter",
  "freeze",
  "add_sheet",
  "rename_sheet",
  "delete_sheet",
  "merge",
] as const;

/** The fields of a spreadsheet operation after `op` (xlsx_edit, excel_apply). */
export const SHEET_OPERATION_FIELDS: Record<string, ArgSchema> = {
  sheet: str("Имя листа; по умолчанию первый лист"),
  cell: str("Адрес одной ячейки, например B2"),
  range: str("Диапазон текстом, например A1:E1; не объект и не массив"),
  start: str("set_range: левая верхняя ячейка блока"),
  rows: anyValue(
    "set_range и append_rows: массив строк, каждая — массив значений; freeze: сколько строк закрепить (число)",
  ),
  start_column: str("append_rows: буква колонки, с которой начинать"),
  at: anyValue(
    "insert_rows и delete_rows: номер строки с 1; insert_columns и delete_columns: буква или номер с 1",
  ),
  count: int("Сколько строк или колонок; по умолчанию 1", { minimum: 1 }),
  format: str("Числовой формат Excel"),
  bold: bool(),
  italic: bool(),
  size: num("Размер шрифта"),
  wrap: bool("Переносить текст по словам"),
  fill: str("Цвет заливки в hex, вида \"#DDDDDD\""),
  font_color: str("Цвет текста в hex"),
  column: str("set_column_width: буква колонки"),
  width: num(undefined, { exclusiveMinimum: 0 }),
  cols: int("freeze: сколько колонок закрепить", { minimum: 0 }),
  name: str("add_sheet и rename_sheet: имя листа"),
  value: anyValue("set_cell: число, текст или логическое значение"),
  formula: str("set_cell: формула, например \"=C3*D3\""),
};

export function sheetOperations(description: string): ArgSchema {
  return operationList(SHEET_OPERATIONS, SHEET_OPERATION_FIELDS, description);
}

/** The fields of a Word operation after `op`; docx_edit adds `blocks` and `source`. */
export const WORD_OPERATION_FIELDS: Record<string, ArgSchema> = {
  find: str("replace: что искать, уникальный фрагмент"),
  replace: str("replace: на что заменить"),
  ignore_case: bool("replace: искать без учёта регистра"),
  values: { type: "object", description: "fill: карта «метка → текст», например \"{{ФИО}}\"" },
  text: str("Текст абзаца, заголовка, вставки или комментария"),
  style: str("Имя стиля Word"),
  bold: bool(),
  level: int("append_heading: уровень заголовка", { minimum: 1, maximum: 3 }),
  rows: { type: "array", description: "append_table: строки, каждая — массив ячеек" },
  header: bool("append_table: первая строка — заголовок; по умолчанию true"),
  anchor_text: str("Якорь вставки: уникальный фрагмент до 255 символов"),
  contains: str("delete_paragraph: фрагмент внутри абзаца"),
};

export const DOCX_EXTRA_FIELDS: Record<string, ArgSchema> = {
  blocks: {
    type: "array",
    items: { type: "object" },
    description: "append_blocks: блоки в формате create_docx, продолжающие документ",
  },
  source: str("append_blocks: вместо blocks — путь к Markdown-файлу, записанному через write_file"),
};

/** The element locator of the browser tools, in its fixed order. */
export const LOCATOR_FIELDS: Record<string, ArgSchema> = {
  selector: str("CSS-селектор элемента"),
  text: str("Видимый текст элемента"),
  role: str("ARIA-роль элемента (button, link, textbox…)"),
  name: str("Доступное имя элемента вместе с role"),
  label: str("Подпись поля (label)"),
  placeholder: str("Placeholder поля"),
  test_id: str("Атрибут data-testid"),
  frame_url: str("Часть адреса iframe, если элемент внутри него"),
};

export function locator(without: readonly string[] = []): Record<string, ArgSchema> {
  const out: Record<string, ArgSchema> = {};
  for (const [key, value] of Object.entries(LOCATOR_FIELDS)) if (!without.includes(key)) out[key] = value;
  return out;
}

/** One finance operation, the items of finance_add's `operations`. */
export const FINANCE_OPERATION: ArgSchema = {
  type: "object",
  properties: {
    type: oneOf(
      ["expense", "income", "transfer", "balance"],
      "expense — расход; income — доход (доход в категорию расходов — возврат); transfer — перевод между своими счетами; balance — на счёте сейчас N, поправка остатка",
    ),
    amount: anyValue("Число в валюте счёта, как сказал человек (1200, 250.5); для balance — новый остаток"),
    category: str(
      "Точное имя одной из категорий человека; его подходящая категория важнее встроенной; если ни одна не подходит — не указывать, запись попадёт в «Прочее»",
    ),
    account: str(
      "Точное имя одного из счетов человека; без него — последний использованный счёт; несуществующий счёт — спросить, не подменять похожим",
    ),
    to_account: str("Только transfer: счёт-получатель"),
    to_amount: anyValue("transfer между счетами в разных валютах: сколько пришло, в валюте счёта-получателя"),
    date: str("YYYY-MM-DD; без неё — сегодня; расход или доход позже сегодняшнего дня (до года вперёд) — это план, а не операция"),
    repeat: oneOf(
      ["none", "week", "month", "year"],
      "Только расход и доход, когда человек сказал «каждую неделю / месяц / год»: запись становится регулярным планом",
    ),
    time: str("HH:MM, если названо"),
    counterparty: str("Где или кому: магазин, сервис"),
    note: str("Что осталось от фразы и важно человеку"),
    currency: str(
      "Код валюты, если человек её назвал: записи всегда в валюте счёта, другая валюта отклоняется, а не пересчитывается",
    ),
  },
  required: ["type", "amount"],
  additionalProperties: false,
};
