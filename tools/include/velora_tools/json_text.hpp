#pragma once
// JSON text that is already exactly what nlohmann::json writes for the value it holds, so that it
// can be handed on as it is instead of being parsed and written out again. What a web page writes
// with JSON.stringify is of that form when its objects list their keys in byte order, and a page
// read of thousands of elements then crosses the program without being copied object by object.
//
// The check is strict: anything the library would write differently (a space, a key out of order or
// given twice, an escape it does not use, a number it writes otherwise, invalid UTF-8, nesting deeper
// than kMaxDepth) is not of the form, and the caller takes the long way (parse, then dump).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora_tools::json_text {

inline constexpr std::size_t kMaxDepth = 256;

// Whether `text` equals nlohmann::json::parse(text).dump() (no indent, UTF-8 written as it is).
// `top_keys`, when given and the value is an object, receives its keys in order.
bool is_dump_form(std::string_view text, std::vector<std::string>* top_keys = nullptr);

// Text known to be of that form: `adopt` makes one, taking the text only when it is, and
// `written` takes what the library's own dump wrote (in a reader worker, say) as it is.
class Dumped {
 public:
  static std::optional<Dumped> adopt(std::string&& text, std::vector<std::string>* top_keys = nullptr) {
    if (!is_dump_form(text, top_keys)) return std::nullopt;
    return Dumped(std::move(text));
  }
  // Only for text nlohmann's dump (no indent, invalid UTF-8 replaced) wrote of a value: written out
  // again after a parse, it is the same text (the keys of an ordered object keep their order).
  static Dumped written(std::string&& text) { return Dumped(std::move(text)); }
  const std::string& text() const { return text_; }

 private:
  explicit Dumped(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace velora_tools::json_text
