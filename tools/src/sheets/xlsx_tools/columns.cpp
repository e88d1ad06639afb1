// CSV files as columns: one pass of the reader over the decoded text, each field kept as its place.

#include "sheets/xlsx_tools/columns.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <atomic>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "sheets/xlsx_tools/parsed_cache.hpp"
#include "sheets/xlsx_tools/text_util.hpp"
#include "velora_base/text.hpp"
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
constexpr std::size_t kLargePage = 2u << 20;
constexpr std::size_t kOwnMappingFrom = 4u << 20;
std::size_t page_rounded(std::size_t bytes) { return (bytes + 4095) & ~std::size_t{4095}; }
}  // namespace

void* large_allocate(std::size_t bytes) {
  if (bytes < kOwnMappingFrom) return ::operator new(bytes);
  // A large page's worth more than asked, so that a boundary falls inside; the rest is given back.
  const std::size_t size = page_rounded(bytes);
  void* mapped = ::mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kLargePage - 1) & ~(std::uintptr_t{kLargePage} - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::uintptr_t end = start + size + kLargePage;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint: failing is fine
  return reinterpret_cast<void*>(aligned);
}

void large_free(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kOwnMappingFrom) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, page_rounded(bytes));
}

void in_parts(std::size_t n, std::size_t at_least, const std::function<void(std::size_t, std::size_t)>& part) {
  const std::size_t pieces = n < at_least ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  if (pieces <= 1) {
    part(0, n);
    return;
  }
  std::vector<std::thread> helpers;
  const std::size_t step = n / pieces;
  const auto from = [&](std::size_t k) { return k * step; };
  const auto to = [&](std::size_t k) { return k + 1 == pieces ? n : (k + 1) * step; };
  std::size_t k = 1;
  for (; k < pieces; ++k) {
    try {
      helpers.emplace_back([&part, f = from(k), t = to(k)] { part(f, t); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the pieces no helper took are done here
    }
  }
  for (; k < pieces; ++k) part(from(k), to(k));
  part(from(0), to(0));
  for (auto& h : helpers) h.join();
}

bool valid_utf8_in_parts(std::string_view bytes) {
  constexpr std::size_t kPiece = 4 << 20;
  if (bytes.size() < 2 * kPiece) return velora_base::text::is_valid_utf8(bytes);
  // Each piece starts at a byte that is no continuation byte (those are checked with the piece
  // before), so a piece is valid on its own exactly when its stretch of the whole is.
  const std::size_t pieces = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<std::size_t> cut(pieces + 1, bytes.size());
  cut[0] = 0;
  for (std::size_t k = 1; k < pieces; ++k) {
    std::size_t at = std::max(cut[k - 1], bytes.size() / pieces * k);
    while (at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) ++at;
    cut[k] = at;
  }
  std::atomic<bool> valid{true};
  in_parts(pieces, 2, [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && valid.load(std::memory_order_relaxed); ++k)
      if (!velora_base::text::is_valid_utf8(bytes.substr(cut[k], cut[k + 1] - cut[k]))) valid = false;
  });
  return valid.load();
}

std::expected<CsvColumns, std::string> CsvColumns::from_text(std::string text, char32_t delimiter,
                                                             std::string_view shown) {
  CsvColumns out;
  out.text_ = std::move(text);
  const std::string_view all(out.text_);
  // Room for as many rows as the text has lines, within what a sheet may hold: a text of millions
  // of short lines is refused below before its columns are that long.
  const std::size_t lines =
      std::min<std::size_t>(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) + 1, kSheetRows);
  std::size_t rows = 0;
  std::optional<std::string> refused;
  auto read = for_each_csv_row_view(all, delimiter, [&](std::span<const std::string_view> fields) {
    const std::size_t width = std::max(out.columns_.size(), fields.size());
    if ((refused = csv_too_large_for_sheet(shown, rows + 1, width))) return false;
    if (fields.size() > out.columns_.size()) {
      // A column that starts here is empty in every row before.
      const std::size_t old = out.columns_.size();
      out.columns_.resize(fields.size());
      for (std::size_t c = old; c < fields.size(); ++c) {
        out.columns_[c].reserve(std::min(lines, kMaxGridCells / width));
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
    return true;
  });
  if (!read) return std::unexpected(csv_long_line_text(shown, read.error()));
  if (refused) return std::unexpected(std::move(*refused));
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
  const bool single_byte = !text->encoding.starts_with("utf");
  auto columns = from_text(std::move(text->text), text->delimiter, path_text(path.string()));
  if (columns) columns->single_byte_ = single_byte;
  return columns;
}

bool CsvColumns::sign_may_be_lost() const {
  if (single_byte_) return true;
  const std::string_view all(text_);
  std::size_t i = 0;
  for (; i + 8 <= all.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, all.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < all.size(); ++i)
    if (static_cast<unsigned char>(all[i]) & 0x80) return false;
  return true;
}

std::expected<std::shared_ptr<const CsvColumns>, std::string> CsvColumns::cached(const std::filesystem::path& path) {
  return detail::cached<CsvColumns>(
      path, "columns", [&] { return read(path); }, [](const CsvColumns& c) { return c.bytes(); });
}

constexpr std::size_t kKeptTexts = 1 << 16;

const CsvColumns::Numbers& CsvColumns::numbers(std::size_t column) const {
  Typed& t = typed_[column];
  std::call_once(t.numbers_made, [&] {
    // The rows read in a few pieces at once.
    t.numbers.value.resize(rows_);
    t.numbers.valid.resize(rows_);
    std::atomic<bool> question{false};
    in_parts(rows_, 1 << 16, [&](std::size_t from, std::size_t to) {
      bool seen = false;
      for (std::size_t r = from; r < to; ++r) {
        if (empty(r, column)) continue;
        const std::string_view field = text(r, column);
        Currency currency = Currency::Rouble;
        if (auto v = parse_number_ru(field, currency)) {
          t.numbers.value[r] = *v;
          t.numbers.valid[r] = static_cast<std::uint8_t>(1 + static_cast<unsigned>(currency));
        } else {
          seen = seen || field.find('?') != std::string_view::npos;
        }
      }
      if (seen) question = true;
    });
    if (!question || !sign_may_be_lost()) return;
    for (std::size_t r = 0; r < rows_; ++r) {
      if (t.numbers.valid[r] || empty(r, column)) continue;
      if (auto v = parse_number_lost_sign(text(r, column))) {
        t.numbers.value[r] = *v;
        t.numbers.valid[r] = 1;
      }
    }
  });
  return t.numbers;
}

const CsvColumns::Days& CsvColumns::days(std::size_t column) const {
  Typed& t = typed_[column];
  std::call_once(t.days_made, [&] {
    t.days.resize(rows_, kNoDay);
    // Dates recur (a few hundred days over a million rows): each distinct text is read once in each
    // of the pieces read at once.
    in_parts(rows_, 1 << 16, [&](std::size_t from, std::size_t to) {
      std::unordered_map<std::string_view, std::int64_t> seen;
      for (std::size_t r = from; r < to; ++r) {
        if (empty(r, column)) continue;
        const std::string_view t_r = text(r, column);
        if (auto it = seen.find(t_r); it != seen.end()) {
          t.days[r] = it->second;
          continue;
        }
        std::int64_t day = kNoDay;
        if (auto d = velora_ru_office::parse_date(t_r))
          day = static_cast<std::int64_t>(static_cast<int>(d->year())) * 10000 + static_cast<unsigned>(d->month()) * 100 +
                static_cast<unsigned>(d->day());
        t.days[r] = day;
        if (seen.size() < kKeptTexts) seen.emplace(t_r, day);
      }
    });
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
