#pragma once
// Spreadsheet and CSV tools: the one cell value type, Russian number reading, column letters,
// grids of sheets and CSV files, the table model, and the reading tools read_xlsx, csv_read,
// csv_write and xlsx_inspect.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/dispatch.hpp"
#include "velora_tools/sheets/reader.hpp"

namespace velora_tools::xlsx_tools {

using sheets::CellDateTime;
using sheets::Data;

// ---------------------------------------------------------------------------------------------
// Cell values

// One cell in 16 bytes: a number or a date inline, text of up to 14 bytes inline, longer text in a
// shared block that copies of the cell (cells of one shared string, say) hold together.
class Cell {
 public:
  enum class Kind : std::uint8_t { Empty, Number, Text, Bool, DateTime, Error };

  Cell() noexcept { bits_[0] = bits_[1] = 0; }
  Cell(const Cell& other) noexcept;
  Cell(Cell&& other) noexcept {
    bits_[0] = other.bits_[0];
    bits_[1] = other.bits_[1];
    other.bits_[0] = other.bits_[1] = 0;
  }
  Cell& operator=(const Cell& other) noexcept;
  Cell& operator=(Cell&& other) noexcept;
  ~Cell() {
    if (held()) release();
  }

  static Cell empty() { return Cell(); }
  static Cell number(double x);
  static Cell text(std::string s) { return with_text(Kind::Text, s); }
  static Cell boolean(bool b);
  static Cell date_time(CellDateTime d);
  static Cell error(std::string name) { return with_text(Kind::Error, name); }

  // One value of the spreadsheet reader.
  static Cell from_data(const Data& data);
  static Cell from_data(Data&& data);
  // One CSV field, taken over: blank gives Empty, everything else Text (never a number).
  static Cell from_text(std::string text);
  // The same from the reader's buffer, copied.
  static Cell from_field(std::string_view text);

  Kind kind() const { return static_cast<Kind>(bytes()[kKindByte]); }
  bool is_empty() const { return kind() == Kind::Empty; }
  double as_number() const;
  std::string_view as_text() const { return text_view(); }
  bool as_bool() const { return bytes()[0] != 0; }
  CellDateTime as_date_time() const;
  // "Div0", "NA", "Name", "Null", "Num", "Ref", "Value", "GettingData"
  std::string_view error_name() const { return text_view(); }
  // Bytes held outside the cell (0 for inline values, and shared by the cell's copies).
  std::size_t outside_bytes() const;

  std::string display() const;
  nlohmann::json to_json() const;

  bool operator==(const Cell& other) const;

 private:
  struct Block;  // reference-counted text or date, after its header
  static constexpr std::size_t kInline = 14;
  static constexpr std::size_t kSizeByte = 14;  // inline text size, or kHeld
  static constexpr std::size_t kKindByte = 15;
  static constexpr unsigned char kHeld = 0xFF;

  static Cell with_text(Kind kind, std::string_view text);
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(bits_); }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(bits_); }
  bool held() const { return bytes()[kSizeByte] == kHeld; }
  Block* block() const;
  std::string_view text_view() const;
  void release() noexcept;

  std::uint64_t bits_[2];
};
static_assert(sizeof(Cell) == 16);

using Row = std::vector<Cell>;

// The text of a number as display() writes it (integers plainly, others rounded to 6 places).
std::string number_text(double x);
std::string format_datetime(const CellDateTime& value);
std::string value_display(const nlohmann::json& value);
std::optional<double> parse_number_ru(std::string_view text);
// The currency a number's text names where parse_number_ru reads past it: "₽", "руб.", "р.", "RUB",
// "RUR" and no sign at all are roubles.
enum class Currency : std::uint8_t { Rouble, Dollar, Euro, Yuan, Tenge, BelarusianRouble };
inline constexpr std::size_t kCurrencies = 6;
// Its letter code: "RUB", "USD", "EUR", "CNY", "KZT", "BYN".
std::string_view currency_code(Currency currency);
// parse_number_ru, and the currency the text names.
std::optional<double> parse_number_ru(std::string_view text, Currency& currency);
// A number followed by one "?", as a single-byte code page writes a currency sign it lacks (the
// rouble sign in Windows-1251: «1 234,56 ?»): parse_number_ru of the number, the "?" read as the
// sign; nothing when the text is not that.
std::optional<double> parse_number_lost_sign(std::string_view text);

std::string column_letter(std::uint32_t index);
std::optional<std::uint32_t> letter_index(std::string_view text);
std::expected<std::uint32_t, std::string> column_number(std::string_view text);
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_ref(std::string_view text);
std::string cell_text(std::uint32_t row, std::uint32_t column);

// ---------------------------------------------------------------------------------------------
// Grids and workbooks

// A cell's place in its sheet, 0-based.
struct CellPlace {
  std::uint32_t row = 0, col = 0;
  bool operator==(const CellPlace&) const = default;
};

struct Grid {
  std::string sheet;
  std::vector<Row> rows;
  std::uint32_t start_row = 0;
  std::uint32_t start_col = 0;
  // In a book that asks to be calculated on load, whose formula cells read as their values computed
  // here: the formula cells that could not be computed, which read as no value (in row order).
  std::vector<CellPlace> uncomputed;
};

bool is_csv(const std::filesystem::path& path);
std::expected<sheets::Workbook, std::string> open_workbook(const std::filesystem::path& path);
std::expected<std::string, std::string> pick_sheet(const std::vector<std::string>& names,
                                                   const std::optional<std::string>& wanted);
std::expected<Grid, std::string> load_grid(const std::filesystem::path& path, const std::optional<std::string>& sheet);
// The used range of one sheet as a grid named after it; the error is the reader's own text.
inline constexpr std::uint64_t kMaxGridCells = sheets::kSheetCellLimit;
std::expected<Grid, std::string> read_sheet_grid(sheets::Workbook& book, const std::string& sheet);
// The same, gathering in the same pass whatever else `also` asks for (its values sink is ours).
std::expected<Grid, std::string> read_sheet_grid(sheets::Workbook& book, const std::string& sheet,
                                                 sheets::SheetPass also);
// The sheet's formulas (without "="), 0-based positions, in row order then column order.
struct FormulaCell {
  std::uint32_t row = 0, col = 0;
  std::string text;
};
std::expected<std::vector<FormulaCell>, std::string> read_sheet_formulas(sheets::Workbook& book,
                                                                         const std::string& sheet);

// ---------------------------------------------------------------------------------------------
// CSV

inline constexpr std::uint64_t kCsvMaxBytes = 52'428'800;

struct CsvParsed {
  std::vector<std::vector<std::string>> rows;
  std::string encoding;  // "utf-8", "windows-1251", "cp866"
  char32_t delimiter = U';';
};

std::expected<CsvParsed, std::string> read_csv_file(const std::filesystem::path& path,
                                                    std::optional<char32_t> delimiter,
                                                    const std::optional<std::string>& encoding);
std::expected<char32_t, std::string> parse_delimiter(std::string_view text);
std::string delimiter_label(char32_t delimiter);
// The most fields one record may have, as many as a worksheet has columns: a line of millions of
// delimiters is refused as too long (it would cost gigabytes as fields), never dropped.
inline constexpr std::size_t kCsvMaxFields = 16'384;
// A record with more fields than that: the 1-based line of the text it starts on.
struct CsvLongLine {
  std::size_t line = 0;
};
// The refusal of such a record, naming the file as shown and the line.
std::string csv_long_line_text(std::string_view shown, const CsvLongLine& at);
// Internal steps of read_csv_file, exposed for tests and the benchmark.
char32_t detect_delimiter(std::string_view text);
std::expected<std::vector<std::vector<std::string>>, CsvLongLine> parse_csv_text(std::string_view text,
                                                                                 char32_t delimiter);
// The file's text decoded, with its encoding and delimiter (given or found), not yet split.
struct CsvText {
  std::string text;
  std::string encoding;
  char32_t delimiter = U';';
};
std::expected<CsvText, std::string> read_csv_text(const std::filesystem::path& path, std::optional<char32_t> delimiter,
                                                  const std::optional<std::string>& encoding);
// The rows parse_csv_text gives, one at a time (blank rows left out), without holding them all:
// the fields are the reader's buffers, valid until the sink returns (it may take them over). A sink
// that returns false ends the reading there. The reading stops at a record of more than
// kCsvMaxFields fields, before the sink sees it.
using CsvRowSink = std::function<bool(std::span<std::string> fields)>;
[[nodiscard]] std::expected<void, CsvLongLine> for_each_csv_row(std::string_view text, char32_t delimiter,
                                                                const CsvRowSink& sink);
// The same rows as views: most fields are stretches of `text` itself, the rest the reader's
// buffers, valid until the sink returns.
using CsvViewSink = std::function<bool(std::span<const std::string_view> fields)>;
[[nodiscard]] std::expected<void, CsvLongLine> for_each_csv_row_view(std::string_view text, char32_t delimiter,
                                                                     const CsvViewSink& sink);
// The same again, each row with the place in `text` where its record starts: reading from there
// on gives the same rows from that one on.
using CsvPlacedSink = std::function<bool(std::span<const std::string_view> fields, std::size_t record_start)>;
[[nodiscard]] std::expected<void, CsvLongLine> for_each_csv_row_placed(std::string_view text, char32_t delimiter,
                                                                       const CsvPlacedSink& sink);
// A CSV file too large to be held as a sheet (more rows than a worksheet has, or more cells than a
// sheet may hold): the refusal naming the file, or nothing when `rows` × `width` fit.
std::optional<std::string> csv_too_large_for_sheet(std::string_view shown, std::uint64_t rows, std::uint64_t width);

std::string csv_field(const nlohmann::json& value, char32_t delimiter, bool decimal_comma);

// ---------------------------------------------------------------------------------------------
// Table model

struct Table {
  std::string sheet;
  std::vector<std::string> headers;
  std::vector<Row> rows;
  std::uint32_t header_row = 1;
  std::uint32_t first_data_row = 2;
  std::uint32_t start_col = 0;
  // The grid's formula cells not computed (Grid::uncomputed), those of the data rows.
  std::vector<CellPlace> uncomputed;
};

std::expected<Table, std::string> build_table(Grid grid, std::optional<std::uint32_t> header_row);
std::string normalize_header(std::string_view text);
std::string column_type(const std::vector<const Cell*>& cells);

// ---------------------------------------------------------------------------------------------
// Inspection

struct HiddenCells {
  std::vector<std::uint32_t> rows;
  std::vector<std::string> columns;
};

nlohmann::json describe_table(const Table& table, std::uint64_t formulas, const std::vector<std::string>& merged,
                              const HiddenCells* hidden);
// The listed pairs {"row","same_as"} (at most 20) and the count of all repeating rows.
std::pair<nlohmann::json, std::uint64_t> duplicate_rows(const Table& table);

// ---------------------------------------------------------------------------------------------
// Tools

// Parsed sheets and CSV files kept by the long-lived program (see parsed_cache.hpp): how many, their
// approximate memory and its bound; the bound can be changed (a smaller one drops entries at once).
struct SheetCacheStats {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  std::size_t limit = 0;
};
SheetCacheStats sheet_cache_stats();
void set_sheet_cache_limit(std::size_t bytes);
// Workbook files from this size on (1 MiB unless set) have a sheet not read before answered by a read
// that builds only the rows of the page asked for; the next read of that sheet reads it whole and
// keeps it. The answers are the same either way.
void set_window_read_threshold(std::uint64_t file_bytes);

nlohmann::json sheet_page(const nlohmann::json& args, const Grid& grid,
                          std::optional<std::array<std::uint32_t, 4>> range, std::optional<nlohmann::json> formulas);

std::expected<nlohmann::json, std::string> read_xlsx(const nlohmann::json& args);
std::expected<nlohmann::json, std::string> csv_read(const nlohmann::json& args);
std::expected<dispatch::FileChange, std::string> csv_write(const nlohmann::json& args);
std::expected<nlohmann::json, std::string> xlsx_inspect(const nlohmann::json& args);

}  // namespace velora_tools::xlsx_tools
