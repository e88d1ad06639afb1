#include "velora_lib/integrations/connections.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "stores/store_files.hpp"
#include "velora_base/disk_full.hpp"
#include "velora_base/os_error.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/backend.hpp"
#include "velora_lib/device.hpp"
#include "velora_lib/integrations/mail/mime.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/secure_store.hpp"
#include "velora_lib/state.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/flavor.hpp"
#include "velora_tools/trace.hpp"

#ifndef VELORA_MAILRU_BRAND
#define VELORA_MAILRU_BRAND "Mail.ru"
#endif

extern char** environ;

namespace velora_lib::integrations::connections {

namespace trace = velora_tools::trace;
namespace engine = mail::engine;

// ---- records ----

Json to_json(const ConnectionRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["provider"] = r.provider;
  j["kind"] = r.kind;
  j["account"] = r.account;
  j["display_name"] = r.display_name;
  j["auth"] = r.auth;
  j["scopes"] = r.scopes;
  j["created_at"] = r.created_at;
  j["last_ok_at"] = r.last_ok_at;
  if (r.last_error) j["last_error"] = *r.last_error;
  j["default"] = r.default_;
  if (r.server) {
    Json s = Json::object();
    s["imap_host"] = r.server->imap_host;
    s["imap_port"] = r.server->imap_port;
    s["smtp_host"] = r.server->smtp_host;
    s["smtp_port"] = r.server->smtp_port;
    j["server"] = std::move(s);
  }
  return j;
}

namespace {

std::expected<std::string, std::string> required_text(const Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("field `{}` is not a string", key));
  return it->get<std::string>();
}

template <typename N>
std::expected<N, std::string> number(const Json& v, const char* key, bool required) {
  auto it = v.find(key);
  if (it == v.end()) {
    if (required) return std::unexpected(fmt::format("missing field `{}`", key));
    return N{0};
  }
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    return std::unexpected(fmt::format("field `{}` is not an unsigned integer", key));
  }
  auto n = it->get<std::uint64_t>();
  if (n > std::numeric_limits<N>::max()) return std::unexpected(fmt::format("field `{}` is out of range", key));
  return static_cast<N>(n);
}

std::expected<CustomServer, std::string> server_from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("field `server` is not an object"));
  CustomServer s;
  auto ih = required_text(v, "imap_host");
  if (!ih) return std::unexpected(ih.error());
  auto ip = number<std::uint16_t>(v, "imap_port", true);
  if (!ip) return std::unexpected(ip.error());
  auto sh = required_text(v, "smtp_host");
  if (!sh) return std::unexpected(sh.error());
  auto sp = number<std::uint16_t>(v, "smtp_port", true);
  if (!sp) return std::unexpected(sp.error());
  return CustomServer{*ih, *ip, *sh, *sp};
}

}  // namespace

std::expected<ConnectionRecord, std::string> record_from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("a connection is not an object"));
  ConnectionRecord r;
  for (auto [key, field] : {std::pair{"id", &r.id}, std::pair{"provider", &r.provider}, std::pair{"kind", &r.kind},
                            std::pair{"account", &r.account}, std::pair{"display_name", &r.display_name},
                            std::pair{"auth", &r.auth}}) {
    auto t = required_text(v, key);
    if (!t) return std::unexpected(t.error());
    *field = std::move(*t);
  }
  if (auto it = v.find("scopes"); it != v.end()) {
    if (!it->is_array()) return std::unexpected(std::string("field `scopes` is not an array"));
    for (const auto& s : *it) {
      if (!s.is_string()) return std::unexpected(std::string("field `scopes` holds a non-string"));
      r.scopes.push_back(s.get<std::string>());
    }
  }
  auto created = number<std::uint64_t>(v, "created_at", false);
  if (!created) return std::unexpected(created.error());
  r.created_at = *created;
  auto ok = number<std::uint64_t>(v, "last_ok_at", false);
  if (!ok) return std::unexpected(ok.error());
  r.last_ok_at = *ok;
  if (auto it = v.find("last_error"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("field `last_error` is not a string"));
    r.last_error = it->get<std::string>();
  }
  if (auto it = v.find("default"); it != v.end()) {
    if (!it->is_boolean()) return std::unexpected(std::string("field `default` is not a boolean"));
    r.default_ = it->get<bool>();
  }
  if (auto it = v.find("server"); it != v.end() && !it->is_null()) {
    auto s = server_from_json(*it);
    if (!s) return std::unexpected(s.error());
    r.server = *s;
  }
  return r;
}

std::expected<Registry, std::string> parse_registry(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!j.is_object()) return std::unexpected(std::string("the registry is not an object"));
  Registry reg;
  auto version = number<std::uint32_t>(j, "version", true);
  if (!version) return std::unexpected(version.error());
  reg.version = *version;
  if (auto it = j.find("connections"); it != j.end()) {
    if (!it->is_array()) return std::unexpected(std::string("field `connections` is not an array"));
    for (const auto& c : *it) {
      auto r = record_from_json(c);
      if (!r) return std::unexpected(r.error());
      reg.connections.push_back(std::move(*r));
    }
  }
  return reg;
}

std::string serialise(const Registry& registry) {
  Json j = Json::object();
  j["version"] = registry.version;
  j["connections"] = Json::array();
  for (const auto& r : registry.connections) j["connections"].push_back(to_json(r));
  return j.dump(2, ' ', false, Json::error_handler_t::strict);
}

// ---- registry rules ----

namespace {

bool same_address(std::string_view a, std::string_view b) {
  return velora_base::text::ascii_lower(a) == velora_base::text::ascii_lower(b);
}

void ensure_default(std::vector<ConnectionRecord>& list, const std::string& kind) {
  bool any = false;
  for (const auto& r : list) any = any || (r.kind == kind && r.default_);
  if (any) return;
  for (auto& r : list) {
    if (r.kind == kind) {
      r.default_ = true;
      return;
    }
  }
}

}  // namespace

std::expected<void, std::string> Registry::set_default(const std::string& id) {
  auto it = std::find_if(connections.begin(), connections.end(), [&](const auto& r) { return r.id == id; });
  if (it == connections.end()) return std::unexpected(fmt::format("Подключение {} не найдено", id));
  auto kind = it->kind;
  for (auto& r : connections) {
    if (r.kind == kind) r.default_ = r.id == id;
  }
  return {};
}

std::optional<ConnectionRecord> Registry::remove(const std::string& id) {
  auto it = std::find_if(connections.begin(), connections.end(), [&](const auto& r) { return r.id == id; });
  if (it == connections.end()) return std::nullopt;
  auto removed = *it;
  connections.erase(it);
  ensure_default(connections, removed.kind);
  return removed;
}

ConnectionRecord Registry::upsert(ConnectionRecord record) {
  auto it = std::find_if(connections.begin(), connections.end(), [&](const auto& r) {
    return r.provider == record.provider && r.kind == record.kind && same_address(r.account, record.account);
  });
  if (it != connections.end()) {
    record.created_at = it->created_at;
    record.default_ = it->default_;
    *it = record;
  } else {
    record.default_ = std::none_of(connections.begin(), connections.end(),
                                   [&](const auto& r) { return r.kind == record.kind; });
    connections.push_back(record);
  }
  ensure_default(connections, record.kind);
  for (const auto& r : connections) {
    if (r.id == record.id) return r;
  }
  return record;
}

std::optional<ConnectionRecord> Registry::resolve(const std::optional<std::string>& account,
                                                  std::string_view kind) const {
  auto wanted = account ? std::string(velora_base::text::trim(*account)) : std::string();
  if (!wanted.empty()) {
    for (const auto& r : connections) {
      if (r.kind != kind) continue;
      if (r.id == wanted || same_address(r.account, wanted) || same_address(r.display_name, wanted)) return r;
    }
    return std::nullopt;
  }
  for (const auto& r : connections) {
    if (r.kind == kind && r.default_) return r;
  }
  for (const auto& r : connections) {
    if (r.kind == kind) return r;
  }
  return std::nullopt;
}

// ---- the file ----

std::expected<std::string, std::string> registry_path() {
  auto p = velora_tools::app_data_file(std::getenv("VELORA_E2E") ? "connections-e2e.json" : "connections.json");
  if (!p) return std::unexpected(std::string("Каталог данных приложения недоступен"));
  return p->string();
}

namespace {

// A registry is a few kilobytes; one far larger is not ours to hold in memory.
constexpr std::uintmax_t kMaxRegistryBytes = 16u << 20;

// The registry as it is on disk. A file that is not a registry (damaged JSON, bytes that are not
// UTF-8, far too large) is moved aside as `.broken` and the registry starts empty; a file that is
// there but cannot be read, or could not be moved aside, is an error: nothing may be saved over
// accounts that were never loaded.
std::expected<Registry, std::string> load_checked() {
  auto path = registry_path();
  if (!path) return Registry{};
  auto text = store_files::read_regular(*path, kMaxRegistryBytes);
  std::string problem;
  if (!text) {
    if (text.error() == ENOENT) return Registry{};
    if (text.error() != EFBIG) {
      return std::unexpected(fmt::format("Реестр подключений не читается: {}", velora_base::os_error_text(text.error())));
    }
    problem = fmt::format("the file is larger than {} bytes", kMaxRegistryBytes);
  } else if (!velora_base::text::is_valid_utf8(*text)) {
    problem = "the file is not UTF-8 text";
  } else {
    auto reg = parse_registry(*text);
    if (reg) return *reg;
    problem = reg.error();
  }
  trace::note("connections", fmt::format("реестр не читается ({}), файл сохранён как .broken", problem));
  std::filesystem::path broken(*path);
  broken.replace_extension("broken");
  if (::rename(path->c_str(), broken.c_str()) != 0) {
    return std::unexpected(fmt::format("Реестр подключений не читается и не отложен: {}",
                                       velora_base::os_error_text(errno)));
  }
  return Registry{};
}

}  // namespace

Registry load() {
  auto reg = load_checked();
  return reg ? std::move(*reg) : Registry{};
}

std::expected<void, std::string> save(const Registry& registry) {
  auto path = registry_path();
  if (!path) return std::unexpected(path.error());
  std::string bytes;
  try {
    bytes = serialise(registry);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Реестр подключений не сериализуется: {}", e.what()));
  }
  std::filesystem::path tmp(*path);
  tmp.replace_extension("json.tmp");
  velora_tools::AtomicWriteOptions options;
  options.temp_path = tmp;
  options.bare_os_error = true;
  if (auto w = velora_tools::write_file_atomic(*path, bytes, options); !w) {
    // A full disk is said in its own sentence, which already names the registry's file.
    if (velora_base::is_disk_full(std::string_view(w.error()))) return std::unexpected(w.error());
    return std::unexpected(fmt::format("Реестр подключений не записан: {}", w.error()));
  }
  return {};
}

std::mutex& registry_lock() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::expected<Registry, std::string> update(
    const std::function<std::expected<bool, std::string>(Registry&)>& change) {
  std::lock_guard lock(registry_lock());
  auto reg = load_checked();
  if (!reg) return std::unexpected(reg.error());
  auto changed = change(*reg);
  if (!changed) return std::unexpected(changed.error());
  if (*changed) {
    if (auto s = save(*reg); !s) return std::unexpected(s.error());
  }
  return std::move(*reg);
}

std::string new_id() {
  auto uuid = device::new_uuid();
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex.push_back(c);
  }
  return "c_" + hex.substr(0, 12);
}

std::uint64_t now_ms() { return backend::now_ms(); }

// ---- keychain ----

std::string password_key(std::string_view id) {
  return secure_store::key_for(fmt::format("connection/{}/password", id));
}
std::string oauth_key(std::string_view id) { return secure_store::key_for(fmt::format("connection/{}/oauth", id)); }

std::expected<std::optional<std::string>, std::string> read_password(std::string_view id) {
  return secure_store::read(password_key(id));
}

std::expected<void, std::string> store_password(std::string_view id, std::string_view password) {
  return secure_store::write(password_key(id), password);
}

std::expected<std::optional<OauthSecret>, std::string> read_oauth(std::string_view id) {
  auto raw = secure_store::read(oauth_key(id));
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<OauthSecret>{};
  try {
    auto j = Json::parse(**raw);
    if (!j.is_object()) throw std::runtime_error("not an object");
    OauthSecret s;
    auto at = j.find("access_token");
    if (at == j.end() || !at->is_string()) throw std::runtime_error("missing field `access_token`");
    s.access_token = at->get<std::string>();
    if (auto rt = j.find("refresh_token"); rt != j.end()) {
      if (!rt->is_string()) throw std::runtime_error("field `refresh_token` is not a string");
      s.refresh_token = rt->get<std::string>();
    }
    auto exp = number<std::uint64_t>(j, "expires_at", false);
    if (!exp) throw std::runtime_error(exp.error());
    s.expires_at = *exp;
    return std::optional<OauthSecret>(s);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Токены в хранилище повреждены: {}", e.what()));
  }
}

std::expected<void, std::string> store_oauth(std::string_view id, const OauthSecret& tokens) {
  std::string text;
  try {
    Json j = Json::object();
    j["access_token"] = tokens.access_token;
    j["refresh_token"] = tokens.refresh_token;
    j["expires_at"] = tokens.expires_at;
    text = j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Токены не сериализуются: {}", e.what()));
  }
  return secure_store::write(oauth_key(id), text);
}

void forget_secrets(std::string_view id) {
  (void)secure_store::remove(oauth_key(id));
  (void)secure_store::remove(password_key(id));
}

// ---- outcomes ----

std::string human_error(std::string_view text) {
  auto starts = [&](std::string_view p) { return text.substr(0, p.size()) == p; };
  if (starts("reauth_required")) return "Доступ к ящику истёк — нужно переподключить";
  if (starts("not_found")) return "Папка не найдена";
  if (starts("provider_error")) return "Почтовый сервер не отвечает или отказал";
  // The first 200 characters, counted in code points.
  std::size_t pos = 0;
  for (int n = 0; n < 200 && pos < text.size(); ++n) {
    char32_t cp;
    auto len = velora_base::text::decode_utf8(text, pos, cp);
    pos += len ? len : 1;
  }
  return std::string(text.substr(0, pos));
}

void note_outcome(const std::string& id, const std::optional<std::string>& error) {
  (void)update([&](Registry& reg) -> std::expected<bool, std::string> {
    auto it = std::find_if(reg.connections.begin(), reg.connections.end(), [&](const auto& r) { return r.id == id; });
    if (it == reg.connections.end()) return false;
    if (error) {
      it->last_error = human_error(*error);
    } else {
      it->last_ok_at = now_ms();
      it->last_error.reset();
    }
    return true;
  });
}

// ---- account commands ----

std::string display_name_for(std::string_view provider) {
  if (provider == "yandex") return "Яндекс Почта";
  if (provider == "mailru") return VELORA_MAILRU_BRAND;
  return "Почта";
}

std::expected<Json, std::string> call_backend(state::Registry& app, const std::string& path, const Json& body) {
  auto client = app.try_get<backend::BackendState>();
  if (!client) return std::unexpected(std::string("Подключение ящиков доступно только в приложении с аккаунтом ВЕЛОРЫ"));
  auto reply = client->authorized("POST", path, backend::Value(body));
  if (!reply) return std::unexpected(reply.error().message);
  return Json(*reply);
}

namespace {

engine::Account engine_account(const ConnectionRecord& r, std::string secret) {
  return engine::Account{r.id, r.provider, r.account, std::move(secret), r.server, r.auth != "oauth"};
}

}  // namespace

std::expected<ConnectionRecord, std::string> finish(const std::string& provider, const std::string& account,
                                                    const std::string& auth, std::vector<std::string> scopes,
                                                    const std::optional<OauthSecret>& tokens,
                                                    const std::optional<std::string>& password,
                                                    const std::optional<CustomServer>& server) {
  auto display = display_name_for(provider);
  std::string id;
  bool fresh = false;
  {
    std::lock_guard lock(registry_lock());
    auto reg = load();
    auto it = std::find_if(reg.connections.begin(), reg.connections.end(), [&](const auto& r) {
      return r.provider == provider && same_address(r.account, account);
    });
    fresh = it == reg.connections.end();
    id = fresh ? new_id() : it->id;
  }
  forget_secrets(id);
  std::string secret;
  if (tokens) {
    if (auto s = store_oauth(id, *tokens); !s) return std::unexpected(s.error());
    secret = tokens->access_token;
  } else if (password) {
    if (auto s = store_password(id, *password); !s) return std::unexpected(s.error());
    secret = *password;
  } else {
    return std::unexpected(std::string("Нечем входить в ящик: нет ни токена, ни пароля"));
  }
  if (account.find('@') == std::string::npos) {
    forget_secrets(id);
    return std::unexpected(std::string("Провайдер не назвал адрес ящика. Введите адрес вручную в «Подключениях»"));
  }
  engine::Account probe_account{id, provider, account, secret, server, auth != "oauth"};
  // A session still cached for this id logged in with the old secret: the new one is tested by a
  // login of its own, or a wrong password would pass on the old session.
  engine::close(id);
  if (auto p = engine::probe(probe_account); !p) {
    forget_secrets(id);
    engine::close(id);
    trace::note("connections", fmt::format("проверка ящика не прошла: {}", p.error()));
    return std::unexpected(human_error(p.error()));
  }
  ConnectionRecord record{id, provider, "mail", account, display, auth, std::move(scopes),
                          now_ms(), now_ms(), std::nullopt, false, server};
  ConnectionRecord stored;
  auto saved = update([&](Registry& reg) -> std::expected<bool, std::string> {
    stored = reg.upsert(record);
    return true;
  });
  if (!saved) {
    // No record names a new id's secrets: they would stay in the keychain with nothing to find them.
    if (fresh) forget_secrets(id);
    return std::unexpected(saved.error());
  }
  return stored;
}

std::expected<engine::Account, std::string> account_for(state::Registry& app,
                                                        const std::optional<std::string>& account) {
  std::optional<ConnectionRecord> record;
  {
    std::lock_guard lock(registry_lock());
    record = load().resolve(account, "mail");
  }
  if (!record) {
    if (account && !velora_base::text::trim(*account).empty()) {
      return std::unexpected(fmt::format("needs_connection: ящик «{}» не подключён", *account));
    }
    return std::unexpected(std::string("needs_connection: Почта не подключена: вызови email_connect"));
  }
  if (record->auth != "oauth") {
    auto pw = read_password(record->id);
    if (!pw) return std::unexpected(pw.error());
    if (!*pw) {
      return std::unexpected(
          std::string("reauth_required: пароль ящика не найден в хранилище — переподключите почту"));
    }
    return engine_account(*record, **pw);
  }
  auto tokens = read_oauth(record->id);
  if (!tokens) return std::unexpected(tokens.error());
  if (!*tokens) {
    return std::unexpected(std::string("reauth_required: токен ящика не найден в хранилище — переподключите почту"));
  }
  auto t = **tokens;
  const std::string expired = "reauth_required: доступ к ящику истёк — переподключите почту";
  if (t.expires_at != 0 && t.expires_at <= now_ms() + 60'000) {
    if (t.refresh_token.empty()) return std::unexpected(expired);
    Json body = Json::object();
    body["device_id"] = device::device_id();
    body["refresh_token"] = t.refresh_token;
    auto reply = call_backend(app, fmt::format("/oauth/{}/refresh", record->provider), body);
    if (!reply) return std::unexpected(fmt::format("reauth_required: {}", reply.error()));
    std::string access;
    if (auto it = reply->find("access_token"); reply->is_object() && it != reply->end() && it->is_string()) {
      access = it->get<std::string>();
    }
    if (access.empty()) return std::unexpected(expired);
    std::uint64_t expires_in = 0;
    if (auto it = reply->find("expires_in"); it != reply->end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      expires_in = it->get<std::uint64_t>();
    }
    OauthSecret fresh{access, t.refresh_token, expires_in ? now_ms() + expires_in * 1000 : 0};
    if (auto it = reply->find("refresh_token"); it != reply->end() && it->is_string()) {
      fresh.refresh_token = it->get<std::string>();
    }
    if (auto s = store_oauth(record->id, fresh); !s) return std::unexpected(s.error());
    t = fresh;
  }
  return engine_account(*record, t.access_token);
}

std::expected<Json, std::string> connections_list() {
  Registry reg;
  {
    std::lock_guard lock(registry_lock());
    reg = load();
  }
  Json out = Json::array();
  for (const auto& r : reg.connections) out.push_back(to_json(r));
  return out;
}

std::expected<Json, std::string> connection_set_default(const std::string& id) {
  auto reg = update([&](Registry& r) -> std::expected<bool, std::string> {
    if (auto s = r.set_default(id); !s) return std::unexpected(s.error());
    return true;
  });
  if (!reg) return std::unexpected(reg.error());
  Json out = Json::array();
  for (const auto& r : reg->connections) out.push_back(to_json(r));
  return out;
}

std::expected<void, std::string> connection_remove(const std::string& id) {
  engine::close(id);
  forget_secrets(id);
  auto reg = update([&](Registry& r) -> std::expected<bool, std::string> {
    if (!r.remove(id)) return std::unexpected(fmt::format("Подключение {} не найдено", id));
    return true;
  });
  if (!reg) return std::unexpected(reg.error());
  return {};
}

namespace {

std::optional<std::string> text_of(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The refusal of a provider id, quoting its first 32 characters: a cut by bytes would show half as
// many Cyrillic letters and could end inside one.
std::string unknown_provider(std::string_view provider) {
  return fmt::format("Неизвестный провайдер подключения: «{}»",
                     mail::mime::clip(velora_base::text::repair_utf8(provider), 32).first);
}

std::optional<CustomServer> custom_server_from(const nlohmann::json& args) {
  auto port = [&](const char* key, std::uint16_t fallback) -> std::uint16_t {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()) return fallback;
    return static_cast<std::uint16_t>(it->get<std::uint64_t>());
  };
  auto imap_host = text_of(args, "imapHost");
  auto smtp_host = text_of(args, "smtpHost");
  if (!imap_host || !smtp_host) return std::nullopt;
  return CustomServer{*imap_host, port("imapPort", 993), *smtp_host, port("smtpPort", 465)};
}

std::expected<Json, std::string> imap_connect(const nlohmann::json& args) {
  auto provider = text_of(args, "provider").value_or("");
  if (!check_provider(provider)) {
    return std::unexpected(unknown_provider(provider));
  }
  auto address = std::string(velora_base::text::trim(text_of(args, "address").value_or("")));
  if (address.empty() || address.find('@') == std::string::npos) {
    return std::unexpected(std::string("Нужен адрес ящика целиком, вида name@yandex.ru"));
  }
  // Kept exactly as typed: blanks around a password are part of it.
  auto password = text_of(args, "password").value_or("");
  if (velora_base::text::trim(password).empty()) {
    return std::unexpected(std::string("Нужен пароль приложения из настроек ящика"));
  }
  auto r = finish(provider, address, "app_password", {"mail"}, std::nullopt, password, custom_server_from(args));
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

// ---- OAuth ----

namespace {

std::string base64url(const unsigned char* bytes, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (n - i == 1) {
    unsigned v = bytes[i] << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63]};
  } else if (n - i == 2) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]};
  }
  return out;
}

struct Started {
  std::string state;
  std::string provider;
  std::string verifier;
  std::uint64_t expires_at = 0;
};

struct OauthState {
  std::mutex started_mu;
  std::optional<Started> started;
  std::mutex pending_mu;
  std::optional<std::string> pending;
};

OauthState& oauth_state() {
  static auto* s = new OauthState();
  return *s;
}

}  // namespace

bool check_provider(std::string_view provider) {
  if (provider.empty() || provider.size() > 32) return false;
  return std::all_of(provider.begin(), provider.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool check_authorize_url(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return false;
  bool ok = false;
  std::string text(url);
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      ok = scheme && std::string_view(scheme) == "https" && host && *host;
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(h);
  return ok;
}

std::string challenge_of(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

Pkce make_pkce() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system's generator refusing is not something to carry on from with a weak verifier.
    throw std::runtime_error("random generator failed");
  }
  Pkce p;
  p.verifier = base64url(bytes, sizeof bytes);
  p.challenge = challenge_of(p.verifier);
  return p;
}

std::string deep_link_prefix() {
  return velora_tools::flavor::current() == 1 ? "velora-stand://" : "velora://";
}

std::expected<void, std::string> open_in_browser(const std::string& url) {
  // The link goes to xdg-open as one argument of an argument vector: no shell ever reads it.
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(fmt::format("Не удалось открыть браузер: {}", velora_base::os_error_text(rc)));
  // xdg-open ends at once when it hands the link over, with an error when nothing could take it
  // (no browser, no handler); where it starts the browser itself it lasts as long as the browser.
  // So its end is waited for a few seconds: an error by then is the answer, a run past them a
  // browser that opened. It is reaped whenever it ends.
  struct Ending {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<int> status;
  };
  auto ending = std::make_shared<Ending>();
  std::thread([pid, ending] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(ending->mutex);
      ending->status = status;
    }
    ending->ended.notify_all();
  }).detach();
  std::unique_lock lock(ending->mutex);
  if (!ending->ended.wait_for(lock, kOpenerVerdict, [&] { return ending->status.has_value(); })) return {};
  const int status = *ending->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return std::unexpected(fmt::format("Не удалось открыть браузер: xdg-open прерван сигналом {}", WTERMSIG(status)));
  return std::unexpected(fmt::format("Не удалось открыть браузер: xdg-open завершился с кодом {}", WEXITSTATUS(status)));
}

std::expected<Json, std::string> oauth_begin(state::Registry& app, const std::string& provider, const OpenUrl& open) {
  if (!check_provider(provider)) {
    return std::unexpected(unknown_provider(provider));
  }
  auto pkce = make_pkce();
  Json body = Json::object();
  body["code_challenge"] = pkce.challenge;
  body["device_id"] = device::device_id();
  auto reply = call_backend(app, fmt::format("/oauth/{}/start", provider), body);
  if (!reply) return std::unexpected(reply.error());
  auto state = reply->is_object() ? reply->find("state") : reply->end();
  if (!reply->is_object() || state == reply->end() || !state->is_string()) {
    return std::unexpected(std::string("Сервер не вернул state подключения"));
  }
  auto url = reply->find("authorize_url");
  if (url == reply->end() || !url->is_string()) return std::unexpected(std::string("Сервер не вернул ссылку согласия"));
  if (!check_authorize_url(url->get<std::string>())) {
    return std::unexpected(std::string("Сервер прислал ссылку согласия не на https — подключение не начато"));
  }
  {
    auto& s = oauth_state();
    std::lock_guard lock(s.started_mu);
    s.started = Started{state->get<std::string>(), provider, pkce.verifier, now_ms() + kStartLifetimeMs};
  }
  // A browser that did not open ends nothing: the start stays pending for the link opened by hand.
  auto opened = open(url->get<std::string>());
  if (!opened) trace::note("connections", fmt::format("браузер не открылся: {}", opened.error()));
  Json out = Json::object();
  out["state"] = state->get<std::string>();
  out["authorize_url"] = url->get<std::string>();
  out["opened"] = opened.has_value();
  return out;
}

std::optional<std::string> oauth_pending_callback() {
  auto& s = oauth_state();
  std::lock_guard lock(s.pending_mu);
  auto out = std::move(s.pending);
  s.pending.reset();
  return out;
}

std::expected<Json, std::string> oauth_complete(state::Registry& app, const std::string& code,
                                                const std::string& state) {
  std::optional<Started> started;
  {
    auto& s = oauth_state();
    std::lock_guard lock(s.started_mu);
    started = std::move(s.started);
    s.started.reset();
  }
  if (!started || started->state != state || now_ms() >= started->expires_at) {
    return std::unexpected(std::string("Подключение устарело: нажмите «Подключить» ещё раз"));
  }
  Json body = Json::object();
  body["code"] = std::string(velora_base::text::trim(code));
  body["code_verifier"] = started->verifier;
  body["device_id"] = device::device_id();
  body["state"] = state;
  auto reply = call_backend(app, fmt::format("/oauth/{}/callback", started->provider), body);
  if (!reply) return std::unexpected(reply.error());
  auto field = [&](const char* key) -> const Json* {
    if (!reply->is_object()) return nullptr;
    auto it = reply->find(key);
    return it == reply->end() ? nullptr : &*it;
  };
  auto* access = field("access_token");
  if (!access || !access->is_string() || access->get<std::string>().empty()) {
    return std::unexpected(std::string("Провайдер не выдал доступ к ящику"));
  }
  std::uint64_t expires_at = 0;
  if (auto* e = field("expires_in"); e && e->is_number_integer() && e->get<std::int64_t>() > 0) {
    expires_at = now_ms() + e->get<std::uint64_t>() * 1000;
  }
  OauthSecret tokens{access->get<std::string>(), "", expires_at};
  if (auto* r = field("refresh_token"); r && r->is_string()) tokens.refresh_token = r->get<std::string>();
  std::vector<std::string> scopes;
  if (auto* sc = field("scope"); sc && sc->is_string()) {
    std::istringstream words(sc->get<std::string>());
    for (std::string w; words >> w;) scopes.push_back(w);
  }
  std::string account;
  if (auto* a = field("account"); a && a->is_string()) account = a->get<std::string>();
  auto r = finish(started->provider, account, "oauth", std::move(scopes), tokens, std::nullopt, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

bool accept_deep_link(const std::vector<std::string>& arguments, const Emit& emit) {
  auto prefix = deep_link_prefix();
  for (const auto& arg : arguments) {
    // Kept as given (only trimmed and made valid UTF-8): the link is data for the page and never
    // reaches a shell.
    auto trimmed = velora_base::text::repair_utf8(velora_base::text::trim(arg));
    if (velora_base::text::ascii_lower(trimmed).rfind(prefix, 0) != 0) continue;
    trace::note("connections", "пришла ссылка возврата OAuth");
    {
      auto& s = oauth_state();
      std::lock_guard lock(s.pending_mu);
      s.pending = trimmed;
    }
    if (emit) emit("oauth-callback", nlohmann::json(trimmed));
    return true;
  }
  return false;
}

void set_pending_expiry_for_tests(std::uint64_t expires_at) {
  auto& s = oauth_state();
  std::lock_guard lock(s.started_mu);
  if (s.started) s.started->expires_at = expires_at;
}

// ---- the main window's commands ----

namespace {

ipc::Result answer(std::expected<Json, std::string> r) {
  if (r) return nlohmann::json(*r);
  return std::unexpected(nlohmann::json(r.error()));
}

std::string text_arg(const ipc::Call& call, const char* key) { return call.args.at(key).get<std::string>(); }

}  // namespace

void register_commands(ipc::Router& router) {
  // Async commands run on the blocking pool (the router spawns them there).
  router.handle("connections_list", [](const ipc::Call&) { return answer(connections_list()); });
  router.handle("connection_set_default",
                [](const ipc::Call& call) { return answer(connection_set_default(text_arg(call, "id"))); });
  router.handle("connection_remove", [](const ipc::Call& call) -> ipc::Result {
    auto r = connection_remove(text_arg(call, "id"));
    if (!r) return std::unexpected(nlohmann::json(r.error()));
    return nullptr;
  });
  router.handle("imap_connect", [](const ipc::Call& call) { return answer(imap_connect(call.args)); });
  router.handle("oauth_begin",
                [](const ipc::Call& call) { return answer(oauth_begin(call.states, text_arg(call, "provider"))); });
  router.handle("oauth_pending_callback", [](const ipc::Call&) -> ipc::Result {
    auto link = oauth_pending_callback();
    return link ? nlohmann::json(*link) : nlohmann::json(nullptr);
  });
  router.handle("oauth_complete", [](const ipc::Call& call) {
    return answer(oauth_complete(call.states, text_arg(call, "code"), text_arg(call, "state")));
  });
}

}  // namespace velora_lib::integrations::connections
