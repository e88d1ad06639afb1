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

  it.each([
    ["Это файл, а не папка: /д/план закупок.txt"],
    ["Input/output error (os error 5)"],
    [`${path}: Input/output error`],
    ["Готово: Report ready"],
    ["Not a directory at all"],
  ])("leaves %s to the native catalogue", (text) => {
    expect(systemErrorSentence(text, path, dictionaryFor("ru"))).toBeNull();
  });

  it("reads a file given as a folder in the interface's language", () => {
    const text = "Это файл, а не папка: /д/план закупок.txt";
    expect(nativeText(text, "ru")).toBe(text);
    expect(nativeText(text, "en")).toBe("This is a file, not a folder: /д/план закупок.txt");
  });
});
