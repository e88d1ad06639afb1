#include "runtime/core_text.hpp"

namespace velora_tools::core_text {

bool is_ws_at(std::string_view s, std::size_t pos, std::size_t* len) {
  char32_t cp = 0;
  const std::size_t n = velora_base::text::decode_utf8(s, pos, cp);
  if (n == 0) return false;
  if (len) *len = n;
  return velora_base::text::is_space(cp);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::size_t byte_prefix(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return i;
      ++count;
    }
  }
  return s.size();
}

}  // namespace velora_tools::core_text
