#pragma once
// The mail session engine: one logged-in IMAP session per connected account, kept for a run of
// agent steps so TCP, TLS and the login are paid once. Every mail operation is `run_on_session`
// with its own work; operations on one account run one at a time under that account's lock,
// network traffic included, while other accounts go on. Each operation has an overall deadline.
// Every entry point answers its result or one error text; nothing throws out.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora_lib/integrations/connection_types.hpp"
#include "velora_lib/integrations/mail/imap.hpp"

namespace velora_lib::integrations::mail::engine {

// Built per call from a connection record and its keychain secret; the engine never keeps it.
struct Account {
  std::string id;
  std::string provider;
  std::string address;  // also the login name
  std::string secret;   // the mailbox password or the OAuth access token
  std::optional<connections::CustomServer> server;
  bool password_auth = true;  // false: SASL XOAUTH2 with the token
};

using Clock = std::chrono::steady_clock;

// One cached session.
struct Live {
  imap::Session session;
  std::vector<imap::Folder> folders;  // read once at opening, never refreshed
  std::optional<std::string> selected;
  Clock::time_point last_used;

  std::expected<std::string, std::string> resolve_folder(const std::optional<std::string>& name) const;
  // SELECT unless the folder is already the selected one.
  std::expected<void, std::string> select(const std::string& raw);
};

// Idle sessions older than this are logged out and replaced by the next operation.
inline constexpr std::chrono::seconds kIdleLimit{300};

// Time limits: the TCP connect, each single read or write, and one whole operation (connect,
// login, commands and the one reconnect together). The whole-operation limit is what stops a
// server that answers one byte at a time, and it stays below the page's wait for a tool so the
// caller hears the engine's own answer.
struct Limits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds io{30'000};
  std::chrono::milliseconds operation{180'000};
};

inline constexpr const char* kInconsistent = "Почтовая сессия в несогласованном состоянии; повторите вызов";

// The fixed servers of the built-in providers (build settings).
std::optional<std::string> provider_imap_host(std::string_view provider);
std::optional<std::string> provider_smtp_host(std::string_view provider);

std::expected<Live, std::string> connect(const Account& account);
// Logs in (or reuses the cached session) and answers the selectable folders' display names.
std::expected<std::vector<std::string>, std::string> probe(const Account& account);
void close(const std::string& id);
void shutdown();

bool is_transport_failure(std::string_view text);
std::expected<std::string, std::string> resolve_folder_in(const std::vector<imap::Folder>& folders,
                                                          const std::optional<std::string>& name);
// The display name of a raw name, or the raw name itself.
std::string display_name_of(const std::vector<imap::Folder>& folders, const std::string& raw);

// The shared procedure: reuse or open the session, run the work, one reconnect after a broken
// connection. The work must bear being run twice.
using Work = std::function<std::optional<std::string>(Live&)>;  // an error text, or none
// `limit` replaces the whole-operation limit for this call (a shorter one for work that only
// follows up on something already done).
std::optional<std::string> run_on_session_raw(const Account& account, const Work& work,
                                              std::optional<std::chrono::milliseconds> limit = std::nullopt);

template <typename R>
std::expected<R, std::string> run_on_session(const Account& account,
                                             const std::function<std::expected<R, std::string>(Live&)>& work) {
  std::optional<R> result;
  auto error = run_on_session_raw(account, [&](Live& live) -> std::optional<std::string> {
    auto r = work(live);
    if (!r) return r.error();
    result = std::move(*r);
    return std::nullopt;
  });
  if (error) return std::unexpected(*error);
  return std::move(*result);
}

// Tests: the steady clock the idle limit is measured by (nullptr: the real one), and how many
// sessions are cached.
void set_clock_for_tests(std::function<Clock::time_point()> clock);
// Tests: short limits in place of the real ones (Limits{} restores them).
void set_limits_for_tests(const Limits& limits);
std::size_t cached_sessions();
// Tests: a built-in provider's IMAP server at a loopback peer (empty host: the built-in one again).
void set_provider_imap_for_tests(const std::string& provider, const std::string& host, std::uint16_t port);

}  // namespace velora_lib::integrations::mail::engine
