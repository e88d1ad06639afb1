#pragma once
// Inside the evaluator of formula_result.hpp: a formula parsed into a tree, the values and ranges its
// parts stand for, and the machine that computes them, shared by the operators (formula_result.cpp)
// and the functions (formula_functions.cpp).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sheets/exact_sum.hpp"
#include "sheets/formula_result.hpp"

namespace velora_tools::sheets::formula_result::detail {

// Thrown when the formula has no result here; Evaluator::result answers nothing for it.
struct NotComputed {};
// Thrown by a step whose value is an error value; the node it happened in takes that value.
struct Raised {
  ErrorKind kind;
};
[[noreturn]] inline void not_computed() { throw NotComputed{}; }
[[noreturn]] inline void raise(ErrorKind kind) { throw Raised{kind}; }

inline constexpr std::uint32_t kSheetRows = 1'048'576;
inline constexpr std::uint32_t kSheetCols = 16'384;

// A rectangle of cells, 0-based and inclusive.
struct Area {
  std::size_t sheet = 0;
  std::uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
  std::uint32_t rows() const { return r2 - r1 + 1; }
  std::uint32_t cols() const { return c2 - c1 + 1; }
  bool single() const { return r1 == r2 && c1 == c2; }
};

// The values of an expression over ranges, row by row. When `tail` is not 0, the last row stands for
// itself and `tail` more rows like it: the rows of whole columns past the sheet's cells, all alike.
struct Array {
  std::uint32_t rows = 0, cols = 0;
  std::uint64_t tail = 0;
  std::vector<Value> cells;
  std::uint64_t total_rows() const { return rows + tail; }
  // Row r of total_rows(): rows past the stored ones are the last one.
  const Value& at(std::uint64_t r, std::uint32_t c) const {
    return cells[static_cast<std::size_t>(std::min<std::uint64_t>(r, rows - 1)) * cols + c];
  }
};

// What a part of a formula stands for: a value, a reference to cells, or (inside SUMPRODUCT) the
// values of an expression over ranges.
using Operand = std::variant<Value, Area, Array>;

struct FunctionSpec;

struct Node {
  enum class Kind : std::uint8_t { literal, reference, negate, percent, binary, call, missing };
  enum class Op : std::uint8_t { add, sub, mul, div, pow, concat, eq, ne, lt, le, gt, ge };
  Kind kind = Kind::literal;
  Op op = Op::add;
  Value value;
  Area area;
  const FunctionSpec* function = nullptr;
  // The operands or arguments: Ast::kids[first, first + count).
  std::uint32_t first = 0, count = 0;
};

struct Ast {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> kids;
  std::uint32_t root = 0;
  const Node& kid(const Node& n, std::size_t i) const { return nodes[kids[n.first + i]]; }
};

// Parses a formula body (English syntax, no "="); false when it is not one computed here (a function
// or a name not known here, a syntax of its own, too long or too deep).
bool parse_formula(std::string_view text, std::size_t sheet, const Source& source, Ast& out);

class Machine {
 public:
  Machine(Evaluator& ev, const Ast& ast, std::size_t sheet) : ev_(ev), ast_(ast), sheet_(sheet) {}
  // The formula's result, or nothing when it is not computed here.
  std::optional<Value> run();

  // What a node stands for; an error value raised inside it is its value.
  Operand eval(const Node& n);
  const Node& arg(const Node& call, std::size_t i) const { return ast_.kid(call, i); }
  // The one value an operand stands for: the cell of a one-cell reference; not computed for ranges.
  Value scalar(const Operand& o);
  Value scalar_arg(const Node& call, std::size_t i) { return scalar(eval(arg(call, i))); }
  // A cell's value as formulas see it (a formula cell's result); not computed when it has none.
  Value cell(std::size_t sheet, std::uint32_t row, std::uint32_t col);
  std::pair<std::uint32_t, std::uint32_t> extent(std::size_t sheet);
  // Spends steps of the book's work; not computed once it is spent.
  void spend(std::uint64_t steps);
  bool date1904() const;
  // A text lowered for comparison, as code points.
  const std::u32string& folded(std::string_view text);
  // Inside SUMPRODUCT's arguments operators and scalar functions act on ranges cell by cell.
  bool array_mode() const { return array_mode_; }
  void set_array_mode(bool on) { array_mode_ = on; }
  // A range or array operand as an array (a value as one cell of it).
  Array to_array(const Operand& o);
  static bool is_array_like(const Operand& o);

 private:
  Operand eval_node(const Node& n);
  Operand binary_step(const Node& n, Operand left, Operand right);
  Operand elementwise(const Node& n, std::vector<Operand> operands);

  Evaluator& ev_;
  const Ast& ast_;
  std::size_t sheet_;
  bool array_mode_ = false;
};

// A function of formulas. Either it takes its argument nodes itself (`call`: it decides which to
// compute, and may give a reference), or it is a function of values (`scalar`), which inside
// SUMPRODUCT is applied to ranges cell by cell.
struct FunctionSpec {
  std::string_view name;
  std::uint8_t min_args = 1, max_args = 1;
  Operand (*call)(Machine& m, const Node& call) = nullptr;
  Value (*scalar)(Machine& m, std::span<const Value> args) = nullptr;
};
// The function of that name (upper-case ASCII), or nothing.
const FunctionSpec* find_function(std::string_view name);

// Conversions of values as the operators and functions take them; a text where a number is wanted
// is not computed (its reading depends on the program and the locale), an error value is raised.
double to_number(const Value& v);
// A number as text only when it is whole (a fraction's decimal separator is the locale's), a
// logical value not at all (one program writes TRUE, another 1).
std::string to_text(const Value& v);
bool to_truth(const Value& v);
// Two numbers that differ only in their last bits, as the programs compare them before they call
// a difference zero: 0.3 - 0.1 - 0.2 is 0 there, not -2.8e-17.
bool nearly_equal(double a, double b);
double add_numbers(double a, double b);
// A computed number: not computed when it is not finite.
double finite(double x);
// The comparison operators on two values.
Value compare_values(const Value& a, const Value& b, Node::Op op);
// Whether a comparison holds for an order (-1, 0, 1) of its two sides.
bool ordered_holds(Node::Op op, int order);

using Sum = ExactSum;

}  // namespace velora_tools::sheets::formula_result::detail
