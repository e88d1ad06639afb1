// CSV files as columns: one pass of the reader over the decoded text, each field kept as its place.

#include "sheets/xlsx_tools/columns.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "sheets/xlsx_tools/parsed_cache.hpp"
#include "sheets/xlsx_tools/text_util.hpp"
#include "velora_ru_office/dates.hpp"

namespace velora_tools::xlsx_tools::detail {

void prefer_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = 2u << 20, kPage = 4096;
  if (bytes < 2 * kHuge) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t from = (start + kPage - 1) & ~(kPage - 1), to = (start + bytes) & ~(kPage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);  // a hint: failing is fine
}

namespace {

// Room for `n` values, its memory asked for in large pages before it is first touched.
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  prefer_huge_pages(v.data(), n * sizeof(T));
}

}  // namespace

CsvColumns CsvColumns::from_text(std::string text, char32_t delimiter) {
  CsvColumns out;
  out.text_ = std::move(text);
  const std::string_view all(out.text_);
  const std::size_t lines = static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) + 1;
  std::size_t rows = 0;
  for_each_csv_row_view(all, delimiter, [&](std::span<const std::string_view> fields) {
    if (fields.size() > out.columns_.size()) {
      // A column that starts here is empty in every row before.
      const std::size_t old = out.columns_.size();
      out.columns_.resize(fields.size());
      for (std::size_t c = old; c < fields.size(); ++c) {
        out.columns_[c].reserve(lines);
        prefer_huge_pages(out.columns_[c].data(), lines * sizeof(Place));
        out.columns_[c].resize(rows);
      }
    }
    for (std::size_t c = 0; c < out.columns_.size(); ++c) {
      Place p;
      if (c < fields.size() && !is_blank(fields[c])) {
        const std::string_view f = fields[c];
        p.size = static_cast<std::uint32_t>(f.size());
        if (f.data() >= all.data() && f.data() + f.size() <= all.data() + all.size()) {
          p.at = static_cast<std::uint32_t>(f.data() - all.data());
        } else {
          p.at = static_cast<std::uint32_t>(out.extra_.size()) | kExtra;
          out.extra_.append(f);
        }
      }
      out.columns_[c].push_back(p);
    }
    ++rows;
  });
  out.rows_ = rows;
  // Room for the lines counted is given back only where blank lines left much of it unused: giving
  // it back moves the column.
  for (auto& column : out.columns_)
    if (column.capacity() - column.size() > column.size() / 4) column.shrink_to_fit();
  out.extra_.shrink_to_fit();
  out.typed_ = std::make_unique<Typed[]>(out.columns_.size());
  return out;
}

std::expected<CsvColumns, std::string> CsvColumns::read(const std::filesystem::path& path) {
  auto text = read_csv_text(path, std::nullopt, std::nullopt);
  if (!text) return std::unexpected(text.error());
  // Places are 31-bit: only a file that grew far past the limit after it was measured reaches this.
  if (text->text.size() >= kExtra) return std::unexpected(fmt::format("CSV больше лимита {} МБ", 50));
  return from_text(std::move(text->text), text->delimiter);
}

std::expected<std::shared_ptr<const CsvColumns>, std::string> CsvColumns::cached(const std::filesystem::path& path) {
  return detail::cached<CsvColumns>(
      path, "columns", [&] { return read(path); }, [](const CsvColumns& c) { return c.bytes(); });
}

constexpr std::size_t kKeptTexts = 1 << 16;

const CsvColumns::Numbers& CsvColumns::numbers(std::size_t column) const {
  Typed& t = typed_[column];
  std::call_once(t.numbers_made, [&] {
    // Written once, row by row, into room asked for in large pages: no pass that only clears it.
    reserve_large(t.numbers.value, rows_);
    reserve_large(t.numbers.valid, rows_);
    for (std::size_t r = 0; r < rows_; ++r) {
      std::optional<double> v;
      if (!empty(r, column)) v = parse_number_ru(text(r, column));
      t.numbers.value.push_back(v ? *v : 0.0);
      t.numbers.valid.push_back(v ? 1 : 0);
    }
  });
  return t.numbers;
}

const std::vector<std::int64_t>& CsvColumns::days(std::size_t column) const {
  Typed& t = typed_[column];
  std::call_once(t.days_made, [&] {
    reserve_large(t.days, rows_);
    // Dates recur (a few hundred days over a million rows): each distinct text is read once.
    std::unordered_map<std::string_view, std::int64_t> seen;
    for (std::size_t r = 0; r < rows_; ++r) {
      if (empty(r, column)) {
        t.days.push_back(kNoDay);
        continue;
      }
      const std::string_view t_r = text(r, column);
      std::int64_t day = kNoDay;
      if (auto it = seen.find(t_r); it != seen.end()) {
        day = it->second;
      } else {
        if (auto d = velora_ru_office::parse_date(t_r))
          day = static_cast<std::int64_t>(static_cast<int>(d->year())) * 10000 + static_cast<unsigned>(d->month()) * 100 +
                static_cast<unsigned>(d->day());
        if (seen.size() < kKeptTexts) seen.emplace(t_r, day);
      }
      t.days.push_back(day);
    }
  });
  return t.days;
}

std::size_t CsvColumns::bytes() const {
  std::size_t total = sizeof(CsvColumns) + text_.capacity() + extra_.capacity();
  for (const auto& column : columns_) total += column.capacity() * sizeof(Place);
  // Numbers (8 bytes and a mark) and days (8 bytes) of every column, made or not.
  total += columns_.size() * (sizeof(Typed) + rows_ * (2 * sizeof(double) + 1));
  return total;
}

}  // namespace velora_tools::xlsx_tools::detail
