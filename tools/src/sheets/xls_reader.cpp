// Legacy .xls workbooks are read with the shared spreadsheet reader; this turns its cell values
// into the display texts the content search looks through.

#include "sheets/xls_reader.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "velora_tools/sheets/reader.hpp"

namespace velora_tools::documents::xls {

namespace {

std::string error_code(sheets::ErrorKind kind) {
  switch (kind) {
    case sheets::ErrorKind::Div0: return "#DIV/0!";
    case sheets::ErrorKind::NA: return "#N/A";
    case sheets::ErrorKind::Name: return "#NAME?";
    case sheets::ErrorKind::Null: return "#NULL!";
    case sheets::ErrorKind::Num: return "#NUM!";
    case sheets::ErrorKind::Ref: return "#REF!";
    case sheets::ErrorKind::Value: return "#VALUE!";
    case sheets::ErrorKind::GettingData: return "#GETTING_DATA";
  }
  return "#ERROR";
}

std::string number_text(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) return fmt::format("{}", static_cast<long long>(value));
  return fmt::format("{}", value);
}

struct DisplayText {
  std::string operator()(std::monostate) const { return {}; }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(double v) const { return number_text(v); }
  std::string operator()(const std::string& v) const { return v; }
  std::string operator()(bool v) const { return v ? "TRUE" : "FALSE"; }
  std::string operator()(const sheets::SerialDateTime& v) const {
    const auto dt = sheets::serial_cell_datetime(v);
    if (!dt) return number_text(v.serial);
    if (dt->is_time_of_day()) return fmt::format("{:02}:{:02}:{:02}", dt->seconds / 3600, (dt->seconds / 60) % 60, dt->seconds % 60);
    if (dt->seconds == 0) return fmt::format("{:04}-{:02}-{:02}", dt->year, dt->month, dt->day);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", dt->year, dt->month, dt->day, dt->seconds / 3600,
                       (dt->seconds / 60) % 60, dt->seconds % 60);
  }
  std::string operator()(const sheets::IsoDateTime& v) const { return v.text; }
  std::string operator()(const sheets::IsoDuration& v) const { return v.text; }
  std::string operator()(sheets::ErrorKind v) const { return error_code(v); }
};

}  // namespace

std::expected<std::string, std::string> workbook_text(const std::filesystem::path& path) {
  auto book = sheets::Workbook::open(path);
  if (!book) return std::unexpected(book.error());
  std::string out;
  const auto names = book->sheet_names();
  for (const auto& name : names) {
    // The reader gives cells mostly in row order; sort them to be sure.
    std::map<std::uint32_t, std::map<std::uint32_t, std::string>> rows;
    auto read = book->read_values(name, [&](std::uint32_t row, std::uint32_t col, sheets::Data&& value) {
      std::string text = std::visit(DisplayText{}, value);
      if (!text.empty()) rows[row][col] = std::move(text);
    });
    if (!read || rows.empty()) continue;  // an unreadable sheet is skipped; others still count
    std::uint32_t expected = rows.begin()->first;
    for (const auto& [row, cells] : rows) {
      for (; expected < row; ++expected) out += '\n';
      for (const auto& [col, text] : cells) {
        out += text;
        out += ' ';
      }
      out += '\n';
      expected = row + 1;
    }
  }
  return out;
}

}  // namespace velora_tools::documents::xls
