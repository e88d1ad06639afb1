// create_xlsx: the workbook is built whole by libxlsxwriter into a temporary beside the target, and
// renamed over it only after the old file (if any) is in the backup store.

#include <algorithm>
#include <xlsxwriter.h>

#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "velora_base/disk_full.hpp"
#include "velora_base/os_error.hpp"
#include "velora_base/text.hpp"
#include "files/filetools_common.hpp"
#include "sheets/formula_result.hpp"
#include "sheets/xstring.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/new_workbook.hpp"
#include "velora_tools/sheets/formula.hpp"
#include "velora_tools/zip_package.hpp"

namespace velora_tools::documents {

namespace fd = velora_tools::filetools_detail;
namespace formula_result = velora_tools::sheets::formula_result;
using nlohmann::json;

std::string value_text(const json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

std::string writer_error(lxw_error code) { return lxw_strerror(code); }

// The workbook writer prints numbers with 16 significant digits: 89.9 comes out as 89.90000000000001,
// 0.1+0.2 as 0.3 (another double), and the largest doubles round up past the largest one there is,
// which no reader takes for a number. Such cells get the shortest text that reads back as the very
// same double, patched into the written sheet.
std::optional<std::string> exact_text(double v) {
  const std::string written = fmt::format("{:.16G}", v);
  std::string shortest = fmt::format("{}", v);
  double back = 0;
  const auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), back);
  const bool same = ec == std::errc{} && end == written.data() + written.size() && back == v;
  if (same && written.size() <= shortest.size()) return std::nullopt;
  return shortest;
}

// A cell of the written sheet to change: a number's value, or a formula's stored result.
struct CellPatch {
  lxw_row_t row;
  lxw_col_t col;
  std::optional<std::string> value;  // the new text of its <v>; nothing removes the <v>
  std::string_view type = {};        // a t attribute to give the cell
};

// What the written sheet is patched with, and where its formulas stand.
struct SheetPatch {
  std::vector<CellPatch> cells;
  std::vector<std::pair<lxw_row_t, lxw_col_t>> formulas;
};

std::string xml_text(std::string_view text) {
  std::string out;
  for (const char c : sheets::escaped_xstring(text)) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// The sheet's XML with each listed cell changed; the cells are listed in the order they stand in,
// which is the order the writer wrote them.
std::expected<std::string, std::string> with_patches(const std::string& xml, const std::vector<CellPatch>& cells) {
  std::string out;
  out.reserve(xml.size() + cells.size() * 8);
  std::size_t at = 0;
  for (const auto& cell : cells) {
    char ref[LXW_MAX_CELL_NAME_LENGTH];
    lxw_rowcol_to_cell(ref, cell.row, cell.col);
    const std::size_t c = xml.find(fmt::format("<c r=\"{}\"", ref), at);
    const std::size_t tag_end = c == std::string::npos ? c : xml.find('>', c);
    const std::size_t v = tag_end == std::string::npos ? tag_end : xml.find("<v>", tag_end);
    const std::size_t v_end = v == std::string::npos ? v : xml.find("</v>", v);
    if (v_end == std::string::npos || v_end > xml.find("</c>", c))
      return std::unexpected(fmt::format("Не удалось записать значение в ячейку {}", ref));
    out.append(xml, at, tag_end - at);
    if (!cell.type.empty()) out.append(" t=\"").append(cell.type).append("\"");
    out.append(xml, tag_end, v - tag_end);
    if (cell.value) {
      out.append("<v>").append(*cell.value);
      at = v_end;
    } else {
      at = v_end + 4;
    }
  }
  out.append(xml, at);
  return out;
}

// "YYYY-MM-DD" of a day that exists, 1900 to 2200.
std::optional<lxw_datetime> iso_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t from, std::size_t count) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (!year || !month || !day || *year < 1900 || *year > 2200 || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const int last = *month == 2 && leap ? 29 : kDays[*month - 1];
  if (*day > last) return std::nullopt;
  return lxw_datetime{*year, *month, *day, 0, 0, 0};
}

// "=" followed only by blanks is a text, not an empty formula.
bool is_formula(const std::string& text) {
  return text.size() > 1 && text.front() == '=' && text.find_first_not_of(" \t\r\n", 1) != std::string::npos;
}

// The day's serial number in the 1900 date system, which counts a 29 February 1900 that never was.
double date_serial(const lxw_datetime& d) {
  const int y = d.month <= 2 ? d.year - 1 : d.year;
  const int era = y / 400, yoe = y - era * 400;
  const int doy = (153 * (d.month + (d.month > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
  const long days = era * 146097L + yoe * 365L + yoe / 4 - yoe / 100 + doy;  // since 0000-03-01
  constexpr long kDec30_1899 = 693'899;
  const long serial = days - kDec30_1899;
  return static_cast<double>(serial < 61 ? serial - 1 : serial);
}

// One sheet of the arguments as the writer lays it out: headers in row 1, data rows from row 2.
struct SheetInput {
  const json* headers = nullptr;
  const json* rows = nullptr;
  std::size_t header_count = 0, row_count = 0;
  std::size_t width = 0;  // the widest row, headers included
};

// The cell in column c of a data row: an array's element, an object's value under that header, a
// lone value in the first column.
const json* row_cell(const json& row, const SheetInput& sheet, std::size_t c) {
  if (row.is_array()) return c < row.size() ? &row[c] : nullptr;
  if (row.is_object()) {
    if (c >= sheet.header_count) return nullptr;
    const json& h = (*sheet.headers)[c];
    const auto found = row.find(h.is_string() ? h.get<std::string>() : std::string());
    return found != row.end() ? &*found : nullptr;
  }
  return c == 0 ? &row : nullptr;
}

std::size_t row_width(const json& row, const SheetInput& sheet) {
  if (row.is_array()) return row.size();
  if (row.is_object()) return sheet.header_count;
  return 1;
}

// A cell as the book's formulas see it, converted as the writer writes it.
formula_result::Content content_of(const std::vector<SheetInput>& sheets, std::size_t s, std::uint32_t row,
                                   std::uint32_t col) {
  const SheetInput& sheet = sheets[s];
  if (row == 0) {
    if (col >= sheet.header_count) return formula_result::Blank{};
    std::string text = value_text((*sheet.headers)[col]);
    if (text.empty()) return formula_result::Blank{};
    return text;
  }
  if (row > sheet.row_count) return formula_result::Blank{};
  const json* v = row_cell((*sheet.rows)[row - 1], sheet, col);
  if (!v || v->is_null()) return formula_result::Blank{};
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>();
  std::string text = value_text(*v);
  if (v->is_string()) {
    if (auto day = iso_date(text)) return date_serial(*day);
    if (is_formula(text)) return formula_result::Formula{xlsx_tools::normalize_formula(text)};
  }
  if (text.empty()) return formula_result::Blank{};
  return text;
}

// The stored result of a formula as the cell patch that writes it; nothing stored when it is not
// computed here.
CellPatch result_patch(lxw_row_t row, lxw_col_t col, const std::optional<formula_result::Value>& value) {
  CellPatch patch{row, col, std::nullopt};
  if (!value) return patch;
  if (const auto* d = std::get_if<double>(&*value)) {
    patch.value = fmt::format("{}", *d);
  } else if (const auto* t = std::get_if<std::string>(&*value)) {
    patch.value = xml_text(*t);
    patch.type = "str";
  } else if (const auto* b = std::get_if<bool>(&*value)) {
    patch.value = *b ? "1" : "0";
    patch.type = "b";
  }
  return patch;
}

struct Book {
  lxw_workbook* wb;
  bool closed = false;
  ~Book() {
    if (!closed) lxw_workbook_free(wb);
  }
};

// The whole workbook of `sheets`, written to `file` when it is closed.
std::expected<void, std::string> write_workbook(const json& sheets, const std::filesystem::path& file) {
  Book book{workbook_new(file.c_str())};
  if (!book.wb) return std::unexpected(writer_error(LXW_ERROR_MEMORY_MALLOC_FAILED));
  lxw_format* header_format = workbook_add_format(book.wb);
  format_set_bold(header_format);
  format_set_font_color(header_format, 0xFFFFFF);
  format_set_pattern(header_format, LXW_PATTERN_SOLID);
  format_set_bg_color(header_format, 0x3647A8);
  lxw_format* date_format = workbook_add_format(book.wb);
  format_set_num_format(date_format, "dd.mm.yyyy");

  std::size_t position = 0;
  std::vector<std::string> used_names;
  std::vector<SheetPatch> patches(sheets.size());
  std::vector<SheetInput> inputs(sheets.size());
  for (const auto& sheet : sheets) {
    ++position;
    SheetInput& input = inputs[position - 1];
    const json empty = json::object();
    const json& s = sheet.is_object() ? sheet : empty;
    const auto name_it = s.find("name");
    const std::string name = name_it != s.end() && name_it->is_string() ? name_it->get<std::string>()
                                                                        : "Sheet" + std::to_string(position);
    // The writer lets an empty name through and compares names only in ASCII case; office programs
    // repair the first and rename the second ("Реестр" beside "реестр").
    if (name.empty()) return std::unexpected(std::string("Worksheet name cannot be empty."));
    const std::string folded = velora_base::text::lower(name);
    if (std::find(used_names.begin(), used_names.end(), folded) != used_names.end())
      return std::unexpected(writer_error(LXW_ERROR_SHEETNAME_ALREADY_USED));
    used_names.push_back(folded);
    if (lxw_error e = workbook_validate_sheet_name(book.wb, name.c_str()); e != LXW_NO_ERROR)
      return std::unexpected(writer_error(e));
    lxw_worksheet* ws = workbook_add_worksheet(book.wb, name.c_str());
    if (!ws) return std::unexpected(writer_error(LXW_ERROR_MEMORY_MALLOC_FAILED));

    const auto headers_it = s.find("headers");
    input.headers = headers_it != s.end() && headers_it->is_array() ? &*headers_it : nullptr;
    input.header_count = input.headers ? input.headers->size() : 0;
    input.width = input.header_count;
    for (std::size_t c = 0; c < input.header_count; ++c) {
      const std::string text = sheets::escaped_xstring(value_text((*input.headers)[c]));
      const auto col = static_cast<lxw_col_t>(c);
      lxw_error e = text.empty() ? worksheet_write_blank(ws, 0, col, header_format)
                                 : worksheet_write_string(ws, 0, col, text.c_str(), header_format);
      if (e == LXW_NO_ERROR) e = worksheet_set_column(ws, col, col, 18, nullptr);
      if (e != LXW_NO_ERROR) return std::unexpected(writer_error(e));
    }

    const auto rows_it = s.find("rows");
    input.rows = rows_it != s.end() && rows_it->is_array() ? &*rows_it : nullptr;
    input.row_count = input.rows ? input.rows->size() : 0;
    for (std::size_t r = 0; r < input.row_count; ++r) {
      const json& row = (*input.rows)[r];
      const std::size_t width = row_width(row, input);
      input.width = std::max(input.width, width);
      // Data rows begin on the second sheet row whether or not there are headers.
      const std::size_t sheet_row = r + 1;
      for (std::size_t c = 0; c < width; ++c) {
        const json* cell = row_cell(row, input, c);
        static const json kNone;
        const json& v = cell ? *cell : kNone;
        if (sheet_row > LXW_ROW_MAX - 1 || c > LXW_COL_MAX - 1)
          return std::unexpected(writer_error(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE));
        const auto row_i = static_cast<lxw_row_t>(sheet_row);
        const auto col = static_cast<lxw_col_t>(c);
        lxw_error e = LXW_NO_ERROR;
        if (v.is_boolean()) {
          e = worksheet_write_boolean(ws, row_i, col, v.get<bool>() ? 1 : 0, nullptr);
        } else if (v.is_number()) {
          const double number = v.get<double>();
          e = worksheet_write_number(ws, row_i, col, number, nullptr);
          if (auto text = exact_text(number)) patches[position - 1].cells.push_back({row_i, col, std::move(*text)});
        } else {
          const std::string text = value_text(v);
          if (auto day = v.is_string() ? iso_date(text) : std::nullopt) {
            e = worksheet_write_datetime(ws, row_i, col, &*day, date_format);
          } else if (v.is_string() && is_formula(text)) {
            const std::string body = xlsx_tools::with_file_prefixes(xlsx_tools::normalize_formula(text));
            e = worksheet_write_formula(ws, row_i, col, ("=" + body).c_str(), nullptr);
            patches[position - 1].formulas.emplace_back(row_i, col);
          } else if (!text.empty()) {
            e = worksheet_write_string(ws, row_i, col, sheets::escaped_xstring(text).c_str(), nullptr);
          }
        }
        if (e != LXW_NO_ERROR) return std::unexpected(writer_error(e));
      }
    }
    if (input.header_count > 0) {
      const auto last_col = static_cast<lxw_col_t>(input.header_count - 1);
      if (lxw_error e = worksheet_autofilter(ws, 0, 0, static_cast<lxw_row_t>(input.row_count), last_col);
          e != LXW_NO_ERROR)
        return std::unexpected(writer_error(e));
      worksheet_freeze_panes(ws, 1, 0);
    }
  }

  book.closed = true;
  // The writer's ZIP errors name no cause ("Zip generic error ZIP_ERRNO…"); the system's error the
  // failed write left is the cause, and a full disk must be said as such.
  errno = 0;
  if (lxw_error e = workbook_close(book.wb); e != LXW_NO_ERROR) {
    const int cause = errno;
    if (velora_base::is_disk_full(cause)) return std::unexpected(velora_base::os_error_text(cause));
    return std::unexpected(writer_error(e));
  }

  // The writer stores 0 as every formula's result, and readers that do not compute on load (office
  // programs in their default settings, viewers, our own reader) show what is stored. A formula
  // computed here from the book's own cells stores its result; any other stores none, so every
  // reader that computes does, and one that cannot reads it as empty rather than as 0.
  formula_result::Evaluator results(formula_result::Source{
      [&](std::string_view name) -> std::optional<std::size_t> {
        const auto it = std::find(used_names.begin(), used_names.end(), velora_base::text::lower(name));
        if (it == used_names.end()) return std::nullopt;
        return static_cast<std::size_t>(it - used_names.begin());
      },
      [&](std::size_t s, std::uint32_t row, std::uint32_t col) { return content_of(inputs, s, row, col); },
      [&](std::size_t s) {
        return std::pair{static_cast<std::uint32_t>(inputs[s].row_count + 1), static_cast<std::uint32_t>(inputs[s].width)};
      }});
  std::vector<zip::NewEntry> patched;
  std::optional<zip::Package> package;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    SheetPatch& patch = patches[i];
    if (patch.cells.empty() && patch.formulas.empty()) continue;
    for (const auto& [row, col] : patch.formulas)
      patch.cells.push_back(result_patch(row, col, results.result(i, row, col)));
    std::stable_sort(patch.cells.begin(), patch.cells.end(), [](const CellPatch& a, const CellPatch& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    if (!package) {
      auto opened = zip::Package::open(file);
      if (!opened) return std::unexpected(opened.error());
      package.emplace(std::move(*opened));
    }
    const std::string part = fmt::format("xl/worksheets/sheet{}.xml", i + 1);
    auto xml = package->read(part);
    if (!xml) return std::unexpected(xml.error());
    auto fixed = with_patches(*xml, patch.cells);
    if (!fixed) return std::unexpected(fixed.error());
    patched.push_back({part, std::move(*fixed)});
  }
  package.reset();
  if (!patched.empty()) {
    // The caller flushes the file before it renames it over the target.
    if (auto r = zip::rewrite(file, file, patched, {}, zip::Flush::by_caller); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

std::expected<dispatch::FileChange, std::string> create_xlsx(const json& args) {
  auto path_text = args::string_arg(args, "path");
  if (!path_text) return std::unexpected(path_text.error());
  auto path = args::absolute(*path_text);
  if (!path) return std::unexpected(path.error());
  if (auto made = args::ensure_parent(*path); !made) return std::unexpected(made.error());
  const auto sheets = args.find("sheets");
  if (sheets == args.end() || !sheets->is_array()) return std::unexpected(std::string("Нужен массив sheets"));
  if (sheets->empty()) return std::unexpected(std::string("Нужен хотя бы один лист"));
  auto backup_id = fd::replace_file_named(*path, "create_xlsx",
                                          [&](const std::filesystem::path& temp) { return write_workbook(*sheets, temp); });
  if (!backup_id) return std::unexpected(backup_id.error());
  return dispatch::FileChange{fd::path_text(*path), *backup_id, nullptr};
}

}  // namespace velora_tools::documents
