#pragma once
// Turning a user's file into text: the bytes of a text file into Unicode with the name of the
// encoding they were in, and the plain text of a document (PDF, workbook, Word) for content search.
// The codec functions are shared with the spreadsheet and archive tools.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora_tools::documents {

// ---- encodings ----

enum class Codec { utf8, utf16le, utf16be, windows1251, ibm866, koi8r };

// The Cyrillic code pages weighed against each other for bytes that are not UTF-8, with the name
// `decode_text_bytes` reports for each; on an even score the earlier one is taken. Everything that
// has to know which legacy code pages a text may be in reads this table.
struct CyrillicCodePage {
  Codec codec;
  std::string_view name;
};
inline constexpr std::array<CyrillicCodePage, 3> kCyrillicCodePages{{
    {Codec::windows1251, "windows-1251"},
    {Codec::koi8r, "koi8-r"},
    {Codec::ibm866, "cp866"},
}};

// Decodes with exactly this codec, without looking for a byte-order mark; every malformed or
// unmapped sequence becomes U+FFFD. Never fails. The result is UTF-8.
std::string decode_as(std::string_view bytes, Codec codec);

// A leading byte-order mark decides over the codec (EF BB BF: UTF-8, FF FE: UTF-16LE, FE FF:
// UTF-16BE; the mark is dropped); without one the bytes are decoded with `codec`.
std::string decode_with_bom(std::string_view bytes, Codec codec);

// UTF-8 text into Windows-1251; a character the code page lacks becomes "&#N;" (N decimal).
// Invalid UTF-8 in the input is taken as U+FFFD.
std::string encode_windows_1251(std::string_view utf8);

// Characters of the Cyrillic block U+0400..U+04FF in UTF-8 text.
std::size_t count_cyrillic(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

// Whether the UTF-8 text `utf8` reads more like Russian than `than` does: two decodings of the same
// bytes in the Cyrillic code pages, compared by the Russian letters and «№» they give, then by how
// plausible their words are (the letter pairs Russian words are made of, a case change inside a
// word, ь/ъ/ы where no word has them).
bool reads_more_russian(std::string_view utf8, std::string_view than);
// Whether UTF-8 text reads as plain Russian: at least two Russian letters, no odd word, and beyond
// ASCII nothing but Russian letters and «№».
bool reads_as_russian(std::string_view utf8);

// ---- text files ----

struct DecodedText {
  std::string text;      // UTF-8, no byte-order mark
  std::string encoding;  // "utf-8", or a name of kCyrillicCodePages
};

// Valid UTF-8 (a leading mark dropped) is "utf-8"; everything else is decoded by its UTF-16 mark
// (reported as "windows-1251"), or in the code page of kCyrillicCodePages whose reading is
// likeliest Russian, named as the table names it. Never fails.
DecodedText decode_text_bytes(std::string_view bytes);

// A lower-cased word as it stands in the bytes of every code page of kCyrillicCodePages, letter
// case aside: whether the text decode_text_bytes gives for some bytes may hold it is told from the
// bytes themselves, so a search weighs the code page of a file only when the answer can depend on
// it.
class CodePageNeedle {
 public:
  explicit CodePageNeedle(std::string_view lowered_needle);
  // False only when the lower-cased text decode_text_bytes gives for `bytes` surely does not hold
  // the word: for bytes it decodes in a guessed code page, none of those code pages' texts holds
  // it. Bytes it reads otherwise (a mark, UTF-8) are always a maybe.
  bool may_hold(std::string_view bytes) const;

 private:
  struct Page {
    std::array<std::uint8_t, 256> fold{};  // each byte's stand-in for the letter it lowers to
    std::string needle;                    // the word's letters by their stand-ins
  };
  std::vector<Page> pages_;
  bool always_ = false;  // a code page whose letters do not lower one to one: nothing is ruled out
};

// ---- document text ----

// Plain text files above this size give no text.
inline constexpr std::uintmax_t kPlainTextCap = 5 * 1024 * 1024;

// A value with a text: the document's text; an empty optional: the kind has no text (or a plain
// text file is over the cap); an error: the failure's description. Never throws.
using ExtractResult = std::expected<std::optional<std::string>, std::string>;
ExtractResult extract_text(const std::filesystem::path& path);
// What extract_text makes of a file, by its name alone: no text at all (a picture, an archive, a
// program), plain text read as it is (no document library is involved, so any number of threads
// may do so at once), or a document whose text a reader library takes out (a PDF, a workbook, a
// Word document).
enum class TextKind { none, plain, document };
TextKind text_kind(const std::filesystem::path& path);

// The text of "word/document.xml" as read_docx reads it (docx_tools::document_text).
std::expected<std::string, std::string> docx_text(const std::filesystem::path& path);

// The text of a PDF, all pages in order.
std::expected<std::string, std::string> pdf_text(const std::filesystem::path& path);

// Every sheet's used range, row by row: each non-empty cell's text and a blank, a line feed after
// each row. Formats: xlsx, xlsm, xls, ods (chosen by the extension).
std::expected<std::string, std::string> workbook_text(const std::filesystem::path& path);

}  // namespace velora_tools::documents
