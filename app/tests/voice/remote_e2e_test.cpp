// Dictation and the phone relay in the running program: the main page calls voice_start, sends
// audio and hears the speech service back; the relay rings and the page receives the
// signal to look into the inbox. The speech service is a TLS peer with a test CA; the relay peer stands at the backend's
// own address and hands every other request to the fake backend.

#include <gtest/gtest.h>

#include "socket_server/socket_server.hpp"
#include "velora_base/base64.hpp"
#include "velora_testing/app_session.hpp"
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
  ::setenv("VELORA_BACKEND_URL", relay.http_base().c_str(), 1);
  ::setenv("VELORA_E2E_CA_FILE", (ca.dir / "ca.pem").c_str(), 1);
  auto why = app.start();
  ::unsetenv("VELORA_E2E_CA_FILE");
  if (AppSession::missing_tool(why)) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");

  // Every event the page receives, in order.
  app.js("const ipc = window.__VELORA_IPC__; const orig = ipc.event.bind(ipc); window.__seen = [];"
         "ipc.event = (name, payload) => { window.__seen.push([name, payload]); return orig(name, payload); }; return 1;");
  app.backend().add_account("remote@velora.test", "secret-password");
  auto signed_in = app.ipc("auth_login", {{"email", "remote@velora.test"}, {"password", "secret-password"},
                                          {"expectGuestUpgrade", false}});
  ASSERT_EQ(signed_in["ok"], true) << signed_in.dump();

  // Dictation.
  app.backend().set_config({{"voice", {{"enabled", true}, {"proxyUrl", speech.ws_base() + "/v1/stream"}}}});
  auto started = app.ipc("voice_start");
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_EQ(speech.peers().size(), 1u);
  EXPECT_EQ(speech.peers()[0].header("x-app-version").empty(), false);
  std::string chunk(3200, '\x11');
  for (int i = 0; i < 3; ++i) app.ipc("voice_audio", {{"chunk", velora_base::base64::encode(chunk)}});
  app.ipc("voice_stop");
  ASSERT_TRUE(SocketServer::wait_for([&] { return speech.peers()[0].frames.size() == 4; }, 20s));
  EXPECT_EQ(speech.peers()[0].frames[0].data, chunk);
  EXPECT_EQ(speech.peers()[0].frames[3].data, R"({"type":"stop"})");
  speech.send_text(R"({"type":"phrase","text":"открой отчёт"})");
  ASSERT_TRUE(app.wait_js("window.__seen.some(([n, p]) => n === 'voice://message' && p.type === 'phrase' && "
                          "p.text === 'открой отчёт')",
                          20s));

  // The relay: up, a doorbell, the page fetches the inbox and acknowledges the command.
  auto up = app.ipc("remote_socket_start");
  ASSERT_EQ(up["ok"], true) << up.dump();
  ASSERT_TRUE(SocketServer::wait_for([&] { return relay.open_count() == 1; }, 20s));
  ASSERT_TRUE(app.wait_js("window.__seen.some(([n, p]) => n === 'remote://socket' && p.connected === true)", 20s));
  EXPECT_EQ(relay.peers()[0].header("x-velora-locale").empty(), false);
  relay.send_text("inbox");
  ASSERT_TRUE(app.wait_js("window.__seen.some(([n, p]) => n === 'remote://signal' && p.reason === 'inbox')", 20s));

  auto down = app.ipc("remote_socket_stop");
  EXPECT_EQ(down["ok"], true);
  ASSERT_TRUE(SocketServer::wait_for([&] { return relay.open_count() == 0; }, 20s));
  // The program goes before its peers do.
  app.stop_program();
}

}  // namespace
