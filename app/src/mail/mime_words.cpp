// RFC 2047 encoded words, read one word at a time. GMime decodes a run of adjacent base64 words of
// one charset as a single base64 stream, so the padding that ends the first word ends the text
// too: "=?utf-8?B?...IA==?= =?utf-8?B?...?=" read as its first word alone. Mail programs split
// every long subject and file name that way, so the words are decoded here instead.

#include <gmime/gmime.h>
#include <iconv.h>

#include <cerrno>
#include <optional>

#include "mime_internal.hpp"
#include "velora_base/base64.hpp"
#include "velora_base/text.hpp"

namespace velora_lib::integrations::mail::mime::detail {
namespace {

struct EncodedWord {
  std::size_t end = 0;  // one past the closing "?="
  std::string text;     // decoded, as UTF-8
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Base64 as mail programs write it: the completion may be missing.
std::optional<std::string> word_base64(std::string_view text) {
  std::string padded(text);
  while (!padded.empty() && padded.back() == '=') padded.pop_back();
  if (padded.size() % 4 == 1) return std::nullopt;
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto bytes = velora_base::base64::decode(padded);
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::optional<std::string> word_q(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The bytes in `charset` as UTF-8, a replacement character for each sequence the charset does
// not have; nothing when iconv knows no such charset.
std::optional<std::string> to_utf8(std::string_view bytes, const std::string& charset) {
  auto lowered = velora_base::text::ascii_lower(charset);
  if (lowered == "utf-8" || lowered == "utf8" || lowered == "us-ascii" || lowered == "ascii") {
    return velora_base::text::repair_utf8(bytes);
  }
  iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buffer[1024];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out.append(velora_base::text::kReplacement);
    if (errno == EINVAL) break;  // cut in the middle of a character
    ++in;
    --in_left;
  }
  // Whatever state the charset keeps (ISO-2022) is closed.
  char* o = buffer;
  std::size_t o_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buffer, static_cast<std::size_t>(o - buffer));
  g_mime_iconv_close(cd);
  return velora_base::text::repair_utf8(out);
}

// The encoded word that starts at `pos` ("=?charset?B|Q?text?="), or nothing when the text there
// is not a well-formed one (it then stays as it was written).
std::optional<EncodedWord> word_at(std::string_view s, std::size_t pos) {
  if (s.compare(pos, 2, "=?") != 0) return std::nullopt;
  auto q1 = s.find('?', pos + 2);
  if (q1 == std::string_view::npos || q1 == pos + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  auto charset = s.substr(pos + 2, q1 - pos - 2);
  char encoding = s[q1 + 1];
  auto q3 = s.find('?', q1 + 3);
  if (q3 == std::string_view::npos || q3 + 1 >= s.size() || s[q3 + 1] != '=') return std::nullopt;
  auto text = s.substr(q1 + 3, q3 - q1 - 3);
  for (char c : std::string(charset) + std::string(text)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return std::nullopt;
  }
  // RFC 2231 lets a language follow the charset: "utf-8*ru".
  std::string name(charset.substr(0, charset.find('*')));
  if (name.empty()) return std::nullopt;
  std::optional<std::string> bytes;
  if (encoding == 'B' || encoding == 'b') bytes = word_base64(text);
  else if (encoding == 'Q' || encoding == 'q') bytes = word_q(text);
  if (!bytes) return std::nullopt;
  auto decoded = to_utf8(*bytes, name);
  if (!decoded) return std::nullopt;
  return EncodedWord{q3 + 2, std::move(*decoded)};
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t") == std::string_view::npos;
}

std::string unfolded(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// Walks a header value: `plain` gets the text between words, `words` each run of adjacent words
// (only white space between them, which is dropped) decoded and joined, with the count of words.
template <typename Plain, typename Words>
void walk_words(std::string_view s, Plain&& plain, Words&& words) {
  std::size_t pos = 0;
  std::size_t from = 0;  // start of the text not yet handed on
  while (pos < s.size()) {
    auto at = s.find("=?", pos);
    if (at == std::string_view::npos) break;
    auto first = word_at(s, at);
    if (!first) {
      pos = at + 2;
      continue;
    }
    plain(s.substr(from, at - from));
    std::string run = std::move(first->text);
    std::size_t count = 1;
    std::size_t end = first->end;
    for (;;) {
      auto next = s.find_first_not_of(" \t", end);
      if (next == std::string_view::npos || !blank(s.substr(end, next - end))) break;
      auto more = word_at(s, next);
      if (!more) break;
      run += more->text;
      ++count;
      end = more->end;
    }
    words(run, count, s.substr(at, end - at));
    pos = from = end;
  }
  plain(s.substr(from));
}

}  // namespace

std::string decode_words(std::string_view value) {
  const std::string s = unfolded(value);
  std::string out;
  walk_words(
      s,
      [&](std::string_view text) {
        if (velora_base::text::is_valid_utf8(text)) {
          out.append(text);
        } else if (char* guessed = g_mime_utils_decode_8bit(nullptr, text.data(), text.size())) {
          // Raw 8-bit text from a program that skipped the encoding: the parser's charset guess.
          out.append(guessed);
          g_free(guessed);
        }
      },
      [&](const std::string& run, std::size_t, std::string_view) { out += run; });
  return velora_base::text::repair_utf8(out);
}

std::string joined_words(std::string_view value) {
  const std::string s = unfolded(value);
  std::string out;
  walk_words(
      s, [&](std::string_view text) { out.append(text); },
      [&](const std::string& run, std::size_t count, std::string_view original) {
        if (count == 1) {
          out.append(original);
          return;
        }
        out += "=?UTF-8?B?";
        out += velora_base::base64::encode(run);
        out += "?=";
      });
  return out;
}

std::string encoded_words(std::string_view text) {
  // 39 bytes make 52 characters of base64: each word, with "Subject: " before the first, stays
  // within a 78-character line. Words end between characters, so each decodes on its own.
  constexpr std::size_t kChunk = 39;
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size()) {
      char32_t cp;
      auto len = velora_base::text::decode_utf8(text, end, cp);
      if (len == 0) len = 1;
      if (end + len - pos > kChunk && end > pos) break;
      end += len;
    }
    out += out.empty() ? " " : "\n ";
    out += "=?UTF-8?B?";
    out += velora_base::base64::encode(text.substr(pos, end - pos));
    out += "?=";
    pos = end;
  }
  out += "\n";
  return out;
}

std::vector<std::string> raw_headers(GMimeObject* object, std::string_view name) {
  std::vector<std::string> out;
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  int n = list ? g_mime_header_list_get_count(list) : 0;
  const auto wanted = velora_base::text::ascii_lower(name);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* header_name = g_mime_header_get_name(h);
    if (!header_name || velora_base::text::ascii_lower(header_name) != wanted) continue;
    const char* raw = g_mime_header_get_raw_value(h);
    out.emplace_back(raw ? raw : "");
  }
  return out;
}

std::optional<std::string> raw_header(GMimeObject* object, std::string_view name) {
  auto all = raw_headers(object, name);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

}  // namespace velora_lib::integrations::mail::mime::detail
