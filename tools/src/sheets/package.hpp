#pragma once
// Private helpers of the spreadsheet reader: a streaming XML reader over expat and the format openers.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velora_tools/sheets/reader.hpp"
#include "velora_tools/zip_package.hpp"

struct XML_ParserStruct;

namespace velora_tools::sheets {

// A number in the packed RK form that both the .xls and the .xlsb formats use: a 30-bit integer or the
// high bits of a double, optionally divided by 100.
double rk_number(std::uint32_t rk);


// The first-page read's walk over a sheet's cells in row order: it measures the sheet's extent, lets
// `choose` pick the row window at the first cell and hands only the window's cells to `sink`. `take`
// answers false once the cells are past the window or out of row order (`unordered`), after which the
// caller stops or reads the sheet whole.
class RowWindowWalk {
 public:
  RowWindowWalk(const RowWindowFn& choose, const CellSink& sink, SheetExtent& extent)
      : choose_(choose), sink_(sink), extent_(extent) {
    extent_ = SheetExtent{};
  }
  bool take(std::uint32_t row, std::uint32_t col, Data&& data) {
    if (row >= kSheetRowLimit || col >= kSheetColLimit) return true;
    if (static_cast<std::int64_t>(row) < last_row) {
      unordered = true;
      return false;
    }
    last_row = row;
    if (!extent_.any) {
      extent_ = SheetExtent{true, row, row, col, col};
      std::tie(first_, end_) = choose_(row);
    } else {
      extent_.last_row = row;
      extent_.first_col = std::min(extent_.first_col, col);
      extent_.last_col = std::max(extent_.last_col, col);
    }
    if (row >= first_ && row < end_) sink_(row, col, std::move(data));
    return row < end_;
  }

  std::int64_t last_row = -1;
  bool unordered = false;

 private:
  const RowWindowFn& choose_;
  const CellSink& sink_;
  SheetExtent& extent_;
  std::uint32_t first_ = 0, end_ = 0;
};

// One XML attribute list as expat gives it: name, value, name, value, ..., nullptr.
struct XmlAttrs {
  const char** items;
  // By exact name as written.
  const char* get(std::string_view name) const;
  // By local name (the part after a prefix), any prefix or none.
  const char* local(std::string_view name) const;
};

std::string_view local_name(std::string_view qualified);

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view name, const XmlAttrs& attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view chars) { (void)chars; }
  // Set to stop the parse early (counts as success).
  bool stop = false;
  // Set by the reader when the document has a DOCTYPE (which may declare entities and default attributes).
  bool saw_doctype = false;

  // Inside start() and end(): where the event's markup stands in the entry and its bytes as written
  // (the start tag, or the end tag; none for the end of an element written as one tag, "<x/>").
  // Nothing when the reader cannot tell.
  struct Markup {
    std::uint64_t offset = 0;
    std::string_view bytes;
  };
  std::optional<Markup> markup() const;
  // The parser reading for this handler, set by the reader.
  ::XML_ParserStruct* parser = nullptr;
};

// The longest stretch of markup that gives the handler nothing (a tag, a comment, an attribute):
// expat holds a token whole and reads it again from its start with every piece that comes, so a
// comment of a gigabyte in a package of a few megabytes would be held whole and read a thousand times.
inline constexpr std::uint64_t kMaxQuietXmlBytes = 4ull << 20;

// Streams a ZIP entry through expat into the handler, at most `max_bytes` of it unpacked. Errors
// name the entry and expat's text.
std::expected<void, std::string> parse_xml_entry(const zip::Package& package, std::string_view entry,
                                                 XmlHandler& handler, std::uint64_t max_bytes = UINT64_MAX);
// The same until the handler sets `stop`; the rest of the entry, from just after the markup that
// stopped it, then goes to `rest` chunk by chunk (false from it ends the stream). Errors as above.
// `seen`, when given, gets every chunk of the entry first, parsed or not; false from it ends the
// stream too.
std::expected<void, std::string> parse_xml_entry_then(const zip::Package& package, std::string_view entry,
                                                      XmlHandler& handler, const zip::ChunkFn& rest,
                                                      const zip::ChunkFn& seen = {});

// Resolves a relationship target against the folder of the part that refers to it.
std::string resolve_part(std::string_view source_part, std::string_view target);

// Openers; the error text says why the file is not of that kind.
std::expected<std::unique_ptr<WorkbookImpl>, std::string> open_ooxml(const std::filesystem::path& path);
std::expected<std::unique_ptr<WorkbookImpl>, std::string> open_ods(const std::filesystem::path& path);
std::expected<std::unique_ptr<WorkbookImpl>, std::string> open_xlsb(const std::filesystem::path& path);
std::expected<std::unique_ptr<WorkbookImpl>, std::string> open_xls(const std::filesystem::path& path);

// Whether the file starts like a compound document (xls, or an encrypted OOXML package).
bool looks_like_compound_file(const std::filesystem::path& path);
inline constexpr const char* kEncryptedText =
    "книга защищена паролем — откройте её в табличной программе, снимите пароль и сохраните заново";

// A cell reference such as "B7" into 0-based (row, col); nothing when it is not one. Inline: the
// quick count of a sheet's rows reads one for every cell.
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_ref0(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t col = 0;
  while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) {
    col = col * 26 + static_cast<std::uint64_t>((text[i] | 0x20) - 'a' + 1);
    if (col > 1'000'000) return std::nullopt;
    ++i;
  }
  if (i == 0 || i == text.size()) return std::nullopt;
  std::uint64_t row = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (row > 0xFFFFFFFFull) return std::nullopt;
  }
  if (row == 0) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col - 1)};
}

// Moves relative references of a formula by the given offset (shared formulas).
std::string shift_formula(std::string_view formula, std::int64_t rows, std::int64_t cols);

}  // namespace velora_tools::sheets
