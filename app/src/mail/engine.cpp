#include "velora_lib/integrations/mail/engine.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "velora_base/base64.hpp"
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

// One account's place in the cache. Its own lock is held for the whole of one operation on that
// account, network traffic included; other accounts have theirs, so a slow server holds up only
// its own mailbox.
struct Slot {
  std::timed_mutex mu;
  std::optional<Live> live;
};

struct Sessions {
  std::mutex mu;  // guards the map of slots only, never held across network traffic
  std::map<std::string, std::shared_ptr<Slot>> slots;
  std::function<Clock::time_point()> clock;
  Limits limits;
};

Sessions& sessions() {
  static auto* s = new Sessions();
  return *s;
}

Clock::time_point idle_now() {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  return s.clock ? s.clock() : Clock::now();
}

Limits current_limits() {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  return s.limits;
}

std::shared_ptr<Slot> slot_for(const std::string& id) {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  auto& slot = s.slots[id];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

std::vector<std::pair<std::string, std::shared_ptr<Slot>>> all_slots() {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  return {s.slots.begin(), s.slots.end()};
}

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

// A refusal of our LOGIN in words fit for the trace and the connection record: a server may
// echo the command it refused, password and all, so whatever it says there is never kept as
// sent. The secret, in every form it travelled in, is masked, and the text is kept short.
imap::Error without_secret(imap::Error error, const std::string& secret) {
  auto mask = [&](const std::string& form) {
    if (form.size() < 2) return;
    for (std::size_t pos = 0; (pos = error.text.find(form, pos)) != std::string::npos;) {
      error.text.replace(pos, form.size(), "***");
      pos += 3;
    }
  };
  auto q = imap::quoted(secret);
  mask(q.substr(1, q.size() - 2));
  mask(secret);
  mask(velora_base::base64::encode(secret));
  if (error.text.size() > 200) error.text = velora_base::text::repair_utf8(error.text.substr(0, 200)) + "…";
  return error;
}

// LOGOUT with a few seconds of its own: a server that stopped answering costs no more.
void logout_briefly(Live& live) {
  live.session.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  live.session.logout();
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

std::expected<Live, std::string> connect_at(const Account& account, Clock::time_point (*now)(),
                                           std::chrono::steady_clock::time_point deadline) {
  auto limits = current_limits();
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
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto stream = tls::MailTlsStream::connect(host, port, std::max(std::min<std::chrono::milliseconds>(limits.connect, left),
                                                                 std::chrono::milliseconds(1)));
  if (!stream) return std::unexpected(stream_failure(host, port, stream.error()));
  stream->set_deadline(deadline);
  if (auto r = stream->set_read_timeout(limits.io); !r) {
    return std::unexpected(fmt::format("provider_error: таймауты соединения не заданы ({})", r.error()));
  }
  if (auto r = stream->set_write_timeout(limits.io); !r) {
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
    return std::unexpected(imap::describe(without_secret(login.error(), account.secret)));
  }
  Live live{std::move(session), {}, std::nullopt, now()};
  trace::step("list");
  auto list = imap::folders(live.session);
  if (!list) return std::unexpected(list.error());
  live.folders = std::move(*list);
  return live;
}

// Runs the work; an exception out of it leaves the session in an unknown state.
std::optional<std::string> guarded(const Work& work, Live& live, bool& threw) {
  try {
    return work(live);
  } catch (const std::exception& e) {
    trace::note("mail", fmt::format("работа с почтой прервалась: {}", e.what()));
  } catch (...) {
    trace::note("mail", "работа с почтой прервалась");
  }
  threw = true;
  return std::string(kInconsistent);
}

// The words of a connection that is gone; a failure that holds none of them but tells of a read or
// write that waited out its time-out is a server gone silent, not a broken link.
bool names_lost_link(std::string_view text) {
  auto lowered = velora_base::text::ascii_lower(text);
  // Our own words for a read that waited out its time ("не ответил за 30 с") tell of silence.
  constexpr std::string_view kSilent = "не ответил за";
  for (auto at = lowered.find(kSilent); at != std::string::npos; at = lowered.find(kSilent, at)) {
    lowered.erase(at, kSilent.size());
  }
  for (std::string_view word : {"connection", "соединение", "broken pipe", "eof", "os error 10054", "не ответил"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

bool silence(std::string_view failure) {
  return tls::classify_transport(failure) == tls::TransportFailure::TimedOut && !names_lost_link(failure);
}

std::string over_time(std::chrono::milliseconds limit, const std::string& failure) {
  // Stopped by the deadline itself: the deadline is the whole story, whatever the server did.
  std::string_view reason = tls::is_deadline(failure) ? tls::kDeadline : std::string_view(failure);
  return fmt::format("provider_error: почтовый сервер не уложился в {} с, соединение закрыто ({})",
                     std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                     reason);
}

// The procedure shared by every operation and by probe (which has no reconnect step). `limit` is
// the whole operation's time, connect and reconnect included.
std::optional<std::string> run_procedure(const Account& account, const Work& work, bool reconnect,
                                         std::optional<std::chrono::milliseconds> limit) {
  auto limits = current_limits();
  auto budget = limit ? *limit : limits.operation;
  auto deadline = std::chrono::steady_clock::now() + budget;
  auto slot = slot_for(account.id);
  std::unique_lock lock(slot->mu, std::defer_lock);
  if (!lock.try_lock_until(deadline)) {
    return fmt::format("provider_error: ящик занят другой операцией, которая не закончилась за {} с; повторите вызов",
                       std::chrono::duration_cast<std::chrono::seconds>(budget).count());
  }
  auto past_deadline = [&] { return std::chrono::steady_clock::now() >= deadline; };

  if (slot->live && idle_now() - slot->live->last_used > kIdleLimit) {
    auto old = std::move(*slot->live);
    slot->live.reset();
    logout_briefly(old);
  }
  if (!slot->live) {
    auto live = connect_at(account, idle_now, deadline);
    if (!live) return past_deadline() ? over_time(budget, live.error()) : live.error();
    slot->live = std::move(*live);
  }
  slot->live->session.set_deadline(deadline);
  bool threw = false;
  auto failure = guarded(work, *slot->live, threw);
  if (threw) {
    // The session may be in the middle of a command: dropped without LOGOUT, and the call is
    // answered at once so the next one starts clean.
    slot->live.reset();
    return failure;
  }
  if (!failure) {
    slot->live->last_used = idle_now();
    return std::nullopt;
  }
  // A session whose answer could not be read to its end is as good as a lost connection.
  bool dead = slot->live->session.broken() || is_transport_failure(*failure);
  if (!dead) return failure;
  slot->live.reset();  // without LOGOUT: the connection is gone or out of step
  if (past_deadline()) return over_time(budget, *failure);
  if (!reconnect) return failure;
  // A server that stopped answering is asked nothing more: a repeat would only wait out the same
  // silence a second time, as one that would not stop answering would flood us again. A lost or
  // out-of-step connection is worth one fresh try.
  if (silence(*failure) || failure->starts_with(imap::kOverflow)) return failure;

  trace::note("mail", fmt::format("перезапуск сессии после сбоя: {}", *failure));
  auto fresh = connect_at(account, idle_now, deadline);
  if (!fresh) return past_deadline() ? over_time(budget, fresh.error()) : fresh.error();
  fresh->session.set_deadline(deadline);
  auto second = guarded(work, *fresh, threw);
  if (threw) return second;
  if (fresh->session.broken()) {
    return second && past_deadline() ? std::optional<std::string>(over_time(budget, *second)) : second;
  }
  fresh->last_used = idle_now();
  slot->live = std::move(*fresh);
  return second;
}

}  // namespace

std::expected<Live, std::string> connect(const Account& account) {
  return connect_at(account, idle_now, std::chrono::steady_clock::now() + current_limits().operation);
}

std::optional<std::string> run_on_session_raw(const Account& account, const Work& work,
                                              std::optional<std::chrono::milliseconds> limit) {
  return run_procedure(account, work, true, limit);
}

std::expected<std::vector<std::string>, std::string> probe(const Account& account) {
  std::vector<std::string> names;
  auto failure = run_procedure(account, [&](Live& live) -> std::optional<std::string> {
    for (const auto& f : live.folders) {
      if (f.selectable) names.push_back(f.name);
    }
    return std::nullopt;
  }, false, std::nullopt);
  if (failure) return std::unexpected(*failure);
  return names;
}

void close(const std::string& id) {
  std::shared_ptr<Slot> slot;
  {
    auto& s = sessions();
    std::lock_guard lock(s.mu);
    auto it = s.slots.find(id);
    if (it == s.slots.end()) return;
    slot = it->second;
  }
  std::unique_lock lock(slot->mu, std::defer_lock);
  if (!lock.try_lock_for(current_limits().operation)) return;
  if (!slot->live) return;
  auto live = std::move(*slot->live);
  slot->live.reset();
  logout_briefly(live);
}

void shutdown() {
  for (auto& [id, slot] : all_slots()) {
    std::unique_lock lock(slot->mu, std::defer_lock);
    if (!lock.try_lock_for(current_limits().operation)) continue;
    if (!slot->live) continue;
    auto live = std::move(*slot->live);
    slot->live.reset();
    logout_briefly(live);
  }
}

bool is_transport_failure(std::string_view text) {
  if (names_lost_link(text)) return true;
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
  // A folder named exactly so is the one meant, before any folder that only has that role.
  for (const auto& f : folders) {
    if (f.name == trimmed || f.raw == trimmed) return f.raw;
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

void set_limits_for_tests(const Limits& limits) {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  s.limits = limits;
}

void set_provider_imap_for_tests(const std::string& provider, const std::string& host, std::uint16_t port) {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  if (host.empty()) o.servers.erase(provider);
  else o.servers[provider] = {host, port};
}

std::size_t cached_sessions() {
  std::size_t n = 0;
  for (auto& [id, slot] : all_slots()) {
    std::lock_guard lock(slot->mu);
    if (slot->live) ++n;
  }
  return n;
}

}  // namespace velora_lib::integrations::mail::engine
