#include "velora_tools/sheets/reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "sheets/package.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::sheets {

namespace {
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}
}  // namespace

std::optional<CellDateTime> serial_to_datetime(double serial, bool date1904) {
  if (!std::isfinite(serial) || serial < 0 || serial > 3'000'000) return std::nullopt;
  // Day 0 of each system, as days since 1970-01-01.
  std::int64_t base;
  if (date1904) {
    base = -24107;  // 1904-01-01
  } else if (serial >= 60 && serial < 61) {
    return std::nullopt;  // 29 February 1900 never existed
  } else if (serial < 60) {
    base = -25568;  // 1899-12-31
  } else {
    base = -25569;  // 1899-12-30
  }
  const auto total_ms = static_cast<std::int64_t>(std::llround(serial * 86'400'000.0));
  const std::int64_t days = total_ms / 86'400'000;
  const std::int64_t ms = total_ms % 86'400'000;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(base + days, y, m, d);
  if (y > 9999) return std::nullopt;
  CellDateTime out;
  out.year = static_cast<std::int32_t>(y);
  out.month = static_cast<std::uint8_t>(m);
  out.day = static_cast<std::uint8_t>(d);
  out.seconds = static_cast<std::uint32_t>(ms / 1000);
  out.nanos = static_cast<std::uint32_t>(ms % 1000) * 1'000'000u;
  return out;
}

std::optional<CellDateTime> serial_cell_datetime(const SerialDateTime& value) {
  if (value.time_of_day && value.serial >= 0 && value.serial < 1) {
    // Rounded to the millisecond as dates are; a hair below midnight is midnight.
    const auto ms = static_cast<std::uint32_t>(std::llround(value.serial * 86'400'000.0) % 86'400'000);
    return CellDateTime::time_of_day(ms / 1000, (ms % 1000) * 1'000'000u);
  }
  return serial_to_datetime(value.serial, value.date1904);
}

double datetime_to_serial(const CellDateTime& value, bool date1904) {
  if (value.is_time_of_day()) return (value.seconds + value.nanos / 1e9) / 86'400.0;
  // Days since 1970-01-01 of the civil date (proleptic Gregorian).
  const std::int64_t y = value.year - (value.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned mp = value.month > 2 ? value.month - 3u : value.month + 9u;
  const unsigned doy = (153 * mp + 2) / 5 + value.day - 1u;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  // The 1900 system counts the phantom 29 February 1900: days from 1 March 1900 on are one more.
  std::int64_t serial;
  if (date1904) serial = days + 24107;
  else if (days < -25508) serial = days + 25568;  // before 1 March 1900
  else serial = days + 25569;
  return static_cast<double>(serial) + (value.seconds + value.nanos / 1e9) / 86'400.0;
}

std::optional<std::string> cells_over_limit(std::uint64_t height, std::uint64_t width) {
  if (width * height <= kSheetCellLimit) return std::nullopt;
  return fmt::format("лист слишком большой для чтения целиком: {} строк × {} колонок (больше {} ячеек)", height, width,
                     kSheetCellLimit);
}

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Div0: return "Div0";
    case ErrorKind::NA: return "NA";
    case ErrorKind::Name: return "Name";
    case ErrorKind::Null: return "Null";
    case ErrorKind::Num: return "Num";
    case ErrorKind::Ref: return "Ref";
    case ErrorKind::Value: return "Value";
    case ErrorKind::GettingData: return "GettingData";
  }
  return "Value";
}

std::optional<ErrorKind> error_kind_from_code(std::string_view code) {
  while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back()))) code.remove_suffix(1);
  while (!code.empty() && std::isspace(static_cast<unsigned char>(code.front()))) code.remove_prefix(1);
  if (code == "#DIV/0!") return ErrorKind::Div0;
  if (code == "#N/A") return ErrorKind::NA;
  if (code == "#NAME?") return ErrorKind::Name;
  if (code == "#NULL!") return ErrorKind::Null;
  if (code == "#NUM!") return ErrorKind::Num;
  if (code == "#REF!") return ErrorKind::Ref;
  if (code == "#VALUE!") return ErrorKind::Value;
  if (code == "#GETTING_DATA") return ErrorKind::GettingData;
  return std::nullopt;
}

DateStyle builtin_date_style(std::uint32_t id) {
  // 18 to 21: h:mm AM/PM, h:mm:ss AM/PM, h:mm, h:mm:ss; 45: mm:ss; 47: mmss.0.
  if ((id >= 18 && id <= 21) || id == 45 || id == 47) return DateStyle::time_of_day;
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return DateStyle::date;
  return DateStyle::none;
}

DateStyle date_style_of_code(std::string_view code) {
  bool date = false;
  // The runs of date and time letters, lowered, in order: an "m" is minutes after an "h" or before
  // an "s", a month otherwise.
  std::string runs;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      std::string inner = ascii_lower(code.substr(i + 1, close - i - 1));
      // Elapsed hours, minutes or seconds: a duration, not a moment in time.
      if (!inner.empty() && (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's') &&
          inner.find_first_not_of(inner[0]) == std::string::npos)
        return DateStyle::none;
      i = close;
    } else if (c == ';') {
      break;  // the first section decides
    } else {
      const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l == 'a' && (ascii_lower(code.substr(i, 5)) == "am/pm" || ascii_lower(code.substr(i, 3)) == "a/p")) {
        date = true;
        i += ascii_lower(code.substr(i, 5)) == "am/pm" ? 4 : 2;
        continue;
      }
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') {
        date = true;
        if (runs.empty() || runs.back() != l || (i > 0 && std::tolower(static_cast<unsigned char>(code[i - 1])) != l))
          runs += l;
      }
      if (l == '0' || l == '#' || l == '?') {
        // Digit placeholders before any date letter: a number format (such as 0.00"м").
        if (!date) return DateStyle::none;
      }
    }
  }
  if (!date) return DateStyle::none;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const char r = runs[k];
    const bool minutes = r == 'm' && ((k > 0 && runs[k - 1] == 'h') || (k + 1 < runs.size() && runs[k + 1] == 's'));
    if (r == 'd' || r == 'y' || (r == 'm' && !minutes)) return DateStyle::date;
  }
  return DateStyle::time_of_day;
}

std::expected<std::size_t, std::string> Workbook::index_of(std::string_view sheet) const {
  const auto& names = impl_->sheet_names();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == sheet) return i;
  return std::unexpected(fmt::format("нет листа «{}»", sheet));
}

std::expected<void, std::string> Workbook::read_values(std::string_view sheet, const CellSink& sink) {
  auto index = index_of(sheet);
  if (!index) return std::unexpected(index.error());
  return impl_->read_values(*index, sink);
}

std::expected<void, std::string> Workbook::read_formulas(std::string_view sheet, const FormulaSink& sink) {
  auto index = index_of(sheet);
  if (!index) return std::unexpected(index.error());
  return impl_->read_formulas(*index, sink);
}

std::expected<std::vector<MergedRegion>, std::string> Workbook::merged_regions(std::string_view sheet) {
  auto index = index_of(sheet);
  if (!index) return std::unexpected(index.error());
  return impl_->merged_regions(*index);
}

std::expected<void, std::string> Workbook::read_pass(std::string_view sheet, const SheetPass& pass) {
  auto index = index_of(sheet);
  if (!index) return std::unexpected(index.error());
  return impl_->read_pass(*index, pass);
}

bool Workbook::read_window(std::string_view sheet, const RowWindowFn& choose, const CellSink& sink,
                           SheetExtent& extent) {
  auto index = index_of(sheet);
  if (!index) return false;
  return impl_->read_window(*index, choose, sink, extent);
}

// Formats without a quick count of their own (xls, xlsb, ods) still read every record, but only the
// window's cells go on to be built; the others are only measured. The rows must come in order, since
// the window is chosen by the first of them; when they do not, the sheet is read whole.
bool WorkbookImpl::read_window(std::size_t sheet, const RowWindowFn& choose, const CellSink& sink, SheetExtent& extent) {
  RowWindowWalk walk(choose, sink, extent);
  const CellSink window = [&](std::uint32_t row, std::uint32_t col, Data&& data) {
    if (!walk.unordered) walk.take(row, col, std::move(data));
  };
  auto read = read_values(sheet, window);
  return read.has_value() && !walk.unordered;
}

std::expected<void, std::string> WorkbookImpl::read_pass(std::size_t sheet, const SheetPass& pass) {
  if (pass.values) {
    if (auto ok = read_values(sheet, *pass.values); !ok) return ok;
  }
  if (pass.formulas) {
    // Formulas count only when the whole sheet's formulas could be read.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> found;
    auto read = read_formulas(sheet, [&](std::uint32_t row, std::uint32_t col, std::string&& text) {
      found.emplace_back(row, col, std::move(text));
    });
    if (read)
      for (auto& [row, col, text] : found) (*pass.formulas)(row, col, std::move(text));
  }
  if (pass.merged) {
    if (auto regions = merged_regions(sheet)) *pass.merged = std::move(*regions);
  }
  return {};
}

std::expected<Workbook, std::string> Workbook::open(const std::filesystem::path& named) {
  // The operating system's refusal comes first and in its own words. The file is opened once,
  // through the folder the guard holds in a guarded call; every reader below reads that very file.
  std::optional<workspace::InputFile> file;
  {
    std::error_code ec;
    auto status = std::filesystem::status(named, ec);
    if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
    if (std::filesystem::is_directory(status)) return std::unexpected("Is a directory (os error 21)");
    auto opened = workspace::open_input(named);
    if (!opened) {
      if (auto text = workspace::reader_failure_text(opened.error(), args::shown_path(named.native())))
        return std::unexpected(std::move(*text));
      const int err = opened.error().error;
      return std::unexpected(fmt::format("{} (os error {})", std::generic_category().message(err), err));
    }
    file.emplace(std::move(*opened));
  }
  const std::filesystem::path path = file->reach();
  const std::string ext = named.has_extension() ? named.extension().string().substr(1) : std::string();
  auto wrap = [](std::expected<std::unique_ptr<WorkbookImpl>, std::string> r) -> std::expected<Workbook, std::string> {
    if (!r) return std::unexpected(r.error());
    return Workbook(std::move(*r));
  };
  auto ooxml = [&]() -> std::expected<std::unique_ptr<WorkbookImpl>, std::string> {
    // An encrypted package is a compound file holding the encrypted ZIP; a compound file with a
    // workbook stream is a legacy workbook under the wrong name.
    if (looks_like_compound_file(path)) {
      auto legacy = open_xls(path);
      if (legacy) return std::unexpected("это книга старого формата xls, хотя расширение говорит об ином — переименуйте файл в .xls");
      return std::unexpected(legacy.error());
    }
    return open_ooxml(path);
  };
  if (ext == "xls" || ext == "xla") return wrap(open_xls(path));
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return wrap(ooxml());
  if (ext == "xlsb") {
    if (looks_like_compound_file(path)) return wrap(ooxml());
    return wrap(open_xlsb(path));
  }
  if (ext == "ods") return wrap(open_ods(path));
  // Unknown extension: try each kind in turn; the first that opens wins.
  std::string first_error;
  for (auto opener : {open_xls, open_ooxml, open_xlsb, open_ods}) {
    auto r = opener(path);
    if (r) return Workbook(std::move(*r));
    if (r.error() == kEncryptedText) return std::unexpected(r.error());
    if (first_error.empty()) first_error = r.error();
  }
  if (looks_like_compound_file(path)) return std::unexpected(first_error);
  return std::unexpected("формат не распознан: это не книга xls, xlsx, xlsb или ods");
}

std::string shift_formula(std::string_view f, std::int64_t drow, std::int64_t dcol) {
  if (drow == 0 && dcol == 0) return std::string(f);
  std::string out;
  out.reserve(f.size() + 8);
  auto is_word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
  };
  std::size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < f.size()) {
        if (f[j] == c) {
          if (j + 1 < f.size() && f[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, f.size());
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '$' || std::isalpha(static_cast<unsigned char>(c))) {
      if (i > 0 && is_word(f[i - 1]) && f[i - 1] != '$') {
        out += c;
        ++i;
        continue;
      }
      std::size_t j = i;
      bool col_abs = false, row_abs = false;
      if (f[j] == '$') {
        col_abs = true;
        ++j;
      }
      std::size_t letters_begin = j;
      while (j < f.size() && std::isalpha(static_cast<unsigned char>(f[j]))) ++j;
      std::size_t letters = j - letters_begin;
      if (j < f.size() && f[j] == '$') {
        row_abs = true;
        ++j;
      }
      std::size_t digits_begin = j;
      while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
      std::size_t digits = j - digits_begin;
      bool ref = letters >= 1 && letters <= 3 && digits >= 1 && (j >= f.size() || (!is_word(f[j]) && f[j] != '('));
      if (!ref) {
        // Not a reference: copy the word as it is.
        std::size_t k = i + 1;
        while (k < f.size() && is_word(f[k])) ++k;
        out.append(f.substr(i, k - i));
        i = k;
        continue;
      }
      std::int64_t col = 0;
      for (std::size_t k = letters_begin; k < letters_begin + letters; ++k)
        col = col * 26 + (std::toupper(static_cast<unsigned char>(f[k])) - 'A' + 1);
      std::int64_t row = std::stoll(std::string(f.substr(digits_begin, digits)));
      if (!col_abs) col += dcol;
      if (!row_abs) row += drow;
      if (col < 1 || col > 16384 || row < 1 || row > 1048576) {
        out += "#REF!";
      } else {
        std::string letters_text;
        for (std::int64_t n = col; n > 0; n = (n - 1) / 26)
          letters_text.insert(letters_text.begin(), static_cast<char>('A' + (n - 1) % 26));
        out += fmt::format("{}{}{}{}", col_abs ? "$" : "", letters_text, row_abs ? "$" : "", row);
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace velora_tools::sheets
