#include "velora_lib/integrations/mail/imap.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "velora_base/base64.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::integrations::mail::imap {
namespace {

class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(tls::MailTlsStream stream) : stream_(std::move(stream)) {}
  ~TlsTransport() override { stream_.close(); }
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    return stream_.read({buffer, size});
  }
  std::expected<void, std::string> write_all(std::string_view bytes) override { return stream_.write_all(bytes); }
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    stream_.set_deadline(deadline);
  }

 private:
  tls::MailTlsStream stream_;
};

Error transport_error(std::string text) { return Error{Error::Kind::Transport, std::move(text)}; }
Error refused(std::string text) { return Error{Error::Kind::Refused, std::move(text)}; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::expected<void, Error> check_folder(std::string_view folder) {
  if (has_line_break(folder)) return std::unexpected(refused("folder name holds a line break; nothing was sent"));
  return {};
}

std::optional<std::uint32_t> to_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::atomic<std::size_t>& answer_bytes_for_tests() {
  static std::atomic<std::size_t> bytes{0};
  return bytes;
}

std::size_t max_answer_bytes() {
  auto bytes = answer_bytes_for_tests().load();
  return bytes ? bytes : kMaxAnswerBytes;
}

std::size_t weight(const Value& v) {
  std::size_t n = sizeof(Value) + v.text.size();
  for (const auto& item : v.items) n += weight(item);
  return n;
}

// The memory one parsed response holds, near enough to bound a whole answer by.
std::size_t weight(const Response& r) {
  std::size_t n = sizeof(Response) + r.tag.size() + r.status.size() + r.code.size() + r.text.size();
  for (const auto& v : r.values) n += weight(v);
  return n;
}

}  // namespace

void set_answer_bytes_for_tests(std::size_t bytes) { answer_bytes_for_tests() = bytes; }

std::unique_ptr<Transport> over_tls(tls::MailTlsStream stream) {
  return std::make_unique<TlsTransport>(std::move(stream));
}

// ---------------------------------------------------------------------------------------------
// Session

struct Session::Impl {
  std::unique_ptr<Transport> transport;
  std::string buffer;
  std::size_t start = 0;
  unsigned next_tag = 1;
  // Memory held by the answer of the command being read (see kMaxAnswerBytes).
  std::size_t kept = 0;
  // Set by any failure in the middle of an exchange (the link, or an answer we could not read):
  // what is left of that answer is unknown, so nothing more is sent or read on this session.
  bool broken = false;

  std::expected<void, Error> fill() {
    if (start > 0 && start == buffer.size()) {
      buffer.clear();
      start = 0;
    } else if (start > (1u << 20)) {
      buffer.erase(0, start);
      start = 0;
    }
    char chunk[16384];
    auto n = transport->read(chunk, sizeof chunk);
    if (!n) return std::unexpected(transport_error(n.error()));
    if (*n == 0) return std::unexpected(transport_error("end of stream: the server closed the connection"));
    buffer.append(chunk, *n);
    return {};
  }

  // One response: the line with every literal inlined ("{n}\r\n" + n bytes), without its CRLF.
  std::expected<std::string, Error> read_response() {
    std::string out;
    std::size_t plain = 0;  // bytes of the line outside literals
    for (;;) {
      auto eol = buffer.find("\r\n", start);
      while (eol == std::string::npos) {
        if (buffer.size() - start + plain > kMaxLine) {
          return std::unexpected(Error{Error::Kind::Parse, "unreadable server answer (line too long)"});
        }
        // Only the new bytes (and the one before them, for a split CRLF) are searched again.
        auto scanned = buffer.size() - start;
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        eol = buffer.find("\r\n", start + (scanned > 0 ? scanned - 1 : 0));
      }
      std::string_view piece(buffer.data() + start, eol - start);
      plain += piece.size();
      if (plain > kMaxLine) return std::unexpected(Error{Error::Kind::Parse, "unreadable server answer (line too long)"});
      out.append(piece);
      start = eol + 2;
      // A literal announced at the end of the line: its length is checked before anything is kept.
      if (piece.empty() || piece.back() != '}') return out;
      auto open = piece.rfind('{');
      if (open == std::string_view::npos) return out;
      auto digits = piece.substr(open + 1, piece.size() - open - 2);
      if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
      auto n = to_u32(digits);
      if (!n) return out;  // a brace in text, not a literal
      if (*n > kMaxLiteral) {
        return std::unexpected(
            Error{Error::Kind::Parse, fmt::format("unreadable server answer (literal of {} bytes refused)", *n)});
      }
      // One response may carry literal after literal: they count against the command's answer.
      if (kept + out.size() + *n > max_answer_bytes()) return std::unexpected(overflow());
      out.append("\r\n");
      std::size_t need = *n;
      while (need > 0) {
        if (start == buffer.size()) {
          auto more = fill();
          if (!more) return std::unexpected(more.error());
        }
        std::size_t take = std::min(need, buffer.size() - start);
        out.append(buffer, start, take);
        start += take;
        need -= take;
      }
    }
  }

  std::expected<Response, Error> next() {
    auto line = read_response();
    if (!line) {
      broken = true;
      return std::unexpected(line.error());
    }
    auto r = parse_response(*line);
    if (!r) broken = true;
    return r;
  }

  std::expected<void, Error> send(std::string_view bytes) {
    if (broken) return std::unexpected(transport_error("connection dropped after a broken exchange"));
    auto w = transport->write_all(bytes);
    if (!w) {
      broken = true;
      return std::unexpected(transport_error(w.error()));
    }
    return {};
  }

  std::string tag() { return fmt::format("V{:04}", next_tag++); }

  static Error overflow() {
    return Error{Error::Kind::Overflow, fmt::format("more than {} responses or {} MB for one command", kMaxAnswers,
                                                    max_answer_bytes() / (1024 * 1024))};
  }

  // Reads to the tagged completion of `tag`; a continuation request stops early and is answered
  // as the completion when `stop_at_continuation` is set.
  std::expected<Reply, Error> collect(const std::string& tag, bool stop_at_continuation) {
    Reply reply;
    kept = 0;
    for (;;) {
      auto r = next();
      if (!r) return std::unexpected(r.error());
      if (r->tag == "*") {
        // A server that keeps answering is cut off here, not when the machine runs out of memory.
        kept += weight(*r);
        if (reply.untagged.size() >= kMaxAnswers || kept > max_answer_bytes()) {
          broken = true;
          return std::unexpected(overflow());
        }
        reply.untagged.push_back(std::move(*r));
        continue;
      }
      if (r->tag == "+") {
        if (stop_at_continuation) {
          reply.done = std::move(*r);
          return reply;
        }
        broken = true;
        return std::unexpected(Error{Error::Kind::Parse, "unreadable server answer (unexpected continuation)"});
      }
      if (r->tag != tag) {
        broken = true;
        return std::unexpected(Error{Error::Kind::Parse, "unreadable server answer (unknown tag)"});
      }
      if (r->status == "OK") {
        reply.done = std::move(*r);
        return reply;
      }
      // Only the server's own words: the command (and any secret in it) stays out of the text.
      auto kind = r->status == "BAD" ? Error::Kind::Bad : Error::Kind::No;
      return std::unexpected(Error{kind, fmt::format("{} {}", r->status, r->text)});
    }
  }

  struct Piece {
    std::string_view text;
    bool literal = false;
  };

  // Sends a command made of plain pieces and synchronising literals; each literal waits for "+".
  std::expected<Reply, Error> run_pieces(const std::vector<Piece>& pieces) {
    auto t = tag();
    std::string pending = t + " ";
    std::vector<Response> untagged;
    for (const auto& p : pieces) {
      if (!p.literal) {
        pending.append(p.text);
        continue;
      }
      pending += fmt::format("{{{}}}\r\n", p.text.size());
      if (auto s = send(pending); !s) return std::unexpected(s.error());
      pending.clear();
      auto cont = collect(t, true);
      if (!cont) return std::unexpected(cont.error());
      for (auto& u : cont->untagged) untagged.push_back(std::move(u));
      if (cont->done.tag != "+") {
        return std::unexpected(Error{Error::Kind::No, "server finished the command before taking its literal"});
      }
      if (auto s = send(p.text); !s) return std::unexpected(s.error());
    }
    pending += "\r\n";
    if (auto s = send(pending); !s) return std::unexpected(s.error());
    auto done = collect(t, false);
    if (!done) return std::unexpected(done.error());
    untagged.insert(untagged.end(), std::make_move_iterator(done->untagged.begin()),
                    std::make_move_iterator(done->untagged.end()));
    done->untagged = std::move(untagged);
    return done;
  }
};

Session::Session(std::unique_ptr<Transport> transport) : impl_(std::make_unique<Impl>()) {
  impl_->transport = std::move(transport);
}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

std::expected<Session, Error> Session::connect(const std::string& host, std::uint16_t port,
                                               std::chrono::milliseconds timeout) {
  auto stream = tls::MailTlsStream::connect(host, port, timeout);
  if (!stream) return std::unexpected(transport_error(stream.error()));
  Session session(over_tls(std::move(*stream)));
  auto greeting = session.read_greeting();
  if (!greeting) return std::unexpected(greeting.error());
  return session;
}

std::expected<Response, Error> Session::read_greeting() {
  auto r = impl_->next();
  if (!r) return std::unexpected(r.error());
  if (r->tag != "*" || (r->status != "OK" && r->status != "PREAUTH")) {
    return std::unexpected(Error{Error::Kind::No, fmt::format("server refused the session: {} {}", r->status, r->text)});
  }
  return r;
}

namespace {

bool needs_literal(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n' || c == '\0' || u >= 0x80) return true;
  }
  return false;
}

}  // namespace

std::expected<void, Error> Session::login(std::string_view user, std::string_view password) {
  std::string user_q = needs_literal(user) ? std::string() : quoted(user);
  std::string pass_q = needs_literal(password) ? std::string() : quoted(password);
  std::vector<Impl::Piece> pieces{{"LOGIN "}};
  if (needs_literal(user)) pieces.push_back({user, true}); else pieces.push_back({user_q});
  pieces.push_back({" "});
  if (needs_literal(password)) pieces.push_back({password, true}); else pieces.push_back({pass_q});
  auto r = impl_->run_pieces(pieces);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, Error> Session::authenticate_xoauth2(std::string_view user, std::string_view token) {
  auto initial = velora_base::base64::encode(fmt::format("user={}\x01" "auth=Bearer {}\x01\x01", user, token));
  auto t = impl_->tag();
  if (auto s = impl_->send(fmt::format("{} AUTHENTICATE XOAUTH2 {}\r\n", t, initial)); !s) {
    return std::unexpected(s.error());
  }
  auto r = impl_->collect(t, true);
  if (!r) return std::unexpected(r.error());
  if (r->done.tag == "+") {
    // The server's error challenge: an empty answer lets it finish with its NO.
    if (auto s = impl_->send("\r\n"); !s) return std::unexpected(s.error());
    auto done = impl_->collect(t, false);
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

void Session::logout() {
  if (!impl_->broken) (void)run("LOGOUT");
}

bool Session::broken() const { return impl_->broken; }

void Session::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  impl_->transport->set_deadline(deadline);
}

std::expected<Reply, Error> Session::run(std::string_view command) {
  return impl_->run_pieces({{command}});
}

std::expected<Reply, Error> Session::run_with_literal(std::string_view head, std::string_view literal,
                                                      std::string_view tail) {
  return impl_->run_pieces({{head}, {" "}, {literal, true}, {tail}});
}

// ---------------------------------------------------------------------------------------------
// Pure helpers

std::string describe(const Error& error) {
  const auto& text = error.text;
  auto lowered = velora_base::text::ascii_lower(text);
  auto has = [&](std::string_view needle) { return lowered.find(needle) != std::string::npos; };
  if (has("authenticationfailed") || has("invalid credentials") || has("login failure") ||
      has("authentication failed")) {
    return fmt::format("reauth_required: почтовый сервер не принял доступ к ящику ({})", text);
  }
  if (has("nonexistent") || has("unknown mailbox") || has("no such")) {
    return fmt::format("not_found: такой папки в ящике нет ({})", text);
  }
  if (error.kind == Error::Kind::Overflow) {
    return fmt::format("provider_error: почтовый сервер прислал на одну команду слишком длинный ответ ({}), "
                       "соединение закрыто",
                       text);
  }
  // A server gone silent refused nothing: it did not answer within the read's time. The
  // operation's deadline is no silence: the server may have been sending all along.
  if (error.kind == Error::Kind::Transport && tls::classify_transport(text) == tls::TransportFailure::TimedOut) {
    if (tls::is_deadline(text)) return fmt::format("provider_error: почтовый сервер не уложился в срок операции ({})", text);
    return fmt::format("provider_error: почтовый сервер не ответил за 30 с ({})", text);
  }
  return fmt::format("provider_error: почтовый сервер ответил отказом ({})", text);
}

std::string uid_set(const std::vector<std::uint32_t>& uids) {
  std::string out;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(uids[i]);
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string flag_name(std::string_view flag) {
  static constexpr std::string_view kSystem[] = {"Seen", "Answered", "Flagged", "Deleted", "Draft", "Recent", "MayCreate"};
  if (!flag.empty() && flag.front() == '\\') {
    auto lowered = velora_base::text::ascii_lower(flag.substr(1));
    for (auto name : kSystem) {
      if (lowered == velora_base::text::ascii_lower(name)) return fmt::format("\\{}", name);
    }
  }
  return std::string(flag);
}

namespace {

std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (velora_base::text::ascii_lower(k) == name) return v;
  }
  return std::nullopt;
}

std::string encoding_word(std::string_view token) {
  auto lowered = velora_base::text::ascii_lower(token);
  for (std::string_view known : {"7bit", "8bit", "binary", "base64", "quoted-printable"}) {
    if (lowered == known) return std::string(known);
  }
  return std::string(token);
}

// The first single part, in the structure's order, that `wanted` takes.
template <typename Wanted>
bool walk_text(const BodyStructure& b, const Wanted& wanted, std::vector<std::uint32_t>& path, TextPart& out) {
  if (b.multipart) {
    for (std::size_t i = 0; i < b.parts.size(); ++i) {
      path.push_back(static_cast<std::uint32_t>(i + 1));
      if (walk_text(b.parts[i], wanted, path, out)) return true;
      path.pop_back();
    }
    return false;
  }
  if (!wanted(b)) return false;
  out.section = path.empty() ? std::vector<std::uint32_t>{1} : path;
  out.charset = param(b.params, "charset");
  out.encoding = encoding_word(b.encoding);
  return true;
}

template <typename Wanted>
std::optional<TextPart> first_part(const BodyStructure& structure, const Wanted& wanted) {
  std::vector<std::uint32_t> path;
  TextPart out;
  if (walk_text(structure, wanted, path, out)) return out;
  return std::nullopt;
}

}  // namespace

namespace {

// A part of the letter's own text: not a file sent with it (a named .txt or .html is an attachment,
// as reading the letter takes it).
bool is_body(const BodyStructure& b) {
  const auto disposition = b.disposition ? velora_base::text::ascii_lower(*b.disposition) : std::string();
  return disposition != "attachment" && !param(b.disposition_params, "filename") && !param(b.params, "name");
}

}  // namespace

std::optional<TextPart> first_text_part(const BodyStructure& structure) {
  for (bool html : {false, true}) {
    auto part = first_part(structure, [html](const BodyStructure& b) {
      return b.type == "text" && (b.subtype == "plain" || (html && b.subtype == "html")) && is_body(b);
    });
    if (part) {
      part->html = html;
      return part;
    }
  }
  return std::nullopt;
}

std::optional<TextPart> first_html_body(const BodyStructure& structure) {
  return first_part(structure, [](const BodyStructure& b) { return b.type == "text" && b.subtype == "html" && is_body(b); });
}

bool has_attachment(const BodyStructure& b) {
  if (b.multipart) {
    return std::any_of(b.parts.begin(), b.parts.end(), [](const BodyStructure& p) { return has_attachment(p); });
  }
  auto disposition = b.disposition ? velora_base::text::ascii_lower(*b.disposition) : std::string();
  if (disposition == "attachment") return true;
  auto name = param(b.disposition_params, "filename");
  if (!name) name = param(b.params, "name");
  if (!name) return false;
  return disposition != "inline";
}

std::optional<std::string> internal_date_rfc3339(std::string_view s) {
  // "dd-Mon-yyyy hh:mm:ss +zzzz", the day possibly space-padded.
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  auto dash1 = s.find('-');
  if (dash1 == std::string_view::npos || dash1 + 4 >= s.size() || s[dash1 + 4] != '-') return std::nullopt;
  auto day = to_u32(s.substr(0, dash1));
  auto mon = velora_base::text::ascii_lower(s.substr(dash1 + 1, 3));
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (mon == kMonths[i]) month = i + 1;
  }
  auto rest = s.substr(dash1 + 5);
  if (rest.size() != 4 + 1 + 8 + 1 + 5) return std::nullopt;
  auto year = to_u32(rest.substr(0, 4));
  auto hh = to_u32(rest.substr(5, 2)), mm = to_u32(rest.substr(8, 2)), ss = to_u32(rest.substr(11, 2));
  auto zone = rest.substr(14);
  auto zh = to_u32(zone.substr(1, 2)), zm = to_u32(zone.substr(3, 2));
  if (!day || !month || !year || !hh || !mm || !ss || !zh || !zm || rest[4] != ' ' || rest[7] != ':' ||
      rest[10] != ':' || rest[13] != ' ' || (zone[0] != '+' && zone[0] != '-') || *day < 1 || *day > 31 ||
      *hh > 23 || *mm > 59 || *ss > 60) {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", *year, month, *day, *hh, *mm, *ss, zone[0],
                     *zh, *zm);
}

std::string decode_mutf7(std::string_view raw) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return std::string(raw);
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    auto end = raw.find('-', i + 1);
    if (end == std::string_view::npos) return std::string(raw);
    if (end == i + 1) {
      out.push_back('&');
      i = end + 1;
      continue;
    }
    std::uint32_t bits = 0;
    int nbits = 0;
    std::vector<std::uint16_t> units;
    for (std::size_t k = i + 1; k < end; ++k) {
      auto pos = kAlphabet.find(raw[k]);
      if (pos == std::string_view::npos) return std::string(raw);
      bits = (bits << 6) | static_cast<std::uint32_t>(pos);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<std::uint16_t>((bits >> nbits) & 0xFFFF));
      }
    }
    // What is left over must be fewer than six zero bits of padding.
    if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0 || units.empty()) return std::string(raw);
    for (std::size_t k = 0; k < units.size(); ++k) {
      char32_t cp = units[k];
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return std::string(raw);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        ++k;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::string(raw);
      }
      velora_base::text::append_utf8(out, cp);
    }
    i = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Operations

namespace {

// The items of one "* n FETCH (...)" line as (upper-case name, value) pairs; nullptr when the line
// is something else.
const Value* fetch_list(const Response& r) {
  if (r.values.size() < 3 || upper(r.values[1].text) != "FETCH" || r.values[2].kind != Value::Kind::List) {
    return nullptr;
  }
  return &r.values[2];
}

const Value* item(const Value& list, std::string_view name) {
  for (std::size_t i = 0; i + 1 < list.items.size(); i += 2) {
    if (upper(list.items[i].text) == name) return &list.items[i + 1];
  }
  return nullptr;
}

std::optional<std::uint32_t> fetch_uid(const Value& list) {
  auto v = item(list, "UID");
  if (!v) return std::nullopt;
  return to_u32(v->text);
}

}  // namespace

std::expected<MailboxSummary, Error> select(Session& session, std::string_view folder) {
  if (auto ok = check_folder(folder); !ok) return std::unexpected(ok.error());
  auto r = session.run("SELECT " + quoted(folder));
  if (!r) return std::unexpected(r.error());
  MailboxSummary summary;
  for (const auto& u : r->untagged) {
    if (u.values.size() >= 2 && upper(u.values[1].text) == "EXISTS") {
      if (auto n = to_u32(u.values[0].text)) summary.exists = *n;
    }
    if (u.status == "OK" && !u.code.empty()) {
      auto space = u.code.find(' ');
      auto key = upper(u.code.substr(0, space));
      auto value = space == std::string::npos ? std::optional<std::uint32_t>() : to_u32(u.code.substr(space + 1));
      if (key == "UIDVALIDITY") summary.uid_validity = value;
      if (key == "UIDNEXT") summary.uid_next = value;
    }
  }
  return summary;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> counts(Session& session, std::string_view folder) {
  if (auto ok = check_folder(folder); !ok) return std::unexpected(describe(ok.error()));
  auto r = session.run(fmt::format("STATUS {} (MESSAGES UNSEEN)", quoted(folder)));
  if (!r) return std::unexpected(describe(r.error()));
  for (const auto& u : r->untagged) {
    if (u.values.size() < 3 || upper(u.values[0].text) != "STATUS") continue;
    const auto& list = u.values.back();
    if (list.kind != Value::Kind::List) continue;
    std::optional<std::uint32_t> messages;
    std::uint32_t unseen = 0;
    for (std::size_t i = 0; i + 1 < list.items.size(); i += 2) {
      auto key = upper(list.items[i].text);
      if (key == "MESSAGES") messages = to_u32(list.items[i + 1].text);
      if (key == "UNSEEN") unseen = to_u32(list.items[i + 1].text).value_or(0);
    }
    if (messages) return std::pair{*messages, unseen};
  }
  return std::unexpected(describe(Error{Error::Kind::Parse, "unreadable server answer (no STATUS MESSAGES)"}));
}

std::expected<std::vector<Folder>, std::string> folders(Session& session) {
  auto r = session.run("LIST \"\" *");
  if (!r) return std::unexpected(describe(r.error()));
  std::vector<Folder> out;
  for (const auto& u : r->untagged) {
    if (u.values.size() < 4 || upper(u.values[0].text) != "LIST" || u.values[1].kind != Value::Kind::List) continue;
    const auto& mailbox = u.values[3];
    if (mailbox.kind == Value::Kind::List || mailbox.kind == Value::Kind::Nil) continue;
    Folder f;
    f.raw = mailbox.text;
    f.name = decode_mutf7(f.raw);
    for (const auto& attribute : u.values[1].items) {
      auto lowered = velora_base::text::ascii_lower(attribute.text);
      if (lowered == "\\noselect" || lowered == "\\nonexistent") f.selectable = false;
      if (auto role = profiles::role_from_attribute(attribute.text)) f.role = role;
    }
    // A folder that cannot hold mail (a parent the server lists only for its children) takes no
    // role: a move or a draft sent to it by its role would fail at the server.
    if (!f.selectable) {
      f.role.reset();
    } else if (!f.role) {
      if (velora_base::text::ascii_lower(f.name) == "inbox") {
        f.role = profiles::FolderRole::Inbox;
      } else {
        f.role = profiles::role_from_name(f.name);
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::expected<std::vector<std::uint32_t>, std::string> search(Session& session, std::string_view criteria) {
  if (has_line_break(criteria)) return std::unexpected(describe(refused("search criteria hold a line break")));
  auto r = session.run(fmt::format("UID SEARCH {}", criteria));
  if (!r) return std::unexpected(describe(r.error()));
  std::set<std::uint32_t> uids;
  for (const auto& u : r->untagged) {
    if (u.values.empty() || upper(u.values[0].text) != "SEARCH") continue;
    for (std::size_t i = 1; i < u.values.size(); ++i) {
      if (auto n = to_u32(u.values[i].text)) uids.insert(*n);
    }
  }
  return std::vector<std::uint32_t>(uids.rbegin(), uids.rend());
}

std::expected<std::vector<Header>, std::string> headers(Session& session, const std::vector<std::uint32_t>& uids) {
  if (uids.empty()) return std::vector<Header>{};
  auto r = session.run(fmt::format(
      "UID FETCH {} (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO CC "
      "DATE MESSAGE-ID IN-REPLY-TO REFERENCES)])",
      uid_set(uids)));
  if (!r) return std::unexpected(describe(r.error()));
  std::map<std::uint32_t, Header> by_uid;
  for (const auto& u : r->untagged) {
    const auto* list = fetch_list(u);
    if (!list) continue;
    auto uid = fetch_uid(*list);
    if (!uid) continue;
    Header h;
    h.uid = *uid;
    for (std::size_t i = 0; i + 1 < list->items.size(); i += 2) {
      auto name = upper(list->items[i].text);
      const auto& v = list->items[i + 1];
      if (name == "FLAGS") {
        for (const auto& f : v.items) h.flags.push_back(flag_name(f.text));
      } else if (name == "INTERNALDATE") {
        h.date = internal_date_rfc3339(v.text);
      } else if (name == "RFC822.SIZE") {
        h.size = to_u32(v.text).value_or(0);
      } else if (name == "BODYSTRUCTURE") {
        if (auto b = parse_body_structure(v)) {
          h.has_attachment = has_attachment(*b);
          if (auto t = first_text_part(*b)) {
            h.text_section = t->section;
            h.text_charset = t->charset;
            h.text_encoding = t->encoding;
            h.text_is_html = t->html;
            if (auto html = first_html_body(*b); html && html->section != t->section) h.html_part = std::move(*html);
          }
        }
      } else if (name.starts_with("BODY[HEADER.FIELDS")) {
        h.header = v.text;
      }
    }
    by_uid[*uid] = std::move(h);
  }
  std::vector<Header> out;
  for (auto uid : uids) {
    auto it = by_uid.find(uid);
    if (it == by_uid.end()) continue;
    out.push_back(it->second);
  }
  return out;
}

std::map<std::uint32_t, std::string> snippets(Session& session, const std::vector<Header>& hs, std::size_t bytes) {
  std::map<std::string, std::vector<std::uint32_t>> groups;
  for (const auto& h : hs) {
    if (!h.text_section) continue;
    std::string section;
    for (std::size_t i = 0; i < h.text_section->size(); ++i) {
      if (i) section.push_back('.');
      section += std::to_string((*h.text_section)[i]);
    }
    groups[section].push_back(h.uid);
  }
  std::map<std::uint32_t, std::string> out;
  for (const auto& [section, uids] : groups) {
    auto r = session.run(fmt::format("UID FETCH {} (UID BODY.PEEK[{}]<0.{}>)", uid_set(uids), section, bytes));
    if (!r) {
      velora_tools::trace::note("mail", fmt::format("выжимки не получены: {}", r.error().text));
      continue;
    }
    auto wanted = fmt::format("BODY[{}]", section);
    for (const auto& u : r->untagged) {
      const auto* list = fetch_list(u);
      if (!list) continue;
      auto uid = fetch_uid(*list);
      if (!uid) continue;
      for (std::size_t i = 0; i + 1 < list->items.size(); i += 2) {
        auto name = upper(list->items[i].text);
        auto lt = name.find('<');
        if (name.substr(0, lt) == wanted && list->items[i + 1].kind == Value::Kind::String) {
          out[*uid] = list->items[i + 1].text;
        }
      }
    }
  }
  return out;
}

std::expected<std::string, std::string> body(Session& session, std::uint32_t uid) {
  auto r = session.run(fmt::format("UID FETCH {} (UID BODY.PEEK[])", uid));
  if (!r) return std::unexpected(describe(r.error()));
  for (auto& u : r->untagged) {
    const auto* list = fetch_list(u);
    if (!list) continue;
    for (std::size_t i = 0; i + 1 < list->items.size(); i += 2) {
      auto name = upper(list->items[i].text);
      if ((name == "BODY[]" || name == "RFC822") && list->items[i + 1].kind == Value::Kind::String) {
        return list->items[i + 1].text;
      }
    }
  }
  return std::unexpected(fmt::format("Письмо {} не найдено в этой папке", uid));
}

std::expected<std::optional<std::uint32_t>, std::string> append(Session& session, std::string_view folder,
                                                                std::string_view message,
                                                                const std::vector<std::string>& flags) {
  if (auto ok = check_folder(folder); !ok) return std::unexpected(describe(ok.error()));
  std::string flag_list;
  for (const auto& f : flags) {
    if (velora_base::text::ascii_lower(f) == "\\recent") continue;
    if (has_line_break(f)) return std::unexpected(describe(refused("flag holds a line break")));
    if (!flag_list.empty()) flag_list.push_back(' ');
    flag_list += f;
  }
  auto r = session.run_with_literal(fmt::format("APPEND {} ({})", quoted(folder), flag_list), message);
  if (!r) return std::unexpected(describe(r.error()));
  const auto& code = r->done.code;
  if (upper(code.substr(0, 10)) == "APPENDUID ") {
    auto rest = std::string_view(code).substr(10);
    auto space = rest.find(' ');
    if (space != std::string_view::npos) {
      auto uid_text = rest.substr(space + 1);
      auto end = uid_text.find_first_of(",: ");
      if (auto uid = to_u32(uid_text.substr(0, end))) return std::optional<std::uint32_t>(*uid);
    }
  }
  return std::optional<std::uint32_t>();
}

std::expected<void, std::string> move_to(Session& session, const std::vector<std::uint32_t>& uids,
                                         std::string_view target) {
  if (auto ok = check_folder(target); !ok) return std::unexpected(describe(ok.error()));
  auto set = uid_set(uids);
  auto moved = session.run(fmt::format("UID MOVE {} {}", set, quoted(target)));
  if (moved) return {};
  velora_tools::trace::note("mail", fmt::format("UID MOVE недоступен: {}", moved.error().text));
  // A transport failure is not a missing extension: the next commands would only fail the same way.
  if (moved.error().kind == Error::Kind::Transport) return std::unexpected(describe(moved.error()));
  auto copied = session.run(fmt::format("UID COPY {} {}", set, quoted(target)));
  if (!copied) return std::unexpected(describe(copied.error()));
  auto stored = session.run(fmt::format("UID STORE {} +FLAGS (\\Deleted)", set));
  if (!stored) return std::unexpected(describe(stored.error()));
  return {};
}

std::expected<void, std::string> store_flag(Session& session, const std::vector<std::uint32_t>& uids,
                                            std::string_view flag, bool add) {
  if (has_line_break(flag)) return std::unexpected(describe(refused("flag holds a line break")));
  auto r = session.run(fmt::format("UID STORE {} {}FLAGS ({})", uid_set(uids), add ? "+" : "-", flag));
  if (!r) return std::unexpected(describe(r.error()));
  return {};
}

}  // namespace velora_lib::integrations::mail::imap
