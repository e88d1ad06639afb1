#include "velora_tools/json_text.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "velora_base/text.hpp"

namespace velora_tools::json_text {

namespace {

// A key's characters, for a key written with escapes (checked already).
std::string unescaped(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    switch (raw[++i]) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto digit = [](char h) { return h <= '9' ? h - '0' : h - 'a' + 10; };
        out += static_cast<char>(digit(raw[i + 3]) * 16 + digit(raw[i + 4]));
        i += 4;
        break;
      }
      default: out += raw[i]; break;
    }
  }
  return out;
}

class DumpFormCheck {
 public:
  explicit DumpFormCheck(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(std::vector<std::string>* top_keys) { return value(0, top_keys) && p_ == end_; }

 private:
  bool value(std::size_t depth, std::vector<std::string>* keys) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1, keys);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // After the value, the next member or the end of the container.
  enum class Next { more, closed, wrong };
  Next after(char close) {
    if (p_ == end_) return Next::wrong;
    if (*p_ == ',') {
      ++p_;
      return Next::more;
    }
    if (*p_ == close) {
      ++p_;
      return Next::closed;
    }
    return Next::wrong;
  }

  bool object(std::size_t depth, std::vector<std::string>* keys) {
    if (depth > kMaxDepth) return false;
    ++p_;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // Keys in the order the library's map keeps them (bytes compared as unsigned), none twice.
    std::string_view previous;
    std::string previous_owned, decoded;
    for (bool first = true;; first = false) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* start = p_ + 1;
      bool escaped = false;
      if (!string(&escaped)) return false;
      std::string_view key(start, static_cast<std::size_t>(p_ - 1 - start));
      if (escaped) {
        decoded = unescaped(key);
        key = decoded;
      }
      if (!first && !(previous < key)) return false;
      if (escaped) {
        previous_owned = decoded;
        previous = previous_owned;
      } else {
        previous = key;
      }
      if (keys) keys->emplace_back(key);
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(depth, nullptr)) return false;
      switch (after('}')) {
        case Next::more: continue;
        case Next::closed: return true;
        case Next::wrong: return false;
      }
    }
  }

  bool array(std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth, nullptr)) return false;
      switch (after(']')) {
        case Next::more: continue;
        case Next::closed: return true;
        case Next::wrong: return false;
      }
    }
  }

  // Escapes only where the library writes them: the short ones, and \u00xx in lower case for the
  // other control characters; every other character as it is, in valid UTF-8.
  bool string(bool* escaped) {
    auto* s = reinterpret_cast<const unsigned char*>(p_ + 1);
    auto* e = reinterpret_cast<const unsigned char*>(end_);
    while (s < e) {
      const unsigned char c = *s;
      if (c == '"') {
        p_ = reinterpret_cast<const char*>(s + 1);
        return true;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++s;
        continue;
      }
      if (c == '\\') {
        if (escaped) *escaped = true;
        if (e - s < 2) return false;
        switch (s[1]) {
          case '"':
          case '\\':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't': s += 2; continue;
          case 'u': {
            if (e - s < 6 || s[2] != '0' || s[3] != '0' || (s[4] != '0' && s[4] != '1')) return false;
            const unsigned char l = s[5];
            int low;
            if (l >= '0' && l <= '9') low = l - '0';
            else if (l >= 'a' && l <= 'f') low = l - 'a' + 10;
            else return false;
            const int code = (s[4] - '0') * 16 + low;
            if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
            s += 6;
            continue;
          }
          default: return false;
        }
      }
      // Well-formed UTF-8 as the library accepts it: no overlong form, no surrogate, nothing past
      // U+10FFFF.
      char32_t code_point = 0;
      const std::size_t n = velora_base::text::decode_utf8(
          std::string_view(reinterpret_cast<const char*>(s), static_cast<std::size_t>(e - s)), 0, code_point);
      if (n == 0) return false;
      s += n;
    }
    return false;
  }

  bool number() {
    const char* start = p_;
    while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' ||
                          *p_ == 'E')) {
      ++p_;
    }
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (token.empty()) return false;
    // An integer short enough to be exact either way, with no leading zero and no sign on zero.
    std::string_view digits = token;
    if (digits.front() == '-') digits.remove_prefix(1);
    bool plain = !digits.empty() && digits.size() <= 18 && (digits.front() != '0' || token == "0");
    for (std::size_t i = 0; plain && i < digits.size(); ++i) plain = digits[i] >= '0' && digits[i] <= '9';
    if (plain) return true;
    // Any other number exactly as the library reads and writes it.
    auto v = nlohmann::json::parse(token, nullptr, false);
    return !v.is_discarded() && v.is_number() && v.dump() == token;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool is_dump_form(std::string_view text, std::vector<std::string>* top_keys) {
  if (top_keys) top_keys->clear();
  if (DumpFormCheck(text).document(top_keys)) return true;
  if (top_keys) top_keys->clear();
  return false;
}

}  // namespace velora_tools::json_text
