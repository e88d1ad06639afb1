// Mail connections against real peers: a gnome-keyring-daemon in a private D-Bus session
// (run-with-keyring.sh) holds the secrets, a private Dovecot checks passwords, the fault peer takes
// XOAUTH2, and the fake backend plays the OAuth side (it checks the PKCE challenge).

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "backend/backend_support.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/integrations/connections.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_lib/secure_store.hpp"
#include "velora_lib/state.hpp"
#include "velora_testing/mail_peers.hpp"
#include "velora_tools/trace.hpp"

namespace {

namespace conn = velora_lib::integrations::connections;
namespace engine = velora_lib::integrations::mail::engine;
namespace store = velora_lib::secure_store;
using velora_testing::mail::Dovecot;
using velora_testing::mail::PythonPeer;
using velora_testing::mail::TrustCa;
using velora_testing::mail::read_file;
using Json = nlohmann::json;

std::optional<std::string> secret(const std::string& key) {
  auto r = store::read(key);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::nullopt;
}

std::string registry_text() { return read_file(*conn::registry_path()); }

class Connections : public ::testing::Test {
 protected:
  void TearDown() override { engine::shutdown(); }
  Json connect_args(std::string address, std::string password) {
    return {{"provider", "custom"}, {"address", address}, {"password", password}, {"imapHost", "localhost"},
            {"imapPort", server.port()}, {"smtpHost", "localhost"}};
  }
  velora_testing::TempHome home;
  Dovecot server;
  TrustCa trust{server.ca()};
};

TEST_F(Connections, APasswordConnectionLivesInTheKeychainAndNeverInTheFile) {
  const std::string password = "  secret";  // Dovecot knows "secret": blanks are kept, so this fails
  auto refused = conn::imap_connect(connect_args("user@example.test", password));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Доступ к ящику истёк — нужно переподключить");
  EXPECT_FALSE(std::filesystem::exists(*conn::registry_path()));

  auto r = conn::imap_connect(connect_args(" user@example.test ", "secret"));
  ASSERT_TRUE(r) << r.error();
  const std::string id = (*r)["id"];
  EXPECT_TRUE(id.starts_with("c_") && id.size() == 14) << id;
  EXPECT_EQ((*r)["account"], "user@example.test");
  EXPECT_EQ((*r)["display_name"], "Почта");
  EXPECT_EQ((*r)["auth"], "app_password");
  EXPECT_EQ((*r)["default"], true);
  EXPECT_EQ((*r)["server"]["smtp_port"], 465);  // no SMTP port given
  EXPECT_EQ(secret(conn::password_key(id)), "secret");
  EXPECT_EQ(registry_text().find("secret"), std::string::npos);
  EXPECT_FALSE(conn::read_oauth(id).value());
  // The probe's session stays cached for the agent; the last task's end logs it out.
  EXPECT_EQ(engine::cached_sessions(), 1u);
  velora_lib::lifecycle::close_mail_sessions();
  EXPECT_EQ(engine::cached_sessions(), 0u);
  EXPECT_TRUE(velora_testing::mail::wait_for([&] { return read_file(server.log()).find("Logged out") != std::string::npos; }));

  // The listing the page reads, in file order and key order.
  auto list = conn::connections_list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : (*list)[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "kind", "account", "display_name", "auth", "scopes",
                                            "created_at", "last_ok_at", "default", "server"}));

  // The same mailbox in other letter case keeps its id, creation time and default flag.
  auto created = (*r)["created_at"].get<std::uint64_t>();
  auto other = conn::imap_connect({{"provider", "custom"}, {"address", "other@example.test"},
                                   {"password", "пароль \"с\" кавычками"}, {"imapHost", "localhost"},
                                   {"imapPort", server.port()}, {"smtpHost", "localhost"}});
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ((*other)["default"], false);
  auto again = conn::imap_connect(connect_args("USER@Example.test", "secret"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["id"], id);
  EXPECT_EQ((*again)["created_at"].get<std::uint64_t>(), created);
  EXPECT_EQ((*again)["default"], true);
  EXPECT_EQ((*again)["account"], "USER@Example.test");

  // A wrong password on reconnecting: the short text, no secret left, the record untouched.
  auto before = registry_text();
  auto wrong = conn::imap_connect(connect_args("user@example.test", "wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Доступ к ящику истёк — нужно переподключить");
  EXPECT_FALSE(secret(conn::password_key(id)));
  EXPECT_EQ(registry_text(), before);
  velora_lib::state::Registry app;
  EXPECT_EQ(conn::account_for(app, std::nullopt).error(),
            "reauth_required: пароль ящика не найден в хранилище — переподключите почту");
  EXPECT_EQ(conn::account_for(app, "nobody@example.test").error(), "needs_connection: ящик «nobody@example.test» не подключён");

  // Default moves; removing deletes both keychain items and the record, the other becomes default.
  auto changed = conn::connection_set_default((*other)["id"]);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)[1]["default"], true);
  EXPECT_EQ((*changed)[0]["default"], false);
  ASSERT_TRUE(conn::store_oauth(id, {"a", "r", 0}));
  ASSERT_TRUE(conn::store_password(id, "p"));
  ASSERT_TRUE(conn::connection_remove((*other)["id"]));
  ASSERT_TRUE(conn::connection_remove(id));
  EXPECT_FALSE(secret(conn::password_key(id)));
  EXPECT_FALSE(secret(conn::oauth_key(id)));
  EXPECT_EQ(conn::connections_list()->size(), 0u);
  EXPECT_EQ(conn::connection_remove(id).error(), fmt::format("Подключение {} не найдено", id));
}

TEST_F(Connections, BadInputIsRefusedWithItsTextAndNothingIsStored) {
  struct Case {
    Json args;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"provider", "custom"}, {"address", "   "}, {"password", "p"}}, "Нужен адрес ящика целиком, вида name@yandex.ru"},
      {{{"provider", "custom"}, {"address", "user.example.test"}, {"password", "p"}},
       "Нужен адрес ящика целиком, вида name@yandex.ru"},
      {{{"provider", "custom"}, {"address", "user@example.test"}, {"password", " \t "}},
       "Нужен пароль приложения из настроек ящика"},
      {{{"provider", "Bad Provider"}, {"address", "user@example.test"}, {"password", "p"}},
       "Неизвестный провайдер подключения: «Bad Provider»"},
      {{{"provider", std::string(40, 'a')}, {"address", "user@example.test"}, {"password", "p"}},
       "Неизвестный провайдер подключения: «" + std::string(32, 'a') + "»"},
      // Characters, not bytes: 32 Cyrillic letters whole, never half of one.
      {{{"provider", "Почтовый ящик организации «Ромашка»"}, {"address", "user@example.test"}, {"password", "p"}},
       "Неизвестный провайдер подключения: «Почтовый ящик организации «Ромаш»"},
      {{{"provider", "ж" + std::string(31, 'a') + "ж"}, {"address", "user@example.test"}, {"password", "p"}},
       "Неизвестный провайдер подключения: «ж" + std::string(31, 'a') + "»"},
      // A provider of its own without a server cannot be reached.
      {{{"provider", "custom"}, {"address", "user@example.test"}, {"password", "secret"}, {"imapHost", "localhost"}},
       "Почтовый сервер не отвечает или отказал"},
  };
  for (const auto& c : cases) {
    auto r = conn::imap_connect(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(*conn::registry_path()));

  // Ports fall back to 993 and 465; one host alone is no server.
  EXPECT_EQ(conn::custom_server_from({{"imapHost", "i"}, {"smtpHost", "s"}}), (conn::CustomServer{"i", 993, "s", 465}));
  EXPECT_EQ(conn::custom_server_from({{"imapHost", "i"}, {"imapPort", 1993}}), std::nullopt);

  // An unreadable registry is moved aside and the registry starts empty.
  std::ofstream(*conn::registry_path()) << R"({"connections": []})";  // no version
  EXPECT_TRUE(conn::load().connections.empty());
  std::filesystem::path broken(*conn::registry_path());
  broken.replace_extension("broken");
  EXPECT_TRUE(std::filesystem::exists(broken));
  EXPECT_FALSE(std::filesystem::exists(*conn::registry_path()));

  ASSERT_TRUE(store::write(conn::oauth_key("c_000000000bad"), "not json"));
  auto tokens = conn::read_oauth("c_000000000bad");
  ASSERT_FALSE(tokens);
  EXPECT_TRUE(tokens.error().starts_with("Токены в хранилище повреждены: ")) << tokens.error();
  conn::forget_secrets("c_000000000bad");
}

TEST(ConnectionsRegistry, ConcurrentOutcomesAndConnectionsLoseNoRecord) {
  velora_testing::TempHome home;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(conn::new_id());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        (void)conn::update([&](conn::Registry& reg) -> std::expected<bool, std::string> {
          conn::ConnectionRecord r{ids[t], "custom", "mail", fmt::format("u{}-{}@example.test", t, i), "Почта",
                                   "app_password", {"mail"}, 1, 0, std::nullopt, false, std::nullopt};
          r.id = fmt::format("{}_{}", ids[t], i);
          reg.upsert(r);
          return true;
        });
        conn::note_outcome(fmt::format("{}_{}", ids[(t + 1) % 8], i), std::optional<std::string>("not_found: x"));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto reg = conn::load();
  EXPECT_EQ(reg.connections.size(), 80u);
  int defaults = 0;
  for (const auto& r : reg.connections) defaults += r.default_;
  EXPECT_EQ(defaults, 1);
}

// A registry that did not load is never saved over: one that is not a registry goes aside whole as
// `.broken` before a fresh one is written; one that cannot be read at all stays and the change fails.
TEST(ConnectionsRegistry, ARegistryThatDidNotLoadIsSetAsideOrKeptNeverOverwritten) {
  const std::string kept = R"({"version":1,"connections":[{"id":"c_0123456789ab","provider":"yandex","kind":"mail",)"
                           R"("account":"a@ya.ru","display_name":"\xff","auth":"oauth"}]})";
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    bool set_aside;
  };
  const std::vector<Case> cases = {
      {"a byte that is not UTF-8", [&](const auto& p) { std::ofstream(p, std::ios::binary) << kept; }, true},
      {"damaged JSON", [&](const auto& p) { std::ofstream(p, std::ios::binary) << kept.substr(0, 40); }, true},
      {"a folder in its place", [](const auto& p) { std::filesystem::create_directory(p); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velora_testing::TempHome home;
    const std::filesystem::path path = *conn::registry_path();
    std::filesystem::path broken = path;
    broken.replace_extension("broken");
    c.make(path);
    std::string before;
    if (std::filesystem::is_regular_file(path)) before = read_file(path);

    auto added = conn::update([](conn::Registry& reg) -> std::expected<bool, std::string> {
      reg.upsert({"c_00000000000b", "custom", "mail", "b@example.test", "Почта", "app_password", {"mail"}, 1, 0,
                  std::nullopt, false, std::nullopt});
      return true;
    });
    if (c.set_aside) {
      ASSERT_TRUE(added) << added.error();
      EXPECT_EQ(read_file(broken), before);
      EXPECT_EQ(conn::load().connections.size(), 1u);
    } else {
      ASSERT_FALSE(added);
      EXPECT_TRUE(added.error().starts_with("Реестр подключений не читается: ")) << added.error();
      EXPECT_TRUE(std::filesystem::is_directory(path));
      EXPECT_FALSE(std::filesystem::exists(broken));
      EXPECT_TRUE(conn::load().connections.empty());
    }
  }
}

class OauthFlow : public ::testing::Test {
 protected:
  OauthFlow() {
    app.manage(h.state);
    h.seed_refresh_token();
    // A stub xdg-open first in PATH records its arguments, one a line.
    stub = h.home.path() / "bin";
    std::filesystem::create_directories(stub);
    std::ofstream(stub / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.argv\"\n";
    std::filesystem::permissions(stub / "xdg-open", std::filesystem::perms::owner_all);
    old_path = std::getenv("PATH");
    ::setenv("PATH", (stub.string() + ":" + old_path).c_str(), 1);
    engine::set_provider_imap_for_tests("yandex", "localhost", peer.port());
  }
  ~OauthFlow() override {
    engine::set_provider_imap_for_tests("yandex", "", 0);
    engine::shutdown();
    ::setenv("PATH", old_path.c_str(), 1);
  }
  std::string argv_file() { return read_file(stub / "xdg-open.argv"); }

  velora_test::BackendHarness h;
  velora_lib::state::Registry app;
  PythonPeer peer{"fault_peer.py", {"--protocol", "imap"}};
  TrustCa trust{peer.ca()};
  std::filesystem::path stub;
  std::string old_path;
};

TEST_F(OauthFlow, ConsentReturnLinkAndTokensEndToEnd) {
  auto begun = conn::oauth_begin(app, "yandex");
  ASSERT_TRUE(begun) << begun.error();
  const std::string state = (*begun)["state"];
  const std::string url = (*begun)["authorize_url"];
  EXPECT_TRUE(velora_testing::mail::wait_for([&] { return argv_file() == url + "\n"; })) << argv_file();
  auto start = h.fake.requests("/oauth/yandex/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].json()["code_challenge"].get<std::string>().size(), 43u);

  // The browser hands the link to the program; the page takes it once.
  std::vector<std::pair<std::string, Json>> events;
  auto link = "  VELORA://oauth/callback?code=fake-code&state=" + state + "&x=$(touch /tmp/x);`id`  ";
  EXPECT_FALSE(conn::accept_deep_link({"velora", "--autostart"}, [&](auto& e, auto& p) { events.emplace_back(e, p); }));
  EXPECT_TRUE(conn::accept_deep_link({"velora", link}, [&](auto& e, auto& p) { events.emplace_back(e, p); }));
  std::string trimmed(velora_base::text::trim(link));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "oauth-callback");
  EXPECT_EQ(events[0].second, trimmed);
  EXPECT_EQ(conn::oauth_pending_callback(), trimmed);
  EXPECT_EQ(conn::oauth_pending_callback(), std::nullopt);

  // expires_in 0: the token is kept with no expiry and never refreshed.
  h.fake.control("/_control/oauth", {{"expires_in", 0}, {"scope", "mail  mail:send"}});
  auto done = conn::oauth_complete(app, " fake-code ", state);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["account"], "user@example.test");
  EXPECT_EQ((*done)["auth"], "oauth");
  EXPECT_EQ((*done)["display_name"], "Яндекс Почта");
  EXPECT_EQ((*done)["scopes"], (Json{"mail", "mail:send"}));
  const std::string id = (*done)["id"];
  auto tokens = conn::read_oauth(id);
  ASSERT_TRUE(tokens && *tokens);
  EXPECT_EQ((*tokens)->expires_at, 0u);
  EXPECT_EQ(registry_text().find((*tokens)->access_token), std::string::npos);
  auto acct = conn::account_for(app, std::nullopt);
  ASSERT_TRUE(acct) << acct.error();
  EXPECT_EQ(acct->secret, (*tokens)->access_token);
  EXPECT_FALSE(acct->password_auth);
  EXPECT_TRUE(h.fake.requests("/oauth/yandex/refresh").empty());

  // A token expiring within the minute is refreshed; a reply without refresh_token keeps the old one.
  h.fake.control("/_control/oauth", {{"expires_in", 3600}, {"refresh_rotates", false}});
  auto old = **tokens;
  ASSERT_TRUE(conn::store_oauth(id, {old.access_token, old.refresh_token, conn::now_ms() + 60'000}));
  auto refreshed = conn::account_for(app, "USER@example.test");
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_NE(refreshed->secret, old.access_token);
  auto stored = conn::read_oauth(id).value().value();
  EXPECT_EQ(stored.access_token, refreshed->secret);
  EXPECT_EQ(stored.refresh_token, old.refresh_token);
  EXPECT_GT(stored.expires_at, conn::now_ms() + 3'000'000);
  ASSERT_TRUE(conn::connection_remove(id));
}

// The desktop's handler of links failing (no browser, no handler: xdg-open says so at once) is no
// failed start: the page is told the browser did not open and shows the link, and the link opened
// by hand completes the connection. A handler that works, or that stays as the browser itself,
// counts as opened; the link reaches it as one argument either way.
TEST_F(OauthFlow, ABrowserThatDidNotOpenLeavesTheStartForTheLinkOpenedByHand) {
  const struct {
    const char* what;
    std::string script;
    bool opened;
  } openers[] = {
      {"no method available", "exit 3", false},
      {"the handler ends by a signal", "kill -TERM $$", false},
      {"the link handed over", "exit 0", true},
      {"the handler is the browser", "echo $$ > \"$0.pid\"\nexec sleep 30", true},
  };
  for (const auto& o : openers) {
    SCOPED_TRACE(o.what);
    std::ofstream(stub / "xdg-open", std::ios::trunc)
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.argv\"\n" << o.script << "\n";
    std::filesystem::remove(stub / "xdg-open.argv");
    auto begun = conn::oauth_begin(app, "yandex");
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ((*begun)["opened"], o.opened);
    const std::string url = (*begun)["authorize_url"];
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(velora_testing::mail::wait_for([&] { return argv_file() == url + "\n"; })) << argv_file();
    auto done = conn::oauth_complete(app, "fake-code", (*begun)["state"]);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(conn::connection_remove((*done)["id"]));
  }
  // The handler that stayed is ended here, as the browser would end when closed.
  if (const std::string pid = read_file(stub / "xdg-open.pid"); !pid.empty()) ::kill(std::stoi(pid), SIGTERM);
}

TEST_F(OauthFlow, StaleMismatchedAndUnsafeStartsAreRefused) {
  const std::string stale = "Подключение устарело: нажмите «Подключить» ещё раз";
  EXPECT_EQ(conn::oauth_complete(app, "fake-code", "state-x").error(), stale);

  auto begun = conn::oauth_begin(app, "yandex");
  ASSERT_TRUE(begun) << begun.error();
  const std::string state = (*begun)["state"];
  EXPECT_EQ(conn::oauth_complete(app, "fake-code", state + "x").error(), stale);
  EXPECT_EQ(conn::oauth_complete(app, "fake-code", state).error(), stale);  // the start is gone

  auto expiring = conn::oauth_begin(app, "yandex");
  ASSERT_TRUE(expiring);
  conn::set_pending_expiry_for_tests(conn::now_ms());
  EXPECT_EQ(conn::oauth_complete(app, "fake-code", (*expiring)["state"]).error(), stale);

  // Consent links that are not https with a host are refused before anything is stored: the
  // pending start of the call before stays good.
  auto kept = conn::oauth_begin(app, "yandex");
  ASSERT_TRUE(kept);
  for (const std::string bad : {"http://consent.example.test/a", "https://", "https://:8443/a", "javascript:alert(1)"}) {
    h.fake.control("/_control/oauth", {{"authorize_url", bad}});
    auto r = conn::oauth_begin(app, "yandex");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Сервер прислал ссылку согласия не на https — подключение не начато") << bad;
  }
  auto done = conn::oauth_complete(app, "fake-code", (*kept)["state"]);
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(conn::connection_remove((*done)["id"]));
  h.fake.control("/_control/oauth", {{"authorize_url", nullptr}});
  EXPECT_EQ(conn::oauth_begin(app, "Яндекс").error(), "Неизвестный провайдер подключения: «Яндекс»");
  EXPECT_EQ(conn::oauth_begin(app, "Яндекс Почта для организаций и школ").error(),
            "Неизвестный провайдер подключения: «Яндекс Почта для организаций и ш»");

  velora_lib::state::Registry without_backend;
  EXPECT_EQ(conn::oauth_begin(without_backend, "yandex").error(),
            "Подключение ящиков доступно только в приложении с аккаунтом ВЕЛОРЫ");
}

}  // namespace
