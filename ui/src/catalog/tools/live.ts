// Tools that work inside a running Excel or Word.

import { WORD_OPERATION_FIELDS, sheetOperations } from "../blocks";
import { bool, defineTool, list, num, oneOf, operationList, record, str, strings, type ToolDefinition } from "../schema";

const book = () => str("Имя или путь книги; по умолчанию активная");
const doc = () => str("Имя или путь документа; по умолчанию активный");

export function excelAppTools(): ToolDefinition[] {
  return [
    defineTool(
      "excel_open_books",
      "safe",
      "Книги, открытые в Excel: имя, путь к файлу, сохранена ли (saved), листы с размерами, активный лист и выделение. Вызывай первым: без него неизвестно, с какой книгой работать. Если Excel не запущен, в ответе running false.",
      {},
      [],
      { group: "excel_app", stage: "excelBooks", consequenceFree: true },
    ),
    defineTool(
      "excel_read",
      "confirm",
      "Прочитай открытую книгу: range (A1:D50), или \"selection\" — выделение пользователя, или без range — весь лист страницами (limit и offset строк, по умолчанию 200); formulas true добавляет формулы; book — имя или путь (по умолчанию активная книга), sheet (по умолчанию активный лист). Значения типизированы: числа — числами, даты — 2026-09-05.",
      {
        book: book(),
        sheet: str("Лист; по умолчанию активный"),
        range: str("Диапазон или \"selection\""),
        formulas: bool("Добавить формулы"),
        limit: num("Строк на странице; по умолчанию 200"),
        offset: num("Сколько строк пропустить"),
      },
      [],
      { group: "excel_app", stage: "excelRead", consequenceFree: true },
    ),
    defineTool(
      "excel_apply",
      "confirm",
      "Измени открытую книгу на месте; файл сохраняется в резервную копию перед первой правкой, и эти правки нельзя отменить кнопкой отмены в программе. Операции — те же, что у xlsx_edit; формулы пиши в английском синтаксисе (русские имена функций и \";\" преобразуются). На диск ничего не пишется: сохранение — excel_save, по слову пользователя.",
      { book: book(), operations: sheetOperations("Операции по порядку") },
      ["operations"],
      { group: "excel_app", stage: "excelEdit", consequenceFree: true },
    ),
    defineTool(
      "excel_pivot",
      "confirm",
      "Построй настоящую сводную таблицу Excel на новом листе открытой книги. Источник — sheet и range с заголовком (без range — вся область данных листа; итоговые строки не входят в диапазон); rows и columns — имена полей из заголовка; values — {field, func: \"sum\", \"count\", \"avg\", \"min\", \"max\", \"count_nums\" или \"product\", caption, format}; target_sheet — имя нового листа (по умолчанию «Сводная»). preview в ответе содержит значения сводной — итоги бери из него. На диск ничего не пишется.",
      {
        book: book(),
        sheet: str("Лист-источник"),
        range: str("Диапазон с заголовком"),
        rows: strings("Поля строк"),
        columns: strings("Поля колонок"),
        values: list(
          record(
            {
              field: str("Поле"),
              func: oneOf(["sum", "count", "avg", "min", "max", "count_nums", "product"], "Функция итога"),
              caption: str("Подпись"),
              format: str("Числовой формат"),
            },
            ["field"],
          ),
          "Поля значений",
          { minItems: 1 },
        ),
        target_sheet: str("Новый лист; по умолчанию «Сводная»"),
        name: str("Имя сводной таблицы"),
      },
      ["values"],
      { group: "excel_app", stage: "excelPivot", consequenceFree: true },
    ),
    defineTool(
      "excel_chart",
      "confirm",
      "Добавь диаграмму в открытую книгу из range (подписи категорий в первой колонке, ряды с названиями в первой строке): type \"column\" по умолчанию, или \"column_stacked\", \"bar\", \"bar_stacked\", \"line\", \"line_markers\", \"pie\", \"doughnut\", \"area\", \"scatter\"; title; series_in \"columns\" или \"rows\"; target_sheet (по умолчанию тот же лист, справа от данных); data_labels; legend false скрывает легенду. На диск ничего не пишется.",
      {
        book: book(),
        sheet: str("Лист"),
        range: str("Диапазон данных"),
        type: oneOf(
          ["column", "column_stacked", "bar", "bar_stacked", "line", "line_markers", "pie", "doughnut", "area", "scatter"],
          "Тип диаграммы",
        ),
        title: str("Заголовок"),
        series_in: oneOf(["columns", "rows"], "Ряды в колонках или строках"),
        target_sheet: str("Лист для диаграммы"),
        data_labels: bool("Подписи данных"),
        legend: bool("Показывать легенду"),
        name: str("Имя диаграммы"),
        width: num("Ширина"),
        height: num("Высота"),
      },
      ["range"],
      { group: "excel_app", stage: "excelChart", consequenceFree: true },
    ),
    defineTool(
      "excel_save",
      "confirm",
      "Сохрани открытую книгу: без аргументов — в её собственный файл; output — сохранить как другой путь; format \"xlsx\", \"pdf\" или \"csv\" (pdf и csv выгружают активный или названный sheet). Только по слову пользователя: сначала назови изменённый диапазон и спроси.",
      {
        book: book(),
        output: str("Другой путь"),
        format: oneOf(["xlsx", "pdf", "csv"], "Формат"),
        sheet: str("Лист для pdf и csv"),
        as_copy: bool("Сохранить копию, книга остаётся связанной со своим файлом"),
      },
      [],
      { group: "excel_app", stage: "excelSave" },
    ),
    defineTool(
      "excel_print",
      "confirm",
      "Напечатай лист (sheet, по умолчанию активный) или range открытой книги на принтере по умолчанию, copies раз (по умолчанию 1). Один вызов — один лист; несколько листов или копий — сначала спроси пользователя об объёме.",
      { book: book(), sheet: str("Лист"), range: str("Диапазон"), copies: num("Число копий; по умолчанию 1") },
      [],
      { group: "excel_app", stage: "print" },
    ),
    defineTool(
      "excel_close",
      "confirm",
      "Закрой книгу с сохранением — только книгу, которую открыл сам агент (через open_file), никогда ту, что была открыта у пользователя; если книг не осталось, Excel закрывается. book — имя или путь.",
      { book: str("Имя или путь книги") },
      [],
      { group: "excel_app", stage: "excelClose" },
    ),
  ];
}

export function wordAppTools(): ToolDefinition[] {
  return [
    defineTool(
      "word_open_docs",
      "safe",
      "Документы, открытые в Word: имя, путь к файлу, сохранён ли, только для чтения, защита, режим исправлений, число исправлений, комментариев, абзацев и страниц; активный документ и выделение пользователя. Вызывай первым; если Word не запущен, в ответе running false.",
      {},
      [],
      { group: "word_app", stage: "wordDocs", consequenceFree: true },
    ),
    defineTool(
      "word_read",
      "confirm",
      "Прочитай открытый документ по абзацам: номер, текст, стиль, уровень заголовка, маркер или номер списка, в таблице ли, и исправления абзаца. scope \"document\" (по умолчанию) или \"selection\"; страницы по limit абзацев (по умолчанию 100) от offset; doc — имя или путь (по умолчанию активный документ).",
      {
        doc: doc(),
        scope: oneOf(["document", "selection"], "Весь документ или выделение"),
        limit: num("Абзацев на странице; по умолчанию 100"),
        offset: num("С какого абзаца"),
      },
      [],
      { group: "word_app", stage: "wordRead", consequenceFree: true },
    ),
    defineTool(
      "word_edit",
      "confirm",
      "Правь открытый документ в режиме исправлений: Word включает запись исправлений, автор правок — ассистент, человек принимает или отклоняет их; файл сохраняется в резервную копию перед первой правкой. Операции: replace {find, replace, ignore_case}; fill {values}; insert_after и insert_before {anchor_text, text, style}; append_paragraph {text, style, bold}; append_heading {text, level}; delete_paragraph {contains}; comment {anchor_text, text} — комментарий к фрагменту без изменения текста. find и anchor_text — уникальные фрагменты до 255 символов; not_found в ответе перечисляет ненайденное. На диск ничего не пишется: сохранение — word_save, по слову пользователя.",
      {
        doc: doc(),
        operations: operationList(
          ["replace", "fill", "insert_after", "insert_before", "append_paragraph", "append_heading", "delete_paragraph", "comment"],
          WORD_OPERATION_FIELDS,
          "Операции по порядку",
        ),
      },
      ["operations"],
      { group: "word_app", stage: "wordEdit", consequenceFree: true },
    ),
    defineTool(
      "word_compare",
      "confirm",
      "Сравни две редакции собственным сравнением Word (точнее docx_compare; файлы .docx, .doc, .rtf и .odt): from — старая редакция, to — новая. Результат — третий документ, где каждое отличие показано исправлением; он сохраняется в output (по умолчанию рядом с новой редакцией, имя оканчивается на «_сравнение.docx») и остаётся открытым в Word (keep_open false закрывает его); в ответе inserted, deleted и список изменений.",
      {
        from: str("Старая редакция"),
        to: str("Новая редакция"),
        output: str("Путь документа сравнения"),
        keep_open: bool("Оставить открытым в Word; по умолчанию true"),
      },
      ["from", "to"],
      { group: "word_app", stage: "compareDocuments" },
    ),
    defineTool(
      "word_save",
      "confirm",
      "Сохрани открытый документ: без аргументов — в его собственный файл; output — сохранить как другой путь (открытый документ тогда связан с новым файлом, старый файл не меняется); format \"docx\" или \"pdf\" (PDF — выгрузка, документ остаётся связанным со своим файлом). Только по слову пользователя: сначала назови, что изменилось, и спроси.",
      {
        doc: doc(),
        output: str("Другой путь"),
        format: oneOf(["docx", "pdf"], "Формат"),
        as_copy: bool("Сохранить копию"),
      },
      [],
      { group: "word_app", stage: "wordSave" },
    ),
    defineTool(
      "word_print",
      "confirm",
      "Напечатай открытый документ на принтере по умолчанию: pages вида \"1-3,5\", copies (по умолчанию 1). Один вызов — один документ; несколько копий или документов — сначала спроси пользователя.",
      { doc: doc(), pages: str("Страницы, например 1-3,5"), copies: num("Число копий; по умолчанию 1") },
      [],
      { group: "word_app", stage: "print" },
    ),
  ];
}
