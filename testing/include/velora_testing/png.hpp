#pragma once
// The pieces of a PNG file, for fixtures that write one by hand: a header that says more than the
// pixels hold, or pixels of a depth no image library here writes.

#include <cstdint>
#include <string>
#include <string_view>

namespace velora_testing {

// One chunk: `type_and_data` (the chunk's four-letter type, then its data) between its length and
// its CRC, both big-endian.
inline std::string png_chunk(std::string_view type_and_data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : type_and_data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xffffffffu;
  std::string out;
  const auto length = static_cast<std::uint32_t>(type_and_data.size() - 4);
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((length >> s) & 0xff);
  out += type_and_data;
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((crc >> s) & 0xff);
  return out;
}

}  // namespace velora_testing
