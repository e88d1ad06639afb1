#include "velora_base/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace velora_base::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kBad = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

std::string bad_symbol(unsigned char c, std::size_t at) {
  if (c >= 0x20 && c < 0x7F) return fmt::format("недопустимый символ «{}» в позиции {}", static_cast<char>(c), at);
  return fmt::format("недопустимый байт 0x{:02X} в позиции {}", c, at);
}

}  // namespace

void encode_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + encoded_size(bytes.size()));
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
  }
}

std::string encode(std::string_view bytes) {
  std::string out;
  encode_append(out, bytes);
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n % 4 != 0) {
    // Name the first symbol outside the alphabet when there is one: that is the likelier fault.
    for (std::size_t i = 0; i < n; ++i) {
      if (kTable[in[i]] == kBad && in[i] != '=') return std::unexpected(bad_symbol(in[i], i));
    }
    return std::unexpected(fmt::format("длина {} не кратна 4", n));
  }
  std::string out;
  if (n == 0) return out;
  std::size_t pad = 0;
  if (in[n - 1] == '=') pad = in[n - 2] == '=' ? 2 : 1;
  out.resize(n / 4 * 3 - pad);
  char* o = out.data();
  const std::size_t full = pad ? n - 4 : n;
  std::size_t i = 0;
  for (; i < full; i += 4) {
    const std::uint8_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    if ((a | b | c | d) & 0xC0) {  // kBad has the high bits set, every symbol value is below 64
      for (std::size_t k = i; k < i + 4; ++k) {
        if (kTable[in[k]] == kBad) {
          if (in[k] == '=') return std::unexpected(fmt::format("символ «=» внутри данных, в позиции {}", k));
          return std::unexpected(bad_symbol(in[k], k));
        }
      }
    }
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xFF);
    o[2] = static_cast<char>(v & 0xFF);
    o += 3;
  }
  if (pad) {
    const std::size_t kept = 4 - pad;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < kept; ++k) {
      const std::uint8_t s = kTable[in[i + k]];
      if (s == kBad) {
        if (in[i + k] == '=') return std::unexpected(fmt::format("лишний символ «=» в позиции {}", i + k));
        return std::unexpected(bad_symbol(in[i + k], i + k));
      }
      v |= std::uint32_t{s} << (18 - 6 * k);
    }
    // The completion leaves bits of the last symbol unused; canonical text has them zero.
    const std::uint32_t unused = pad == 2 ? 0xFFFF : 0xFF;
    if (v & unused) {
      return std::unexpected(fmt::format("неканоническое окончание: лишние биты в символе в позиции {}", i + kept - 1));
    }
    o[0] = static_cast<char>(v >> 16);
    if (pad == 1) o[1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return out;
}

}  // namespace velora_base::base64
