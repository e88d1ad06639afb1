// The system's words for a failed file operation, as the native tools give them with the number
// and without it, said as a sentence naming the call's file in either language.

import { beforeAll, describe, expect, it } from "vitest";
import { dictionaryFor, loadLanguage } from "./language";
import { nativeText } from "./native";
import { systemErrorSentence } from "./systemErrors";

beforeAll(() => loadLanguage("en"));

const path = "/д/план закупок.txt/итог.txt";

describe("system error sentences", () => {
  it.each([
    [`${path}: Not a directory (os error 20)`, "Путь проходит через файл, а не через папку: ", "The path goes through a file, not a folder: "],
    [`${path}: Not a directory`, "Путь проходит через файл, а не через папку: ", "The path goes through a file, not a folder: "],
    ["Not a directory", "Путь проходит через файл, а не через папку: ", "The path goes through a file, not a folder: "],
    [`${path}: No such file or directory`, "Файл не найден: ", "File not found: "],
    [`${path}: Permission denied`, "Нет доступа: ", "Access denied: "],
    ["Не удалось прочитать файл: Is a directory", "Это папка, а не файл: ", "This is a folder, not a file: "],
    [`${path}: File exists (os error 17)`, "Уже существует: ", "Already exists: "],
  ])("%s", (text, russian, english) => {
    expect(systemErrorSentence(text, path, dictionaryFor("ru"))).toBe(russian + path);
    expect(systemErrorSentence(text, path, dictionaryFor("en"))).toBe(english + path);
  });

  // A full disk names no file: the system's words do not say which, and the call's own may be a
  // source it only read. A description inside a longer failure is said without the call's file too.
  it.each([
    [`${path}: No space left on device`, "На диске не хватает места. Освободите место и повторите.", "Not enough disk space. Free some space and try again."],
    ["No space left on device (os error 28)", "На диске не хватает места. Освободите место и повторите.", "Not enough disk space. Free some space and try again."],
    ["Disk quota exceeded (os error 122)", "На диске не хватает места. Освободите место и повторите.", "Not enough disk space. Free some space and try again."],
    [
      "Не удалось создать временную папку в /tmp: No space left on device",
      "На диске не хватает места. Освободите место и повторите.",
      "Not enough disk space. Free some space and try again.",
    ],
    [
      "Конвертировать не вышло: Word: не установлен; LibreOffice: не удалось создать рабочую папку: No space left on device. Нужен Microsoft Office или LibreOffice",
      "На диске не хватает места. Освободите место и повторите.",
      "Not enough disk space. Free some space and try again.",
    ],
    [
      "Конвертировать не вышло: Word: не установлен; LibreOffice: не удалось положить результат на место: Operation not permitted. Нужен Microsoft Office или LibreOffice",
      "Нет доступа к файлу или папке",
      "Access to the file or folder is denied",
    ],
    ["не удалось создать рабочую папку: Permission denied (os error 13); повторите позже", "Нет доступа к файлу или папке", "Access to the file or folder is denied"],
  ])("%s", (text, russian, english) => {
    expect(systemErrorSentence(text, path, dictionaryFor("ru"))).toBe(russian);
    expect(systemErrorSentence(text, path, dictionaryFor("en"))).toBe(english);
  });

  it.each([
    ["Это файл, а не папка: /д/план закупок.txt"],
    ["Input/output error (os error 5)"],
    [`${path}: Input/output error`],
    ["Готово: Report ready"],
    ["Not a directory at all"],
    ["Ошибка: Permission denied by policy"],
    ["No space left on device somewhere"],
  ])("leaves %s to the native catalogue", (text) => {
    expect(systemErrorSentence(text, path, dictionaryFor("ru"))).toBeNull();
  });

  it("reads a file given as a folder in the interface's language", () => {
    const text = "Это файл, а не папка: /д/план закупок.txt";
    expect(nativeText(text, "ru")).toBe(text);
    expect(nativeText(text, "en")).toBe("This is a file, not a folder: /д/план закупок.txt");
  });
});
