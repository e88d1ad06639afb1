// The patterns that pick tool groups from a request and from the window in the
// foreground. Matched case-insensitively without the u flag, so \b and \w know
// only ASCII; Cyrillic words are bounded by explicit classes instead.

const rx = (source: string): RegExp => new RegExp(source, "i");

// A few request rules continue a Russian stem with \w* ("расчётн\w* счёт",
// "производственн\w*\s+календар"). \w knows only ASCII, so as written they
// never match a real Russian word ending; such a \w* continues the word with
// Cyrillic letters instead.
export const russianEndings = (source: string): string => source.replace(/([а-яё])\\w\*/g, "$1[а-яё]*");
const request = (source: string): RegExp => rx(russianEndings(source));

export const REQUEST_PATTERNS: Readonly<Record<string, RegExp>> = {
  files: request(String.raw`(?:созда|запиш|сохрани|скопир|перемест|переимен|распак|архив|разлож|организ|удали|восстанов|верни|резервн|бэкап|бекап|потерял|пропал|дубл|порядок|разбер|упоряд|скрин|картинк|фото|изображен|\b(?:creat|sav(?:e|ed|ing)\b|cop(?:y|ie)|mov(?:e|ed|ing)\b|renam|unzip|unpack|extract|archiv|organi[sz]|tidy|clean(?:ing)? up|declutter|delet|remov|restor|recover|undo|back ?up|lost\b|missing|duplicat|screenshot|pictur|photo|imag))`),
  xlsx: request(String.raw`(?:xlsx?\b|\bcsv\b|excel|эксел|таблиц|таблич|\b(?:spreadsheets?|tables?|sheets?|workbooks?)\b|документ|сч[её]т|отч[её]т|\b(?:documents?|invoices?|reports?)\b(?!\.\w))`),
  excel_app: request(String.raw`(?:в экселе|в открыт[а-яё]+ (?:книг|таблиц|файл|excel)|открыт[а-яё]* в excel|прямо в excel|excel_|\bin excel\b|\bin the open (?:workbook|spreadsheet|table|file|excel)|\bopen(?:ed)? in excel\b|\b(?:right|directly) in excel\b)`),
  docx: request(String.raw`(?:docx?\b|\bword\b|ворд|договор|письм|приказ|служебн|\b(?:contracts?|agreements?|letters?|memos?)\b|документ|сч[её]т|отч[её]т|\b(?:documents?|invoices?|reports?)\b(?!\.\w))`),
  word_app: request(String.raw`(?:в ворде|в открыт[а-яё]+ (?:документ|word|ворд)|открыт[а-яё]* в word|прямо в word|word_|режим[а-яё]* исправлен|исправлениями|рецензирован|сравни[а-яё]* (?:в|средствами) word|\bin word\b|\bin the open (?:document|word)|\bopen(?:ed)? in word\b|\b(?:right|directly) in word\b|\btrack(?:ed)? changes|\breview(?:ing)? mode|\bcompare (?:\S+\s+){0,3}in word\b)`),
  pdf: request(String.raw`(?:pdf\b|скан|\bscan|документ|сч[её]т|отч[её]т|\b(?:documents?|invoices?|reports?)\b(?!\.\w))`),
  email: request(String.raw`(?:почт(?!и)|письм|ящик|входящ|отправ[а-яё]* письм|ответь на письм|вложени[а-яё]* из письм|разбер[а-яё]* почт|imap\b|\be-?mail|\bmailbox|\binbox)`),
  browser: request(String.raw`(?:https?:\/\/|браузер|browser_|chrome\b|вкладк|скриншот|сайт|веб|web\b|url\b|скача|загрузи.*сайт|интернет|\b(?:browser|tabs?\b|websites?|web ?pages?|site\b|download|internet|online\b))`),
  desktop: request(String.raw`(?:приложени|проводник|открой файл|открой папк|запущенн.*программ|application|буфер|скопировал|скопирован|вставь|распечат|на печать|установлен\w*\s+программ|какие программы|чем откры|\b(?:apps?\b|open (?:the |this |my |a )?(?:file|folder)|clipboard|paste\b|print|installed (?:apps|programs|software)|which (?:apps|programs)|what (?:app|program) (?:opens|can open|to open)|file explorer|explorer\b|finder\b))`),
  convert: request(String.raw`(?:конвертер|конверти|конвертац|преобразу|преобразова|переве\S*\s+(?:(?:из\s+)?\S+\s+)?в\s+(?:pdf|пдф|word|ворд|docx?|jpe?g|джпег|png|mp3|mp4|webp|формат)|(?:сохрани|экспорт)\S*\s+(?:\S+\s+)?(?:как|в)\s+(?:pdf|пдф|jpe?g|png|mp3|mp4|docx?)|сдела\S*\s+(?:из\s+\S+\s+)?(?:pdf|пдф)|в формат|сжа\S*\s+видео|сожми\s+видео|heic|(?:пдф|pdf|jpe?g|png)\s+в\s+(?:ворд|word|docx?|jpe?g|png|pdf|пдф)|гифк|вырежи\s+(?:из|кусок)|вытащи\s+звук|(?:чем|как)\s+(?:можно\s+)?откр\S*\s+(?:файл\S*\s+)?\.?(?:djvu|djv|fb2|epub|mobi|heic|heif|avif|mkv)|\.(?:djvu|fb2|epub|mobi|heic|heif|avif|mkv|webm|opus|amr)\b|(?:упакуй|запакуй|заархивируй)\S*\s+(?:\S+\s+){0,4}в\s+7z|\bconver(?:t|sion|ter)|\bturn (?:\S+\s+){0,3}into (?:an? )?(?:pdf|word|docx?|jpe?g|png|mp3|mp4|webp|gif)\b|\b(?:save|export)\S* (?:\S+\s+){0,3}(?:as|to) (?:an? )?(?:pdf|jpe?g|png|mp3|mp4|docx?)\b|\b(?:pdf|jpe?g|png|docx?|word) (?:to|into) (?:word|docx?|jpe?g|png|pdf)\b|\b(?:compress|shrink) (?:\S+\s+){0,2}video|\bextract (?:the )?(?:audio|sound)|\b(?:make|create) (?:an? )?gif\b|\bopen (?:an? |the |this )?(?:file )?\.?(?:djvu|djv|fb2|epub|mobi|heic|heif|avif|mkv)\b|\b(?:pack|zip|archive) (?:\S+\s+){0,4}(?:in|into|as) 7z)`),
  computer: request(String.raw`(?:скриншот экрана|снимок экрана|мышь|мышк|курсор|клавиатур|горячи.*клавиш|рабочий стол|1с|1c\b|gui\b|через интерфейс|окно приложени|что на экране|посмотри на экран|найди на экране|прочитай с экрана|\b(?:screenshot of (?:the |my )?screen|mouse|cursor|keyboard|hot ?keys?|shortcut|desktop\b|through the (?:ui|interface)|app window|on (?:the |my )?screen|look at (?:the |my )?screen|read (?:\S+\s+){0,3}(?:from|off) (?:the |my )?screen))`),
  video: request(String.raw`(?:ролик|видео|моушн|motion|анимаци|анимир|клип|reels|рилс|shorts|шортс|tiktok|тикток|сторис|stories|заставк|интро\b|remotion|\.mp4\b|\b(?:videos?\b|animat|clips?\b|intros?\b|splash screen))`),
  shell: request(String.raw`(?:shell|powershell|командн.*строк|терминал|npm\b|cargo\b|git\b|скрипт|исходн.*код|codebase|\b(?:terminal|command[- ]line|command prompt|scripts?\b|source code|python\b|bash\b|zsh\b|(?:run|execute|launch) \S+\.(?:py|sh|ps1|js|ts|mjs|bat|cmd)\b))`),
  ru_office: request(String.raw`(?:^|[^а-яёa-z])(?:инн|кпп|огрн|огрнип|снилс|бик|ндс|расч[её]тн\w* сч[её]т|корр\w* сч[её]т)(?:$|[^а-яё])|реквизит|прописью|рабочи[хе]\s+дн|производственн\w*\s+календар|праздничн|выходн\w*\s+дн|дедлайн|крайний срок|через\s+\d+\s+(?:рабочих\s+)?дн|приказ|заявлени|отпуск|отгул|командировк|больничн|увольнен|табел|оклад|отпускн|сч[её]т|акт\b|накладн|договор|доверенност|платёж|платеж|\b(?:vat|working days|business days|production calendar|public holidays?|holidays\b|deadline|due date|in words|vacation|annual leave|sick leave|time off|business trip|dismissal|timesheet|payroll|salary|invoices?|contracts?|power of attorney|bank details|tax id)\b`),
  finance: request(String.raw`(?:^|[^а-яёa-z])(?:потрат[а-яё]*|трат[аиуы][а-яё]*|расход[а-яё]*|доход[а-яё]*|заработ[а-яё]*|зарплат[а-яё]*|аванс|кэшбэк|кешбэк|бюджет[а-яё]*|финанс[а-яё]*|остат(?:ок|ка) на (?:карт|сч[её]т))(?:$|[^а-яё])|сколько (?:я )?(?:ушло|потратил|заработал|получил)|запиши,? что|запиши трат|на что уход|(?:завед[её]?и|заведу|добав[ьи]|открой|созда[йть]+) (?:мне )?(?:нов[а-яё]+ |ещ[её] )?(?:сч[её]т|кошел[её]к)[а-яё]*|(?:сч[её]т|карт[уаы]) в (?:белорусск|казахстанск|узбекск|киргизск|армянск|грузинск|азербайджанск|турецк|доллар|евро|юан|тенге|лари|драм|сум|сом|манат|лир|дирхам|фунт|бат|byn|kzt|usd|eur|cny)|\b(?:spent|spending|expenses?|income|budget|my finances)\b`),
  notes: request(String.raw`(?:^|[^а-яёa-z])(?:запиши|допиши|заметк[а-яё]*|в заметк[а-яё]*|чек-?лист[а-яё]*)(?:$|[^а-яё])|в список|в покупки|сохрани (?:это|себе)|где я (?:писал|писала|записывал|записывала)|\bnotes?\b`),
  calendar: request(String.raw`(?:^|[^а-яёa-z])(?:напомн[а-яё]*|напомина[а-яё]*|встреч[а-яё]*|запланир[а-яё]*|(?<!производственн[а-яё]{0,4}\s)календар[а-яё]*)(?:$|[^а-яё])|перенес(?:и|ти)\s+(?:[а-яё]+\s+){0,2}на\s+(?:завтра|послезавтра|сегодня|понедельник|вторник|среду|четверг|пятницу|субботу|воскресенье|час|\d)|что у меня (?:на )?(?:сегодня|завтра|послезавтра|на (?:этой |следующей )?неделе|в (?:понедельник|вторник|среду|четверг|пятницу|субботу|воскресенье))|(?:сегодня|завтра|послезавтра|в (?:понедельник|вторник|среду|четверг|пятницу|субботу|воскресенье))\s+(?:в|к)\s+\d{1,2}(?:[:.]\d{2})?(?!\d)|через (?:час|полчаса|полтора часа|\d+\s*(?:мин|час))|\b(?:remind(?:er)?s?|meetings?|schedule|calendar|appointments?)\b`),
};

// The application name and window title of the foreground window. Beside the
// Windows and macOS names, the Linux file managers count as the file group's own.
export const FOREGROUND_PATTERNS: Readonly<Record<string, RegExp>> = {
  files: rx(String.raw`(?:explorer|проводник|finder|nautilus|dolphin|thunar|nemo|caja|pcmanfm)`),
  xlsx: rx(String.raw`(?:excel|\bcalc\b|numbers|\.xlsx?\b|\.csv\b)`),
  excel_app: rx(String.raw`excel`),
  docx: rx(String.raw`(?:\bword\b|winword|writer|\bpages\b|\.docx?\b|\.rtf\b)`),
  word_app: rx(String.raw`(?:winword|\bword\b)`),
  pdf: rx(String.raw`(?:acrobat|\breader\b|foxit|sumatra|\.pdf\b)`),
  email: rx(String.raw`(?:mail\.yandex\.|e\.mail\.ru|\bmail\.ru\b|яндекс[\s.]*почт|почта\s+mail|thunderbird|\bthe ?bat\b)`),
};

/** The request points at something on the screen. */
export const DEICTIC_PATTERN = rx(String.raw`(?:^|[^а-яёa-z])(?:эт(?:о|а|у|и|от|ой|ом|их|им|ими)|тут|здесь)(?:$|[^а-яё])|(?:ответь|отвечай|ответить|напиши|перешли)\s+(?:ему|ей|им)(?:$|[^а-яё])|\b(?:this|these|here)\b(?!\s+(?:week|month|year|morning|afternoon|evening|time|quarter|weekend)\b)|\b(?:reply|answer|respond|write|forward)\s+(?:to\s+)?(?:him|her|them)\b`);

/** The request names a URL, a path or a file itself. */
export const EXPLICIT_REFERENCE_PATTERN = rx(String.raw`(?:https?:\/\/|www\.|[a-z]:[\\/]|~[\\/]|\/[\w.-]+\/|[\w-]+\.(?:pdf|xlsx?|docx?|csv|txt|md|json|pptx?|zip|png|jpe?g))`);

/** The request speaks of something sent or shown in a conversation. */
export const SENT_CONTENT_PATTERN = rx(String.raw`(?:присла|прислал|скинул|скинь|отправил|переслал|пришл[аио]|написал|писал|в (?:этом )?чате|в переписке|в письме|в сообщени|в диалоге|в канале|в треде|ссылк|\b(?:sent (?:me|us)|sent by|forwarded|wrote (?:to )?me|in (?:this |the )?chat|in the conversation|in (?:the|this) (?:email|message|channel|thread)|links?\b))`);
