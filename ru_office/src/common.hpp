// Helpers more than one source of this library needs: a failure of a std::expected, and the
// magnitude and decimal text of the 128-bit amounts money and calculations use.
#pragma once

#include <expected>
#include <string>

namespace velora_ru_office::detail {

using UInt128 = unsigned __int128;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// |v| without overflow, the most negative value included.
inline UInt128 magnitude(__int128 v) { return v < 0 ? UInt128(-(v + 1)) + 1 : UInt128(v); }

inline std::string u128_text(UInt128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(char('0' + int(v % 10)));
    v /= 10;
  }
  return {s.rbegin(), s.rend()};
}

}  // namespace velora_ru_office::detail
