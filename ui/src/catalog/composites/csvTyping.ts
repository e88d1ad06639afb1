// The rules by which csv_to_xlsx types a CSV's cells and picks the columns
// that stay text (accounting codes, taxpayer and bank requisites, codes with
// leading zeros), kept apart from the composite's inner steps.

import { cellText, foldRu } from "./runtime";

const enum Kind {
  Empty = 0,
  Number = 1,
  Date = 2,
  Text = 3,
  Code = 4,
}

const GROUP_SPACES = /[ \u00a0\u202f]/g;
export const ACCOUNT_CODE = /^\d{2,3}(?:\.[\dА-ЯЁа-яёA-Za-z]{1,3})*$/;
const LETTER_SUBACCOUNT = /\.[А-ЯЁа-яёA-Za-z]/;

const CODE_HEADER_WORD =
  /^(?:(?:суб|кор)?счет(?:а|у|ом|е|ов)?|код(?:а|ы)?|инн|кпп|бик|огрн(?:ип)?|окпо|октмо|оквэд|снилс|телефон|артикул|штрихкод|[ркл]\/с)$/;
const AMOUNT_HEADER_WORD = /^(?:сумм|сальдо|оборот|остат|итог|кол|цен|стоимост|ндс)/;
const HEADER_WORD_BREAK = /[^a-zа-я0-9/]+/;

export const ACCOUNTING_REGISTER = /оборотно-сальдовая ведомость|карточка счета|анализ счета|обороты счета|отчет по проводкам/;
export const TRIAL_BALANCE = /оборотно-сальдовая ведомость|анализ счета|обороты счета/;

const DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

function realDay(year: number, month: number, day: number): boolean {
  if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1) return false;
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  return day <= (month === 2 && leap ? 29 : DAYS[month - 1]);
}

export function isLetterSubaccount(text: string): boolean {
  return ACCOUNT_CODE.test(text) && LETTER_SUBACCOUNT.test(text);
}

/** Whether a header names a column of codes or requisites rather than amounts. */
export function isCodeHeader(header: string): boolean {
  const words = foldRu(header).split(HEADER_WORD_BREAK).filter(Boolean);
  return words.some((w) => CODE_HEADER_WORD.test(w)) && !words.some((w) => AMOUNT_HEADER_WORD.test(w));
}

export interface Typed {
  rows: unknown[][];
  codeColumns: number[];
  counts: { numbers: number; dates: number; text: number; codes: number; empty: number };
}

/** The text of the first rows of a file, folded, for telling accounting registers apart. */
export function headText(rows: readonly (readonly unknown[])[], count = 12): string {
  return foldRu(rows.slice(0, count).map((r) => r.map(cellText).join(" ")).join("\n"));
}

function firstFilledIndex(row: readonly unknown[]): number {
  for (let i = 0; i < row.length; i++) {
    const c = row[i];
    if (c !== null && c !== undefined && cellText(c).trim() !== "") return i;
  }
  return -1;
}

const enum Flag {
  None = 0,
  CodeLike = 1,
  Formatted = 2,
}

function isDigit(c: number): boolean {
  return c >= 48 && c <= 57;
}

function isGroupSpace(c: number): boolean {
  return c === 32 || c === 0xa0 || c === 0x202f;
}

function digitsAt(t: string, from: number, to: number): boolean {
  for (let i = from; i < to; i++) if (!isDigit(t.charCodeAt(i))) return false;
  return true;
}

/** The date of a 10-character text, by position, without a regular expression. */
function quickDate(t: string): string | null {
  if (t.length !== 10) return null;
  const d = (i: number) => t.charCodeAt(i) - 48;
  if (t.charCodeAt(2) === 46 && t.charCodeAt(5) === 46) {
    if (!digitsAt(t, 0, 2) || !digitsAt(t, 3, 5) || !digitsAt(t, 6, 10)) return null;
    const year = d(6) * 1000 + d(7) * 100 + d(8) * 10 + d(9);
    return realDay(year, d(3) * 10 + d(4), d(0) * 10 + d(1)) ? `${t.slice(6, 10)}-${t.slice(3, 5)}-${t.slice(0, 2)}` : null;
  }
  if (t.charCodeAt(4) === 45 && t.charCodeAt(7) === 45) {
    if (!digitsAt(t, 0, 4) || !digitsAt(t, 5, 7) || !digitsAt(t, 8, 10)) return null;
    return realDay(d(0) * 1000 + d(1) * 100 + d(2) * 10 + d(3), d(5) * 10 + d(6), d(8) * 10 + d(9)) ? t : null;
  }
  return null;
}

function isSpace(c: number): boolean {
  return c <= 32 || c === 0xa0 || c === 0x202f || c === 0x2007 || c === 0xfeff || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x3000 || c === 0x1680 || c === 0x205f;
}

/**
 * Types one trimmed text that begins with a digit or a minus: the same rules
 * as isoDate, isCodeLike and numberText, in one scan. Writes the value to
 * `out[0]` and answers the kind with the flags the code-column rules need.
 */
function typeDigitText(t: string, out: unknown[]): number {
  const day = quickDate(t);
  if (day !== null) {
    out[0] = day;
    return Kind.Date;
  }
  const n = t.length;
  const c0 = t.charCodeAt(0);
  // Code-like: a leading zero followed by a digit, then digits and points; or 12 and more digits.
  if (c0 === 48 && n >= 2 && isDigit(t.charCodeAt(1))) {
    let codeLike = true;
    for (let i = 2; i < n; i++) {
      const c = t.charCodeAt(i);
      if (!isDigit(c) && c !== 46) {
        codeLike = false;
        break;
      }
    }
    if (codeLike) {
      out[0] = t;
      return Kind.Code | (Flag.CodeLike << 4);
    }
  }
  // A number: optional minus, digits (or 1 to 3 digits and groups of a space and 3 digits), then "." or "," and digits.
  let i = c0 === 45 ? 1 : 0;
  const intStart = i;
  let groups = false;
  let run = 0;
  while (i < n) {
    const c = t.charCodeAt(i);
    if (isDigit(c)) {
      run++;
      i++;
    } else if (isGroupSpace(c) && run > 0 && (groups ? run === 3 : run <= 3) && i + 3 < n && digitsAt(t, i + 1, i + 4)) {
      groups = true;
      run = 0;
      i++;
    } else break;
  }
  const intDigits = i - intStart;
  let number = intDigits > 0 && (!groups || run === 3);
  let comma = false;
  if (number && i < n) {
    const c = t.charCodeAt(i);
    if ((c === 46 || c === 44) && i + 1 < n && digitsAt(t, i + 1, n)) {
      comma = c === 44;
      i = n;
    } else number = false;
  }
  if (number) {
    if (!groups && !comma && c0 !== 45 && intDigits >= 12 && i === intDigits) {
      out[0] = t;
      return Kind.Code | (Flag.CodeLike << 4);
    }
    let text = t;
    if (groups) text = text.replace(GROUP_SPACES, "");
    if (comma) text = text.replace(",", ".");
    const value = Number(text);
    if (Number.isFinite(value)) {
      out[0] = value;
      return Kind.Number | ((groups || comma || c0 === 45 ? Flag.Formatted : Flag.None) << 4);
    }
  }
  out[0] = null;
  return Kind.Text | ((isLetterSubaccount(t) ? Flag.CodeLike : Flag.None) << 4);
}

/**
 * Types the data rows. One pass types every cell and notes, per column, what
 * the code-column rules look at; the columns found to hold codes are then
 * turned back into trimmed texts.
 */
export function typeRows(
  headers: readonly string[],
  data: readonly (readonly unknown[])[],
  width: number,
  register: boolean,
): Typed {
  const counts = { numbers: 0, dates: 0, text: 0, codes: 0, empty: 0 };
  const codeLikeSeen = new Uint8Array(width);
  const formattedSeen = new Uint8Array(width);
  const kinds = new Uint8Array(data.length * width);
  const rows: unknown[][] = new Array(data.length);
  const slot: unknown[] = [null];
  for (let r = 0; r < data.length; r++) {
    const source = data[r];
    const out: unknown[] = new Array(width);
    const base = r * width;
    for (let c = 0; c < width; c++) {
      const cell = source[c];
      let kind: number = Kind.Text;
      let value: unknown = null;
      if (cell === null || cell === undefined) kind = Kind.Empty;
      else if (typeof cell === "number") {
        kind = Number.isFinite(cell) ? Kind.Number : Kind.Text;
        value = Number.isFinite(cell) ? cell : String(cell);
      } else {
        const raw = typeof cell === "string" ? cell : String(cell);
        value = raw;
        const t = raw.length > 0 && !isSpace(raw.charCodeAt(0)) && !isSpace(raw.charCodeAt(raw.length - 1)) ? raw : raw.trim();
        if (t === "") {
          kind = Kind.Empty;
          value = null;
        } else {
          const c0 = t.charCodeAt(0);
          if (isDigit(c0) || c0 === 45) {
            const typed = typeDigitText(t, slot);
            kind = typed & 15;
            if (typed >> 4 === Flag.CodeLike) codeLikeSeen[c] = 1;
            else if (typed >> 4 === Flag.Formatted) formattedSeen[c] = 1;
            if (kind !== Kind.Text) value = slot[0];
          }
        }
      }
      kinds[base + c] = kind;
      out[c] = value;
    }
    rows[r] = out;
  }

  const code = new Uint8Array(width);
  for (let c = 0; c < width; c++) {
    if (isCodeHeader(headers[c] ?? "")) code[c] = 1;
    else if (codeLikeSeen[c] && !formattedSeen[c]) code[c] = 1;
  }
  if (register) {
    const accountRows = new Uint32Array(width);
    for (const row of data) {
      const i = firstFilledIndex(row);
      if (i >= 0 && i < width && ACCOUNT_CODE.test(cellText(row[i]).trim())) accountRows[i]++;
    }
    for (let c = 0; c < width; c++) if (accountRows[c] >= 2) code[c] = 1;
  }

  const codeColumns: number[] = [];
  for (let c = 0; c < width; c++) if (code[c]) codeColumns.push(c);
  for (let r = 0; r < data.length; r++) {
    const base = r * width;
    for (const c of codeColumns) {
      const cell = data[r][c];
      const t = cell === null || cell === undefined ? "" : cellText(cell).trim();
      rows[r][c] = t === "" ? null : t;
      kinds[base + c] = t === "" ? Kind.Empty : Kind.Code;
    }
  }
  for (let i = 0; i < kinds.length; i++) {
    switch (kinds[i]) {
      case Kind.Empty: counts.empty++; break;
      case Kind.Number: counts.numbers++; break;
      case Kind.Date: counts.dates++; break;
      case Kind.Text: counts.text++; break;
      default: counts.codes++;
    }
  }
  return { rows, codeColumns, counts };
}
