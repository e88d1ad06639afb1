#pragma once
// The results of a workbook's formulas, computed from the book's own cells: a new workbook stores
// them so that readers that do not compute show them, and a book that asks to be calculated on load
// reads as them.
//
// Only what gives the very value a spreadsheet program computes is taken: numbers, texts, logical
// values and error values; + - * / ^ % & and comparisons; references and ranges on any sheet of the
// book; the common functions of accounting books (sums and counts, conditional ones among them,
// lookups, logic, text, rounding, dates, SUMPRODUCT). Where the programs themselves differ (a text
// that reads as a number only in some locales, a logical value in a sum, the order of texts), and
// for anything else (another function, a defined name, a circle of references), the formula is
// left without a result, to be computed by the reader that can.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "velora_tools/sheets/reader.hpp"

namespace velora_tools::sheets::formula_result {

struct Blank {
  bool operator==(const Blank&) const = default;
};
// An error value (#DIV/0!, #N/A, ...), which a formula gives as its result.
struct Error {
  ErrorKind kind = ErrorKind::Value;
  bool operator==(const Error&) const = default;
};
using Value = std::variant<Blank, double, std::string, bool, Error>;

// What a cell of the book holds: a value, or a formula body in the file's English syntax (no "=").
struct Formula {
  std::string body;
};
using Content = std::variant<Blank, double, std::string, bool, Error, Formula>;

// The book the formulas are computed over.
struct Source {
  // The sheet of that name (compared without regard to case), or nothing.
  std::function<std::optional<std::size_t>(std::string_view name)> sheet_named;
  // The content of a cell, 0-based.
  std::function<Content(std::size_t sheet, std::uint32_t row, std::uint32_t col)> cell;
  // How many rows and columns of a sheet may hold anything: ranges are walked within them.
  std::function<std::pair<std::uint32_t, std::uint32_t>(std::size_t sheet)> extent;
  // The book's date system: its dates are day counts from 1904 rather than 1900.
  bool date1904 = false;
};

namespace detail {
class Machine;
struct Ast;
}

class Evaluator {
 public:
  explicit Evaluator(Source source);
  ~Evaluator();
  // The result of the formula in that cell, or nothing when it is not computed here. Formulas are
  // best asked for in the order they stand in (rows from the top): references to cells above are then
  // already known.
  std::optional<Value> result(std::size_t sheet, std::uint32_t row, std::uint32_t col);

 private:
  friend class detail::Machine;
  enum class State : std::uint8_t { busy, done, failed };
  struct Memo {
    State state = State::busy;
    Value value;
  };
  // A cell's value as formulas see it; nothing when it is a formula without a result here.
  std::optional<Value> value_at(std::size_t sheet, std::uint32_t row, std::uint32_t col);
  bool spend(std::uint64_t steps);

  Source source_;
  std::unordered_map<std::uint64_t, Memo> memo_;
  int depth_ = 0;
  // Nested steps of evaluation, over all the formulas being computed at once: a bound on the stack a
  // book's formulas may take, however they nest.
  int nesting_ = 0;
  // Set when a chain was cut short by the depth or the budget rather than found without a result.
  bool cut_ = false;
  // A bound on the work for the whole book: a running total over a long column costs the square of
  // its length, and a book must still be read in a moment.
  std::uint64_t budget_ = 30'000'000;
  std::vector<std::unique_ptr<detail::Ast>> spare_asts_;
  // Texts of the book lowered for comparison, by their text: a lookup table or a criteria range is
  // compared with every formula of a column. Bounded in bytes.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::u32string, TextHash, std::equal_to<>> folded_;
  std::size_t folded_bytes_ = 0;
};

}  // namespace velora_tools::sheets::formula_result
