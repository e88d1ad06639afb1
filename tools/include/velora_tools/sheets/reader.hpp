#pragma once
// The spreadsheet reader: opens xls/xla (BIFF), xlsx/xlsm/xlam (Office Open XML), xlsb and ods
// workbooks and streams one sheet's cells, formulas or merged regions at a time, so a large sheet
// is never held twice in memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velora_tools::sheets {

// A calendar date with the time of day; a plain date has seconds == 0 and nanos == 0.
struct CellDateTime {
  std::int32_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint32_t seconds = 0;  // since midnight, 0..86399
  std::uint32_t nanos = 0;
  bool operator==(const CellDateTime&) const = default;
  // A time of day with no date (year, month and day all 0): a cell formatted as a time only.
  bool is_time_of_day() const { return month == 0; }
  static CellDateTime time_of_day(std::uint32_t seconds, std::uint32_t nanos = 0) { return {0, 0, 0, seconds, nanos}; }
};

// What a cell's number format shows its number as: a number, a date (with or without its time),
// or a time of day alone (HH:MM, HH:MM:SS, with no day, month or year).
enum class DateStyle : std::uint8_t { none, date, time_of_day };

struct SerialDateTime {
  double serial = 0;
  bool date1904 = false;
  bool time_of_day = false;  // formatted as a time of day alone
};
struct IsoDateTime {
  std::string text;
};
struct IsoDuration {
  std::string text;
};
enum class ErrorKind : std::uint8_t { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

// One value as the reader gives it. monostate: no value in this cell.
using Data = std::variant<std::monostate, std::int64_t, double, std::string, bool, SerialDateTime, IsoDateTime,
                          IsoDuration, ErrorKind>;

// The calendar date of a serial day count in the workbook's date system; nothing when the serial
// names no real day (negative, the phantom 29 February 1900, beyond year 9999).
std::optional<CellDateTime> serial_to_datetime(double serial, bool date1904);
// The cell's date or time: a serial of less than a day formatted as a time of day alone is that
// time of day (no date), any other serial_to_datetime of its serial.
std::optional<CellDateTime> serial_cell_datetime(const SerialDateTime& value);
// The serial day count of a date (and time) in the workbook's date system, as its formulas see it:
// the inverse of serial_to_datetime (a time of day alone is its fraction of a day).
double datetime_to_serial(const CellDateTime& value, bool date1904);
// "Div0", "NA", ...
const char* error_kind_name(ErrorKind kind);
// "#DIV/0!", "#N/A", ... as written in sheets; nothing for other texts.
std::optional<ErrorKind> error_kind_from_code(std::string_view code);
// What a number format code shows (elapsed-time formats such as [h]:mm are durations: numbers).
DateStyle date_style_of_code(std::string_view code);
DateStyle builtin_date_style(std::uint32_t id);

enum class Format { Xls, Xlsx, Xlsb, Ods };

struct MergedRegion {
  std::uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;  // 0-based, inclusive
};

using CellSink = std::function<void(std::uint32_t row, std::uint32_t col, Data&& value)>;
using FormulaSink = std::function<void(std::uint32_t row, std::uint32_t col, std::string&& formula)>;
// A cell holding the workbook's shared string number `index` (whose text is `text`).
using SharedTextSink =
    std::function<void(std::uint32_t row, std::uint32_t col, std::uint32_t index, std::string_view text)>;
// A cell holding a formula, and what its number format shows its result as.
using FormulaPlaceSink = std::function<void(std::uint32_t row, std::uint32_t col, DateStyle style)>;
// Every start tag of a sheet's XML part, its name as written and its attributes as expat gives them
// (name, value, ..., nullptr): for readers of what the cell readers leave out (hidden rows).
using TagSink = std::function<void(std::string_view name, const char** attributes)>;

// What one pass over a sheet gathers; each part only when asked for.
struct SheetPass {
  const CellSink* values = nullptr;
  const FormulaSink* formulas = nullptr;
  std::vector<MergedRegion>* merged = nullptr;
  const TagSink* tags = nullptr;  // XML formats only
  // Cells of shared strings go here instead of to `values`, where the format has such a table.
  const SharedTextSink* shared_texts = nullptr;
  // With `values`: each cell holding a formula, found without reading the formulas themselves (a
  // result computed for a cell formatted as a date is a date).
  const FormulaPlaceSink* formula_cells = nullptr;
  // With `formulas`: each range an array formula or a data table fills (its first cell holds the
  // formula, the others only results), where the format says so.
  const std::function<void(const MergedRegion&)>* filled_ranges = nullptr;
};

// How a book asks to be calculated, as far as its values go.
struct Calculation {
  // Every formula is to be computed afresh when the book is opened (writers that store no result,
  // or 0 for every formula, ask so, and so does xlsx_edit once it dropped the results): the results
  // stored beside its formulas are not its values.
  bool on_load = false;
  // The book's date system: its formulas see a date as a day count of it.
  bool date1904 = false;
};

// The limits of a sheet: cells beyond them are not part of it.
inline constexpr std::uint32_t kSheetRowLimit = 1'048'576;
inline constexpr std::uint32_t kSheetColLimit = 16'384;
// The most cells a sheet read whole may span (its used range), and the refusal of one that spans
// more; a reader that can tell before it hands the cells on refuses then.
inline constexpr std::uint64_t kSheetCellLimit = 20'000'000;
std::optional<std::string> cells_over_limit(std::uint64_t height, std::uint64_t width);

// Where a sheet's values lie: the first and last row and column (0-based) of the cells that hold
// one or a formula, within the sheet's limits.
struct SheetExtent {
  bool any = false;
  std::uint32_t first_row = 0, last_row = 0, first_col = 0, last_col = 0;
};

// Chooses the rows whose values are wanted, [first, end) 0-based, once the first row that holds a
// value is known.
using RowWindowFn = std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t first_row)>;

class WorkbookImpl {
 public:
  virtual ~WorkbookImpl() = default;
  virtual Format format() const = 0;
  virtual const std::vector<std::string>& sheet_names() const = 0;
  virtual Calculation calculation() const { return {}; }
  virtual std::expected<void, std::string> read_values(std::size_t sheet, const CellSink& sink) = 0;
  virtual std::expected<void, std::string> read_formulas(std::size_t sheet, const FormulaSink& sink) = 0;
  virtual std::expected<std::vector<MergedRegion>, std::string> merged_regions(std::size_t sheet) = 0;
  // Values, formulas and merged regions together; the error is the values' one. Formats that can
  // do so read the sheet once.
  virtual std::expected<void, std::string> read_pass(std::size_t sheet, const SheetPass& pass);
  // The values of the chosen rows only (in row order, cells beyond the sheet's limits left out) and
  // the extent of the whole sheet, without building the other cells. False when that cannot be done
  // exactly here (a format without it, rows out of order, a read error, XML the quick count does not
  // take, formulas in a book to be calculated on load, whose values need the whole book): the caller
  // then reads the sheet whole, which gives the same answer or the same error.
  virtual bool read_window(std::size_t sheet, const RowWindowFn& choose, const CellSink& sink, SheetExtent& extent);
};

class Workbook {
 public:
  // Chooses the format by the extension as written (xls, xla, xlsx, xlsm, xlam, xlsb, ods); any
  // other name is tried as xls, xlsx, xlsb and ods in turn.
  static std::expected<Workbook, std::string> open(const std::filesystem::path& path);

  Format format() const { return impl_->format(); }
  const std::vector<std::string>& sheet_names() const { return impl_->sheet_names(); }
  Calculation calculation() const { return impl_->calculation(); }
  // Cells with a value, and cells of a formula that has none stored (as no value: still cells of the
  // sheet), 0-based positions, mostly in row order (callers must not rely on it).
  std::expected<void, std::string> read_values(std::string_view sheet, const CellSink& sink);
  // Formula texts without the leading "=".
  std::expected<void, std::string> read_formulas(std::string_view sheet, const FormulaSink& sink);
  std::expected<std::vector<MergedRegion>, std::string> merged_regions(std::string_view sheet);
  std::expected<void, std::string> read_pass(std::string_view sheet, const SheetPass& pass);
  bool read_window(std::string_view sheet, const RowWindowFn& choose, const CellSink& sink, SheetExtent& extent);

  explicit Workbook(std::unique_ptr<WorkbookImpl> impl) : impl_(std::move(impl)) {}

 private:
  std::expected<std::size_t, std::string> index_of(std::string_view sheet) const;
  std::unique_ptr<WorkbookImpl> impl_;
};

}  // namespace velora_tools::sheets
