// The exact calculator: decimal fixed point with six fractional digits in a signed 128-bit
// integer (value × 1,000,000), never binary floating point.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velora_ru_office {

using CalcValue = __int128;  // millionths

// The token list of one expression: an operator is one of + - * / ( ) %, a number holds ASCII
// digits with at most one "." (group spaces dropped, a decimal comma turned into "."). Kept as
// one text with end offsets, so a long expression costs a few bytes per token.
class CalcTokens {
 public:
  void push(std::string_view token) {
    text_ += token;
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

// Recursive-descent parser that evaluates while it parses.
class CalcParser {
 public:
  explicit CalcParser(CalcTokens tokens) : tokens_(std::move(tokens)) {}

  std::expected<CalcValue, std::string> expression();
  std::expected<CalcValue, std::string> term();
  std::expected<CalcValue, std::string> unary();
  std::expected<CalcValue, std::string> percent(CalcValue value);

  // The tokens not read yet, joined by one space.
  bool at_end() const { return pos_ >= tokens_.size(); }
  std::string rest() const;

 private:
  bool next_is(char op) const;

  CalcTokens tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Splits an expression into tokens after mapping the typographic signs (×, ÷, ·, −, no-break
// spaces); "12 500,5" becomes one number token "12500.5".
std::expected<CalcTokens, std::string> calc_tokens(std::string_view expression);

// Decimal text of a value ("2.5", "-0.001", "0").
std::string calc_text(CalcValue value);

// Tool calc: {"expression"} -> {"exact", "expression", "value"}.
std::expected<nlohmann::json, std::string> calc(const nlohmann::json& args);

}  // namespace velora_ru_office
