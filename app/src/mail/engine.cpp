#include "velora_lib/integrations/mail/engine.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_lib/integrations/mail/tls.hpp"
#include "velora_tools/trace.hpp"

#ifndef VELORA_MAIL_YANDEX_IMAP
#define VELORA_MAIL_YANDEX_IMAP "imap.yandex.ru"
#endif
#ifndef VELORA_MAIL_YANDEX_SMTP
#define VELORA_MAIL_YANDEX_SMTP "smtp.yandex.ru"
#endif
#ifndef VELORA_MAIL_MAILRU_IMAP
#define VELORA_MAIL_MAILRU_IMAP "imap.mail.ru"
#endif
#ifndef VELORA_MAIL_MAILRU_SMTP
#define VELORA_MAIL_MAILRU_SMTP "smtp.mail.ru"
#endif

namespace velora_lib::integrations::mail::engine {

namespace trace = velora_tools::trace;

namespace {

struct Sessions {
  std::mutex mu;
  std::map<std::string, Live> map;
  // Set when a work function ended abnormally: the map may hold a session in the middle of a
  // command, so nothing in it is trusted again.
  bool inconsistent = false;
  std::function<Clock::time_point()> clock;
};

Sessions& sessions() {
  static auto* s = new Sessions();
  return *s;
}

Clock::time_point now_locked(const Sessions& s) { return s.clock ? s.clock() : Clock::now(); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The stream's own texts name the step that failed; each becomes the engine's wording with the
// underlying failure kept in parentheses (the transport classification reads it there).
std::string stream_failure(const std::string& host, std::uint16_t port, const std::string& error) {
  if (starts_with(error, "cannot resolve")) return fmt::format("provider_error: адрес {} не разрешается ({})", host, error);
  if (starts_with(error, "cannot connect") || starts_with(error, "«")) {
    return fmt::format("provider_error: не удалось соединиться с {}:{} ({})", host, port, error);
  }
  if (starts_with(error, "TLS setup failed")) {
    return fmt::format("provider_error: корневые сертификаты системы не читаются ({})", error);
  }
  return fmt::format("provider_error: TLS с {} не установился ({})", host, error);
}

// Logs out and drops every session; the caller holds the lock.
void drop_all(Sessions& s, bool logout) {
  auto taken = std::move(s.map);
  s.map.clear();
  if (logout) {
    for (auto& [id, live] : taken) live.session.logout();
  }
}

}  // namespace

std::optional<std::string> provider_imap_host(std::string_view provider) {
  if (provider == "yandex") return VELORA_MAIL_YANDEX_IMAP;
  if (provider == "mailru") return VELORA_MAIL_MAILRU_IMAP;
  return std::nullopt;
}

std::optional<std::string> provider_smtp_host(std::string_view provider) {
  if (provider == "yandex") return VELORA_MAIL_YANDEX_SMTP;
  if (provider == "mailru") return VELORA_MAIL_MAILRU_SMTP;
  return std::nullopt;
}

namespace {

struct ProviderOverride {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::uint16_t>> servers;
};
ProviderOverride& overrides() {
  static auto* o = new ProviderOverride();
  return *o;
}

std::optional<std::pair<std::string, std::uint16_t>> overridden(const std::string& provider) {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  auto it = o.servers.find(provider);
  if (it == o.servers.end()) return std::nullopt;
  return it->second;
}

std::expected<Live, std::string> connect_at(const Account& account, Clock::time_point (*now)()) {
  auto call = trace::begin(fmt::format("mail connect {}", account.provider));
  std::string host;
  std::uint16_t port = 993;
  if (account.server) {
    host = account.server->imap_host;
    port = account.server->imap_port;
  } else if (auto test = overridden(account.provider); test && provider_imap_host(account.provider)) {
    host = test->first;
    port = test->second;
  } else if (auto fixed = provider_imap_host(account.provider)) {
    host = *fixed;
  } else {
    return std::unexpected(fmt::format("provider_error: провайдер «{}» не поддерживается", account.provider));
  }
  trace::step("tcp+tls");
  auto stream = tls::MailTlsStream::connect(host, port, kConnectLimit);
  if (!stream) return std::unexpected(stream_failure(host, port, stream.error()));
  if (auto r = stream->set_read_timeout(kIoLimit); !r) {
    return std::unexpected(fmt::format("provider_error: таймауты соединения не заданы ({})", r.error()));
  }
  if (auto r = stream->set_write_timeout(kIoLimit); !r) {
    return std::unexpected(fmt::format("provider_error: таймауты соединения не заданы ({})", r.error()));
  }
  imap::Session session(imap::over_tls(std::move(*stream)));
  trace::step("greeting");
  if (auto g = session.read_greeting(); !g) {
    return std::unexpected(fmt::format("provider_error: {} не поздоровался ({})", host, g.error().text));
  }
  trace::step("login");
  auto login = account.password_auth ? session.login(account.address, account.secret)
                                     : session.authenticate_xoauth2(account.address, account.secret);
  if (!login) {
    // Transport failures keep their own words so a dead link during login is told from a refusal.
    if (login.error().kind == imap::Error::Kind::Transport) {
      return std::unexpected(fmt::format("provider_error: {} не ответил на вход ({})", host, login.error().text));
    }
    return std::unexpected(imap::describe(login.error()));
  }
  Live live{std::move(session), {}, std::nullopt, now()};
  trace::step("list");
  auto list = imap::folders(live.session);
  if (!list) return std::unexpected(list.error());
  live.folders = std::move(*list);
  return live;
}

Clock::time_point locked_now() { return now_locked(sessions()); }
Clock::time_point real_now() { return Clock::now(); }

// Steps 1 to 3 of the procedure; the caller holds the lock. Answers the entry or an error.
std::expected<Live*, std::string> entry_for(Sessions& s, const Account& account) {
  if (s.inconsistent) {
    drop_all(s, false);
    s.inconsistent = false;
    return std::unexpected(std::string(kInconsistent));
  }
  auto it = s.map.find(account.id);
  if (it != s.map.end() && now_locked(s) - it->second.last_used > kIdleLimit) {
    auto old = std::move(it->second);
    s.map.erase(it);
    old.session.logout();
  }
  it = s.map.find(account.id);
  if (it == s.map.end()) {
    auto live = connect_at(account, locked_now);
    if (!live) return std::unexpected(live.error());
    it = s.map.insert_or_assign(account.id, std::move(*live)).first;
  }
  return &it->second;
}

// Runs the work; an exception out of it makes the map untrustworthy.
std::optional<std::string> guarded(Sessions& s, const Work& work, Live& live, bool& threw) {
  try {
    return work(live);
  } catch (const std::exception& e) {
    trace::note("mail", fmt::format("работа с почтой прервалась: {}", e.what()));
  } catch (...) {
    trace::note("mail", "работа с почтой прервалась");
  }
  threw = true;
  s.inconsistent = true;
  return std::string(kInconsistent);
}

}  // namespace

std::expected<Live, std::string> connect(const Account& account) {
  return connect_at(account, sessions().clock ? locked_now : real_now);
}

std::optional<std::string> run_on_session_raw(const Account& account, const Work& work) {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  auto entry = entry_for(s, account);
  if (!entry) return entry.error();
  bool threw = false;
  auto failure = guarded(s, work, **entry, threw);
  if (threw) {
    // The session may be in the middle of a command: drop it (and everything else) without
    // LOGOUT and answer at once, so the next call starts clean instead of paying for this one.
    drop_all(s, false);
    s.inconsistent = false;
    return failure;
  }
  if (!failure) {
    (*entry)->last_used = now_locked(s);
    return std::nullopt;
  }
  if (!is_transport_failure(*failure)) return failure;

  trace::note("mail", fmt::format("перезапуск сессии после сбоя: {}", *failure));
  s.map.erase(account.id);  // without LOGOUT: the connection is gone
  auto fresh = connect_at(account, locked_now);
  if (!fresh) return fresh.error();
  auto second = guarded(s, work, *fresh, threw);
  if (threw) {
    drop_all(s, false);
    s.inconsistent = false;
    return second;
  }
  fresh->last_used = now_locked(s);
  s.map.insert_or_assign(account.id, std::move(*fresh));
  return second;
}

std::expected<std::vector<std::string>, std::string> probe(const Account& account) {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  auto entry = entry_for(s, account);
  if (!entry) return std::unexpected(entry.error());
  std::vector<std::string> names;
  for (const auto& f : (*entry)->folders) {
    if (f.selectable) names.push_back(f.name);
  }
  (*entry)->last_used = now_locked(s);
  return names;
}

void close(const std::string& id) {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  if (s.inconsistent) return;
  auto it = s.map.find(id);
  if (it == s.map.end()) return;
  auto live = std::move(it->second);
  s.map.erase(it);
  live.session.logout();
}

void shutdown() {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  if (s.inconsistent) return;
  drop_all(s, true);
}

bool is_transport_failure(std::string_view text) {
  auto lowered = velora_base::text::ascii_lower(text);
  for (std::string_view word : {"connection", "соединение", "broken pipe", "eof", "os error 10054", "не ответил"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  // The stream's own wording of a dead link ("end of stream", "timed out").
  return tls::classify_transport(text).has_value();
}

std::expected<std::string, std::string> resolve_folder_in(const std::vector<imap::Folder>& folders,
                                                          const std::optional<std::string>& name) {
  auto trimmed = name ? std::string(velora_base::text::trim(*name)) : std::string();
  if (trimmed.empty()) {
    for (const auto& f : folders) {
      if (f.role == profiles::FolderRole::Inbox) return f.raw;
    }
    return std::string("INBOX");
  }
  if (trimmed.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(std::string("not_found: в имени папки не бывает переводов строки"));
  }
  if (auto role = profiles::FolderRole::parse(trimmed)) {
    for (const auto& f : folders) {
      if (f.role && *f.role == *role) return f.raw;
    }
  }
  auto lowered = velora_base::text::ascii_lower(trimmed);
  for (const auto& f : folders) {
    if (velora_base::text::ascii_lower(f.name) == lowered || f.raw == trimmed) return f.raw;
  }
  std::string names;
  for (const auto& f : folders) {
    if (!f.selectable) continue;
    if (!names.empty()) names += ", ";
    names += f.name;
  }
  return std::unexpected(fmt::format("not_found: папки «{}» в ящике нет. Есть: {}", trimmed, names));
}

std::string display_name_of(const std::vector<imap::Folder>& folders, const std::string& raw) {
  for (const auto& f : folders) {
    if (f.raw == raw) return f.name;
  }
  return raw;
}

std::expected<std::string, std::string> Live::resolve_folder(const std::optional<std::string>& name) const {
  return resolve_folder_in(folders, name);
}

std::expected<void, std::string> Live::select(const std::string& raw) {
  if (selected && *selected == raw) return {};
  auto r = imap::select(session, raw);
  if (!r) return std::unexpected(imap::describe(r.error()));
  selected = raw;
  return {};
}

void set_clock_for_tests(std::function<Clock::time_point()> clock) {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  s.clock = std::move(clock);
}

void set_provider_imap_for_tests(const std::string& provider, const std::string& host, std::uint16_t port) {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  if (host.empty()) o.servers.erase(provider);
  else o.servers[provider] = {host, port};
}

std::size_t cached_sessions() {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  return s.map.size();
}

}  // namespace velora_lib::integrations::mail::engine
