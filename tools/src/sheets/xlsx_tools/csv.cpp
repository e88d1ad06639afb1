// CSV files: reading with encoding and delimiter detection, the csv_read tool, and csv_write.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/workspace.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "files/filetools_common.hpp"
#include "sheets/xlsx_tools/columns.hpp"
#include "sheets/xlsx_tools/paging.hpp"
#include "sheets/xlsx_tools/parsed_cache.hpp"
#include "sheets/xlsx_tools/text_util.hpp"
#include "runtime/core_text.hpp"
#include "velora_ru_office/dates.hpp"

namespace velora_tools::xlsx_tools {

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string utf8_of(char32_t c) {
  std::string out;
  velora_tools::core_text::append_utf8(out, c);
  return out;
}

// The one code point of a UTF-8 text, or nothing when it has more or fewer.
std::optional<char32_t> single_code_point(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || len != s.size()) return std::nullopt;
  if (len == 1) return b0;
  char32_t c = b0 & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  return c;
}

std::expected<std::string, int> read_all(const workspace::InputFile& file) {
  const int fd = file.fd();
  std::string out;
  std::size_t room = 1 << 16;
  if (file.stat().st_size > 0) room = static_cast<std::size_t>(file.stat().st_size) + 1;
  // Straight into the text's own buffer, asked for in large pages: a file of tens of megabytes
  // otherwise costs as much in page faults as in reading.
  out.reserve(room);
  detail::prefer_huge_pages(out.data(), out.capacity());
  std::size_t used = 0;
  for (;;) {
    if (used == out.capacity()) out.reserve(out.capacity() * 2);
    ssize_t got = 0;
    out.resize_and_overwrite(out.capacity(), [&](char* data, std::size_t size) {
      got = ::read(fd, data + used, size - used);
      return used + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  out.resize(used);
  return out;
}

bool starts_with_bom(std::string_view bytes) { return bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF"; }

}  // namespace

std::expected<char32_t, std::string> parse_delimiter(std::string_view text) {
  if (text == "\t") return U'\t';
  const std::string t = detail::unicode_lower(detail::trim_unicode(text));
  if (t == "\\t" || t == "tab" || t == "табуляция") return U'\t';
  if (auto c = single_code_point(t)) return *c;
  return std::unexpected(fmt::format("Разделитель «{}» — один символ: ; , | или tab", t));
}

std::string delimiter_label(char32_t delimiter) {
  if (delimiter == U'\t') return "\\t";
  return utf8_of(delimiter);
}

namespace {

constexpr std::array<char, 4> kCandidates = {';', ',', '\t', '|'};

// One record among the first that are not blank, and how often each candidate stands in it outside
// quotes; `tight` leaves out a comma followed by a space, as prose writes it («Иванов, Пётр»).
struct Sampled {
  std::string_view text;
  std::array<std::size_t, kCandidates.size()> count{}, tight{};
};

bool is_number_or_date(std::string_view field) {
  const std::string_view t = detail::trim_unicode(field);
  return !t.empty() && (parse_number_ru(t) || velora_ru_office::parse_date(t));
}

// The fields of one record split at `delimiter`.
template <class F>
void record_fields(std::string_view record, char delimiter, F&& each) {
  (void)for_each_csv_row_view(record, static_cast<unsigned char>(delimiter), [&](std::span<const std::string_view> fields) {
    for (const auto& f : fields) each(f);
    return false;
  });
}

// The delimiter of a table with lines above it that hold none of the candidates, or another one (a
// bank statement's title, «Выписка по лицевому счёту за сентябрь»), which give every candidate a
// smallest count of 0. Such lines do not decide: a candidate counts when the lines from its first
// on share one count of it (one line after them may differ: a total, a short row), the first of them
// reads as a header (no field a number or a date) and the rows under it hold a number or a date,
// as an amount and a day. A column of decimal amounts under its header, or of names written with
// commas, is no such table. The most such lines win, then the larger count, then the earlier
// candidate.
std::optional<char32_t> titled_table_delimiter(const std::vector<Sampled>& sample) {
  std::optional<char32_t> best;
  std::size_t best_rows = 0, best_count = 0;
  for (std::size_t k = 0; k < kCandidates.size(); ++k) {
    // The count most lines share, the larger on a tie.
    std::size_t count = 0, lines = 0;
    for (const auto& a : sample) {
      if (a.tight[k] == 0) continue;
      std::size_t same = 0;
      for (const auto& b : sample) same += b.tight[k] == a.tight[k] ? 1 : 0;
      if (same > lines || (same == lines && a.tight[k] > count)) {
        count = a.tight[k];
        lines = same;
      }
    }
    if (lines < 2) continue;
    std::size_t first = 0;
    while (sample[first].tight[k] != count) ++first;
    std::size_t other = 0;
    for (std::size_t r = first; r < sample.size(); ++r) other += sample[r].tight[k] != count ? 1 : 0;
    if (other > 1) continue;
    bool header = true, data = false;
    record_fields(sample[first].text, kCandidates[k], [&](std::string_view f) { header = header && !is_number_or_date(f); });
    for (std::size_t r = first + 1; r < sample.size() && !data; ++r)
      if (sample[r].tight[k] == count)
        record_fields(sample[r].text, kCandidates[k], [&](std::string_view f) { data = data || is_number_or_date(f); });
    if (!header || !data) continue;
    if (lines > best_rows || (lines == best_rows && count > best_count)) {
      best = static_cast<char32_t>(kCandidates[k]);
      best_rows = lines;
      best_count = count;
    }
  }
  return best;
}

}  // namespace

// The first ten records that are not blank, counted as the parser reads them: a record ends at a
// line feed outside quotes, so a quoted field that spans lines (a bank's «Назначение платежа») stays
// in its record. A double quote opens a quoted section at the start of a field, after any of the
// candidates; one inside a field (an inch mark) is an ordinary character. The candidate found in
// every record the most times wins; when none is in every record, lines above a table may be what
// lacks it (titled_table_delimiter).
char32_t detect_delimiter(std::string_view text) {
  std::vector<Sampled> sample;
  Sampled current;
  std::size_t start = 0;
  bool quoted = false, field_start = true;
  const auto end_record = [&](std::size_t end) {
    std::string_view record = text.substr(start, end - start);
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    if (!detail::is_blank(record)) {
      current.text = record;
      sample.push_back(current);
    }
    current = Sampled{};
    start = end + 1;
    field_start = true;
  };
  std::size_t i = 0;
  for (; i < text.size() && sample.size() < 10; ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') ++i;
        else quoted = false;
      }
      continue;
    }
    if (c == '\n') {
      end_record(i);
    } else if (c == '"' && field_start) {
      quoted = true;
      field_start = false;
    } else if (const auto* k = std::find(kCandidates.begin(), kCandidates.end(), c); k != kCandidates.end()) {
      const auto at = static_cast<std::size_t>(k - kCandidates.begin());
      ++current.count[at];
      if (c != ',' || i + 1 == text.size() || text[i + 1] != ' ') ++current.tight[at];
      field_start = true;
    } else {
      field_start = false;
    }
  }
  if (sample.size() < 10 && start < text.size()) end_record(text.size());
  char32_t best = U';';
  std::size_t best_score = 0;
  for (std::size_t k = 0; k < kCandidates.size(); ++k) {
    std::size_t score = sample.empty() ? 0 : SIZE_MAX;
    for (const auto& r : sample) score = std::min(score, r.count[k]);
    if (score > best_score) {
      best_score = score;
      best = static_cast<char32_t>(kCandidates[k]);
    }
  }
  if (best_score > 0) return best;
  return titled_table_delimiter(sample).value_or(U';');
}

namespace {

// One pass over the text: `sink(fields, record_start)` for each row that is not blank, until it
// returns false or a record holds more than kCsvMaxFields fields. (A function of its own, not a
// template over the sink: instantiated for a lambda, its small helpers were no longer inlined and
// the pass took 40 % longer.)
std::expected<void, CsvLongLine> parse_records(std::string_view text, char32_t delimiter, const CsvPlacedSink& sink) {
  const std::string delim = utf8_of(delimiter);
  const bool delim_is_quote = delimiter == U'"';
  // A field is a stretch of the text as long as its pieces follow one another there (the usual
  // case, quoted or not); one whose pieces do not (a doubled quote, a carriage return inside) is
  // put together in a buffer of its own. Buffers and places are kept from row to row.
  struct Field {
    std::size_t begin = 0, end = 0;
    bool owned = false;
    std::string buffer;
    bool empty() const { return owned ? buffer.empty() : begin == end; }
    void clear() {
      begin = end = 0;
      owned = false;
      buffer.clear();
    }
  };
  std::vector<Field> row;
  std::vector<std::string_view> views;
  std::size_t used = 0, record_start = 0;
  bool quoted = false;
  const std::size_t n = text.size();
  std::size_t i = 0;
  const auto field = [&]() -> Field& {
    if (used == row.size()) row.emplace_back();
    return row[used];
  };
  const auto append = [&](std::size_t from, std::size_t to) {
    Field& f = field();
    if (f.owned) {
      f.buffer.append(text.substr(from, to - from));
    } else if (f.begin == f.end) {
      f.begin = from;
      f.end = to;
    } else if (from == f.end) {
      f.end = to;
    } else {
      f.owned = true;
      f.buffer.assign(text.substr(f.begin, f.end - f.begin));
      f.buffer.append(text.substr(from, to - from));
    }
  };
  auto end_field = [&]() {
    field();
    ++used;
    if (used < row.size()) row[used].clear();
  };
  const auto too_long = [&] {
    return std::unexpected(CsvLongLine{
        1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(record_start), '\n'))});
  };
  // Rows of blank fields only are dropped.
  auto end_row = [&]() {
    views.resize(used);
    for (std::size_t k = 0; k < used; ++k) {
      const Field& f = row[k];
      views[k] = f.owned ? std::string_view(f.buffer) : text.substr(f.begin, f.end - f.begin);
    }
    bool more = true;
    for (std::size_t k = 0; k < used; ++k) {
      if (!detail::is_blank(views[k])) {
        more = sink(std::span<const std::string_view>(views.data(), used), record_start);
        break;
      }
    }
    used = 0;
    if (!row.empty()) row[0].clear();
    return more;
  };
  while (i < n) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < n && text[i + 1] == '"') {
          append(i, i + 1);
          i += 2;
        } else {
          quoted = false;  // the next character is handled outside quotes
          ++i;
        }
        continue;
      }
      // The run up to the next double quote in one step.
      const std::size_t next = text.find('"', i);
      const std::size_t stop = next == std::string_view::npos ? n : next;
      append(i, stop);
      i = stop;
      continue;
    }
    if (c == '\n') {
      end_field();
      ++i;
      if (!end_row()) return {};
      record_start = i;
    } else if (c == '\r') {
      ++i;
    } else if (c == '"' && field().empty()) {
      quoted = true;
      ++i;
    } else if (c == '"' && delim_is_quote) {
      end_field();
      if (used == kCsvMaxFields) [[unlikely]] return too_long();
      ++i;
    } else if (delim.size() == 1 ? c == delim[0] : text.compare(i, delim.size(), delim) == 0) {
      // Another field starts: past the bound, the record is refused before its fields pile up.
      end_field();
      if (used == kCsvMaxFields) [[unlikely]] return too_long();
      i += delim.size();
    } else {
      // An ordinary run: up to the next special byte.
      std::size_t j = i + 1;
      const char d0 = delim[0];
      while (j < n) {
        const char x = text[j];
        if (x == '\n' || x == '\r' || x == '"' || x == d0) break;
        ++j;
      }
      append(i, j);
      i = j;
    }
  }
  if (!field().empty() || used > 0) {
    end_field();
    end_row();
  }
  return {};
}

}  // namespace

std::string csv_long_line_text(std::string_view shown, const CsvLongLine& at) {
  return fmt::format("Строка {} файла {} слишком длинная: в ней больше {} полей (у листа Excel не больше {} колонок)",
                     at.line, shown, kCsvMaxFields, kSheetCols);
}

std::optional<std::string> csv_too_large_for_sheet(std::string_view shown, std::uint64_t rows, std::uint64_t width) {
  if (rows > kSheetRows)
    return fmt::format("CSV {} слишком большой, чтобы читать его как лист: в нём больше {} строк (столько вмещает лист "
                       "Excel); по страницам его читает csv_read",
                       shown, kSheetRows);
  if (rows * width > kMaxGridCells)
    return fmt::format("CSV {} слишком большой, чтобы читать его как лист: в нём больше {} ячеек (уже {} строк × {} "
                       "колонок); по страницам его читает csv_read",
                       shown, kMaxGridCells, rows, width);
  return std::nullopt;
}

std::expected<void, CsvLongLine> for_each_csv_row_placed(std::string_view text, char32_t delimiter,
                                                         const CsvPlacedSink& sink) {
  return parse_records(text, delimiter, sink);
}

std::expected<void, CsvLongLine> for_each_csv_row_view(std::string_view text, char32_t delimiter,
                                                       const CsvViewSink& sink) {
  return parse_records(text, delimiter,
                       [&](std::span<const std::string_view> fields, std::size_t) { return sink(fields); });
}

std::expected<void, CsvLongLine> for_each_csv_row(std::string_view text, char32_t delimiter, const CsvRowSink& sink) {
  std::vector<std::string> fields;
  return parse_records(text, delimiter, [&](std::span<const std::string_view> views, std::size_t) {
    if (fields.size() < views.size()) fields.resize(views.size());
    for (std::size_t k = 0; k < views.size(); ++k) fields[k].assign(views[k]);
    return sink(std::span<std::string>(fields.data(), views.size()));
  });
}

std::expected<std::vector<std::vector<std::string>>, CsvLongLine> parse_csv_text(std::string_view text,
                                                                                 char32_t delimiter) {
  std::vector<std::vector<std::string>> rows;
  auto read = for_each_csv_row(text, delimiter, [&](std::span<std::string> fields) {
    std::vector<std::string>& row = rows.emplace_back();
    row.reserve(fields.size());
    for (auto& f : fields) row.push_back(std::move(f));
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return rows;
}

std::expected<CsvText, std::string> read_csv_text(const std::filesystem::path& path, std::optional<char32_t> delimiter,
                                                  const std::optional<std::string>& encoding) {
  const std::string shown = detail::path_text(path.string());
  // Opened once, through the folder the guard holds in a guarded call, and looked at before a byte
  // is read: a pipe would never answer and a device may never end.
  auto file = workspace::open_input(path);
  if (!file) {
    if (auto text = workspace::reader_failure_text(file.error(), shown)) return std::unexpected(std::move(*text));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("Файл не найден: {}: {}", shown, os_error(errno)));
    return std::unexpected(os_error(file.error().error));
  }
  if (static_cast<std::uint64_t>(file->stat().st_size) > kCsvMaxBytes)
    return std::unexpected(fmt::format("CSV {} больше лимита {} МБ", shown, 50));
  auto bytes = read_all(*file);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  CsvText parsed;
  std::string& text = parsed.text;
  using documents::Codec;
  if (encoding) {
    const std::string name = detail::unicode_lower(detail::trim_unicode(*encoding));
    if (name == "utf-8" || name == "utf8") {
      std::string_view body(*bytes);
      if (starts_with_bom(body)) body.remove_prefix(3);
      text = documents::decode_as(body, Codec::utf8);
      parsed.encoding = "utf-8";
    } else if (name == "windows-1251" || name == "cp1251" || name == "1251") {
      text = documents::decode_with_bom(*bytes, Codec::windows1251);
      parsed.encoding = "windows-1251";
    } else if (name == "cp866" || name == "ibm866" || name == "866") {
      text = documents::decode_with_bom(*bytes, Codec::ibm866);
      parsed.encoding = "cp866";
    } else if (name == "koi8-r" || name == "koi8r" || name == "koi8") {
      // What the reading without a stated encoding reports, taken back.
      text = documents::decode_with_bom(*bytes, Codec::koi8r);
      parsed.encoding = "koi8-r";
    } else {
      return std::unexpected(fmt::format("Кодировка «{}» неизвестна: utf-8, windows-1251, koi8-r или cp866", name));
    }
  } else if (starts_with_bom(*bytes)) {
    text = documents::decode_as(std::string_view(*bytes).substr(3), Codec::utf8);
    parsed.encoding = "utf-8";
  } else if (detail::valid_utf8_in_parts(*bytes)) {
    text = std::move(*bytes);
    parsed.encoding = "utf-8";
  } else {
    // The same choice of code page as every other text the tools read.
    auto decoded = documents::decode_text_bytes(*bytes);
    text = std::move(decoded.text);
    parsed.encoding = std::move(decoded.encoding);
  }
  bytes->clear();
  bytes->shrink_to_fit();
  parsed.delimiter = delimiter ? *delimiter : detect_delimiter(text);
  return parsed;
}

std::expected<CsvParsed, std::string> read_csv_file(const std::filesystem::path& path,
                                                    std::optional<char32_t> delimiter,
                                                    const std::optional<std::string>& encoding) {
  auto text = read_csv_text(path, delimiter, encoding);
  if (!text) return std::unexpected(text.error());
  CsvParsed parsed;
  parsed.encoding = std::move(text->encoding);
  parsed.delimiter = text->delimiter;
  auto rows = parse_csv_text(text->text, parsed.delimiter);
  if (!rows) return std::unexpected(csv_long_line_text(detail::path_text(path.string()), rows.error()));
  parsed.rows = std::move(*rows);
  return parsed;
}

namespace {

// What a first csv_read of a file learns for the pages after it: the number of rows, and where in
// the decoded text every kStep-th row's record starts, so a later page is parsed from near its
// first row instead of from the top. The file's text is read again for each page; its rows are
// never all held.
struct CsvPageIndex {
  static constexpr std::size_t kStep = 1024;
  std::size_t total = 0;
  std::vector<std::size_t> starts;  // starts[k]: the record of row k × kStep
};

}  // namespace

std::expected<nlohmann::json, std::string> csv_read(const nlohmann::json& args) {
  auto path_text = args::string_arg(args, "path");
  if (!path_text) return std::unexpected(path_text.error());
  auto path = args::absolute(*path_text);
  if (!path) return std::unexpected(path.error());
  std::optional<char32_t> delimiter;
  if (auto it = args.find("delimiter"); it != args.end() && it->is_string()) {
    auto d = parse_delimiter(it->get<std::string>());
    if (!d) return std::unexpected(d.error());
    delimiter = *d;
  }
  std::optional<std::string> encoding;
  if (auto it = args.find("encoding"); it != args.end() && it->is_string()) encoding = it->get<std::string>();
  // The index of a file read before serves only the same state of the file as the text read now.
  const auto stamp = detail::stamp_of(*path);
  auto text = read_csv_text(*path, delimiter, encoding);
  if (!text) return std::unexpected(text.error());
  const bool still = stamp && detail::stamp_of(*path) == stamp;
  const std::string shown = detail::path_text(path->string());
  const std::string key = path->string();
  const std::string part = fmt::format("csv pages\n{}\n{}", delimiter ? static_cast<std::uint32_t>(*delimiter) : 0u,
                                       encoding ? "=" + *encoding : std::string());
  std::shared_ptr<const CsvPageIndex> index;
  if (still) index = std::static_pointer_cast<const CsvPageIndex>(detail::cache_find(key, part, *stamp));

  const std::size_t limit = detail::page_limit(args);
  const std::size_t wanted = detail::non_negative_integer(args, "offset").value_or(0);
  // The page's rows as they are met; only they are ever built. Past kPageCells fields in all the
  // page ends early (never before its first row): the answer says how many it holds.
  nlohmann::json rows = nlohmann::json::array();
  std::size_t fields = 0;
  bool page_full = false;
  const auto take = [&](std::size_t row, std::span<const std::string_view> views) {
    if (row < wanted || page_full || rows.size() == limit) return;
    if (!rows.empty() && fields + views.size() > detail::kPageCells) {
      page_full = true;
      return;
    }
    fields += views.size();
    nlohmann::json& r = rows.emplace_back(nlohmann::json::array());
    for (const auto& v : views) r.push_back(std::string(v));
  };
  std::size_t total = 0;
  if (index) {
    total = index->total;
    const std::size_t first = std::min(wanted, total) / CsvPageIndex::kStep;
    std::size_t row = first * CsvPageIndex::kStep;
    if (first < index->starts.size()) {
      const std::string_view from = std::string_view(text->text).substr(index->starts[first]);
      auto read = for_each_csv_row_view(from, text->delimiter, [&](std::span<const std::string_view> views) {
        take(row++, views);
        return !page_full && rows.size() < limit;
      });
      if (!read) return std::unexpected(csv_long_line_text(shown, read.error()));
    }
  } else {
    auto made = std::make_shared<CsvPageIndex>();
    auto read = for_each_csv_row_placed(text->text, text->delimiter,
                                        [&](std::span<const std::string_view> views, std::size_t start) {
                                          if (total % CsvPageIndex::kStep == 0) made->starts.push_back(start);
                                          take(total++, views);
                                          return true;
                                        });
    if (!read) return std::unexpected(csv_long_line_text(shown, read.error()));
    made->total = total;
    made->starts.shrink_to_fit();
    if (still && detail::stamp_of(*path) == stamp)
      detail::cache_put(key, part, *stamp, made, sizeof(CsvPageIndex) + made->starts.capacity() * sizeof(std::size_t));
  }
  const std::size_t offset = std::min(wanted, total);
  const std::size_t returned = rows.size();
  nlohmann::json out = nlohmann::json::object();
  out["delimiter"] = delimiter_label(text->delimiter);
  out["encoding"] = text->encoding;
  out["offset"] = offset;
  out["path"] = shown;
  out["returned"] = returned;
  out["rows"] = std::move(rows);
  out["total_rows"] = total;
  out["truncated"] = offset + returned < total;
  return out;
}

namespace {

// A field's text before quoting.
std::string field_text(const nlohmann::json& value, bool decimal_comma) {
  std::string text;
  if (value.is_null()) {
  } else if (value.is_boolean()) {
    text = value.get<bool>() ? "TRUE" : "FALSE";
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number()) {
    text = value.dump();
    // Exponents as the shortest form writes them: 1e-7, 1e16.
    if (auto e = text.find('e'); e != std::string::npos) {
      std::string mantissa = text.substr(0, e + 1);
      std::string exponent = text.substr(e + 1);
      std::string sign;
      if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        if (exponent[0] == '-') sign = "-";
        exponent.erase(0, 1);
      }
      exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
      text = mantissa + sign + exponent;
    }
    if (decimal_comma) std::replace(text.begin(), text.end(), '.', ',');
  } else {
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return text;
}

// The field as it stands in the file, `text` and `delim` in the file's encoding: quoting is decided
// on what is written, so a character the code page writes as a reference ending in ";" is quoted.
std::string quoted_field(std::string text, std::string_view delim) {
  if (text.find(delim) == std::string::npos && text.find_first_of("\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string csv_field(const nlohmann::json& value, char32_t delimiter, bool decimal_comma) {
  return quoted_field(field_text(value, decimal_comma), utf8_of(delimiter));
}

std::expected<dispatch::FileChange, std::string> csv_write(const nlohmann::json& args) {
  auto path_text = args::string_arg(args, "path");
  if (!path_text) return std::unexpected(path_text.error());
  auto path = args::absolute(*path_text);
  if (!path) return std::unexpected(path.error());
  auto rows_it = args.find("rows");
  if (rows_it == args.end() || !rows_it->is_array()) return std::unexpected("Нужен массив rows");
  std::vector<std::string> headers;
  if (auto it = args.find("headers"); it != args.end() && it->is_array())
    for (const auto& h : *it) headers.push_back(value_display(h));
  char32_t delimiter = U';';
  if (auto it = args.find("delimiter"); it != args.end() && it->is_string()) {
    auto d = parse_delimiter(it->get<std::string>());
    if (!d) return std::unexpected(d.error());
    delimiter = *d;
  }
  std::string encoding = "utf-8";
  if (auto it = args.find("encoding"); it != args.end() && it->is_string()) encoding = it->get<std::string>();
  encoding = detail::unicode_lower(detail::trim_unicode(encoding));
  bool decimal_comma = true;
  if (auto it = args.find("decimal_comma"); it != args.end() && it->is_boolean()) decimal_comma = it->get<bool>();

  std::string bytes;
  bool cp1251 = false;
  if (encoding == "utf-8" || encoding == "utf8" || encoding == "utf-8-bom") {
    bytes = "\xEF\xBB\xBF";
    encoding = "utf-8";
  } else if (encoding == "utf-8-nobom") {
    encoding = "utf-8";
  } else if (encoding == "windows-1251" || encoding == "cp1251" || encoding == "1251") {
    cp1251 = true;
    encoding = "windows-1251";
  } else {
    return std::unexpected(
        fmt::format("Кодировка «{}» неизвестна: utf-8 (с BOM), utf-8-nobom или windows-1251", encoding));
  }
  const auto encoded = [&](std::string text) { return cp1251 ? documents::encode_windows_1251(text) : text; };
  const std::string delim = encoded(utf8_of(delimiter));
  std::string& text = bytes;
  auto add_line = [&](const std::vector<const nlohmann::json*>& cells) {
    for (std::size_t k = 0; k < cells.size(); ++k) {
      if (k) text += delim;
      text += quoted_field(encoded(field_text(*cells[k], decimal_comma)), delim);
    }
    text += "\r\n";
  };
  if (!headers.empty()) {
    std::vector<nlohmann::json> header_values(headers.begin(), headers.end());
    std::vector<const nlohmann::json*> cells;
    for (const auto& h : header_values) cells.push_back(&h);
    add_line(cells);
  }
  static const nlohmann::json null_value = nullptr;
  for (const auto& item : *rows_it) {
    std::vector<const nlohmann::json*> cells;
    if (item.is_array()) {
      for (const auto& v : item) cells.push_back(&v);
    } else if (item.is_object() && !headers.empty()) {
      for (const auto& h : headers) {
        auto it = item.find(h);
        cells.push_back(it == item.end() ? &null_value : &*it);
      }
    } else if (item.is_object()) {
      for (const auto& [key, v] : item.items()) cells.push_back(&v);
    } else {
      cells.push_back(&item);
    }
    add_line(cells);
  }
  if (headers.empty() && rows_it->empty()) text += "\r\n";

  if (auto ok = args::ensure_parent(*path); !ok) return std::unexpected(ok.error());
  // Through the temporary-sibling writer: a kill or a full volume leaves the old file, never part of it.
  auto backup_id = filetools_detail::replace_file(*path, "csv_write",
                                                  [&](int fd) { return filetools_detail::write_all(fd, bytes); });
  if (!backup_id) return std::unexpected(backup_id.error());

  dispatch::FileChange change;
  change.path = detail::path_text(path->string());
  change.backup_id = *backup_id;
  change.result = nlohmann::json{{"delimiter", delimiter_label(delimiter)},
                                 {"encoding", encoding},
                                 {"rows_written", rows_it->size()}};
  return change;
}

}  // namespace velora_tools::xlsx_tools
