#pragma once
// An archive whose LZMA coders declare a dictionary other than the one they were packed with, for
// the suites and benchmarks of the unpacker: data packed with a small dictionary unpacks with any
// larger one as it does with its own, so a few hundred KB may declare gigabytes.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace velora_testing {

namespace lzma_dictionary_detail {

inline std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::uint64_t le(const std::string& s, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

inline void put(std::string& s, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace lzma_dictionary_detail

// Each method-14 entry of a ZIP (the properties before its data), or the LZMA or LZMA2 coder of a
// 7z whose header is stored plain (its checksums then made to match), made to declare `bytes` (an
// LZMA2 coder: the least size it can write that is at least that). False when there is none.
inline bool declare_lzma_dictionary(const std::filesystem::path& archive, std::uint64_t bytes) {
  using namespace lzma_dictionary_detail;
  std::string b;
  {
    std::ifstream in(archive, std::ios::binary);
    b.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool found = false;
  if (b.starts_with("PK")) {
    for (auto i = b.find(std::string("PK\x03\x04", 4)); i != std::string::npos && i + 30 <= b.size();
         i = b.find(std::string("PK\x03\x04", 4), i + 4)) {
      if (le(b, i + 8, 2) != 14) continue;
      const std::size_t properties = i + 30 + le(b, i + 26, 2) + le(b, i + 28, 2);
      if (properties + 9 > b.size()) return false;
      put(b, properties + 5, bytes, 4);  // version (2), size of the properties (2), lc/lp/pb (1)
      found = true;
    }
  } else if (b.size() >= 32 && b.starts_with("7z\xBC\xAF\x27\x1C")) {
    const std::size_t at = 32 + le(b, 12, 8), length = le(b, 20, 8);
    if (at + length > b.size()) return false;
    std::string header = b.substr(at, length);
    if (auto lzma = header.find(std::string("\x03\x01\x01\x05", 4)); lzma != std::string::npos) {
      put(header, lzma + 5, bytes, 4);
      found = true;
    } else if (auto lzma2 = header.find("\x21\x21\x01"); lzma2 != std::string::npos) {
      int code = 0;
      while (code < 40 && (std::uint64_t{2u | (code & 1u)} << (code / 2 + 11)) < bytes) ++code;
      header[lzma2 + 3] = static_cast<char>(code);
      found = true;
    }
    b.replace(at, length, header);
    put(b, 28, crc32(header), 4);
    put(b, 8, crc32(std::string_view(b).substr(12, 20)), 4);
  }
  if (found) std::ofstream(archive, std::ios::binary | std::ios::trunc) << b;
  return found;
}

}  // namespace velora_testing
