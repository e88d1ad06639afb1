#pragma once
// The one base64 codec (standard alphabet of RFC 4648, "=" completion): page nonces, pasted files,
// image previews and the images, voice and phone files that travel as text.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velora_base::base64 {

// Length of the encoding of `n` bytes.
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

std::string encode(std::string_view bytes);
// Appends the encoding to `out` (reserve first to build a larger text without a copy).
void encode_append(std::string& out, std::string_view bytes);

// Strict decoding: only the standard alphabet, a length that is a multiple of 4, "=" only as the
// completion of the last group and no unused bits set, no line breaks or white space. The error is
// a short description of the first fault and where it is.
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace velora_base::base64
