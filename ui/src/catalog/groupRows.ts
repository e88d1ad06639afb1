// The tool groups as declared: id, title, the feature that switches each, the
// file extensions that select it, the installed program it needs and the
// groups that come with it. Which tools a group holds is a fact of each tool's
// own definition; the group table joins the two.

import type { GroupId } from "./schema";

export type { GroupId } from "./schema";

export type InstalledAppFlag = "excel" | "word" | "outlook" | "onec" | "telegram" | "libreoffice";

export interface GroupRow {
  id: GroupId;
  title: string;
  feature: string | null;
  extensions: readonly string[];
  requires: InstalledAppFlag | null;
  with: readonly GroupId[];
}

const row = (
  id: GroupId,
  title: string,
  feature: string | null,
  extensions: string[] = [],
  requires: InstalledAppFlag | null = null,
  companions: GroupId[] = [],
): GroupRow => ({ id, title, feature, extensions, requires, with: companions });

export const GROUP_ROWS: readonly GroupRow[] = [
  row("files", "Файлы и папки", "filesystem", ["zip", "rar", "7z", "png", "jpg", "jpeg", "webp", "bmp", "gif"]),
  row("xlsx", "Таблицы Excel и CSV", "documents", ["xlsx", "xls", "xlsm", "csv"]),
  row("excel_app", "Живой Excel", "liveAppsExcel", [], "excel"),
  row("docx", "Документы Word", "documents", ["docx", "doc", "rtf", "odt"]),
  row("word_app", "Живой Word", "liveAppsWord", [], "word"),
  row("pdf", "PDF", "documents", ["pdf"]),
  row("email", "Почта", "email"),
  row("browser", "Встроенный браузер", "browser"),
  row("desktop", "Рабочий стол", "shell"),
  row(
    "convert",
    "Конвертация файлов",
    "shell",
    ["heic", "heif", "avif", "djvu", "fb2", "epub", "mobi", "mkv", "avi", "mov", "webm", "wmv", "3gp", "ogg", "opus", "amr", "flac", "wma"],
    null,
    ["shell", "desktop", "pdf", "docx", "files"],
  ),
  row("computer", "Экран, мышь и клавиатура", "computer"),
  row("video", "Видео и моушн", "video", [], null, ["files"]),
  row("shell", "Терминал", "shell"),
  row("ru_office", "Офисные знания РФ", null),
  row("finance", "Мои финансы", "finance"),
  row("notes", "Заметки", null),
  row("calendar", "Календарь", null),
];

export const GROUP_IDS: readonly GroupId[] = GROUP_ROWS.map((r) => r.id);

/** "id — summary" for a group. */
export function listingLine(group: { id: string; summary: string }): string {
  return `${group.id} — ${group.summary}`;
}
