// Dictation and the phone relay in the running program: the main page calls voice_start, sends
// audio and hears the speech service back; with a phone linked the page opens the relay itself, and
// a command the phone queued is fetched and acknowledged once the relay rings. The speech service is
// a TLS peer with a test CA; the relay peer stands at the backend's own address and hands every
// other request to the fake backend.

#include <gtest/gtest.h>

#include "socket_server/socket_server.hpp"
#include "velora_base/base64.hpp"
#include "velora_testing/app_test.hpp"
#include "voice/socket_support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velora_testing::AppOptions;
using velora_testing::AppSession;
using velora_testing::SocketServer;

TEST(RemoteE2E, DictationAndARelayCommandThroughTheRunningProgram) {
  AppSession app(AppOptions{.suite = "remote"});
  velora_test::TestCa ca(app.home() / "ca");
  ASSERT_TRUE(ca.ok);
  SocketServer speech({.cert_file = ca.server_cert, .key_file = ca.server_key, .socket_paths = {"/v1/stream"}});
  SocketServer relay({.socket_paths = {"/remote/v1/ws"}, .forward_to = app.backend().base_url()});
  // The account has taken the terms and a phone is linked, so the page wants the relay once it
  // knows the account.
  app.backend().set_legal({{"accepted", true}, {"previously_accepted", true}});
  app.backend().add_account("remote@velora.test", "secret-password");
  app.backend().control("/_control/remote/link", {{"channel", "app"}, {"status", "active"}});
  ::setenv("VELORA_BACKEND_URL", relay.http_base().c_str(), 1);
  ::setenv("VELORA_E2E_CA_FILE", (ca.dir / "ca.pem").c_str(), 1);
  auto why = app.start();
  if (AppSession::missing_tool(why)) {
    ::unsetenv("VELORA_E2E_CA_FILE");
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(why, "");
  // Signed in behind the page's back, then started again: the page starts with the account.
  auto signed_in = app.ipc("auth_login", {{"email", "remote@velora.test"}, {"password", "secret-password"},
                                          {"expectGuestUpgrade", false}});
  ASSERT_EQ(signed_in["ok"], true) << signed_in.dump();
  why = app.start();
  ::unsetenv("VELORA_E2E_CA_FILE");
  ASSERT_EQ(why, "");

  // Every event the page receives from now on, in order.
  app.js("const ipc = window.__VELORA_IPC__; const orig = ipc.event.bind(ipc); window.__seen = [];"
         "ipc.event = (name, payload) => { window.__seen.push([name, payload]); return orig(name, payload); }; return 1;");

  // The page opened the relay by itself.
  ASSERT_TRUE(SocketServer::wait_for([&] { return relay.open_count() == 1; }, 30s));
  EXPECT_EQ(relay.peers().back().header("x-velora-locale").empty(), false);
  EXPECT_EQ(relay.peers().back().header("authorization").rfind("Bearer ", 0), 0u);

  // Dictation.
  app.backend().set_config({{"voice", {{"enabled", true}, {"proxyUrl", speech.ws_base() + "/v1/stream"}}}});
  auto started = app.ipc("voice_start");
  ASSERT_EQ(started["ok"], true) << started.dump();
  // The speech server records the connection a moment after the program has it.
  ASSERT_TRUE(SocketServer::wait_for([&] { return speech.peers().size() == 1; }, 20s));
  EXPECT_EQ(speech.peer(0).header("x-app-version").empty(), false);
  std::string chunk(3200, '\x11');
  for (int i = 0; i < 3; ++i) app.ipc("voice_audio", {{"chunk", velora_base::base64::encode(chunk)}});
  app.ipc("voice_stop");
  ASSERT_TRUE(SocketServer::wait_for([&] { return speech.peer(0).frames.size() == 4; }, 20s));
  EXPECT_EQ(speech.peer(0).frames[0].data, chunk);
  EXPECT_EQ(speech.peer(0).frames[3].data, R"({"type":"stop"})");
  speech.send_text(R"({"type":"phrase","text":"открой отчёт"})");
  ASSERT_TRUE(app.wait_js("window.__seen.some(([n, p]) => n === 'voice://message' && p.type === 'phrase' && "
                          "p.text === 'открой отчёт')",
                          20s));

  // The phone asks for the computer's open tasks; the relay rings, the page fetches the inbox and
  // acknowledges the command with its answer.
  auto queued = app.backend().control("/_control/remote/inbox", {{"commands", {{{"kind", "status"}}}}});
  ASSERT_EQ(queued["ids"].size(), 1u) << queued.dump();
  const std::string id = queued["ids"][0];
  relay.send_text("inbox");
  ASSERT_TRUE(app.wait_js("window.__seen.some(([n, p]) => n === 'remote://signal' && p.reason === 'inbox')", 20s));
  json record;
  ASSERT_TRUE(SocketServer::wait_for(
      [&] {
        record = app.backend().control("/_control/remote/record", json::object());
        return !record["acks"].empty();
      },
      20s))
      << record.dump();
  EXPECT_EQ(record["acks"][0]["id"], id);
  EXPECT_EQ(record["acks"][0]["result"]["status"], "accepted") << record.dump();
  EXPECT_TRUE(record["acks"][0]["result"]["tasks"].is_array()) << record.dump();
  EXPECT_TRUE(record["inbox"].empty()) << record.dump();

  auto down = app.ipc("remote_socket_stop");
  EXPECT_EQ(down["ok"], true);
  ASSERT_TRUE(SocketServer::wait_for([&] { return relay.open_count() == 0; }, 20s));
  ASSERT_TRUE(app.wait_js("window.__seen.some(([n, p]) => n === 'remote://socket' && p.connected === false)", 20s));
  // The program goes before its peers do.
  app.stop_program();
}

// A phone linked before the terms are accepted on this computer: what it sends while the terms
// screen shows is answered with the reason and starts nothing; once the person has accepted, the
// same kind of command starts a task. In both languages of the desktop.
class RemoteTermsE2E : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(RemoteTermsE2E, ThePhoneWaitsForTheTermsOnTheComputer) {
  const auto& [language, pending] = GetParam();
  AppSession app(AppOptions{.suite = "remote-terms-" + language, .language = language});
  SocketServer relay({.socket_paths = {"/remote/v1/ws"}, .forward_to = app.backend().base_url()});
  app.backend().add_account("terms@velora.test", "secret-password");  // the terms not yet accepted
  app.backend().control("/_control/remote/link", {{"channel", "app"}, {"status", "active"}});
  ::setenv("VELORA_BACKEND_URL", relay.http_base().c_str(), 1);
  auto why = app.start();
  if (AppSession::missing_tool(why)) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  auto signed_in = app.ipc("auth_login", {{"email", "terms@velora.test"}, {"password", "secret-password"},
                                          {"expectGuestUpgrade", false}});
  ASSERT_EQ(signed_in["ok"], true) << signed_in.dump();
  ASSERT_EQ(app.start(), "");
  ASSERT_TRUE(app.wait_js("document.querySelector('.first-run[data-frame=intro]')", 30s)) << app.text();
  ASSERT_TRUE(SocketServer::wait_for([&] { return relay.open_count() == 1; }, 30s));

  auto acks = [&](std::size_t n) {
    json record;
    EXPECT_TRUE(SocketServer::wait_for(
        [&] {
          record = app.backend().control("/_control/remote/record", json::object());
          return record["acks"].size() >= n;
        },
        30s))
        << record.dump();
    return record["acks"];
  };
  app.backend().control("/_control/remote/inbox", {{"commands", {{{"kind", "submit"}, {"text", "Сделай отчёт"}}}}});
  relay.send_text("inbox");
  json first = acks(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["result"], json({{"status", "rejected"}, {"message", pending}})) << first.dump();
  app.wait_js("!document.querySelector('.boot-curtain')");
  app.settle();
  app.screen_shot("terms-pending");
  EXPECT_TRUE(app.js("return !!document.querySelector('.first-run[data-frame=intro]')") == true) << "the terms screen went";
  EXPECT_TRUE(app.backend().control("/_control/remote/record", json::object())["events"].empty());

  ASSERT_TRUE(app.click(".first-run-actions .button-primary"));
  ASSERT_TRUE(app.wait_js("!document.querySelector('.first-run[data-frame=intro]')", 30s)) << app.text();
  app.backend().control("/_control/remote/inbox", {{"commands", {{{"kind", "submit"}, {"text", "Сделай отчёт"}}}}});
  relay.send_text("inbox");
  json both = acks(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1]["result"]["status"], "accepted") << both.dump();
  app.stop_program();
}

INSTANTIATE_TEST_SUITE_P(Languages, RemoteTermsE2E,
                         ::testing::Values(std::pair<std::string, std::string>{"ru", "На компьютере ещё не приняты условия"},
                                           std::pair<std::string, std::string>{"en", "The terms haven't been accepted on the computer yet"}),
                         [](const auto& info) { return info.param.first; });

}  // namespace

namespace {

// The pairing screen as a user meets it: the hub's link is a connection link, so the screen draws
// its QR code and asks to scan it, in both interface languages.
TEST(RemoteE2E, ThePairingScreenDrawsTheHubsLinkAsAQrCode) {
  AppSession app(AppOptions{.suite = "remote-pairing", .tools = {"import"}, .language = "ru"});
  app.backend().set_legal({{"accepted", true}, {"previously_accepted", true}});
  app.backend().add_account("pair@velora.test", "secret-password");
  VELORA_E2E_REQUIRE_STARTED(app.start());
  auto signed_in = app.ipc("auth_login", {{"email", "pair@velora.test"}, {"password", "secret-password"},
                                          {"expectGuestUpgrade", false}});
  ASSERT_EQ(signed_in["ok"], true) << signed_in.dump();
  ASSERT_EQ(app.start_signed_in(), "");

  struct {
    const char* language;
    const char* settings;
    const char* channel;
    const char* scan;
  } walks[] = {{"ru", "Настройки", "Приложение ВЕЛОРА", "наведите камеру на QR-код"},
               {"en", "Settings", "VELORA app", "point the camera at the QR code"}};
  for (const auto& w : walks) {
    app.js(std::string("window.__VELORA_MAIN_E2E__.setLanguage('") + w.language + "'); return 1;");
    app.settle();
    ASSERT_TRUE(velora_testing::shell_driver::Driver::wait_for(
        [&] {
          if (app.js("return !!document.querySelector('.settings-tab[data-section=remote]')") == true) return true;
          if (app.js("return !!document.querySelector('.titlebar-menu-list')") != true)
            app.click(".titlebar-menu .titlebar-button");
          app.js("const b = [...document.querySelectorAll('.titlebar-menu-list [role=menuitem]')].find(e => "
                 "e.textContent.trim() === " + json(w.settings).dump() + "); if (b) b.click(); return 1;");
          return false;
        },
        30s))
        << w.language << ": " << app.text();
    ASSERT_TRUE(app.click(".settings-tab[data-section=remote]"));
    ASSERT_TRUE(app.wait_js("[...document.querySelectorAll('.settings-window button')].some(b => b.textContent.includes(" +
                            json(w.channel).dump() + "))", 20s))
        << app.text(".settings-window");
    app.js("[...document.querySelectorAll('.settings-window button')].find(b => b.textContent.includes(" +
           json(w.channel).dump() + ")).click(); return 1;");
    EXPECT_TRUE(app.wait_js("document.querySelector('.remote-qr svg path')", 20s)) << app.text(".settings-window");
    EXPECT_NE(app.text(".remote-pairing").find(w.scan), std::string::npos) << app.text(".remote-pairing");
    app.settle();
    EXPECT_FALSE(app.screen_shot(std::string("pairing-qr-") + w.language).empty());
    app.js("const b = [...document.querySelectorAll('.remote-pairing button')].find(e => e.textContent.trim() === "
           "(" + json(w.language).dump() + " === 'ru' ? 'Отмена' : 'Cancel')); if (b) b.click(); "
           "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 1;");
    app.wait_js("!document.querySelector('.settings-window')", 5s);
  }
  app.stop_program();
}

}  // namespace
