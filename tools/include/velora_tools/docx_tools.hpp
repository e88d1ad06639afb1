#pragma once
// The Word tools: a .docx package loaded whole, its body read as paragraphs and tables, the
// description `read_docx` gives, new documents from blocks or Markdown, run-aware editing and the
// line comparison of two versions. Packages are read and written only through zip_package.hpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/dispatch.hpp"
#include "velora_tools/zip_package.hpp"

namespace velora_tools::docx_tools {

// A small .docx must not inflate to gigabytes in memory: each entry and the whole package are capped.
inline constexpr std::uint64_t kMaxEntryBytes = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;
// An edit holds the main document several times over (old and new text, their trees): a main
// document part above this is refused by the tools that load the package whole. Reading streams it.
inline constexpr std::uint64_t kMaxEditedDocumentBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxEditedPackageBytes = 48ull << 20;  // all the XML parts together
// Parts read whole by the streaming reader beside the main document (the styles).
inline constexpr std::uint64_t kMaxSmallPartBytes = 16ull << 20;

struct Entry {
  std::string name;
  std::string data;
};

struct Package {
  std::vector<Entry> entries;         // archive order, folder entries included; word/document.xml's data is empty
  std::string document_xml;           // word/document.xml, invalid UTF-8 replaced
  std::map<std::string, std::string> styles;  // style id -> display name
  std::uint64_t comments = 0;
  // The texts of the footnotes and the endnotes, in their parts' order: read for read_docx
  // (load_package_streamed); the tools that load the package whole never touch the notes.
  std::vector<std::string> footnotes, endnotes;
};

std::expected<Package, std::string> load_package(const std::filesystem::path& path);

// `edited_document` replaces word/document.xml (the package's document_xml, as read); every other
// entry of `source` is copied as stored, byte for byte, except what only the removed content used
// (a deleted paragraph's picture with its relationship and content type), which is left out.
// `target` appears whole or not at all (flushed to disk unless `flush` leaves that to the caller).
// Without `content_removed` (an edit that only changed texts and added content) every relationship
// the old document used is still used, and the search for what was left behind is skipped. A stop
// of `stop`'s call is honoured while the package is written (zip::rewrite).
std::expected<void, std::string> save_package(const Package& package, std::string edited_document,
                                              const std::filesystem::path& source, const std::filesystem::path& target,
                                              bool content_removed = true, zip::Flush flush = zip::Flush::now,
                                              const cancel::CancelGuardPtr& stop = nullptr);

std::string xml_escape(std::string_view text);

struct Paragraph {
  std::optional<std::string> style;
  std::string text;
};
struct Table {
  std::vector<std::vector<std::string>> rows;
};
using Block = std::variant<Paragraph, Table>;

struct Body {
  std::vector<Block> blocks;
  std::uint64_t insertions = 0;
  std::uint64_t deletions = 0;
  std::uint64_t moves = 0;  // tracked moves: the text moved away, which reads as deleted
};

std::expected<Body, std::string> parse_blocks(std::string_view document_xml);
// The text a reader sees, in reading order: each paragraph's text and a line feed, each table row's
// cells joined by " | " and a line feed (read_docx's text before it is trimmed).
std::expected<std::string, std::string> document_text(std::string_view document_xml);
// The same text of a main document its caller inflates straight into the XML reader's own buffer,
// read there in one piece (a part that is held whole anyway costs no second copy and is read
// cheapest so): `fill` is given room for `size` bytes and answers how many it wrote, or nothing to
// read none, when the answer is nothing too (the caller knows why).
using DocumentFill = std::function<std::optional<std::size_t>(char* room)>;
std::expected<std::optional<std::string>, std::string> document_text(std::size_t size, const DocumentFill& fill);
std::expected<nlohmann::json, std::string> describe(const Package& package, const std::filesystem::path& path);
std::vector<std::string> find_placeholders(std::string_view text);
std::optional<unsigned> heading_level(const std::string& style_id, const std::map<std::string, std::string>& styles);

// Writers shared by create_docx and docx_edit.
std::string value_text(const nlohmann::json& value);
std::string paragraph_xml(std::string_view text, const std::optional<std::string>& style, bool bold);
std::string paragraphs_xml(std::string_view text, const std::optional<std::string>& style, bool bold);
std::string table_xml(const std::vector<std::vector<std::string>>& rows, bool header);
std::expected<std::vector<std::vector<std::string>>, std::string> table_rows(const nlohmann::json& value);
std::expected<std::string, std::string> blocks_xml(const nlohmann::json& blocks);
// Word and LibreOffice join two tables with nothing between them into one: what to put between the
// body XML `before` and the blocks `next` that follow it ("<w:p/>" between a table's end and a
// table's start, else nothing).
std::string_view table_gap(std::string_view before, std::string_view next);
// `fragment` appended to `out`, kept apart from a table `out` ends with.
void append_blocks(std::string& out, std::string_view fragment);

// Markdown sources.
std::string inline_text(std::string_view text);
nlohmann::json markdown_blocks(std::string_view text);
std::expected<nlohmann::json, std::string> source_blocks(std::string_view source);

struct Replacement {
  std::string find;
  std::string replace;
  bool ignore_case = false;
};
struct EditPlan {
  std::vector<Replacement> replacements;
  std::vector<std::string> deletes;
  std::vector<std::pair<std::string, std::string>> inserts;  // anchor text, paragraph XML
  std::string appended;  // XML for the end of the body, before its own section properties
};
struct Rewritten {
  std::string xml;
  std::uint64_t replacements_made = 0;
  std::uint64_t paragraphs_deleted = 0;
  std::uint64_t paragraphs_inserted = 0;
  // The appended XML is in `xml`. False when its place was not settled in the pass (a document
  // whose body stands somewhere odd): the caller looks for it in the result.
  bool appended = false;
  // For each replacement, whether its text is still in a paragraph or table cell of the result as
  // parse_blocks reads it; empty when the pass could not tell, and the result must be read.
  std::optional<std::vector<bool>> still_found;
  // For each replacement, whether its text is in the result outside the texts the replacements
  // wrote, where no replacement removed a text either: one met only inside what replaced it
  // («Партнёры» → «Партнёры-1») was replaced everywhere. Worked out in the pass, also where the
  // result must be read.
  std::vector<bool> left;
  // What each operation of the plan did, in its order: each replacement's matches that changed the
  // text, the paragraphs each delete text took away, the inserts after each anchor's paragraphs. A count of 0 is an
  // operation that changed nothing; for a replacement or an anchor, `..._in_deleted` tells whether
  // it met a paragraph the plan deleted, which took its change with it.
  std::vector<std::uint64_t> replaced_by, deleted_by, inserted_by;
  std::vector<bool> replaced_in_deleted, anchored_in_deleted;
  // Each replacement's matches that already held its text (a name replaced by itself): left as they
  // stood, counted in neither replaced_by nor replacements_made.
  std::vector<std::uint64_t> same_by;
};
std::expected<Rewritten, std::string> rewrite_document(std::string_view document_xml, const EditPlan& plan);
std::pair<std::string, std::uint64_t> replace_underscore_lines(std::string_view text, std::size_t n,
                                                               std::string_view replacement);

std::expected<std::vector<std::string>, std::string> flatten_for_compare(std::string_view document_xml);

// The tools.
std::expected<nlohmann::json, std::string> read_docx(const nlohmann::json& args);
std::expected<dispatch::FileChange, std::string> create_docx(const nlohmann::json& args);
// A stop of the call while the edited document is written leaves the document as it was.
std::expected<dispatch::FileChange, std::string> docx_edit(const nlohmann::json& args,
                                                           const cancel::CancelGuardPtr& guard = nullptr);
std::expected<nlohmann::json, std::string> docx_compare(const nlohmann::json& args);

}  // namespace velora_tools::docx_tools
