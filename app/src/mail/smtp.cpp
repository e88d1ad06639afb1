#include "velora_lib/integrations/mail/smtp.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "velora_base/base64.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/integrations/mail/tls.hpp"

namespace velora_lib::integrations::mail::smtp {
namespace {

struct Failure {
  int code = 0;  // the server's reply code; 0 for failures of our own or of the connection
  std::string text;
};

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // text after the code and separator
  std::string last;                // the whole last line, for error texts
};

using SteadyClock = std::chrono::steady_clock;

class Conversation {
 public:
  Conversation(tls::MailTlsStream stream, std::chrono::milliseconds exchange_limit, SteadyClock::time_point overall)
      : stream_(std::move(stream)), exchange_limit_(exchange_limit), overall_(overall) {}
  ~Conversation() { stream_.close(); }

  // Every exchange (a command and its whole reply) gets its own deadline, never past the
  // overall one: a server that paces its reply a byte at a time cannot stretch either.
  void start_exchange(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    stream_.set_deadline(std::min(SteadyClock::now() + limit.value_or(exchange_limit_), overall_));
  }

  // The reply to the end of the message. Its code is what matters: a "2" code that has arrived
  // means the message was taken, however slowly the rest of the line comes, so it is answered
  // as soon as the three digits are in.
  std::expected<int, Failure> final_code() {
    for (;;) {
      if (buffer_.size() >= 3) {
        int code = 0;
        for (int i = 0; i < 3; ++i) {
          char c = buffer_[static_cast<std::size_t>(i)];
          if (c < '0' || c > '9') return std::unexpected(Failure{0, "unreadable server reply: " + buffer_.substr(0, 64)});
          code = code * 10 + (c - '0');
        }
        if (code / 100 == 2) return code;
        auto r = read_reply();
        if (!r) return std::unexpected(r.error());
        return std::unexpected(Failure{r->code, r->last});
      }
      char chunk[4096];
      auto n = stream_.read({chunk, sizeof chunk});
      if (!n) return std::unexpected(Failure{0, n.error()});
      if (*n == 0) return std::unexpected(Failure{0, "end of stream: the server closed the connection"});
      buffer_.append(chunk, *n);
    }
  }

  std::expected<Reply, Failure> read_reply() {
    Reply reply;
    for (int count = 0;; ++count) {
      auto line = read_line();
      if (!line) return std::unexpected(line.error());
      if (line->size() < 3 || count > 1000) return std::unexpected(Failure{0, "unreadable server reply: " + *line});
      int code = 0;
      for (int i = 0; i < 3; ++i) {
        char c = (*line)[i];
        if (c < '0' || c > '9') return std::unexpected(Failure{0, "unreadable server reply: " + *line});
        code = code * 10 + (c - '0');
      }
      reply.code = code;
      reply.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
      reply.last = *line;
      if (line->size() == 3 || (*line)[3] != '-') return reply;
    }
  }

  std::expected<void, Failure> send(std::string_view bytes) {
    auto w = stream_.write_all(bytes);
    if (!w) return std::unexpected(Failure{0, w.error()});
    return {};
  }

  // Sends one command line and reads the reply; a reply outside `expected` (first digit) fails
  // with the server's own line.
  std::expected<Reply, Failure> exchange(std::string_view line, char expected) {
    start_exchange();
    if (auto s = send(fmt::format("{}\r\n", line)); !s) return std::unexpected(s.error());
    return expect(expected);
  }

  std::expected<Reply, Failure> expect(char expected) {
    auto r = read_reply();
    if (!r) return r;
    if (r->code / 100 != expected - '0') return std::unexpected(Failure{r->code, r->last});
    return r;
  }

 private:
  std::expected<std::string, Failure> read_line() {
    for (;;) {
      auto eol = buffer_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 2);
        return velora_base::text::repair_utf8(line);
      }
      if (buffer_.size() > 64 * 1024) return std::unexpected(Failure{0, "unreadable server reply: line too long"});
      char chunk[4096];
      auto n = stream_.read({chunk, sizeof chunk});
      if (!n) return std::unexpected(Failure{0, n.error()});
      if (*n == 0) return std::unexpected(Failure{0, "end of stream: the server closed the connection"});
      buffer_.append(chunk, *n);
    }
  }

  tls::MailTlsStream stream_;
  std::string buffer_;
  std::chrono::milliseconds exchange_limit_;
  SteadyClock::time_point overall_;
};

std::string classify(const Failure& f) {
  auto lowered = velora_base::text::ascii_lower(f.text);
  bool permanent = f.code >= 500 && f.code < 600;
  if (permanent && (lowered.find("auth") != std::string::npos || lowered.find("5.7") != std::string::npos)) {
    return fmt::format("reauth_required: почтовый сервер не принял доступ к ящику ({})", f.text);
  }
  if (lowered.find("timed out") != std::string::npos || lowered.find("timeout") != std::string::npos) {
    return fmt::format("provider_error: почтовый сервер не ответил за 30 с ({})", f.text);
  }
  return fmt::format("provider_error: письмо не отправлено ({})", f.text);
}

std::vector<std::string> mechanisms(const Reply& ehlo) {
  std::vector<std::string> out;
  for (const auto& line : ehlo.lines) {
    auto upper = line;
    for (auto& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (!upper.starts_with("AUTH ") && !upper.starts_with("AUTH=")) continue;
    std::size_t pos = 5;
    while (pos < upper.size()) {
      auto end = upper.find(' ', pos);
      if (end == std::string::npos) end = upper.size();
      if (end > pos) out.push_back(upper.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  return out;
}

bool offers(const std::vector<std::string>& mechs, std::string_view name) {
  for (const auto& m : mechs) {
    if (m == name) return true;
  }
  return false;
}

std::expected<void, Failure> authenticate(Conversation& c, const std::vector<std::string>& mechs,
                                          const std::string& login, const std::string& secret, bool password) {
  if (!password) {
    if (!offers(mechs, "XOAUTH2")) return std::unexpected(Failure{0, "the server does not offer XOAUTH2 authentication"});
    auto initial = velora_base::base64::encode(fmt::format("user={}\x01" "auth=Bearer {}\x01\x01", login, secret));
    auto r = c.exchange("AUTH XOAUTH2 " + initial, '2');
    if (!r && r.error().code == 334) {
      // The error challenge: an empty answer makes the server finish with its refusal.
      if (auto s = c.send("\r\n"); !s) return std::unexpected(s.error());
      auto done = c.expect('2');
      if (!done) return std::unexpected(done.error());
      return {};
    }
    if (!r) return std::unexpected(r.error());
    return {};
  }
  if (offers(mechs, "PLAIN")) {
    std::string token;
    token.push_back('\0');
    token += login;
    token.push_back('\0');
    token += secret;
    auto r = c.exchange("AUTH PLAIN " + velora_base::base64::encode(token), '2');
    if (!r) return std::unexpected(r.error());
    return {};
  }
  if (offers(mechs, "LOGIN")) {
    if (auto r = c.exchange("AUTH LOGIN", '3'); !r) return std::unexpected(r.error());
    if (auto r = c.exchange(velora_base::base64::encode(login), '3'); !r) return std::unexpected(r.error());
    if (auto r = c.exchange(velora_base::base64::encode(secret), '2'); !r) return std::unexpected(r.error());
    return {};
  }
  return std::unexpected(Failure{0, "the server offers neither PLAIN nor LOGIN authentication"});
}

bool safe_path(std::string_view address) { return mime::valid_address(address); }

}  // namespace

std::string dot_stuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (line_start && c == '.') out.push_back('.');
    line_start = false;
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      line_start = true;
      continue;
    }
    out.push_back(c);
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

std::expected<void, std::string> send(const std::string& host, std::uint16_t port, const std::string& login,
                                      const std::string& secret, bool password, const mime::BuiltMessage& message,
                                      const Options& options) {
  if (!tls::usable_host(host)) {
    return std::unexpected(fmt::format("provider_error: SMTP {} недоступен ({})", host, "not a usable server name"));
  }
  // An address with a line break or a bracket would end the command early and start another.
  if (!safe_path(message.envelope.from)) {
    return std::unexpected(fmt::format("Адрес «{}» не похож на почтовый", message.envelope.from));
  }
  for (const auto& to : message.envelope.to) {
    if (!safe_path(to)) return std::unexpected(fmt::format("Адрес «{}» не похож на почтовый", to));
  }
  if (message.envelope.to.empty()) return std::unexpected("Нужен хотя бы один адресат в recipients");

  auto overall = SteadyClock::now() + options.overall;
  auto stream = tls::MailTlsStream::connect(host, port, options.timeout);
  if (!stream) return std::unexpected(classify(Failure{0, stream.error()}));
  Conversation c(std::move(*stream), options.timeout, overall);
  bool data_sent = false;
  auto run = [&]() -> std::expected<void, Failure> {
    c.start_exchange();
    if (auto r = c.expect('2'); !r) return std::unexpected(r.error());
    auto ehlo = c.exchange("EHLO localhost", '2');
    if (!ehlo) return std::unexpected(ehlo.error());
    if (auto a = authenticate(c, mechanisms(*ehlo), login, secret, password); !a) return a;
    if (auto r = c.exchange(fmt::format("MAIL FROM:<{}>", message.envelope.from), '2'); !r) {
      return std::unexpected(r.error());
    }
    for (const auto& to : message.envelope.to) {
      if (auto r = c.exchange(fmt::format("RCPT TO:<{}>", to), '2'); !r) return std::unexpected(r.error());
    }
    if (auto r = c.exchange("DATA", '3'); !r) return std::unexpected(r.error());
    // The message itself may be large: its transfer and the reply share what is left of the
    // overall limit rather than one exchange's.
    c.start_exchange(std::chrono::duration_cast<std::chrono::milliseconds>(overall - SteadyClock::now()));
    if (auto s = c.send(dot_stuff(message.bytes)); !s) return s;
    data_sent = true;
    if (auto r = c.final_code(); !r) return std::unexpected(r.error());
    // Taken: QUIT is a courtesy that a slow server does not get to wait for.
    return {};
  };
  auto done = run();
  if (!done) {
    // The whole message went out and no refusal came back: it may well have been delivered, so
    // it is never reported as unsent (a user would send it a second time).
    if (data_sent && done.error().code == 0) {
      return std::unexpected(fmt::format(
          "provider_error: письмо передано серверу, но он не подтвердил приём ({}) — оно могло уйти; прежде чем "
          "отправлять снова, проверьте папку «Отправленные»",
          done.error().text));
    }
    return std::unexpected(classify(done.error()));
  }
  return {};
}

}  // namespace velora_lib::integrations::mail::smtp
