#include "velora_tools/documents.hpp"
#include "velora_tools/pdf.hpp"  // the one PDF text path

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <expat.h>
#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include "files/filetools_common.hpp"
#include "velora_tools/docx_tools.hpp"
#include "velora_tools/guarded.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "velora_tools/zip_package.hpp"
#include "sheets/xls_reader.hpp"
#include "runtime/core_text.hpp"

namespace velora_tools::documents {

namespace fd = velora_tools::filetools_detail;

namespace {

constexpr char32_t kReplacement = 0xFFFD;

using velora_tools::core_text::append_utf8;

// The 256 code points of a single-byte code page, taken from ICU's published tables once.
using ByteTable = std::array<char32_t, 256>;

ByteTable load_table(const char* icu_name) {
  ByteTable table{};
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(icu_name, &status);
  for (int b = 0; b < 256; ++b) {
    table[b] = b < 0x80 ? static_cast<char32_t>(b) : kReplacement;
    if (!conv || U_FAILURE(status)) continue;
    ucnv_reset(conv);
    UErrorCode s = U_ZERO_ERROR;
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &s);
    const char byte = static_cast<char>(b);
    UChar out[4];
    s = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(conv, out, 4, &byte, 1, &s);
    if (U_SUCCESS(s) && n == 1) table[b] = out[0];
  }
  if (conv) ucnv_close(conv);
  return table;
}

const ByteTable& table_1251() {
  static const ByteTable table = load_table("windows-1251");
  return table;
}

const ByteTable& table_866() {
  static const ByteTable table = load_table("ibm-866");
  return table;
}

const ByteTable& table_koi8r() {
  static const ByteTable table = load_table("koi8-r");
  return table;
}

// The table of a single-byte code page; null for the others.
const ByteTable* single_byte_table(Codec codec) {
  switch (codec) {
    case Codec::windows1251:
      return &table_1251();
    case Codec::ibm866:
      return &table_866();
    case Codec::koi8r:
      return &table_koi8r();
    case Codec::utf8:
    case Codec::utf16le:
    case Codec::utf16be:
      return nullptr;
  }
  return nullptr;
}

std::string decode_single_byte(std::string_view bytes, const ByteTable& table) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) append_utf8(out, table[c]);
  return out;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        const char32_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  // A dangling odd byte is a malformed sequence of its own.
  if (i < bytes.size()) append_utf8(out, kReplacement);
  return out;
}

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// Next code point of (repaired) UTF-8 text.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = s.size() - i;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

std::string not_utf8_text(const std::string& name) { return fmt::format("часть {} не в кодировке UTF-8", name); }

// A package entry that must be UTF-8 text.
std::expected<std::string, std::string> read_text(const zip::Package& package, const std::string& name) {
  auto bytes = package.read(name);
  if (bytes && !fd::is_valid_utf8(*bytes)) return std::unexpected(not_utf8_text(name));
  return bytes;
}

// ---- a thin expat wrapper: callbacks as std::functions, errors as text ----

struct XmlHandlers {
  std::function<void(std::string_view name, const char** attributes)> start;
  std::function<void(std::string_view name, bool self_closing)> end;
  std::function<void(std::string_view text)> text;
};

struct XmlState {
  XML_Parser parser;
  XmlHandlers* handlers;
  int cdata = 0;
};

std::expected<void, std::string> parse_xml(std::string_view xml, XmlHandlers& handlers) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) return std::unexpected(std::string("XML: не хватает памяти"));
  XmlState state{parser, &handlers};
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** atts) {
        auto* s = static_cast<XmlState*>(data);
        if (s->handlers->start) s->handlers->start(name, atts);
      },
      [](void* data, const XML_Char* name) {
        auto* s = static_cast<XmlState*>(data);
        // The end event of an empty-element tag covers no bytes of its own.
        const bool self_closing = XML_GetCurrentByteCount(s->parser) == 0;
        if (s->handlers->end) s->handlers->end(name, self_closing);
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int len) {
    auto* s = static_cast<XmlState*>(data);
    if (s->cdata == 0 && s->handlers->text) s->handlers->text(std::string_view(text, static_cast<std::size_t>(len)));
  });
  XML_SetCdataSectionHandler(
      parser, [](void* data) { ++static_cast<XmlState*>(data)->cdata; },
      [](void* data) { --static_cast<XmlState*>(data)->cdata; });
  std::expected<void, std::string> result;
  // Large parts are fed in pieces: expat's length is an int.
  constexpr std::size_t kChunk = 1 << 24;
  std::size_t offset = 0;
  do {
    const std::size_t n = std::min(kChunk, xml.size() - offset);
    const bool last = offset + n == xml.size();
    if (XML_Parse(parser, xml.data() + offset, static_cast<int>(n), last ? 1 : 0) == XML_STATUS_ERROR) {
      result = std::unexpected(fmt::format("XML: {} (строка {}, позиция {})", XML_ErrorString(XML_GetErrorCode(parser)),
                                           XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser)));
      break;
    }
    offset += n;
  } while (offset < xml.size());
  XML_ParserFree(parser);
  return result;
}

std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const char* attribute(const char** atts, std::string_view local) {
  for (int i = 0; atts && atts[i]; i += 2) {
    if (local_name(atts[i]) == local) return atts[i + 1];
  }
  return nullptr;
}

// ---- workbooks ----

// Rows of one sheet's used range: row number -> the row's text (non-empty cells, each + blank).
class SheetText {
 public:
  void add_cell(std::uint64_t row, const std::string& text) {
    if (text.empty()) return;
    auto& line = rows_[row];
    line += text;
    line += ' ';
  }
  void append_to(std::string& out) const {
    if (rows_.empty()) return;
    std::uint64_t expected = rows_.begin()->first;
    for (const auto& [row, line] : rows_) {
      for (; expected < row; ++expected) out += '\n';
      out += line;
      out += '\n';
      expected = row + 1;
    }
  }

 private:
  std::map<std::uint64_t, std::string> rows_;
};

std::string normalize_part(std::string path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string resolve_target(const std::string& base_dir, const std::string& target) {
  if (!target.empty() && target[0] == '/') return normalize_part(target.substr(1));
  return normalize_part(base_dir + target);
}

// Row and column of an "A1" reference; false when it is not one.
bool parse_reference(std::string_view ref, std::uint64_t& row) {
  std::size_t i = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) ++i;
  if (i == 0 || i == ref.size()) return false;
  std::uint64_t r = 0;
  for (; i < ref.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(ref[i]))) return false;
    r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (r > 100'000'000) return false;
  }
  row = r;
  return r > 0;
}

std::expected<std::string, std::string> xlsx_text(const std::filesystem::path& path) {
  auto package = zip::Package::open(path);
  if (!package) return std::unexpected(package.error());

  // Where the workbook part is: the package relationships say, the usual place otherwise.
  std::string workbook_part = "xl/workbook.xml";
  if (package->has("_rels/.rels")) {
    if (auto rels = read_text(*package, "_rels/.rels")) {
      XmlHandlers h;
      h.start = [&](std::string_view name, const char** atts) {
        if (local_name(name) != "Relationship") return;
        const char* type = attribute(atts, "Type");
        const char* target = attribute(atts, "Target");
        if (type && target && std::string_view(type).ends_with("/officeDocument"))
          workbook_part = resolve_target("", target);
      };
      (void)parse_xml(*rels, h);
    }
  }
  const auto slash = workbook_part.rfind('/');
  const std::string base_dir = slash == std::string::npos ? std::string() : workbook_part.substr(0, slash + 1);
  const std::string rels_part = base_dir + "_rels/" + workbook_part.substr(slash == std::string::npos ? 0 : slash + 1) + ".rels";

  auto workbook = read_text(*package, workbook_part);
  if (!workbook) return std::unexpected(workbook.error());
  std::vector<std::string> sheet_ids, sheet_names;
  // A book that asks to be calculated on load stores no values for its formulas (or 0 for each):
  // their text is the value the spreadsheet tools compute, as they read such a book.
  bool calculated_on_load = false;
  {
    XmlHandlers h;
    h.start = [&](std::string_view name, const char** atts) {
      const auto local = local_name(name);
      if (local == "calcPr") {
        const char* full = attribute(atts, "fullCalcOnLoad");
        calculated_on_load = full && (std::string_view(full) == "1" || std::string_view(full) == "true");
      }
      if (local != "sheet") return;
      const char* id = attribute(atts, "id");
      const char* sheet_name = attribute(atts, "name");
      sheet_ids.emplace_back(id ? id : "");
      sheet_names.emplace_back(sheet_name ? sheet_name : "");
    };
    if (auto ok = parse_xml(*workbook, h); !ok) return std::unexpected(ok.error());
  }
  std::optional<std::expected<sheets::Workbook, std::string>> book;
  // The formula cells' values of one sheet as the sheet tools compute them: the sheet's grid.
  const auto computed = [&](const std::string& sheet_name) -> std::optional<xlsx_tools::Grid> {
    if (!book) book.emplace(xlsx_tools::open_workbook(path));
    if (!*book) return std::nullopt;
    auto grid = xlsx_tools::read_sheet_grid(**book, sheet_name);
    if (!grid) return std::nullopt;
    return std::move(*grid);
  };
  std::unordered_map<std::string, std::string> targets;
  std::string shared_part;
  if (auto rels = read_text(*package, rels_part)) {
    XmlHandlers h;
    h.start = [&](std::string_view name, const char** atts) {
      if (local_name(name) != "Relationship") return;
      const char* id = attribute(atts, "Id");
      const char* type = attribute(atts, "Type");
      const char* target = attribute(atts, "Target");
      if (!target) return;
      if (id) targets[id] = resolve_target(base_dir, target);
      if (type && std::string_view(type).ends_with("/sharedStrings")) shared_part = resolve_target(base_dir, target);
    };
    if (auto ok = parse_xml(*rels, h); !ok) return std::unexpected(ok.error());
  } else {
    return std::unexpected(rels.error());
  }

  std::vector<std::string> shared;
  if (!shared_part.empty() && package->has(shared_part)) {
    auto xml = read_text(*package, shared_part);
    if (!xml) return std::unexpected(xml.error());
    std::string current;
    int in_t = 0, in_phonetic = 0;
    XmlHandlers h;
    h.start = [&](std::string_view name, const char**) {
      const auto local = local_name(name);
      if (local == "si") current.clear();
      else if (local == "t") ++in_t;
      else if (local == "rPh") ++in_phonetic;
    };
    h.end = [&](std::string_view name, bool) {
      const auto local = local_name(name);
      if (local == "si") shared.push_back(current);
      else if (local == "t") --in_t;
      else if (local == "rPh") --in_phonetic;
    };
    h.text = [&](std::string_view text) {
      if (in_t > 0 && in_phonetic == 0) current.append(text);
    };
    if (auto ok = parse_xml(*xml, h); !ok) return std::unexpected(ok.error());
  }

  std::string out;
  for (std::size_t sheet_index = 0; sheet_index < sheet_ids.size(); ++sheet_index) {
    const auto it = targets.find(sheet_ids[sheet_index]);
    if (it == targets.end()) continue;
    auto xml = read_text(*package, it->second);
    if (!xml) continue;  // an unreadable sheet is skipped; the others still give their text
    SheetText sheet;
    std::uint64_t row = 0;
    std::int64_t col = -1;
    bool formula = false;
    std::optional<std::optional<xlsx_tools::Grid>> values;  // read at the first formula, when asked to be computed
    std::string type, value, inline_text;
    int in_v = 0, in_is_t = 0, in_is = 0, in_cell = 0;
    XmlHandlers h;
    h.start = [&](std::string_view name, const char** atts) {
      const auto local = local_name(name);
      if (local == "row") {
        std::uint64_t r = 0;
        const char* rr = attribute(atts, "r");
        if (rr) {
          r = std::strtoull(rr, nullptr, 10);
        }
        row = r > 0 ? r : row + 1;
        col = -1;
      } else if (local == "c") {
        in_cell = 1;
        formula = false;
        const char* t = attribute(atts, "t");
        type = t ? t : "n";
        value.clear();
        inline_text.clear();
        ++col;
        if (const char* ref = attribute(atts, "r")) {
          std::uint64_t r = 0;
          if (parse_reference(ref, r)) row = r;
          if (auto place = xlsx_tools::parse_cell_ref(ref)) col = static_cast<std::int64_t>(place->second) - 1;
        }
      } else if (in_cell && local == "f") {
        formula = true;
      } else if (in_cell && local == "v") {
        ++in_v;
      } else if (in_cell && local == "is") {
        ++in_is;
      } else if (in_is && local == "t") {
        ++in_is_t;
      }
    };
    h.end = [&](std::string_view name, bool) {
      const auto local = local_name(name);
      if (local == "v" && in_v) {
        --in_v;
      } else if (local == "is" && in_is) {
        --in_is;
      } else if (local == "t" && in_is_t) {
        --in_is_t;
      } else if (local == "c" && in_cell) {
        in_cell = 0;
        std::string text;
        // A cell an array formula fills (after the formula's own cell) stores a result, no formula.
        const auto filled = [&] {
          if (!values || !*values || row < 1 || row - 1 > UINT32_MAX || col < 0 || col > UINT32_MAX) return false;
          const xlsx_tools::CellPlace here{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col)};
          const auto& unknown = (*values)->uncomputed;
          return std::binary_search(unknown.begin(), unknown.end(), here, [](const auto& a, const auto& b) {
            return a.row != b.row ? a.row < b.row : a.col < b.col;
          });
        };
        if (calculated_on_load && (formula || filled())) {
          if (!values) values.emplace(computed(sheet_names[sheet_index]));
          const auto& grid = *values;
          if (grid && row >= 1 && row - 1 >= grid->start_row && col >= grid->start_col) {
            const std::uint64_t r = row - 1 - grid->start_row;
            const auto c = static_cast<std::uint64_t>(col - grid->start_col);
            if (r < grid->rows.size() && c < grid->rows[r].size()) text = grid->rows[r][c].display();
          }
        } else if (type == "s") {
          const auto index = std::strtoull(value.c_str(), nullptr, 10);
          if (!value.empty() && index < shared.size()) text = shared[index];
        } else if (type == "inlineStr") {
          text = inline_text;
        } else if (type == "b") {
          text = value == "1" ? "TRUE" : value == "0" ? "FALSE" : value;
        } else {
          text = value;
        }
        sheet.add_cell(row, text);
      }
    };
    h.text = [&](std::string_view text) {
      if (in_v) value.append(text);
      else if (in_is_t) inline_text.append(text);
    };
    if (!parse_xml(*xml, h)) continue;
    sheet.append_to(out);
  }
  return out;
}

std::expected<std::string, std::string> ods_text(const std::filesystem::path& path) {
  auto package = zip::Package::open(path);
  if (!package) return std::unexpected(package.error());
  auto xml = read_text(*package, "content.xml");
  if (!xml) return std::unexpected(xml.error());

  // Repeated rows and cells can claim the whole sheet; these bounds are the format's own limits.
  constexpr std::uint64_t kMaxRows = 1'048'576, kMaxColumns = 16'384;
  std::string out;
  std::unique_ptr<SheetText> sheet;
  std::uint64_t row = 0, row_repeat = 1, cell_repeat = 1;
  std::vector<std::string> row_cells;  // the current row's non-empty texts, repeats expanded
  std::string cell, paragraph;
  int in_cell = 0, in_p = 0, paragraphs = 0;
  XmlHandlers h;
  h.start = [&](std::string_view name, const char** atts) {
    if (name == "table:table") {
      sheet = std::make_unique<SheetText>();
      row = 0;
    } else if (name == "table:table-row" && sheet) {
      const char* r = attribute(atts, "number-rows-repeated");
      row_repeat = r ? std::max<std::uint64_t>(1, std::strtoull(r, nullptr, 10)) : 1;
      row_cells.clear();
    } else if ((name == "table:table-cell" || name == "table:covered-table-cell") && sheet) {
      const char* c = attribute(atts, "number-columns-repeated");
      cell_repeat = c ? std::max<std::uint64_t>(1, std::strtoull(c, nullptr, 10)) : 1;
      in_cell = 1;
      cell.clear();
      paragraphs = 0;
    } else if (in_cell && name == "text:p") {
      if (paragraphs++ > 0) cell += '\n';
      ++in_p;
    } else if (in_p && name == "text:s") {
      const char* c = attribute(atts, "c");
      cell.append(c ? std::min<std::uint64_t>(std::strtoull(c, nullptr, 10), 1000) : 1, ' ');
    } else if (in_p && name == "text:tab") {
      cell += '\t';
    } else if (in_p && name == "text:line-break") {
      cell += '\n';
    }
  };
  h.end = [&](std::string_view name, bool) {
    if (name == "text:p" && in_p) {
      --in_p;
    } else if ((name == "table:table-cell" || name == "table:covered-table-cell") && in_cell) {
      in_cell = 0;
      if (!cell.empty()) {
        for (std::uint64_t k = 0; k < cell_repeat && row_cells.size() < kMaxColumns; ++k) row_cells.push_back(cell);
      }
    } else if (name == "table:table-row" && sheet) {
      for (std::uint64_t k = 0; k < row_repeat && row < kMaxRows; ++k) {
        ++row;
        for (const auto& text : row_cells) sheet->add_cell(row, text);
        if (row_cells.empty()) {
          row = std::min<std::uint64_t>(kMaxRows, row + (row_repeat - k - 1));
          break;
        }
      }
    } else if (name == "table:table" && sheet) {
      sheet->append_to(out);
      sheet.reset();
    }
  };
  h.text = [&](std::string_view text) {
    if (in_p) cell.append(text);
  };
  if (auto ok = parse_xml(*xml, h); !ok) return std::unexpected(ok.error());
  return out;
}

enum class Kind { none, plain, pdf, workbook, docx };

Kind kind_of(const std::filesystem::path& path) {
  const auto raw = fd::extension_of(path);
  if (!raw) return Kind::none;
  const std::string ext = fd::lower(*raw);
  static constexpr std::string_view plain[] = {"md",  "py",  "js",  "ts",  "sh",  "txt",  "csv",
                                               "tsv", "xml", "htm", "log", "ini", "yml",  "rtf",
                                               "sql", "bat", "ps1", "eml", "json", "html", "yaml"};
  for (auto p : plain) {
    if (ext == p) return Kind::plain;
  }
  if (ext == "pdf") return Kind::pdf;
  if (ext == "xlsx" || ext == "xlsm" || ext == "xls" || ext == "ods") return Kind::workbook;
  if (ext == "docx") return Kind::docx;
  return Kind::none;
}

}  // namespace

TextKind text_kind(const std::filesystem::path& path) {
  switch (kind_of(path)) {
    case Kind::none:
      return TextKind::none;
    case Kind::plain:
      return TextKind::plain;
    case Kind::pdf:
    case Kind::workbook:
    case Kind::docx:
      return TextKind::document;
  }
  return TextKind::none;
}

// ---- encodings ----

bool is_valid_utf8(std::string_view bytes) { return fd::is_valid_utf8(bytes); }

std::string decode_as(std::string_view bytes, Codec codec) {
  switch (codec) {
    case Codec::utf8:
      return fd::utf8_lossy(bytes);
    case Codec::utf16le:
      return decode_utf16(bytes, true);
    case Codec::utf16be:
      return decode_utf16(bytes, false);
    case Codec::windows1251:
      return decode_single_byte(bytes, table_1251());
    case Codec::ibm866:
      return decode_single_byte(bytes, table_866());
    case Codec::koi8r:
      return decode_single_byte(bytes, table_koi8r());
  }
  return fd::utf8_lossy(bytes);
}

std::string decode_with_bom(std::string_view bytes, Codec codec) {
  if (starts_with(bytes, "\xEF\xBB\xBF")) return decode_as(bytes.substr(3), Codec::utf8);
  if (starts_with(bytes, "\xFF\xFE")) return decode_as(bytes.substr(2), Codec::utf16le);
  if (starts_with(bytes, "\xFE\xFF")) return decode_as(bytes.substr(2), Codec::utf16be);
  return decode_as(bytes, codec);
}

std::string encode_windows_1251(std::string_view utf8) {
  static const std::unordered_map<char32_t, unsigned char> reverse = [] {
    std::unordered_map<char32_t, unsigned char> map;
    const auto& table = table_1251();
    for (int b = 0; b < 256; ++b) {
      if (table[b] != kReplacement) map.emplace(table[b], static_cast<unsigned char>(b));
    }
    return map;
  }();
  const std::string text = fd::utf8_lossy(utf8);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    const auto it = reverse.find(cp);
    if (it != reverse.end()) out += static_cast<char>(it->second);
    else out += fmt::format("&#{};", static_cast<std::uint32_t>(cp));
  }
  return out;
}

std::size_t count_cyrillic(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < utf8.size(); ++i) {
    // U+0400..U+04FF are the two-byte sequences D0 80 .. D3 BF.
    const auto c = static_cast<unsigned char>(utf8[i]);
    const auto d = static_cast<unsigned char>(utf8[i + 1]);
    if (c >= 0xD0 && c <= 0xD3 && d >= 0x80 && d <= 0xBF) {
      ++count;
      ++i;
    }
  }
  return count;
}

namespace {

bool russian_letter(char32_t c) { return (c >= 0x410 && c <= 0x44F) || c == 0x401 || c == 0x451; }
bool russian_upper(char32_t c) { return (c >= 0x410 && c <= 0x42F) || c == 0x401; }
char32_t russian_lower(char32_t c) {
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  return c == 0x401 ? 0x451 : c;
}
bool russian_vowel(char32_t lower) {
  switch (lower) {
    case U'а': case U'е': case U'ё': case U'и': case U'о': case U'у': case U'ы': case U'э': case U'ю': case U'я':
      return true;
    default:
      return false;
  }
}
// Letters that never begin a word nor follow a vowel.
bool russian_sign(char32_t lower) { return lower == U'ь' || lower == U'ъ' || lower == U'ы'; }

// How rare each pair of letters is in Russian words, as one digit per pair: 0 for the commonest
// pairs, each step about three times rarer, 9 for pairs Russian words (nearly) never hold. Rows
// and columns: а..я, ё, then the edge of a word, so the last row is how words start and the last
// column how they end. Counted over the Russian translations of common free programs. Code pages
// that map letters to letters (KOI8-R against Windows-1251) give words of the same length either
// way; only the pairs tell «привет» from «РТЙЧЕФ».
constexpr std::array<std::string_view, 34> kPairRarity = {
    "5212222141111062120443223499983140",  // а
    "2778539639226327247284489332889564",  // б
    "0937519629224214233294995591599461",  // в
    "3664439929734318267397979998988983",  // г
    "1835313529315213335285655993686542",  // д
    "4322132232111032010554333399975550",  // е
    "3599319929496267969499998999899965",  // ж
    "1427247739452219459299679993799392",  // з
    "3223214111221132111623223599992160",  // и
    "8767359779415456622989656998998790",  // й
    "0658825719626317222286296998857991",  // к
    "1375613719346217946368939993082142",  // л
    "1428709929553313959388888992878251",  // м
    "0753207409377108721235446991394341",  // н
    "6101121231101131111554322499957380",  // о
    "1989919929438404054298588994597593",  // п
    "0533402619352204322253663792588361",  // р
    "2435524919113311320264544963286161",  // с
    "0518519619244204116266949992066560",  // т
    "4343123364232362222845734399962692",  // у
    "1998949929947729474349999998799996",  // ф
    "4859949939976529367588999999969991",  // х
    "3848929919599945979498899993999993",  // ц
    "2999917929358259873598986999599943",  // ч
    "3969929929358459455599999999699854",  // ш
    "3999929929999799999599999999599957",  // щ
    "9999939999999999999999999999999659",  // ъ
    "9426426491333693342992944799999791",  // ы
    "9677759179395267933979573999994570",  // ь
    "9975799897436697662858995999999996",  // э
    "9598695797787698663999929299996992",  // ю
    "9737437396764396452894559599984490",  // я
    "9988797799765399563997999999999994",  // ё
    "1102024106021000101113323696925379",  // ·
};
constexpr std::size_t kWordEdge = 33;

std::size_t letter_index(char32_t lower) { return lower == U'ё' ? 32 : static_cast<std::size_t>(lower - U'а'); }

// A word's oddities weigh as much as this many steps of pair rarity.
constexpr long kOddityWeight = 2;

// What makes one decoding of bytes in an unknown Cyrillic code page more believable than another:
// first the letters of the Russian alphabet and «№» it gives (a wrong code page turns letters into
// box drawing, accents and signs), then how plausible its words are: the rarity of their letter
// pairs, and oddities (a case change inside a word, ь/ъ/ы starting a word or after a vowel, three
// vowels in a row, a lower-case word without a vowel).
struct CyrillicReading {
  std::size_t letters = 0;
  std::size_t oddities = 0;
  long implausibility = 0;

  explicit CyrillicReading(std::string_view utf8) {
    std::u32string word;
    const auto close_word = [&] {
      bool lower_case = false, vowel = false;
      std::size_t odd = 0;
      std::size_t before_index = kWordEdge;
      for (std::size_t k = 0; k < word.size(); ++k) {
        const char32_t c = word[k], lc = russian_lower(c);
        lower_case = lower_case || !russian_upper(c);
        vowel = vowel || russian_vowel(lc);
        if (k > 0 && russian_upper(c) && !russian_upper(word[k - 1])) ++odd;
        if (k > 1 && !russian_upper(c) && russian_upper(word[k - 1])) ++odd;
        const char32_t before = k > 0 ? russian_lower(word[k - 1]) : 0;
        if (russian_sign(lc) && (k == 0 || russian_vowel(before) || russian_sign(before) || before == U'й')) ++odd;
        if (k > 1 && russian_vowel(lc) && russian_vowel(before) && russian_vowel(russian_lower(word[k - 2]))) ++odd;
        const std::size_t index = letter_index(lc);
        implausibility += kPairRarity[before_index][index] - '0';
        before_index = index;
      }
      if (!word.empty()) implausibility += kPairRarity[before_index][kWordEdge] - '0';
      if (word.size() >= 2 && lower_case && !vowel) ++odd;
      oddities += odd;
      implausibility += kOddityWeight * static_cast<long>(odd);
      word.clear();
    };
    std::size_t i = 0;
    while (i < utf8.size()) {
      const char32_t c = next_code_point(utf8, i);
      if (russian_letter(c)) {
        ++letters;
        word.push_back(c);
        continue;
      }
      if (c == U'№') ++letters;
      close_word();
    }
    close_word();
  }

  bool better_than(const CyrillicReading& other) const {
    if (letters != other.letters) return letters > other.letters;
    return implausibility < other.implausibility;
  }
};

}  // namespace

bool reads_more_russian(std::string_view utf8, std::string_view than) {
  return CyrillicReading(utf8).better_than(CyrillicReading(than));
}

bool reads_as_russian(std::string_view utf8) {
  const CyrillicReading reading(utf8);
  if (reading.letters < 2 || reading.oddities > 0) return false;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const char32_t c = next_code_point(utf8, i);
    if (c >= 0x80 && !russian_letter(c) && c != U'№') return false;
  }
  return true;
}

DecodedText decode_text_bytes(std::string_view bytes) {
  std::string_view body = bytes;
  if (starts_with(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  if (fd::is_valid_utf8(body)) return {std::string(body), "utf-8"};
  std::string text;
  if (body.size() >= 3 && starts_with(body, "\xEF\xBB\xBF")) text = decode_as(body.substr(3), Codec::utf8);
  else if (body.size() >= 2 && starts_with(body, "\xFF\xFE")) text = decode_as(body.substr(2), Codec::utf16le);
  else if (body.size() >= 2 && starts_with(body, "\xFE\xFF")) text = decode_as(body.substr(2), Codec::utf16be);
  else {
    std::optional<CyrillicReading> best;
    std::string_view name;
    for (const auto& page : kCyrillicCodePages) {
      std::string candidate = decode_as(body, page.codec);
      CyrillicReading reading(candidate);
      if (best && !reading.better_than(*best)) continue;
      best = reading;
      text = std::move(candidate);
      name = page.name;
    }
    return {std::move(text), std::string(name)};
  }
  return {std::move(text), "windows-1251"};
}

CodePageNeedle::CodePageNeedle(std::string_view lowered_needle) {
  const std::string needle = fd::utf8_lossy(lowered_needle);
  std::u32string letters;
  for (std::size_t i = 0; i < needle.size();) letters.push_back(next_code_point(needle, i));
  for (const auto& guessed : kCyrillicCodePages) {
    const ByteTable* single = single_byte_table(guessed.codec);
    if (!single) {
      always_ = true;  // a guess that is no byte-for-byte code page cannot be searched in its bytes
      continue;
    }
    const ByteTable& table = *single;
    // What each byte reads as once lowered; the smallest byte of each such letter stands for it.
    std::array<char32_t, 256> lowered{};
    for (int b = 0; b < 256; ++b) {
      std::string one;
      append_utf8(one, table[b]);
      const std::string low = fd::lower(one);
      std::size_t at = 0;
      lowered[b] = low.empty() ? 0 : next_code_point(low, at);
      // A letter that lowers to more than one, or by its neighbours (the Greek final sigma):
      // no byte can be ruled out by itself.
      if (at != low.size() || table[b] == 0x3A3) always_ = true;
    }
    Page page;
    bool possible = true;
    for (int b = 0; b < 256; ++b) {
      int first = b;
      for (int c = 0; c < b; ++c)
        if (lowered[c] == lowered[b]) {
          first = c;
          break;
        }
      page.fold[b] = static_cast<std::uint8_t>(first);
    }
    for (const char32_t letter : letters) {
      int stand_in = -1;
      for (int b = 0; b < 256 && stand_in < 0; ++b)
        if (lowered[b] == letter) stand_in = page.fold[b];
      // A letter the code page cannot write: no text of it holds the word.
      if (stand_in < 0) {
        possible = false;
        break;
      }
      page.needle += static_cast<char>(stand_in);
    }
    if (possible) pages_.push_back(std::move(page));
  }
}

bool CodePageNeedle::may_hold(std::string_view bytes) const {
  // Only bytes decoded in a guessed code page are ruled on: a mark leads elsewhere.
  if (always_ || starts_with(bytes, "\xEF\xBB\xBF") || starts_with(bytes, "\xFF\xFE") || starts_with(bytes, "\xFE\xFF"))
    return true;
  if (fd::is_valid_utf8(bytes)) return true;
  for (const Page& page : pages_) {
    if (page.needle.empty()) return true;
    // Folded a block at a time, the blocks overlapping by the word's length less one.
    constexpr std::size_t kBlock = 16 * 1024;
    char buffer[kBlock];
    const std::size_t overlap = page.needle.size() - 1;
    if (overlap >= kBlock / 2) return true;
    for (std::size_t start = 0; start < bytes.size();) {
      const std::size_t n = std::min(kBlock, bytes.size() - start);
      for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(page.fold[static_cast<unsigned char>(bytes[start + i])]);
      if (std::string_view(buffer, n).find(page.needle) != std::string_view::npos) return true;
      if (start + n >= bytes.size()) break;
      start += n - overlap;
    }
  }
  return false;
}

// ---- document text ----

std::expected<std::string, std::string> docx_text(const std::filesystem::path& path) {
  return guarded([&]() -> std::expected<std::string, std::string> {
    auto package = zip::Package::open(path);
    if (!package) return std::unexpected(package.error());
    // The text as read_docx reads it: what Word shows, so a search finds what the person sees
    // and not a field's code, a deleted word or the second copy of a text box.
    const std::string name = "word/document.xml";
    // The part is held whole, so it is inflated straight into the XML reader's buffer of its
    // declared size and read there in one piece, with read_text's checks and failures; one that
    // inflates past that size is read by read_text itself.
    if (const auto size = package->declared_size(name); size && *size <= zip::kMaxWholeEntry) {
      std::optional<std::string> failure;
      bool longer = false;
      auto text = docx_tools::document_text(*size, [&](char* room) -> std::optional<std::size_t> {
        std::size_t at = 0;
        auto streamed = package->stream(name, [&](const char* data, std::size_t n) {
          if (n > *size - at) return !(longer = true);
          std::memcpy(room + at, data, n);
          at += n;
          return true;
        });
        if (!streamed) failure = streamed.error();
        else if (!longer && !fd::is_valid_utf8(std::string_view(room, at))) failure = not_utf8_text(name);
        if (failure || longer) return std::nullopt;
        return at;
      });
      if (failure) return std::unexpected(std::move(*failure));
      if (!text) return std::unexpected(std::move(text.error()));
      if (*text) return std::move(**text);
    }
    auto xml = read_text(*package, name);
    if (!xml) return std::unexpected(xml.error());
    return docx_tools::document_text(*xml);
  });
}

std::expected<std::string, std::string> pdf_text(const std::filesystem::path& path) {
  auto pages = pdf_tools::page_texts(path);
  if (!pages) return std::unexpected(std::move(pages.error()));
  std::string out;
  for (const auto& page : *pages) {
    out += page;
    out += '\n';
  }
  return out;
}

std::expected<std::string, std::string> workbook_text(const std::filesystem::path& path) {
  return guarded([&]() -> std::expected<std::string, std::string> {
    const std::string ext = fd::lower(fd::extension_of(path).value_or(""));
    if (ext == "ods") return ods_text(path);
    if (ext == "xls") return xls::workbook_text(path);
    return xlsx_text(path);
  });
}

ExtractResult extract_text(const std::filesystem::path& path) {
  switch (kind_of(path)) {
    case Kind::none:
      return std::optional<std::string>();
    case Kind::plain: {
      // One open and fstat: a larger file gives no text, a pipe or device an error at once.
      auto bytes = fd::read_regular_file(path, kPlainTextCap);
      if (!bytes) {
        if (bytes.error().empty()) return std::optional<std::string>();
        return std::unexpected(bytes.error());
      }
      // Valid UTF-8 without a mark is the text itself: checked once, never copied.
      if (!starts_with(*bytes, "\xEF\xBB\xBF") && fd::is_valid_utf8(*bytes)) return std::optional<std::string>(std::move(*bytes));
      return std::optional<std::string>(decode_text_bytes(*bytes).text);
    }
    case Kind::pdf: {
      auto text = pdf_text(path);
      if (!text) return std::unexpected(text.error());
      return std::optional<std::string>(std::move(*text));
    }
    case Kind::workbook: {
      auto text = workbook_text(path);
      if (!text) return std::unexpected(text.error());
      return std::optional<std::string>(std::move(*text));
    }
    case Kind::docx: {
      auto text = docx_text(path);
      if (!text) return std::unexpected(text.error());
      return std::optional<std::string>(std::move(*text));
    }
  }
  return std::optional<std::string>();
}

}  // namespace velora_tools::documents
