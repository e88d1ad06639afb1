// Desktop, conversion, video and command tools.

import {
  defineTool,
  int,
  list,
  num,
  oneOf,
  record,
  str,
  strings,
  type ToolDefinition,
} from "../schema";

export const INSTALLABLE_PROGRAMS = [
  "ffmpeg",
  "poppler",
  "pandoc",
  "imagemagick",
  "7zip",
  "libreoffice",
  "calibre",
  "djvulibre",
  "unar",
] as const;

export function desktopTools(): ToolDefinition[] {
  return [
    defineTool(
      "open_application",
      "confirm",
      "Запусти программу или игру по имени или пути; имя — как в меню приложений или в библиотеке игр. Если имени нет в пути поиска, ищутся ярлыки меню и рабочего стола и установленные игры Steam.",
      { application: str("Имя или путь программы") },
      ["application"],
      { group: "desktop", stage: "openApp", consequenceFree: true },
    ),
    defineTool("open_file", "confirm", "Открой файл программой по умолчанию.", { path: str("Путь к файлу") }, ["path"], { group: "desktop", stage: "openFile", opens: true }),
    defineTool("open_folder", "confirm", "Открой папку в файловом менеджере.", { path: str("Путь к папке") }, ["path"], { group: "desktop", stage: "openFolder", opens: true }),
    defineTool("get_running_apps", "safe", "Список запущенных приложений.", {}, [], { group: "desktop", stage: "lookAround", readOnly: true }),
    defineTool(
      "clipboard_read",
      "confirm",
      "Прочитай буфер обмена: текст, который скопировал пользователь, и список скопированных файлов.",
      {},
      [],
      { group: "desktop", stage: "clipboardRead", readOnly: true },
    ),
    defineTool(
      "clipboard_write",
      "confirm",
      "Положи текст в буфер обмена пользователя, чтобы он вставил его, куда нужно.",
      { text: str("Текст") },
      ["text"],
      { group: "desktop", stage: "clipboardWrite" },
    ),
    defineTool(
      "installed_apps",
      "safe",
      "Какие программы установлены: пути Excel, Word, Outlook, PowerPoint, LibreOffice, 1С и Telegram, признаки двух российских офисных пакетов, список установленных программ. Вызывай, когда задача зависит от конкретной программы.",
      {},
      [],
      { group: "desktop", stage: "lookAround", readOnly: true },
    ),
    defineTool(
      "default_app_for",
      "safe",
      "Какой программой система открывает файлы с данным расширением (например .xlsx): имя программы и команда.",
      { extension: str("Расширение, например .xlsx") },
      ["extension"],
      { group: "desktop", stage: "lookAround", readOnly: true },
    ),
    defineTool(
      "print_file",
      "confirm",
      "Отправь файл на принтер по умолчанию средствами системы.",
      { path: str("Путь к файлу") },
      ["path"],
      { group: "desktop", stage: "print" },
    ),
  ];
}

export function convertTools(): ToolDefinition[] {
  return [
    defineTool(
      "convert_file",
      "confirm",
      "Преобразуй файлы программой, которая есть на компьютере (FFmpeg, ImageMagick, Poppler, Calibre, Pandoc, 7-Zip, DjVuLibre, безголовый браузер, системные кодеки; на macOS ещё sips): видео, звук и голосовые, GIF, картинки и фото (HEIC, WebP, RAW), PDF в картинки, картинки в один PDF, книги (FB2, EPUB, MOBI), Markdown, HTML в PDF, DjVu в PDF, папку в 7z. path — файл или папка (её файлы пачкой), paths — несколько файлов, format — целевой формат; action \"convert\" (по умолчанию), \"compress\" (options.target_mb: уложиться в N МБ), \"cut\" (options.start и options.end в секундах или как 00:01:05), \"extract_audio\", \"frames\" (options.fps), \"merge\" (картинки в один PDF), \"resize\" (options.max_side: длинная сторона в пикселях, можно и с convert). Инструмент сам находит и запускает программу, кладёт результат рядом с исходником и никогда не перезаписывает (занятое имя — новое имя с « (2)»); output — другая папка, только если человек попросил. Ответ needs_program — вызови install_program; ответ needs_confirmation (больше 20 файлов) — спроси человека через ask_user и повтори с confirm_count. Офисные форматы — в convert_document; PDF в Word — read_pdf, затем create_docx.",
      {
        path: str("Файл или папка"),
        paths: strings("Несколько файлов"),
        format: str("Целевой формат"),
        action: oneOf(["convert", "compress", "cut", "extract_audio", "frames", "merge", "resize"], "Действие; по умолчанию convert"),
        options: record(
          {
            target_mb: num("compress: уложиться в N МБ"),
            start: str("cut: начало"),
            end: str("cut: конец"),
            max_side: num("resize: длинная сторона в пикселях"),
            quality: num("Качество"),
            fps: num("frames: кадров в секунду"),
            width: num("Ширина"),
            dpi: num("Разрешение"),
          },
          [],
          "Параметры действия",
        ),
        output: str("Другая папка для результата, только по просьбе человека"),
        confirm_count: num("Подтверждённое число файлов после needs_confirmation"),
      },
      [],
      { group: "convert", stage: "convert", confined: true, readsFile: true },
    ),
    defineTool(
      "install_program",
      "confirm",
      "Установи бесплатную программу для конвертации после ответа needs_program от convert_file: id — программа, reason — одно предложение для человека, зачем она нужна. Человек видит карточку с фактами (размер, источник, нужны ли права администратора) и решает сам, поэтому не спрашивай через ask_user заранее. Уже установленная программа возвращает свой путь, ничего не ставится; установщик — системный менеджер пакетов (apt в Linux, Homebrew на macOS). Если человек отказался — не повторяй, скажи, что без программы не получится, и предложи другой путь; онлайн-конвертеры не предлагай никогда.",
      {
        id: oneOf(INSTALLABLE_PROGRAMS, "Программа"),
        reason: str("Зачем нужна программа, одно предложение"),
      },
      ["id", "reason"],
      { group: "convert", stage: "installProgram", pathless: true },
    ),
    defineTool(
      "convert_document",
      "confirm",
      "Преобразуй офисный документ установленным офисным пакетом (Microsoft Office, иначе LibreOffice): таблицы (xlsx, xls, csv, ods) в pdf, xlsx, xls, csv, ods; документы (docx, doc, rtf, odt, txt) в pdf, docx, doc, rtf, odt, txt, html; презентации (pptx, ppt, odp) в pdf, pptx, odp. output — путь результата или папка (по умолчанию рядом с исходником с новым расширением). Исходник не меняется; файл на месте результата сначала сохраняется в резервную копию. Файл, открытый в своей программе с несохранёнными правками, сначала сохрани через excel_save или word_save.",
      {
        path: str("Путь к документу"),
        format: oneOf(
          ["pdf", "docx", "doc", "rtf", "odt", "txt", "html", "xlsx", "xls", "csv", "ods", "pptx", "odp"],
          "Целевой формат",
        ),
        output: str("Путь результата или папка"),
      },
      ["path", "format"],
      { group: "convert", stage: "convertDocument", confined: true, readsFile: true },
    ),
  ];
}

export function videoTools(): ToolDefinition[] {
  return [
    defineTool(
      "video_status",
      "safe",
      "Готов ли компонент для видео (Node.js и Remotion в папке данных приложения): ready, чего не хватает, размер загрузки и условия лицензии Remotion. Вызывай перед первым роликом.",
      {},
      [],
      { group: "video", stage: "videoStatus", pathless: true, readOnly: true },
    ),
    defineTool(
      "video_setup",
      "confirm",
      "Установи или дополни компонент для видео: Node.js и npm из публичного реестра npm с проверкой SHA-256, Remotion оттуда же по lock-файлу — всё в папке данных приложения, без прав администратора; около 200 МБ загрузки, около 750 МБ на диске и 1–5 минут. Браузер для рендера не скачивается: нужен Chromium из пакетов системы (chromium-headless-shell), без него установка сразу откажет и скажет, что поставить. Только после согласия человека на установку.",
      {},
      [],
      { group: "video", stage: "videoSetup", pathless: true },
    ),
    defineTool(
      "video_project",
      "confirm",
      "Папка проекта ролика: новая получает шаблон (src/index.ts, src/Root.tsx с композицией Main, её размером и длительностью, src/Main.tsx, public/); существующая показывается списком. path — папка проекта; width и height — чётные числа (по умолчанию 1080 на 1920), fps по умолчанию 30, seconds по умолчанию 15.",
      {
        path: str("Папка проекта"),
        width: int("Ширина, чётная", { minimum: 16 }),
        height: int("Высота, чётная", { minimum: 16 }),
        fps: int("Кадров в секунду", { minimum: 1, maximum: 120 }),
        seconds: num("Длительность в секундах", { exclusiveMinimum: 0 }),
      },
      ["path"],
      { group: "video", stage: "videoProject", confined: true },
    ),
    defineTool(
      "video_preview",
      "confirm",
      "Отрисуй отдельные кадры ролика в PNG (папка проекта out/stills), чтобы посмотреть их через look_at_image: path — проект, composition (по умолчанию Main), seconds — моменты в секундах или frames — номера кадров, не больше 12. Ошибка сборки или рендера приходит с файлом и строкой.",
      {
        path: str("Папка проекта"),
        composition: str("Композиция; по умолчанию Main"),
        seconds: list({ type: "number", minimum: 0 }, "Моменты в секундах", { maxItems: 12 }),
        frames: list({ type: "integer", minimum: 0 }, "Номера кадров", { maxItems: 12 }),
      },
      ["path"],
      { group: "video", stage: "videoPreview", confined: true },
    ),
    defineTool(
      "video_render",
      "confirm",
      "Отрисуй ролик в MP4 (H.264, yuv420p) и обложку JPG из первого кадра: path — проект, composition (по умолчанию Main), output — путь .mp4 (по умолчанию имя проекта с .mp4 внутри проекта). Это занимает минуты; дождись ответа.",
      {
        path: str("Папка проекта"),
        composition: str("Композиция; по умолчанию Main"),
        output: str("Путь .mp4"),
      },
      ["path"],
      { group: "video", stage: "videoRender", confined: true },
    ),
  ];
}

export function shellTools(): ToolDefinition[] {
  return [
    defineTool(
      "run_command",
      "dangerous",
      "Выполни команду оболочки — только когда не подходит ни один структурный инструмент. Серверы, наблюдатели и интерактивные оболочки запускай в фоне (в Windows — через start с пустым заголовком и ключом /b, в macOS и Linux — с & в конце), иначе они упрутся в тайм-аут. timeout_seconds задавай для заведомо долгих команд: по умолчанию 120 с, не больше 1800.",
      {
        command: str("Команда"),
        cwd: str("Рабочая папка"),
        timeout_seconds: num("Тайм-аут в секундах; по умолчанию 120, не больше 1800"),
      },
      ["command"],
      { group: "shell", stage: "command" },
    ),
  ];
}
