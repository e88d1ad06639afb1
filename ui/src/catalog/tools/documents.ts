// Spreadsheet, Word, PDF and Russian office tools.

import { DOCX_EXTRA_FIELDS, WORD_OPERATION_FIELDS, sheetOperations } from "../blocks";
import {
  anyValue,
  bool,
  defineTool,
  int,
  list,
  num,
  oneOf,
  operationList,
  str,
  strings,
  type ArgSchema,
  type ToolDefinition,
} from "../schema";

const DOCX_OPERATIONS = [
  "replace",
  "fill",
  "append_paragraph",
  "append_heading",
  "append_table",
  "append_blocks",
  "insert_after",
  "delete_paragraph",
];

/** The selection arguments of table_query, which its composite shares. */
function querySelection(): Record<string, ArgSchema> {
  return {
    sheet: str("Лист; по умолчанию первый"),
    header_row: num("Номер строки заголовков"),
    select: strings("Какие колонки вернуть"),
    where: list(
      { type: "object" },
      "Фильтры {column, op, value}; op: eq, ne, gt, gte, lt, lte, contains, not_contains, starts_with, ends_with, empty, not_empty, in, between",
    ),
    group_by: list(undefined, "Колонка или {column, by: day | month | quarter | year}"),
    aggregate: list({ type: "object" }, "Итоги {column, fn: sum | avg | min | max | count | count_distinct}"),
    order_by: list({ type: "object" }, "Сортировка {column, desc}"),
    distinct: bool("Только различные строки"),
    duplicates_by: strings("Ключевые колонки для поиска дублей"),
  };
}

export function spreadsheetTools(): ToolDefinition[] {
  return [
    defineTool(
      "xlsx_inspect",
      "confirm",
      "Структура книги Excel или CSV без чтения всех данных: листы, размер, строка заголовков, колонки с буквами, типами и примерами значений, формулы, объединённые ячейки. Для незнакомой таблицы вызывай первым.",
      { path: str("Путь к книге или CSV") },
      ["path"],
      { group: "xlsx", stage: "inspectTable", readOnly: true, confined: true, readsFile: true },
    ),
    defineTool(
      "read_xlsx",
      "confirm",
      "Прочитай лист книги Excel или CSV типизированными значениями (числа — числами, даты — 2026-09-05): sheet (без него — все листы), range вида A1:D50, limit и offset — страница строк (по умолчанию 200), formulas true возвращает и формулы.",
      {
        path: str("Путь к книге или CSV"),
        sheet: str("Лист"),
        range: str("Диапазон, например A1:D50"),
        limit: num("Строк на странице; по умолчанию 200"),
        offset: num("Сколько строк пропустить"),
        formulas: bool("Вернуть и формулы"),
      },
      ["path"],
      { group: "xlsx", stage: "readTable", readOnly: true, confined: true, readsFile: true },
    ),
    defineTool(
      "table_query",
      "confirm",
      "Точный расчёт по таблице Excel или CSV движком, а не в уме: where — фильтры {column, op, value} (op: eq, ne, gt, gte, lt, lte, contains, not_contains, starts_with, ends_with, empty, not_empty, in, between); group_by — колонка или {column, by: \"day\" | \"month\" | \"quarter\" | \"year\"} (один запрос даёт сводку по периодам, ключи вида 2026-08) вместе с aggregate {column, fn: \"sum\" | \"avg\" | \"min\" | \"max\" | \"count\" | \"count_distinct\"}; order_by {column, desc}; select, distinct, limit и offset; duplicates_by ищет дубли по ключевым колонкам. Колонку называй заголовком, буквой или номером; русские числа («1 234,56») понимаются; без group_by и aggregate ответ — строки с номерами строк Excel.",
      {
        path: str("Путь к книге или CSV"),
        ...querySelection(),
        limit: num("Сколько строк вернуть"),
        offset: num("Сколько строк пропустить"),
      },
      ["path"],
      { group: "xlsx", stage: "queryTable", readOnly: true, confined: true, readsFile: true },
    ),
    defineTool(
      "xlsx_edit",
      "confirm",
      "Измени существующую книгу, сохранив оформление; перед записью делается резервная копия. Операции и их поля: set_cell {sheet, cell, value или formula}; set_range {sheet, start, rows}; append_rows {sheet, rows}; insert_rows и delete_rows {sheet, at, count}; insert_columns и delete_columns {sheet, at (буква или номер), count} — новая колонка вставляется, а не пишется поверх существующей; set_number_format {sheet, range, format}; set_style {sheet, range, bold, italic, fill, font_color, size, wrap}; set_column_width {sheet, column, width}; autofilter {sheet, range}; freeze {sheet, rows, cols}; add_sheet {name}; rename_sheet {sheet, name}; delete_sheet {sheet}; merge {sheet, range}. sheet по умолчанию — первый лист; output сохраняет в другой файл и не трогает исходный; формулы Excel остаются формулами.",
      {
        path: str("Путь к книге"),
        output: str("Сохранить в другой файл"),
        operations: sheetOperations("Операции по порядку"),
      },
      ["path", "operations"],
      { group: "xlsx", stage: "editTable", confined: true },
    ),
    defineTool(
      "csv_read",
      "confirm",
      "Прочитай CSV, определяя кодировку (UTF-8, windows-1251, koi8-r, cp866) и разделитель (точка с запятой, запятая, табуляция); limit и offset — страница строк (по умолчанию 200).",
      {
        path: str("Путь к CSV"),
        delimiter: str("Разделитель"),
        encoding: str("Кодировка"),
        limit: num("Строк на странице; по умолчанию 200"),
        offset: num("Сколько строк пропустить"),
      },
      ["path"],
      { group: "xlsx", stage: "readTable", readOnly: true, confined: true, readsFile: true },
    ),
    defineTool(
      "csv_write",
      "confirm",
      "Запиши CSV, который Excel в русской локали открывает сразу: разделитель \";\", UTF-8 с BOM (или encoding \"windows-1251\"), десятичная запятая; rows — массивы или объекты с ключами из headers.",
      {
        path: str("Путь к CSV"),
        headers: strings("Заголовки"),
        rows: list(undefined, "Строки: массивы или объекты"),
        delimiter: str("Разделитель; по умолчанию \";\""),
        encoding: str("Кодировка; по умолчанию UTF-8 с BOM"),
        decimal_comma: bool("Десятичная запятая"),
      },
      ["path", "rows"],
      { group: "xlsx", stage: "writeTable", confined: true },
    ),
    defineTool(
      "create_xlsx",
      "confirm",
      "Создай новую книгу с жирными заголовками, автофильтром и закреплённой строкой заголовков: sheets — список {name, headers, rows}, rows — массивы или объекты с ключами из headers, числа передавай числами. Существующую книгу меняй через xlsx_edit.",
      { path: str("Путь новой книги"), sheets: list(undefined, "Листы {name, headers, rows}") },
      ["path", "sheets"],
      { group: "xlsx", stage: "createTable", confined: true },
    ),
    defineTool(
      "table_query_to_xlsx",
      "confirm",
      "Строки или итоги table_query сразу в новую книгу: аргументы table_query без limit и offset, плюс output (новая книга) и sheet_name. Движок проходит все страницы выборки; ответ даёт число строк, колонки, итоги числовых колонок (column_totals) и первые строки. Для сводок, реестров, выборок и дублей по ключу лучше, чем read_xlsx и create_xlsx.",
      {
        path: str("Путь к книге или CSV"),
        output: str("Путь новой книги"),
        sheet_name: str("Имя листа в новой книге"),
        ...querySelection(),
      },
      ["path", "output"],
      { group: "xlsx", stage: "queryTable", runs: "composite", confined: true },
    ),
    defineTool(
      "csv_to_xlsx",
      "confirm",
      "CSV в книгу с настоящими типами: русские числа становятся числами, даты дд.мм.гггг — датами Excel, коды и реквизиты (счета учёта, ИНН, ОГРН, БИК, расчётные счета, значения с ведущим нулём или из 12 и более цифр) остаются текстом; кодировка и разделитель определяются сами. Без output книга ложится рядом с CSV под тем же именем, занятое имя получает « (2)»; header_row по умолчанию 1. Ответ: строки, сколько ячеек стало числами и датами, колонки-коды (code_columns), column_totals (без строк итогов, оборотов и сальдо; в оборотно-сальдовой ведомости — только счета верхнего уровня) и сверка с собственной строкой итогов файла (totals_row).",
      {
        path: str("Путь к CSV"),
        output: str("Путь книги"),
        sheet_name: str("Имя листа"),
        delimiter: str("Разделитель"),
        encoding: str("Кодировка"),
        header_row: num("Номер строки заголовков; по умолчанию 1"),
      },
      ["path"],
      { group: "xlsx", stage: "csvToXlsx", runs: "composite", confined: true },
    ),
  ];
}

export function wordTools(): ToolDefinition[] {
  return [
    defineTool(
      "read_docx",
      "confirm",
      "Прочитай документ Word: текст и структура (абзацы со стилями, заголовки, таблицы), метки шаблона ({{…}}, […], ____), число исправлений и комментариев. Текст больше 100 000 символов приходит частями: метка в конце text называет offset, с которого читать дальше следующим вызовом.",
      { path: str("Путь к документу"), offset: int("С какого символа текста читать — число из метки в конце text; по умолчанию 0", { minimum: 0 }) },
      ["path"],
      { group: "docx", stage: "readDocument", readOnly: true, confined: true, readsFile: true },
    ),
    defineTool(
      "docx_edit",
      "confirm",
      "Измени существующий документ Word, сохранив стили; перед записью делается резервная копия. replace {find, replace, ignore_case}; fill {values} заполняет метки, даже если Word разбил их на части; линия подчёркиваний заполняется целиком и только когда её длина равна ключу (длинная линия подписи не трогается); append_paragraph {text, style, bold}; append_heading {text, level}; append_table {rows, header}; append_blocks {blocks} или {source — путь к Markdown-файлу} дописывает блоки в формате create_docx, так длинный документ пишется частями; insert_after {anchor_text, text}; delete_paragraph {contains}. output сохраняет как новый файл и не трогает исходный; not_found в ответе перечисляет ненайденные тексты find, операция, которая ничего не изменила, не попадает в applied и названа в note; если не изменилось ничего, файл не перезаписан (written: false).",
      {
        path: str("Путь к документу"),
        output: str("Сохранить как новый файл"),
        operations: operationList(DOCX_OPERATIONS, { ...WORD_OPERATION_FIELDS, ...DOCX_EXTRA_FIELDS }, "Операции по порядку"),
      },
      ["path", "operations"],
      { group: "docx", stage: "editDocument", confined: true },
    ),
    defineTool(
      "docx_compare",
      "confirm",
      "Сравни две редакции документа Word по абзацам и строкам таблиц: изменённые (старый и новый текст), добавленные, удалённые и сводка; from — старая редакция, to — новая.",
      { from: str("Старая редакция"), to: str("Новая редакция") },
      ["from", "to"],
      { group: "docx", stage: "compareDocuments", readOnly: true, confined: true },
    ),
    defineTool(
      "create_docx",
      "confirm",
      "Создай новый документ Word: title и либо paragraphs, либо blocks (heading с level 1–3 и text; paragraph с text и bold; bullets или numbered с items; table с rows и header); заголовки — настоящие стили Word, у таблиц есть границы. Или source — путь к Markdown-файлу (# заголовки, абзацы через пустую строку, списки с - и 1., таблицы с |): для текста больше страницы это надёжнее блоков — сначала write_file в .md, затем create_docx с source. Документ больше 3–4 страниц не пиши одним вызовом: здесь название и первые разделы, остальное — через docx_edit append_blocks по одному-два раздела.",
      {
        path: str("Путь нового документа"),
        title: str("Заголовок документа"),
        paragraphs: strings("Абзацы"),
        blocks: list({ type: "object" }, "Блоки документа"),
        source: str("Путь к Markdown-файлу"),
      },
      ["path"],
      { group: "docx", stage: "createDocument", confined: true },
    ),
  ];
}

export function pdfTools(): ToolDefinition[] {
  return [
    defineTool(
      "read_pdf",
      "confirm",
      "Прочитай PDF постранично: текст каждой страницы, число страниц и признак скана (scanned true, если у страницы нет текстового слоя). pages вида \"1-3,7\"; без него — все страницы до max_chars (по умолчанию 60 000 символов; дальше ответ помечен truncated). ocr true — модель зрения читает страницы без текста (не больше 10 страниц за вызов; изображения страниц отправляются модели).",
      {
        path: str("Путь к PDF"),
        pages: str("Страницы, например 1-3,7"),
        max_chars: num("Предел символов; по умолчанию 60 000"),
        ocr: bool("Распознать страницы без текстового слоя"),
      },
      ["path"],
      { group: "pdf", stage: "readPdf", readOnly: true, confined: true, readsFile: true },
    ),
    defineTool(
      "pdf_pages",
      "confirm",
      "Операции со страницами PDF, заменяемые файлы сохраняются в резервные копии: \"merge\" {paths, destination} — в порядке списка; \"extract\" {path, pages, destination} — оставить страницы; \"delete\" {path, pages, destination} — убрать страницы; \"split\" {path, destination — папка, ranges вида 1-2 и 3-; без ranges — по файлу на страницу}; \"rotate\" {path, angle 90, 180 или 270, pages, destination} — только нужные страницы, взятые из \"info\"; \"info\" {path} — число страниц и поворот каждой (rotation, rotated_pages; перевёрнутые показывают 180).",
      {
        operation: oneOf(["merge", "extract", "delete", "split", "rotate", "info"], "Операция"),
        path: str("Путь к PDF"),
        paths: strings("PDF для merge, по порядку"),
        pages: str("Страницы, например 1-3,7"),
        ranges: strings("Диапазоны для split"),
        destination: str("Файл или папка результата"),
        angle: num("Угол поворота: 90, 180 или 270"),
      },
      ["operation"],
      { group: "pdf", stage: "pdfPages", confined: true },
    ),
  ];
}

export function ruOfficeTools(): ToolDefinition[] {
  return [
    defineTool(
      "validate_ids",
      "safe",
      "Проверь российские реквизиты по контрольным цифрам: ИНН (10 и 12 цифр), КПП, ОГРН, ОГРНИП, СНИЛС, БИК и расчётный счёт вместе с bik. Вид определяется по форме; kind задаёт его явно. Для каждого значения возвращает valid и объяснение; value — одно значение, values — несколько.",
      {
        value: str("Одно значение"),
        values: strings("Несколько значений"),
        kind: oneOf(["auto", "inn", "kpp", "ogrn", "ogrnip", "snils", "bik", "account"], "Вид реквизита"),
        bik: str("БИК для проверки расчётного счёта"),
      },
      [],
      { group: "ru_office", stage: "calc", pathless: true, readOnly: true },
    ),
    defineTool(
      "amount_in_words",
      "safe",
      "Сумма прописью для документов, например «Одна тысяча двести тридцать четыре рубля 56 копеек»: amount — число или текст («1 234,56»); currency по умолчанию \"RUB\", также \"USD\", \"EUR\", \"CNY\", \"KZT\", \"BYN\"; fraction_in_words true пишет прописью и копейки.",
      {
        amount: anyValue("Сумма: число или текст"),
        currency: str("Валюта; по умолчанию RUB"),
        fraction_in_words: bool("Копейки тоже прописью"),
      },
      ["amount"],
      { group: "ru_office", stage: "calc", pathless: true, readOnly: true },
    ),
    defineTool(
      "vat_calc",
      "safe",
      "НДС, посчитанный точно в копейках: amount; rate в процентах (22, 20, 10, 7, 5 или 0); mode \"included\" (сумма уже содержит НДС) или \"on_top\" (НДС начисляется сверху). Возвращает net, vat, gross и формулу.",
      {
        amount: anyValue("Сумма: число или текст"),
        rate: anyValue("Ставка в процентах"),
        mode: oneOf(["included", "on_top"], "included — в том числе; on_top — сверху"),
      },
      ["amount", "rate"],
      { group: "ru_office", stage: "calc", pathless: true, readOnly: true },
    ),
    defineTool(
      "business_days",
      "safe",
      "Производственный календарь РФ с праздниками и переносами — для сроков, а не для отпусков (их считает vacation_period): from и to — рабочие и календарные дни в интервале, оба конца включительно; from и add_days — дата через N рабочих дней; date — рабочий ли день, почему, и ближайший рабочий день. Даты — 2026-09-05 или 05.09.2026.",
      {
        from: str("Начальная дата"),
        to: str("Конечная дата"),
        add_days: num("Сколько рабочих дней прибавить"),
        vacation_days: num("Дни отпуска"),
        date: str("Дата для проверки"),
      },
      [],
      { group: "ru_office", stage: "calc", pathless: true, readOnly: true },
    ),
    defineTool(
      "vacation_period",
      "safe",
      "Отпуск по Трудовому кодексу: from — первый день, days — календарные дни из заявления или приказа. Возвращает last_day, return_to_work (первый рабочий день после) и holidays_excluded — праздники внутри периода, которые не считаются и сдвигают его конец. Любой отпуск считай только так, в том числе в таблицах и при сверке заявлений с приказами, и никогда вычитанием дат.",
      {
        from: str("Первый день отпуска"),
        days: int("Календарные дни", { minimum: 1, maximum: 366 }),
      },
      ["from", "days"],
      { group: "ru_office", stage: "vacation", pathless: true, readOnly: true },
    ),
    defineTool(
      "format_ru",
      "safe",
      "Русские форматы для документов: kind \"date\" («5 сентября 2026 г.»; style \"short\" даёт 05.09.2026), \"number\" («1 234 567,89»), \"money\" («1 234 567,89 ₽»; currency заменяет знак), \"initials\" (фамилия и инициалы; order \"initials_first\" ставит инициалы вперёд). nbsp false — обычные пробелы вместо неразрывных.",
      {
        kind: oneOf(["date", "number", "money", "initials"], "Что форматировать"),
        value: anyValue("Значение"),
        style: oneOf(["long", "short", "iso"], "Вид даты"),
        decimals: num("Знаков после запятой"),
        currency: str("Знак или код валюты"),
        order: oneOf(["surname_first", "initials_first"], "Порядок фамилии и инициалов"),
        nbsp: bool("Неразрывные пробелы; по умолчанию true"),
      },
      ["kind", "value"],
      { group: "ru_office", stage: "calc", pathless: true, readOnly: true },
    ),
  ];
}
