#pragma once
// The user's connected mail accounts: records in one JSON file of the data root, each account's
// secret (an application password or OAuth tokens) in the system keychain and never in the file.
// Every read-change-write of the file runs under one process-wide lock, so a mail tool noting an
// outcome cannot erase a connection saved at the same moment.
//
// Also the main window's commands (list, connect by password or OAuth, make default, remove), the
// OAuth return link taken from the command line, and `account_for`, which gives the mail tools a
// ready engine account. Everything blocks; it runs on the blocking pool and tool threads.

#include <cstdint>
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/integrations/connection_types.hpp"
#include "velora_lib/integrations/mail/engine.hpp"

namespace velora_lib::ipc {
class Router;
}
namespace velora_lib::state {
class Registry;
}

namespace velora_lib::integrations::connections {

using Json = nlohmann::ordered_json;

struct ConnectionRecord {
  std::string id;
  std::string provider;
  std::string kind;
  std::string account;
  std::string display_name;
  std::string auth;
  std::vector<std::string> scopes;
  std::uint64_t created_at = 0;
  std::uint64_t last_ok_at = 0;
  std::optional<std::string> last_error;
  bool default_ = false;  // "default" in the file
  std::optional<CustomServer> server;
  bool operator==(const ConnectionRecord&) const = default;
};

Json to_json(const ConnectionRecord& record);
std::expected<ConnectionRecord, std::string> record_from_json(const Json& value);

struct Registry {
  std::uint32_t version = 1;
  std::vector<ConnectionRecord> connections;

  std::expected<void, std::string> set_default(const std::string& id);
  std::optional<ConnectionRecord> remove(const std::string& id);
  ConnectionRecord upsert(ConnectionRecord record);
  std::optional<ConnectionRecord> resolve(const std::optional<std::string>& account, std::string_view kind) const;
};

std::expected<Registry, std::string> parse_registry(std::string_view text);
std::string serialise(const Registry& registry);

struct OauthSecret {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;
  bool operator==(const OauthSecret&) const = default;
};

std::expected<std::string, std::string> registry_path();
Registry load();
std::expected<void, std::string> save(const Registry& registry);
std::string new_id();
std::uint64_t now_ms();

// The lock every read-change-write of the file takes from load to save.
std::mutex& registry_lock();
// One read-change-write under the lock: `change` edits the loaded copy and answers whether it
// is to be saved, or an error (nothing saved).
std::expected<Registry, std::string> update(const std::function<std::expected<bool, std::string>(Registry&)>& change);

std::string password_key(std::string_view id);
std::string oauth_key(std::string_view id);
std::expected<std::optional<std::string>, std::string> read_password(std::string_view id);
std::expected<void, std::string> store_password(std::string_view id, std::string_view password);
std::expected<std::optional<OauthSecret>, std::string> read_oauth(std::string_view id);
std::expected<void, std::string> store_oauth(std::string_view id, const OauthSecret& tokens);
void forget_secrets(std::string_view id);

std::string human_error(std::string_view text);
void note_outcome(const std::string& id, const std::optional<std::string>& error);

// ---- account commands and resolution ----

std::string display_name_for(std::string_view provider);

// The one road to the backend: an authorised POST over the managed backend client, blocking.
std::expected<Json, std::string> call_backend(state::Registry& app, const std::string& path, const Json& body);

std::expected<ConnectionRecord, std::string> finish(const std::string& provider, const std::string& account,
                                                    const std::string& auth, std::vector<std::string> scopes,
                                                    const std::optional<OauthSecret>& tokens,
                                                    const std::optional<std::string>& password,
                                                    const std::optional<CustomServer>& server);
std::expected<mail::engine::Account, std::string> account_for(state::Registry& app,
                                                              const std::optional<std::string>& account);

// Command bodies (arguments as the router reads them).
std::expected<Json, std::string> connections_list();
std::expected<Json, std::string> connection_set_default(const std::string& id);
std::expected<void, std::string> connection_remove(const std::string& id);
std::expected<Json, std::string> imap_connect(const nlohmann::json& args);
// The custom server of imap_connect's arguments: only with both hosts; ports 993 and 465 by default.
std::optional<CustomServer> custom_server_from(const nlohmann::json& args);

// ---- OAuth ----

inline constexpr std::uint64_t kStartLifetimeMs = 600'000;
// How long the handler of links is waited for: one that fails says so at once (a failure under a
// loaded machine included), one still running then has opened the browser.
inline constexpr std::chrono::milliseconds kOpenerVerdict{5000};

bool check_provider(std::string_view provider);
bool check_authorize_url(std::string_view url);
struct Pkce {
  std::string verifier;   // 43 characters of unpadded base64url
  std::string challenge;  // base64url SHA-256 of the verifier
};
Pkce make_pkce();
std::string challenge_of(std::string_view verifier);
std::string deep_link_prefix();

// Opens the consent page with the desktop's handler for links (never through a shell), and says
// whether it failed: the handler not started, or ended with an error within a few seconds (a
// handler still running then has handed the link to a browser, or is the browser).
using OpenUrl = std::function<std::expected<void, std::string>(const std::string& url)>;
std::expected<void, std::string> open_in_browser(const std::string& url);

// Starts a connection: {"state", "authorize_url", "opened"}. A browser that did not open leaves the
// start pending all the same, with "opened" false: the person can open the link by hand and the
// return link completes it as ever.
std::expected<Json, std::string> oauth_begin(state::Registry& app, const std::string& provider,
                                             const OpenUrl& open = open_in_browser);
std::optional<std::string> oauth_pending_callback();
std::expected<Json, std::string> oauth_complete(state::Registry& app, const std::string& code,
                                                const std::string& state);

// Takes the first argument that is an OAuth return link: stored for the page and sent to every
// window as "oauth-callback" through `emit` (which the shell runs on its main thread).
using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;
bool accept_deep_link(const std::vector<std::string>& arguments, const Emit& emit);

// Tests: move the pending start's expiry (milliseconds since the epoch).
void set_pending_expiry_for_tests(std::uint64_t expires_at);

void register_commands(ipc::Router& router);

}  // namespace velora_lib::integrations::connections
