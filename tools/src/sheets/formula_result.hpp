#pragma once
// The results of the simple formulas of a new workbook, computed from the book's own cells, so that
// the file can store them as every reader expects: readers that do not compute (our own, viewers,
// office programs in their default settings) show a stored result and nothing else.
//
// Only what gives the very value a spreadsheet program computes is taken: numbers, texts and logical
// values; + - * / ^ %, comparisons, references and ranges on any sheet of the book, and SUM, AVERAGE,
// MIN, MAX, COUNT, ROUND and IF. Anything else (another function, an error such as a division by
// zero, a circle of references, a text where a number is wanted) leaves the formula without a result,
// to be computed by the reader that can.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace velora_tools::sheets::formula_result {

struct Blank {
  bool operator==(const Blank&) const = default;
};
using Value = std::variant<Blank, double, std::string, bool>;

// What a cell of the book holds: a value, or a formula body in the file's English syntax (no "=").
struct Formula {
  std::string body;
};
using Content = std::variant<Blank, double, std::string, bool, Formula>;

// The book the formulas are computed over.
struct Source {
  // The sheet of that name (compared without regard to case), or nothing.
  std::function<std::optional<std::size_t>(std::string_view name)> sheet_named;
  // The content of a cell, 0-based.
  std::function<Content(std::size_t sheet, std::uint32_t row, std::uint32_t col)> cell;
  // How many rows and columns of a sheet may hold anything: ranges are walked within them.
  std::function<std::pair<std::uint32_t, std::uint32_t>(std::size_t sheet)> extent;
};

class Evaluator {
 public:
  explicit Evaluator(Source source) : source_(std::move(source)) {}
  // The result of the formula in that cell, or nothing when it is not computed here. Formulas are
  // best asked for in the order they stand in (rows from the top): references to cells above are then
  // already known.
  std::optional<Value> result(std::size_t sheet, std::uint32_t row, std::uint32_t col);

 private:
  friend class Parser;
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
  // Set when a chain was cut short by the depth or the budget rather than found without a result.
  bool cut_ = false;
  // A bound on the work for the whole book: a running total over a long column costs the square of
  // its length, and a book must still be written in a moment.
  std::uint64_t budget_ = 30'000'000;
};

}  // namespace velora_tools::sheets::formula_result
