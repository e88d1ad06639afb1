// Ranges as a sheet keeps them, and their clipping before a block of rows or columns is removed.

#include <fmt/format.h>

#include "velora_tools/sheets/edit.hpp"
#include "velora_tools/xlsx_tools.hpp"

namespace velora_tools::xlsx_tools {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One end of a range: "$B$5", "B5", "$B", "5"; letters in either case.
bool parse_end(std::string_view s, std::optional<std::uint32_t>& col, bool& lock_col, std::optional<std::uint32_t>& row,
               bool& lock_row) {
  std::size_t i = 0;
  bool dollar = i < s.size() && s[i] == '$';
  if (dollar) ++i;
  std::size_t letters = i;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
  if (i > letters) {
    auto c = letter_index(s.substr(letters, i - letters));
    if (!c || *c >= 16384) return false;
    col = *c + 1;
    lock_col = dollar;
    dollar = i < s.size() && s[i] == '$';
    if (dollar) ++i;
  }
  std::size_t digits = i;
  std::uint64_t v = 0;
  while (i < s.size() && is_digit(s[i])) {
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > 0xFFFFFFFFull) return false;
    ++i;
  }
  if (i > digits) {
    if (v == 0) return false;
    row = static_cast<std::uint32_t>(v);
    lock_row = dollar;
  } else if (dollar && !col) {
    return false;
  }
  return i == s.size() && (col || row);
}

std::string end_text(const std::optional<std::uint32_t>& col, bool lock_col, const std::optional<std::uint32_t>& row,
                     bool lock_row) {
  std::string out;
  if (col) out += (lock_col ? "$" : "") + column_letter(*col - 1);
  if (row) out += (lock_row ? "$" : "") + std::to_string(*row);
  return out;
}

// A cell reference of the defined-name form: optional "$", 1-3 capitals, optional "$", digits.
bool strict_cell(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '$') ++i;
  const std::size_t letters = i;
  while (i < s.size() && is_upper(s[i])) ++i;
  if (i == letters || i - letters > 3) return false;
  if (i < s.size() && s[i] == '$') ++i;
  const std::size_t digits = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i > digits && i == s.size();
}

}  // namespace

std::optional<EditRange> EditRange::parse(std::string_view text) {
  EditRange r;
  const auto colon = text.find(':');
  if (!parse_end(text.substr(0, colon), r.start_col, r.lock_start_col, r.start_row, r.lock_start_row))
    return std::nullopt;
  if (colon == std::string_view::npos) return r;
  if (!parse_end(text.substr(colon + 1), r.end_col, r.lock_end_col, r.end_row, r.lock_end_row)) return std::nullopt;
  return r;
}

std::string EditRange::text() const {
  std::string out = end_text(start_col, lock_start_col, start_row, lock_start_row);
  if (end_col || end_row) out += ":" + end_text(end_col, lock_end_col, end_row, lock_end_row);
  return out;
}

bool clamp_range(EditRange& range, Axis axis, std::uint32_t at, std::uint32_t count) {
  const std::uint64_t last64 = static_cast<std::uint64_t>(at) + std::max<std::uint32_t>(count, 1) - 1;
  const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::uint64_t>(last64, 0xFFFFFFFFull));
  auto& s = axis == Axis::Rows ? range.start_row : range.start_col;
  auto& e = axis == Axis::Rows ? range.end_row : range.end_col;
  auto inside = [&](std::uint32_t v) { return at <= v && v <= last; };
  if (s && e) {
    const std::uint64_t ns = inside(*s) ? static_cast<std::uint64_t>(last) + 1 : *s;
    const std::int64_t ne = inside(*e) ? static_cast<std::int64_t>(at) - 1 : static_cast<std::int64_t>(*e);
    if (static_cast<std::int64_t>(ns) > ne) return false;
    s = static_cast<std::uint32_t>(ns);
    e = static_cast<std::uint32_t>(ne);
    return true;
  }
  if (s) return !inside(*s);
  if (e) return !inside(*e);
  return true;
}

std::optional<std::string> clamp_defined_name(std::string_view address, std::string_view sheet, Axis axis,
                                              std::uint32_t at, std::uint32_t count) {
  const std::string unchanged(address);
  const auto bang = address.rfind('!');
  std::string_view sheet_part, range_part = address;
  if (bang != std::string_view::npos) {
    sheet_part = address.substr(0, bang);
    range_part = address.substr(bang + 1);
    if (sheet_part.empty() || sheet_part.find_first_of(":\\?[]/*") != std::string_view::npos) return unchanged;
  }
  const auto colon = range_part.find(':');
  if (!strict_cell(range_part.substr(0, colon))) return unchanged;
  if (colon != std::string_view::npos && !strict_cell(range_part.substr(colon + 1))) return unchanged;
  if (bang == std::string_view::npos) return unchanged;  // no sheet part: names no sheet
  std::string_view bare = sheet_part;
  while (!bare.empty() && (bare.front() == '\'' || bare.front() == '"')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '\'' || bare.back() == '"')) bare.remove_suffix(1);
  if (bare != sheet) return unchanged;
  auto range = EditRange::parse(range_part);
  if (!range) return unchanged;
  if (!clamp_range(*range, axis, at, count)) return std::nullopt;
  return std::string(address.substr(0, bang + 1)) + range->text();
}

}  // namespace velora_tools::xlsx_tools
