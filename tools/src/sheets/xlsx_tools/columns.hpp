#pragma once
// A CSV file as columns, read once and kept in the parsed-file cache for the queries over it: every
// row of the file's grid (the header rows too), each column one array of places in the file's
// decoded text, and, made the first time a query asks, a column's numbers and calendar days read
// once from its texts. A cell of it is what load_grid would make of the same field: empty when the
// field is blank, else the field's text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora_tools/xlsx_tools.hpp"

namespace velora_tools::xlsx_tools::detail {

// The header row of a grid of `n` rows as build_table finds it (its index among them), `first` holding
// at least the grid's first kHeaderSearchRows + 1 rows, or all of them; and the table's names of its
// `width` columns from that row's cells (none: the column letters).
inline constexpr std::size_t kHeaderSearchRows = 15;
std::expected<std::size_t, std::string> find_header(const std::vector<Row>& first, std::size_t n,
                                                    std::uint32_t start_row, std::optional<std::uint32_t> header_row);
std::vector<std::string> header_names(const Row* header, std::size_t width, std::uint32_t start_col);

// Asks for large pages over the whole pages of [data, data + bytes), memory not yet touched: a
// buffer of tens of megabytes filled once costs as much in page faults as in filling it otherwise.
void prefer_huge_pages(const void* data, std::size_t bytes);

// Memory for the column store's large arrays: from a few megabytes on, a mapping of its own that
// starts on a large-page boundary and asks for large pages, so an array of a million rows is
// faulted in (and cleared by the system) a large page at a time rather than 4 KiB at a time, its
// ends included; smaller ones from the usual heap.
void* large_allocate(std::size_t bytes);
void large_free(void* p, std::size_t bytes) noexcept;
template <class T>
struct LargePages {
  using value_type = T;
  LargePages() = default;
  template <class U>
  LargePages(const LargePages<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(large_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { large_free(p, n * sizeof(T)); }
  friend bool operator==(const LargePages&, const LargePages&) { return true; }
};
template <class T>
using LargeVector = std::vector<T, LargePages<T>>;

// Runs `part(begin, end)` over [0, n) in a few pieces at once when n is at least `at_least`
// (one piece per processor, at most four), else in one piece here. The pieces share nothing but
// what `part` shares; all have run when it returns.
void in_parts(std::size_t n, std::size_t at_least, const std::function<void(std::size_t, std::size_t)>& part);

// Whether a text of any size is valid UTF-8 (as velora_base's check answers), large ones checked in
// pieces at once, each starting where a character starts.
bool valid_utf8_in_parts(std::string_view bytes);

class CsvColumns {
 public:
  // The file's text and delimiter as load_grid finds them.
  static std::expected<CsvColumns, std::string> read(const std::filesystem::path& path);
  // The same file from the cache, read when it is not there or has changed.
  static std::expected<std::shared_ptr<const CsvColumns>, std::string> cached(const std::filesystem::path& path);
  // Refused in a sentence naming the file as `shown`: a record of more than kCsvMaxFields fields,
  // or more rows or cells than a sheet may hold (csv_too_large_for_sheet).
  static std::expected<CsvColumns, std::string> from_text(std::string text, char32_t delimiter,
                                                          std::string_view shown = {});

  CsvColumns(CsvColumns&&) noexcept = default;
  CsvColumns& operator=(CsvColumns&&) noexcept = default;

  std::size_t rows() const { return rows_; }
  std::size_t width() const { return columns_.size(); }
  // The field at (row, column) of the grid; empty for a blank field and beyond the row's end.
  std::string_view text(std::size_t row, std::size_t column) const {
    const Place p = columns_[column][row];
    if (p.size == 0) return {};
    return (p.at & kExtra) ? std::string_view(extra_).substr(p.at & ~kExtra, p.size)
                           : std::string_view(text_).substr(p.at, p.size);
  }
  bool empty(std::size_t row, std::size_t column) const { return columns_[column][row].size == 0; }
  Cell cell(std::size_t row, std::size_t column) const {
    return empty(row, column) ? Cell() : Cell::from_field(text(row, column));
  }
  // parse_number_ru of each field of the column (nothing for a blank one), read on first use. In a
  // file written in a single-byte code page, or in ASCII alone (which such a code page writes
  // alike), a number followed by "?" is the number with its currency sign lost
  // (parse_number_lost_sign): Windows-1251 has no rouble sign.
  struct Numbers {
    LargeVector<double> value;
    // 0 where the field is no number, otherwise 1 + the Currency its text names.
    LargeVector<std::uint8_t> valid;
  };
  const Numbers& numbers(std::size_t column) const;
  // The calendar day of each field (year × 10000 + month × 100 + day), kNoDay where the field is
  // no date, read on first use.
  static constexpr std::int64_t kNoDay = INT64_MIN;
  using Days = LargeVector<std::int64_t>;
  const Days& days(std::size_t column) const;

  // The memory held now and at most once every column's numbers and days are made.
  std::size_t bytes() const;

 private:
  CsvColumns() = default;
  static constexpr std::uint32_t kExtra = 0x8000'0000u;
  struct Place {
    std::uint32_t at = 0;  // in the text, or (with kExtra) in extra_
    std::uint32_t size = 0;
  };
  struct Typed {
    std::once_flag numbers_made, days_made;
    Numbers numbers;
    Days days;
  };

  bool sign_may_be_lost() const;

  std::string text_;
  bool single_byte_ = false;  // decoded from a single-byte code page
  std::string extra_;  // fields that are no stretch of the text (a doubled quote inside, say)
  std::vector<LargeVector<Place>> columns_;
  std::size_t rows_ = 0;
  std::unique_ptr<Typed[]> typed_;
};

}  // namespace velora_tools::xlsx_tools::detail
