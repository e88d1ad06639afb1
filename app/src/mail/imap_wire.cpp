// Reading IMAP answers: one response line (with its literals) into a small value tree. Everything
// that comes from the server is bounded before it is stored: line length, literal length, nesting.

#include <charconv>

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_lib/integrations/mail/imap.hpp"

namespace velora_lib::integrations::mail::imap {
namespace {

constexpr int kMaxDepth = 64;

Error parse_error(std::string_view what) {
  return Error{Error::Kind::Parse, fmt::format("unreadable server answer ({})", what)};
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  bool done() const { return pos_ >= s_.size(); }
  void skip_spaces() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  std::string_view rest() const { return s_.substr(std::min(pos_, s_.size())); }

  std::expected<Value, Error> value(int depth) {
    skip_spaces();
    if (done()) return std::unexpected(parse_error("answer ends early"));
    char c = s_[pos_];
    if (c == '(') {
      // Anyone can mail a message nested deeper than we recurse: its group is stepped over and
      // kept as an unreadable list, so the rest of the line (the other messages) still reads.
      if (depth >= kMaxDepth) return skipped_group();
      ++pos_;
      Value list;
      list.kind = Value::Kind::List;
      for (;;) {
        skip_spaces();
        if (done()) return std::unexpected(parse_error("list not closed"));
        if (s_[pos_] == ')') {
          ++pos_;
          return list;
        }
        auto item = value(depth + 1);
        if (!item) return item;
        list.items.push_back(std::move(*item));
      }
    }
    if (c == '"') return quoted_string();
    if (c == '{') return literal();
    if (c == ')') return std::unexpected(parse_error("unexpected ')'"));
    return atom();
  }

 private:
  // Steps over one parenthesised group without recursing, strings and literals included.
  std::expected<Value, Error> skipped_group() {
    std::size_t open = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"') {
        if (auto q = quoted_string(); !q) return q;
        continue;
      }
      if (c == '{') {
        if (auto l = literal(); !l) return l;
        continue;
      }
      ++pos_;
      if (c == '(') ++open;
      if (c == ')' && --open == 0) {
        Value v;
        v.kind = Value::Kind::List;
        v.too_deep = true;
        return v;
      }
    }
    return std::unexpected(parse_error("list not closed"));
  }

  std::expected<Value, Error> quoted_string() {
    ++pos_;
    Value v;
    v.kind = Value::Kind::String;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return v;
      if (c == '\\') {
        if (pos_ >= s_.size()) break;
        c = s_[pos_++];
      } else if (c == '\r' || c == '\n') {
        return std::unexpected(parse_error("line break inside a quoted string"));
      }
      v.text.push_back(c);
    }
    return std::unexpected(parse_error("quoted string not closed"));
  }

  std::expected<Value, Error> literal() {
    ++pos_;
    auto close = s_.find('}', pos_);
    if (close == std::string_view::npos) return std::unexpected(parse_error("literal length not closed"));
    auto digits = s_.substr(pos_, close - pos_);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      return std::unexpected(parse_error("bad literal length"));
    }
    pos_ = close + 1;
    if (s_.substr(pos_, 2) != "\r\n") return std::unexpected(parse_error("literal without line break"));
    pos_ += 2;
    if (n > s_.size() - pos_) return std::unexpected(parse_error("literal cut short"));
    Value v;
    v.kind = Value::Kind::String;
    v.text.assign(s_.substr(pos_, n));
    pos_ += n;
    return v;
  }

  std::expected<Value, Error> atom() {
    Value v;
    v.kind = Value::Kind::Atom;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{') break;
      if (c == '\r' || c == '\n') return std::unexpected(parse_error("line break inside an atom"));
      // A section with its field list ("BODY[HEADER.FIELDS (FROM)]") belongs to the atom.
      if (c == '[') {
        auto close = s_.find(']', pos_);
        if (close == std::string_view::npos) return std::unexpected(parse_error("section not closed"));
        v.text.append(s_.substr(pos_, close + 1 - pos_));
        pos_ = close + 1;
        continue;
      }
      v.text.push_back(c);
      ++pos_;
    }
    if (v.text.empty()) return std::unexpected(parse_error("empty atom"));
    if (velora_base::text::ascii_lower(v.text) == "nil") {
      v.kind = Value::Kind::Nil;
      v.text.clear();
    }
    return v;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool is_status_word(std::string_view upper) {
  return upper == "OK" || upper == "NO" || upper == "BAD" || upper == "BYE" || upper == "PREAUTH";
}

}  // namespace

std::expected<Response, Error> parse_response(std::string_view line) {
  Response r;
  auto space = line.find(' ');
  r.tag.assign(line.substr(0, space));
  if (r.tag.empty()) return std::unexpected(parse_error("no tag"));
  if (r.tag == "+") {
    r.text.assign(space == std::string_view::npos ? std::string_view{} : line.substr(space + 1));
    return r;
  }
  if (space == std::string_view::npos) return std::unexpected(parse_error("line holds only a tag"));
  auto rest = line.substr(space + 1);
  auto word_end = rest.find(' ');
  std::string word(rest.substr(0, word_end));
  for (auto& ch : word) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (is_status_word(word)) {
    r.status = word;
    auto text = word_end == std::string_view::npos ? std::string_view{} : rest.substr(word_end + 1);
    r.text.assign(text);
    if (!text.empty() && text.front() == '[') {
      auto close = text.find(']');
      if (close == std::string_view::npos) return std::unexpected(parse_error("response code not closed"));
      r.code.assign(text.substr(1, close - 1));
    }
    return r;
  }
  if (r.tag != "*") return std::unexpected(parse_error("tagged line without a status"));
  Lexer lex(rest);
  for (;;) {
    lex.skip_spaces();
    if (lex.done()) break;
    auto v = lex.value(0);
    if (!v) return std::unexpected(v.error());
    r.values.push_back(std::move(*v));
  }
  if (r.values.empty()) return std::unexpected(parse_error("empty untagged line"));
  return r;
}

namespace {

std::string lower_text(const Value& v) { return velora_base::text::ascii_lower(v.text); }

std::vector<std::pair<std::string, std::string>> params_of(const Value& v) {
  std::vector<std::pair<std::string, std::string>> out;
  if (v.kind != Value::Kind::List) return out;
  for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
    out.emplace_back(v.items[i].text, v.items[i + 1].text);
  }
  return out;
}

void read_disposition(const Value& v, BodyStructure& out) {
  if (v.kind != Value::Kind::List || v.items.empty()) return;
  if (v.items[0].kind == Value::Kind::Nil) return;
  out.disposition = v.items[0].text;
  if (v.items.size() > 1) out.disposition_params = params_of(v.items[1]);
}

std::expected<BodyStructure, Error> parse_body(const Value& v, int depth) {
  if (depth > kMaxDepth || v.too_deep) return std::unexpected(parse_error("body structure nested too deep"));
  if (v.kind != Value::Kind::List || v.items.empty()) return std::unexpected(parse_error("body structure is not a list"));
  BodyStructure b;
  if (v.items[0].kind == Value::Kind::List) {
    b.multipart = true;
    b.type = "multipart";
    std::size_t i = 0;
    for (; i < v.items.size() && v.items[i].kind == Value::Kind::List; ++i) {
      auto child = parse_body(v.items[i], depth + 1);
      if (!child) return child;
      b.parts.push_back(std::move(*child));
    }
    if (i < v.items.size()) b.subtype = lower_text(v.items[i++]);
    // Extension data: parameters, then disposition.
    if (i < v.items.size()) b.params = params_of(v.items[i++]);
    if (i < v.items.size()) read_disposition(v.items[i++], b);
    return b;
  }
  if (v.items.size() < 7) return std::unexpected(parse_error("body part with too few fields"));
  b.type = lower_text(v.items[0]);
  b.subtype = lower_text(v.items[1]);
  b.params = params_of(v.items[2]);
  b.encoding = v.items[5].text;
  std::size_t i = 7;
  if (b.type == "text") {
    i = 8;  // lines
  } else if (b.type == "message" && b.subtype == "rfc822") {
    i = 10;  // envelope, body, lines
  }
  // Extension data: md5, disposition, language, location.
  if (i < v.items.size()) ++i;
  if (i < v.items.size()) read_disposition(v.items[i], b);
  return b;
}

}  // namespace

std::expected<BodyStructure, Error> parse_body_structure(const Value& value) { return parse_body(value, 0); }

}  // namespace velora_lib::integrations::mail::imap
