// The core tools, present in every task, and the file tools.

import {
  INTERNAL,
  INTERNAL_PATHLESS,
  PATHLESS,
  bool,
  defineTool,
  int,
  intOneOf,
  list,
  num,
  oneOf,
  record,
  str,
  strings,
  type ToolDefinition,
} from "../schema";

/** enable_tools needs the group listing, which comes from the skill pack. */
export function coreTools(groupIds: readonly string[], groupListing: readonly string[]): ToolDefinition[] {
  return [
    defineTool(
      "set_task_title",
      "safe",
      "Дай текущей задаче короткое человеческое название из 3–6 слов: действие и его объект («Сверить счета за март»). Вызови в первом же ответе вместе с set_plan и первыми полезными инструментами.",
      { title: str("Название задачи, 3–6 слов", { minLength: 3, maxLength: 80 }) },
      ["title"],
      INTERNAL,
    ),
    defineTool(
      "set_plan",
      "safe",
      "Замени план задачи, который видит пользователь. Вызывай вместе с первыми полезными инструментами, никогда как отдельный шаг. active_step — шаг, который выполняется сейчас.",
      {
        steps: strings("Шаги плана", { minItems: 1, maxItems: 8 }),
        active_step: str("Шаг, который выполняется сейчас"),
      },
      ["steps"],
      INTERNAL,
    ),
    defineTool(
      "enable_tools",
      "safe",
      `Подключи одну или несколько групп инструментов, если нужного инструмента сейчас нет среди доступных. Группы: ${groupListing.join("; ")}`,
      {
        categories: list({ type: "string", enum: [...groupIds] }, "Идентификаторы групп", { minItems: 1 }),
        reason: str("Зачем нужна группа"),
      },
      ["categories"],
      INTERNAL,
    ),
    defineTool(
      "ask_user",
      "safe",
      "Задай пользователю 1–4 уточняющих вопроса с вариантами ответа и дождись выбора. Только для развилок, где решение за пользователем и от него зависит дальнейшая работа; не спрашивай о том, что решают инструменты или разумное умолчание. Рекомендуемый вариант ставь первым и добавляй к его label пометку «(рекомендуется)»; вариант «Другое» со свободным вводом добавляется сам. question — полный вопрос, header — короткая метка до 12 символов, multi_select true разрешает выбрать несколько вариантов.",
      {
        questions: list(
          record(
            {
              question: str("Полный текст вопроса"),
              header: str("Короткая метка до 12 символов", { maxLength: 12 }),
              options: list(
                record({ label: str("Текст варианта"), description: str("Пояснение к варианту") }, ["label"], undefined, true),
                "Варианты ответа",
                { minItems: 2, maxItems: 4 },
              ),
              multi_select: bool("Можно выбрать несколько вариантов"),
            },
            ["question", "options"],
            undefined,
            true,
          ),
          "Вопросы",
          { minItems: 1, maxItems: 4 },
        ),
      },
      ["questions"],
      INTERNAL,
    ),
    defineTool(
      "memory",
      "safe",
      "Память о человеке между задачами (блок памяти в конце системных инструкций). view — показать, что сохранено; add — сохранить новый факт с kind: about (кто человек), preference (как делать работу, поправки человека), project (текущие дела), device (этот компьютер: папки, программы, браузер; только в задаче на компьютере); replace — заменить запись id на text; remove — удалить запись id. id — короткий код из блока памяти или из ответа add; text — один факт до 300 символов, в третьем лице, с абсолютными датами.",
      {
        command: oneOf(["view", "add", "replace", "remove"], "Действие"),
        kind: oneOf(["about", "preference", "project", "device"], "Вид факта для add"),
        id: str("Код записи"),
        text: str("Один факт в третьем лице, с абсолютными датами", { maxLength: 300 }),
      },
      ["command"],
      INTERNAL_PATHLESS,
    ),
    defineTool(
      "send_to_phone",
      "safe",
      "Отправь файлы с этого компьютера в приложение ВЕЛОРА на телефоне человека, когда он просит файл: 1–10 путей к существующим файлам, каждый до 50 МБ; папку сначала упакуй в ZIP через create_archive. caption — короткая подпись. Файлы, созданные самой задачей, придут на телефон вместе с итоговым ответом — их сюда не передавай.",
      {
        paths: strings("Пути к файлам", { minItems: 1, maxItems: 10 }),
        caption: str("Короткая подпись", { maxLength: 300 }),
      },
      ["paths"],
    ),
    defineTool(
      "web_search",
      "safe",
      "Поиск в интернете (поиск сервиса, при сбое — запасной поставщик); результаты: title, url, domain, snippet, date. Ищи версии, совместимость, существует ли программа или сервис, цены, законы, сроки, новости и всё, что могло измениться, — и всегда прежде, чем ответить, что что-то невозможно. Не ищи файлы, окна и данные пользователя, вычисления (для них calc, vat_calc, business_days, amount_in_words) и то, что уже есть в задаче. Запрос — 2–8 общих слов без личных данных; обычно один поиск, переформулируй не больше одного раза. Страницы целиком читай во встроенном браузере (enable_tools с \"browser\"). count по умолчанию 8.",
      {
        query: str("Запрос из 2–8 общих слов", { minLength: 1, maxLength: 400 }),
        count: int("Сколько результатов; по умолчанию 8", { minimum: 1, maximum: 10 }),
      },
      ["query"],
      PATHLESS,
    ),
    defineTool(
      "velora_help",
      "safe",
      "Прочитай страницу справки ВЕЛОРЫ; на вопросы о самом ассистенте отвечай по ней, а не по памяти. page — путь страницы: \"llms.txt\" (карта справки, по умолчанию), \"faq.md\" (что умеет и чего не умеет, установка, телефон и мессенджеры, разрешения, данные, тарифы, оплата), \"whats-new.md\" (изменения по версиям), другие страницы — по ссылкам из карты.",
      { page: str("Путь страницы; по умолчанию llms.txt") },
      [],
      PATHLESS,
    ),
    defineTool(
      "list_directory",
      "confirm",
      "Покажи файлы и папки каталога.",
      { path: str("Путь к папке") },
      ["path"],
    ),
    defineTool(
      "search_files",
      "confirm",
      "Найди файлы рекурсивно: pattern — glob-маска, name_contains — часть имени, extensions — расширения, modified_after и modified_before — даты (2026-09-01 или 01.09.2026), min_size и max_size — размер в байтах. contains ищет текст внутри txt, csv, docx, xlsx и pdf и возвращает совпадения с фрагментом.",
      {
        path: str("Папка, где искать"),
        pattern: str("Glob-маска, например *.xlsx"),
        name_contains: str("Часть имени файла"),
        contains: str("Текст внутри файла"),
        extensions: strings("Расширения, например [\"pdf\", \"docx\"]"),
        modified_after: str("Изменён после даты"),
        modified_before: str("Изменён до даты"),
        min_size: num("Минимальный размер в байтах"),
        max_size: num("Максимальный размер в байтах"),
      },
      ["path"],
    ),
    defineTool(
      "read_file",
      "confirm",
      "Прочитай текстовый файл; длинный — по частям: offset — первая строка (с 1), limit — число строк; в ответе есть total_lines.",
      {
        path: str("Путь к файлу"),
        offset: int("Первая строка, с 1", { minimum: 1 }),
        limit: int("Сколько строк", { minimum: 1 }),
      },
      ["path"],
    ),
    defineTool(
      "get_system_info",
      "safe",
      "Сведения о системе и стандартные папки: домашняя, Документы, Загрузки, Рабочий стол и папки облачной синхронизации.",
      {},
    ),
    defineTool(
      "calc",
      "safe",
      "Точная арифметика над выражением: + - * /, скобки и проценты («1000 * 20%»); понимает русскую запись чисел («12 500», «1 234,56»); считает в десятичной арифметике с шестью знаками после запятой, без потерь плавающей точки. Возвращает value (число) и exact (текст без потерь).",
      { expression: str("Выражение") },
      ["expression"],
      PATHLESS,
    ),
  ];
}

const region = () =>
  record(
    { x: num("Доля от 0 до 1"), y: num("Доля от 0 до 1"), width: num("Доля от 0 до 1"), height: num("Доля от 0 до 1") },
    ["x", "y", "width", "height"],
    "Фрагмент изображения в долях от 0 до 1, например нижняя половина — x 0, y 0.5, width 1, height 0.5",
  );

export function fileTools(): ToolDefinition[] {
  const duplicatesBy = oneOf(["content", "name"], "content — по содержимому (размер, затем хеш); name — по имени");
  return [
    defineTool(
      "file_info",
      "confirm",
      "Размер, даты создания и изменения, тип и признак скрытости файла или папки; для папки ещё число файлов и подпапок.",
      { path: str("Путь к файлу или папке") },
      ["path"],
    ),
    defineTool(
      "find_duplicates",
      "confirm",
      "Найди одинаковые файлы в папке: by \"content\" (размер, затем хеш) или \"name\". Ничего не удаляет: покажи группы пользователю; удаление — только по его решению через remove_duplicates.",
      {
        path: str("Папка"),
        by: duplicatesBy,
        min_size: num("Минимальный размер в байтах"),
        recursive: bool("Искать во вложенных папках"),
      },
      ["path"],
    ),
    defineTool(
      "remove_duplicates",
      "confirm",
      "Единственный инструмент для просьбы удалить дубли: находит дубликаты по содержимому, оставляет в каждой группе один файл (без пометок «(1)» или «копия»; среди равных — самый старый) и удаляет остальные через delete_file с резервной копией. По имени никогда не удаляет; если групп нет — ничего не удаляет и так и говорит.",
      {
        path: str("Папка"),
        min_size: num("Минимальный размер в байтах"),
        recursive: bool("Искать во вложенных папках"),
      },
      ["path"],
    ),
    defineTool(
      "duplicates_report",
      "confirm",
      "Найди одинаковые файлы и запиши новую книгу Excel: лист «Дубли» (группа, файл, папка, размер, дата) и лист «Сводка» (число групп, лишних копий и байт). output — путь книги. Ничего не удаляет.",
      {
        path: str("Папка"),
        output: str("Путь новой книги .xlsx"),
        by: duplicatesBy,
        min_size: num("Минимальный размер в байтах"),
        recursive: bool("Искать во вложенных папках"),
      },
      ["path", "output"],
    ),
    defineTool(
      "batch_rename",
      "confirm",
      "Переименуй файлы папки одной пачкой. Сначала вызови без apply — получишь план (from, to) и пропущенные файлы; покажи план через ask_user и повтори с apply true только после согласия. find и replace заменяют в имени, по умолчанию без учёта регистра (ignore_case); template строит новое имя из {name}, {ext}, {n} или {n:3}, {date}, {parent}, {original}; start — первое значение счётчика; extensions ограничивает файлы. Занятые имена никогда не перезаписываются.",
      {
        path: str("Папка"),
        find: str("Что заменить в имени"),
        replace: str("На что заменить"),
        template: str("Шаблон нового имени"),
        extensions: strings("Расширения файлов"),
        recursive: bool("Во вложенных папках"),
        ignore_case: bool("Без учёта регистра; по умолчанию true"),
        start: num("Первое значение счётчика"),
        apply: bool("Выполнить план (только после согласия пользователя)"),
      },
      ["path"],
    ),
    defineTool(
      "apply_file_plan",
      "confirm",
      "Перенеси файлы по подтверждённому плану: moves — объекты {from, to} с полными путями. Сначала вызови без apply — план вернётся для показа; после согласия пользователя (один вопрос ask_user) повтори с apply true и тем же списком. Переносит ровно этот список, создаёт папки назначения, файлы на занятых местах сохраняет в резервные копии. Для раскладки по папкам предпочтительнее, чем move_file по одному.",
      {
        moves: list({ type: "object" }, "Переносы {from, to}"),
        apply: bool("Выполнить план (только после согласия пользователя)"),
      },
      ["moves"],
    ),
    defineTool(
      "write_file",
      "confirm",
      "Запиши текстовый файл.",
      { path: str("Путь к файлу"), content: str("Содержимое") },
      ["path", "content"],
    ),
    defineTool(
      "edit_file",
      "confirm",
      "Точечная правка текстового файла: каждая правка заменяет old (буквальный фрагмент файла с отступами, уникальный в файле, если replace_all не true) на new; все правки применяются вместе или ни одна; прежняя версия сохраняется в резервную копию; output записывает результат в другой файл. Новый файл пиши через write_file.",
      {
        path: str("Путь к файлу"),
        edits: list(
          record(
            { old: str("Буквальный фрагмент файла"), new: str("Замена"), replace_all: bool("Заменить все вхождения") },
            ["old", "new"],
          ),
          "Правки",
          { minItems: 1 },
        ),
        output: str("Записать результат в другой файл"),
      },
      ["path", "edits"],
    ),
    defineTool("copy_file", "confirm", "Скопируй файл.", { from: str("Откуда"), to: str("Куда") }, ["from", "to"]),
    defineTool("move_file", "confirm", "Перемести файл.", { from: str("Откуда"), to: str("Куда") }, ["from", "to"]),
    defineTool(
      "rename_file",
      "confirm",
      "Переименуй файл.",
      { path: str("Путь к файлу"), new_name: str("Новое имя") },
      ["path", "new_name"],
    ),
    defineTool("create_directory", "confirm", "Создай папку.", { path: str("Путь к папке") }, ["path"]),
    defineTool(
      "delete_file",
      "confirm",
      "Удали файл или папку; перед удалением объект сохраняется в хранилище резервных копий, его можно вернуть через restore_file_backup.",
      { path: str("Путь к файлу или папке") },
      ["path"],
    ),
    defineTool(
      "list_file_backups",
      "safe",
      "Покажи резервные копии, сохранённые автоматически перед перезаписью, заменой или удалением: с path — версии одного файла; без него — последние копии всех файлов.",
      { path: str("Путь к файлу"), limit: num("Сколько записей") },
    ),
    defineTool(
      "restore_file_backup",
      "confirm",
      "Верни прежнюю версию из хранилища резервных копий: backup_id из list_file_backups, path — путь, который для неё даёт этот список; текущая версия перед откатом тоже сохраняется.",
      { backup_id: str("Идентификатор копии"), path: str("Путь файла") },
      ["backup_id", "path"],
    ),
    defineTool(
      "extract_archive",
      "confirm",
      "Распакуй архив: ZIP и 7z всегда, RAR — через unar (пакет Debian unar; поставит install_program с id unar) или 7-Zip с поддержкой RAR; русские имена в старых ZIP читаются правильно; заменяемые файлы сохраняются в резервные копии.",
      { path: str("Путь к архиву"), destination: str("Папка назначения") },
      ["path", "destination"],
    ),
    defineTool(
      "create_archive",
      "confirm",
      "Создай ZIP из списка файлов и папок.",
      { paths: strings("Файлы и папки"), destination: str("Путь архива .zip") },
      ["paths", "destination"],
    ),
    defineTool(
      "look_at_image",
      "confirm",
      "Посмотри на файл изображения (png, jpg, webp, bmp, gif: скан, фото документа, снимок таблицы, вложение) моделью зрения в полном разрешении. mode \"answer\" (по умолчанию) отвечает на question; \"text\" переписывает весь текст дословно, таблицы — в Markdown. region — фрагмент в долях 0–1 (нижняя половина: x 0, y 0.5, width 1, height 0.5), чтобы прочитать его крупнее; rotate поворачивает повёрнутый скан. Изображение отправляется модели; скан PDF — в read_pdf с ocr true.",
      {
        path: str("Путь к изображению"),
        question: str("Вопрос к изображению"),
        mode: oneOf(["answer", "text"], "answer — ответ на вопрос; text — весь текст дословно"),
        region: region(),
        rotate: intOneOf([0, 90, 180, 270], "Поворот в градусах"),
      },
      ["path", "question"],
    ),
  ];
}
