// RFC 2047 encoded words, read one word at a time. GMime decodes a run of adjacent base64 words of
// one charset as a single base64 stream, so the padding that ends the first word ends the text
// too: "=?utf-8?B?...IA==?= =?utf-8?B?...?=" read as its first word alone. Mail programs split
// every long subject and file name that way, so the words are decoded here instead.

#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "mime_internal.hpp"
#include "velora_base/base64.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/documents.hpp"

namespace velora_lib::integrations::mail::mime::detail {
namespace {

struct EncodedWord {
  std::size_t end = 0;   // one past the closing "?="
  std::string charset;   // lower case, without an RFC 2231 language
  std::string bytes;     // the word's text in that charset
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

// A header value with its line breaks taken out, and where each stood: a fold (a line break
// before white space) is what a writer put in, not part of the value's words.
struct Unfolded {
  std::string text;
  std::vector<std::size_t> folds;  // offsets in `text` where a line break was taken out, ascending
};

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoded word that starts at `pos` ("=?charset?B|Q?text?="), or nothing when the text there
// is not a well-formed one (it then stays as it was written). Some old mailers fold a long word in
// the middle of its encoded text: the white space of such a fold is dropped, and the word reads as
// if it had not been folded. White space anywhere else leaves the text as written.
std::optional<EncodedWord> word_at(const Unfolded& u, std::size_t pos) {
  const std::string_view s = u.text;
  if (s.compare(pos, 2, "=?") != 0) return std::nullopt;
  auto q1 = s.find('?', pos + 2);
  if (q1 == std::string_view::npos || q1 == pos + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  auto charset = s.substr(pos + 2, q1 - pos - 2);
  char encoding = s[q1 + 1];
  auto q3 = s.find('?', q1 + 3);
  if (q3 == std::string_view::npos || q3 + 1 >= s.size() || s[q3 + 1] != '=') return std::nullopt;
  std::string_view text = s.substr(q1 + 3, q3 - q1 - 3);
  if (std::any_of(charset.begin(), charset.end(), space)) return std::nullopt;
  std::string unspaced;
  if (std::any_of(text.begin(), text.end(), space)) {
    const std::size_t from = q1 + 3;
    for (std::size_t i = 0; i < text.size();) {
      if (!space(text[i])) {
        unspaced.push_back(text[i++]);
        continue;
      }
      if (!std::binary_search(u.folds.begin(), u.folds.end(), from + i)) return std::nullopt;
      while (i < text.size() && space(text[i])) ++i;
    }
    text = unspaced;
  }
  // RFC 2231 lets a language follow the charset: "utf-8*ru".
  std::string name(charset.substr(0, charset.find('*')));
  if (name.empty()) return std::nullopt;
  std::optional<std::string> bytes;
  if (encoding == 'B' || encoding == 'b') bytes = word_base64(text);
  else if (encoding == 'Q' || encoding == 'q') bytes = word_q(text);
  if (!bytes) return std::nullopt;
  name = velora_base::text::ascii_lower(name);
  if (!known_charset(name)) return std::nullopt;
  return EncodedWord{q3 + 2, std::move(name), std::move(*bytes)};
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t") == std::string_view::npos;
}

Unfolded unfolded(std::string_view value) {
  Unfolded out;
  out.text.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\r' && c != '\n') {
      out.text.push_back(c);
      continue;
    }
    if (i + 1 < value.size() && (value[i + 1] == ' ' || value[i + 1] == '\t') &&
        (out.folds.empty() || out.folds.back() != out.text.size()))
      out.folds.push_back(out.text.size());
  }
  return out;
}

// Walks a header value: `plain` gets the text between words, `words` each run of adjacent words
// (only white space between them, which is dropped) decoded and joined, with the count of words.
// The bytes of adjacent words in one charset are joined before they are converted: a program that
// cut a name into words in the middle of a character still gives the character.
template <typename Plain, typename Words>
void walk_words(const Unfolded& u, Plain&& plain, Words&& words) {
  const std::string_view s = u.text;
  std::size_t pos = 0;
  std::size_t from = 0;  // start of the text not yet handed on
  while (pos < s.size()) {
    auto at = s.find("=?", pos);
    if (at == std::string_view::npos) break;
    auto first = word_at(u, at);
    if (!first) {
      pos = at + 2;
      continue;
    }
    plain(s.substr(from, at - from));
    std::string run;
    std::string charset = std::move(first->charset);
    std::string bytes = std::move(first->bytes);
    std::size_t count = 1;
    std::size_t end = first->end;
    for (;;) {
      auto next = s.find_first_not_of(" \t", end);
      if (next == std::string_view::npos || !blank(s.substr(end, next - end))) break;
      auto more = word_at(u, next);
      if (!more) break;
      if (more->charset == charset) {
        bytes += more->bytes;
      } else {
        run += to_utf8(bytes, charset).value_or("");
        charset = std::move(more->charset);
        bytes = std::move(more->bytes);
      }
      ++count;
      end = more->end;
    }
    run += to_utf8(bytes, charset).value_or("");
    words(run, count, s.substr(at, end - at));
    pos = from = end;
  }
  plain(s.substr(from));
}

}  // namespace

namespace {

// The labels whose text is read as UTF-8 as it stands, without iconv.
bool read_as_utf8(std::string_view lowered) {
  return lowered == "utf-8" || lowered == "utf8" || lowered == "us-ascii" || lowered == "ascii";
}

}  // namespace

bool known_charset(const std::string& charset) {
  if (read_as_utf8(velora_base::text::ascii_lower(charset))) return true;
  iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  g_mime_iconv_close(cd);
  return true;
}

// The bytes in `charset` as UTF-8, a replacement character for each sequence the charset does
// not have; nothing when iconv knows no such charset.
std::optional<std::string> to_utf8(std::string_view bytes, const std::string& charset) {
  if (read_as_utf8(velora_base::text::ascii_lower(charset))) return velora_base::text::repair_utf8(bytes);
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

std::string unlabelled_text(std::string_view bytes) {
  if (velora_base::text::is_valid_utf8(bytes)) return std::string(bytes);
  // An opening cut in the middle of a character (a preview's first kilobyte) is still UTF-8: the
  // last character's lead byte stands at most three bytes from the end.
  std::size_t lead = bytes.size();
  while (lead > 0 && bytes.size() - lead < 4 && (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0 && (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0) == 0xC0 &&
      velora_base::text::is_valid_utf8(bytes.substr(0, lead - 1))) {
    return std::string(bytes.substr(0, lead - 1));
  }
  return velora_tools::documents::decode_text_bytes(bytes).text;
}

namespace {

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The charset a Content-Type value names ("text/html; charset=koi8-r"), as a browser reads it.
std::string charset_in_content(std::string_view content) {
  const std::string lowered = velora_base::text::ascii_lower(std::string(content));
  for (auto at = lowered.find("charset"); at != std::string::npos; at = lowered.find("charset", at + 7)) {
    std::size_t i = at + 7;
    while (i < lowered.size() && html_space(lowered[i])) ++i;
    if (i >= lowered.size() || lowered[i] != '=') continue;
    ++i;
    while (i < lowered.size() && html_space(lowered[i])) ++i;
    if (i < lowered.size() && (lowered[i] == '"' || lowered[i] == '\'')) {
      const char quote = lowered[i];
      const auto close = lowered.find(quote, i + 1);
      if (close == std::string::npos) return {};
      return std::string(content.substr(i + 1, close - i - 1));
    }
    std::size_t end = i;
    while (end < lowered.size() && !html_space(lowered[end]) && lowered[end] != ';') ++end;
    return std::string(content.substr(i, end - i));
  }
  return {};
}

// A label as a browser takes it: the names of ASCII and Latin-1 mean Windows-1252, a UTF-16 label
// inside the text itself means UTF-8, and a few names iconv does not know stand for ones it does.
std::string browser_charset(std::string_view label) {
  const std::string l = velora_base::text::ascii_lower(std::string(velora_base::text::trim(label)));
  for (std::string_view latin : {"us-ascii", "ascii", "ansi_x3.4-1968", "iso-8859-1", "iso8859-1", "iso_8859-1",
                                 "latin1", "l1", "cp819", "ibm819", "iso-ir-100", "csisolatin1", "x-cp1252"}) {
    if (l == latin) return "windows-1252";
  }
  if (l == "utf-16" || l == "utf-16le" || l == "utf-16be" || l == "unicode" || l == "ucs-2") return "utf-8";
  if (l == "x-user-defined") return "windows-1252";
  if (l == "x-cp1251") return "windows-1251";
  if (l == "koi" || l == "koi8" || l == "koi8_r" || l == "cskoi8r") return "koi8-r";
  return l;
}

}  // namespace

std::optional<std::string> meta_charset(std::string_view html) {
  html = html.substr(0, 1024);
  const std::string lowered = velora_base::text::ascii_lower(std::string(html));
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (lowered.compare(i, 4, "<!--") == 0) {
      const auto close = lowered.find("-->", i + 4);
      if (close == std::string::npos) break;
      i = close + 3;
      continue;
    }
    if (lowered.compare(i, 5, "<meta") != 0 || i + 5 >= lowered.size() ||
        !(html_space(lowered[i + 5]) || lowered[i + 5] == '/')) {
      ++i;
      continue;
    }
    // The element's attributes, up to its ">".
    i += 5;
    std::string charset, content;
    bool content_type = false;
    while (i < lowered.size() && lowered[i] != '>') {
      while (i < lowered.size() && (html_space(lowered[i]) || lowered[i] == '/')) ++i;
      const std::size_t name_start = i;
      while (i < lowered.size() && !html_space(lowered[i]) && lowered[i] != '=' && lowered[i] != '>' &&
             lowered[i] != '/') {
        ++i;
      }
      const std::string name = lowered.substr(name_start, i - name_start);
      while (i < lowered.size() && html_space(lowered[i])) ++i;
      std::string value;
      if (i < lowered.size() && lowered[i] == '=') {
        ++i;
        while (i < lowered.size() && html_space(lowered[i])) ++i;
        if (i < lowered.size() && (lowered[i] == '"' || lowered[i] == '\'')) {
          const char quote = lowered[i];
          const auto close = lowered.find(quote, i + 1);
          if (close == std::string::npos) return std::nullopt;
          value = std::string(html.substr(i + 1, close - i - 1));
          i = close + 1;
        } else {
          const std::size_t value_start = i;
          while (i < lowered.size() && !html_space(lowered[i]) && lowered[i] != '>') ++i;
          value = std::string(html.substr(value_start, i - value_start));
        }
      }
      if (name.empty() && value.empty()) {
        if (i < lowered.size() && lowered[i] != '>') ++i;
        continue;
      }
      if (name == "charset" && charset.empty()) charset = value;
      else if (name == "content" && content.empty()) content = value;
      else if (name == "http-equiv") content_type = velora_base::text::ascii_lower(value) == "content-type";
    }
    std::string label = !charset.empty() ? charset : content_type ? charset_in_content(content) : std::string();
    if (!label.empty()) {
      label = browser_charset(label);
      if (known_charset(label)) return label;
    }
  }
  return std::nullopt;
}

std::string decode_words(std::string_view value) {
  const Unfolded s = unfolded(value);
  std::string out;
  walk_words(
      s,
      [&](std::string_view text) {
        // Raw 8-bit text from a program that skipped the encoding: the code page it reads in
        // best, as every unlabelled text the program reads.
        out.append(unlabelled_text(text));
      },
      [&](const std::string& run, std::size_t, std::string_view) { out += run; });
  return velora_base::text::repair_utf8(out);
}

std::string joined_words(std::string_view value) {
  const Unfolded s = unfolded(value);
  std::string out;
  walk_words(
      s, [&](std::string_view text) { out.append(text); },
      [&](const std::string& run, std::size_t count, std::string_view original) {
        // One word as written, unless a fold inside it has to go.
        if (count == 1 && std::none_of(original.begin(), original.end(), space)) {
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

namespace {

struct Section {
  int number = -1;  // -1: the one extended form `key*=`
  bool extended = false;
  std::string value;
};

// The value of one parameter as written: a quoted string unquoted, else the token.
std::string parameter_value(std::string_view s, std::size_t& pos) {
  std::string out;
  if (pos < s.size() && s[pos] == '"') {
    for (++pos; pos < s.size() && s[pos] != '"'; ++pos) {
      if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
      out.push_back(s[pos]);
    }
    if (pos < s.size()) ++pos;
    return out;
  }
  while (pos < s.size() && s[pos] != ';' && s[pos] != ' ' && s[pos] != '\t' && s[pos] != '\r' && s[pos] != '\n') {
    out.push_back(s[pos++]);
  }
  return out;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> extended_parameter(std::string_view value, std::string_view key) {
  const std::string wanted = velora_base::text::ascii_lower(key);
  std::vector<Section> sections;
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t' || value[pos] == '\r' || value[pos] == '\n')) ++pos;
    const std::size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string name = velora_base::text::ascii_lower(velora_base::text::trim(value.substr(pos, eq - pos)));
    pos = eq + 1;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    std::string text = parameter_value(value, pos);
    pos = value.find(';', pos);
    if (!name.starts_with(wanted) || name.size() == wanted.size() || name[wanted.size()] != '*') continue;
    std::string_view rest = std::string_view(name).substr(wanted.size() + 1);
    Section section;
    section.value = std::move(text);
    if (rest.empty()) {
      section.extended = true;
    } else {
      section.extended = rest.ends_with('*');
      if (section.extended) rest.remove_suffix(1);
      int n = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      if (ec != std::errc() || end != rest.data() + rest.size() || n < 0) continue;
      section.number = n;
    }
    sections.push_back(std::move(section));
  }
  if (sections.empty()) return std::nullopt;
  // The single extended form wins over continuations, as it stands alone by definition.
  auto single = std::find_if(sections.begin(), sections.end(), [](const Section& s) { return s.number < 0; });
  if (single != sections.end()) {
    sections = {*single};
  } else {
    std::sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) { return a.number < b.number; });
    // Continuations count up from 0 without a gap; what follows a gap is not part of the value.
    std::size_t run = 0;
    while (run < sections.size() && sections[run].number == static_cast<int>(run)) ++run;
    sections.resize(run);
    if (sections.empty()) return std::nullopt;
  }
  // Only the first section of an extended value names its charset and language.
  std::string charset;
  std::string bytes;
  bool any_extended = false;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    std::string_view v = sections[i].value;
    if (!sections[i].extended) {
      bytes.append(v);
      continue;
    }
    any_extended = true;
    if (i == 0) {
      const std::size_t first = v.find('\'');
      const std::size_t second = first == std::string_view::npos ? first : v.find('\'', first + 1);
      if (second != std::string_view::npos) {
        charset = std::string(velora_base::text::trim(v.substr(0, first)));
        v.remove_prefix(second + 1);
      }
    }
    bytes += percent_decoded(v);
  }
  if (!any_extended) return std::nullopt;  // plain continuations: GMime joins those the same everywhere
  if (!charset.empty()) {
    if (auto text = to_utf8(bytes, charset)) return text;
  }
  return unlabelled_text(bytes);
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
