#pragma once
// A number written in text by a program or a file (ffprobe's "2.500000", an option's "2.5"), read
// with a point as its decimal separator whatever the desktop's locale: strtod would follow a Russian
// desktop's comma and stop at the point.

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace velora_base {

// The whole of `text` as a floating-point number: an optional sign ("+" too, as C's strtod takes
// it), digits with an optional point and exponent, or "inf"/"nan". Nothing else, no white space.
inline std::optional<double> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond a double's range counts as no number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace velora_base
