// Dictation against a real WebSocket peer over TLS (libsoup's server with a certificate from a test
// CA) and the fake backend's configuration document.

#include <gtest/gtest.h>

#include "backend/backend_support.hpp"
#include "socket_server/socket_server.hpp"
#include "velora_base/base64.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/runtime.hpp"
#include "velora_lib/state.hpp"
#include "velora_lib/voice.hpp"
#include "voice/socket_support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velora_lib::voice::VoiceState;
using velora_testing::SocketServer;

constexpr auto kLimit = 15s;

struct Dictation : ::testing::Test {
  velora_test::BackendHarness backend;
  velora_test::TestCa ca{backend.home.path() / "ca"};
  velora_test::Recorder events;

  void SetUp() override {
    ASSERT_TRUE(ca.ok) << "openssl could not make the test CA";
    backend.seed_refresh_token();
  }
  std::unique_ptr<SocketServer> server(SocketServer::Options o = {}, bool other_host = false) {
    o.socket_paths = {"/v1/stream"};
    o.cert_file = other_host ? ca.other_cert : ca.server_cert;
    o.key_file = other_host ? ca.other_key : ca.server_key;
    auto s = std::make_unique<SocketServer>(o);
    backend.fake.set_config({{"voice", {{"enabled", true}, {"proxyUrl", s->ws_base() + "/v1/stream?lang=ru"}}}});
    return s;
  }
  std::shared_ptr<VoiceState> state(bool trust_test_ca = true) {
    return std::make_shared<VoiceState>(VoiceState::Options{
        events.emit(), velora_lib::websocket::Roots::with_extra(trust_test_ca ? ca.ca_pem : ""),
        [s = backend.state] { return s; }});
  }
  std::size_t disconnected() const { return events.count("voice://message", json{{"type", "disconnected"}}); }
};

TEST_F(Dictation, ChunksGoOutInOrderWithTheStopAfterAndJsonComesBackUnchanged) {
  auto srv = server();
  auto voice = state();
  auto started = velora_lib::voice::voice_start(voice);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_TRUE(voice->session_open());
  ASSERT_TRUE(SocketServer::wait_for([&] { return srv->peers().size() == 1; }, kLimit));
  auto peer = srv->peer(0);
  EXPECT_EQ(peer.path, "/v1/stream");
  auto token = backend.state->access_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(peer.header("authorization"), "Bearer " + *token);
  EXPECT_EQ(peer.header("x-device-id"), "dev-1");
  EXPECT_EQ(peer.header("x-app-version"), "1.6.7");
  EXPECT_EQ(peer.header("x-velora-locale"), "");

  for (int i = 0; i < 100; ++i) {
    std::string chunk(3200, static_cast<char>(i));
    velora_lib::voice::voice_audio(*voice, velora_base::base64::encode(chunk));
  }
  velora_lib::voice::voice_stop(*voice);
  ASSERT_TRUE(SocketServer::wait_for([&] { return srv->peer(0).frames.size() == 101; }, kLimit));
  auto frames = srv->peer(0).frames;
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(frames[i].text) << i;
    ASSERT_EQ(frames[i].data, std::string(3200, static_cast<char>(i))) << i;
  }
  EXPECT_TRUE(frames[100].text);
  EXPECT_EQ(frames[100].data, R"({"type":"stop"})");

  srv->send_text(R"({"type":"partial","text":"привет"})");
  srv->send_text("not json");
  srv->send_binary("\x01\x02");
  srv->send_text("[1,2]");
  ASSERT_TRUE(SocketServer::wait_for([&] { return events.count("voice://message", json::array({1, 2})) == 1; }, kLimit));
  auto all = events.events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].payload, json({{"type", "partial"}, {"text", "привет"}}));
  EXPECT_TRUE(voice->session_open());
}

TEST_F(Dictation, BadChunksAreDroppedAndAnEmptyOneIsAnEmptyFrame) {
  auto srv = server();
  auto voice = state();
  ASSERT_TRUE(velora_lib::voice::voice_start(voice).has_value());
  struct Case {
    const char* chunk;
    bool sent;
  } cases[] = {{"AAA", false}, {"AB==", false}, {"QUI=", true}, {"QUJD\n", false}, {"", true}, {"Q*JD", false}};
  std::size_t expected = 0;
  for (const auto& c : cases) {
    velora_lib::voice::voice_audio(*voice, c.chunk);
    if (c.sent) ++expected;
  }
  velora_lib::voice::voice_stop(*voice);
  ASSERT_TRUE(SocketServer::wait_for([&] { return srv->peer(0).frames.size() == expected + 1; }, kLimit));
  auto frames = srv->peer(0).frames;
  EXPECT_EQ(frames[0].data, "AB");
  EXPECT_EQ(frames[1].data, "");
  EXPECT_FALSE(frames[1].text);
}

TEST_F(Dictation, TheServiceClosingRightAwayGivesOneDisconnectedAndNoOpenSession) {
  auto srv = server({.close_on_open = true});
  auto voice = state();
  ASSERT_TRUE(velora_lib::voice::voice_start(voice).has_value());
  ASSERT_TRUE(SocketServer::wait_for([&] { return disconnected() == 1; }, kLimit));
  velora_test::socket_barrier();
  EXPECT_EQ(disconnected(), 1u);
  EXPECT_FALSE(voice->session_open());
  // Nothing is left to cancel: no frame follows.
  velora_lib::voice::voice_cancel(*voice);
  velora_test::socket_barrier();
  EXPECT_TRUE(srv->peer(0).frames.empty());
}

TEST_F(Dictation, ANewStartCancelsAndClosesTheOpenSessionFirst) {
  auto srv = server();
  auto voice = state();
  ASSERT_TRUE(velora_lib::voice::voice_start(voice).has_value());
  // The second start fails (voice switched off), yet the old session got its cancel and close.
  backend.fake.set_config({{"voice", {{"enabled", false}}}});
  auto again = velora_lib::voice::voice_start(voice);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "voice_disabled");
  EXPECT_FALSE(voice->session_open());
  ASSERT_TRUE(SocketServer::wait_for([&] { return srv->peer(0).closed; }, kLimit));
  auto frames = srv->peer(0).frames;
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, R"({"type":"cancel"})");
  ASSERT_TRUE(SocketServer::wait_for([&] { return disconnected() == 1; }, kLimit));

  backend.fake.set_config({{"voice", {{"enabled", true}, {"proxyUrl", srv->ws_base() + "/v1/stream"}}}});
  ASSERT_TRUE(velora_lib::voice::voice_start(voice).has_value());
  ASSERT_TRUE(velora_lib::voice::voice_start(voice).has_value());
  ASSERT_TRUE(SocketServer::wait_for([&] { return srv->peer(1).closed; }, kLimit));
  EXPECT_FALSE(srv->peer(2).closed);
  EXPECT_TRUE(voice->session_open());
}

// A service that says "closed" and keeps its socket: the page's next start cancels that socket, whose
// end then comes after the new session has begun. Every message names the session the page gave
// it, so that late end can only be taken for the old session's.
TEST_F(Dictation, EachSessionsMessagesNameTheSessionTheyBelongTo) {
  auto srv = server();
  auto voice = state();
  ASSERT_TRUE(velora_lib::voice::voice_start(voice, "first").has_value());
  ASSERT_TRUE(SocketServer::wait_for([&] { return srv->peers().size() == 1; }, kLimit));
  srv->send_text(R"({"type":"closed"})");
  ASSERT_TRUE(SocketServer::wait_for(
      [&] { return events.count("voice://message", json{{"type", "closed"}, {"session", "first"}}) == 1; }, kLimit));
  EXPECT_TRUE(voice->session_open());  // the socket is still there

  ASSERT_TRUE(velora_lib::voice::voice_start(voice, "second").has_value());
  ASSERT_TRUE(SocketServer::wait_for([&] { return srv->peer(0).closed; }, kLimit));
  ASSERT_TRUE(SocketServer::wait_for(
      [&] { return events.count("voice://message", json{{"type", "disconnected"}, {"session", "first"}}) == 1; },
      kLimit));
  srv->send_text(R"({"type":"phrase","text":"вторая","session":"forged"})");
  srv->send_text("[1,2]");
  ASSERT_TRUE(SocketServer::wait_for([&] { return events.count("voice://message", json::array({1, 2})) == 1; }, kLimit));
  EXPECT_EQ(events.count("voice://message", json{{"type", "phrase"}, {"text", "вторая"}, {"session", "second"}}), 1u);
  EXPECT_TRUE(voice->session_open());  // the old session's end left the new one alone
  EXPECT_EQ(disconnected(), 0u);       // nothing ends without naming its session

  velora_lib::voice::voice_cancel(*voice);
  ASSERT_TRUE(SocketServer::wait_for(
      [&] { return events.count("voice://message", json{{"type", "disconnected"}, {"session", "second"}}) == 1; },
      kLimit));
}

TEST_F(Dictation, AnUnknownAuthorityOrAnotherHostsCertificateIsRefused) {
  for (bool other_host : {false, true}) {
    auto srv = server({}, other_host);
    auto voice = state(/*trust_test_ca=*/other_host);
    auto r = velora_lib::voice::voice_start(voice);
    ASSERT_FALSE(r.has_value()) << other_host;
    EXPECT_EQ(r.error().code, "network_unavailable");
    EXPECT_TRUE(r.error().message.starts_with("Нет связи с распознаванием: ")) << r.error().message;
    // The speech service, not the backend, is what could not be reached: the page words it so.
    ASSERT_TRUE(r.error().details.has_value());
    EXPECT_EQ(*r.error().details, (json{{"reason", "speech_unreachable"}}));
    EXPECT_EQ(r.error().status, 0);
    EXPECT_FALSE(voice->session_open());
  }
}

// A speech service that accepts the connection and never speaks: many starts at once, as a page
// clicking again and again would make, each ending the one before it, the last answered at the
// handshake's limit, and meanwhile the run time's workers stay free for every other command.
TEST_F(Dictation, ASilentServiceHoldsNoWorkerAndTheLastOfManyStartsIsAnsweredAtTheLimit) {
  velora_test::QuietPeer silent;
  backend.fake.set_config({{"voice",
                            {{"enabled", true},
                             {"proxyUrl", "wss://127.0.0.1:" + std::to_string(silent.port()) + "/v1/stream"}}}});
  constexpr auto kHandshake = 8s;
  auto voice = std::make_shared<VoiceState>(VoiceState::Options{
      events.emit(), velora_lib::websocket::Roots::with_extra(ca.ca_pem), [s = backend.state] { return s; },
      kHandshake});
  velora_lib::state::Registry states;
  states.manage(voice);
  states.manage(backend.state);
  velora_lib::ipc::Router router(states, [](std::function<void()> fn) { velora_lib::runtime::spawn_blocking(std::move(fn)); });
  velora_lib::voice::register_commands(router);
  // Another command of the run time, answered at once.
  router.handle("connections_list", [](const velora_lib::ipc::Call&) -> velora_lib::ipc::Result {
    return nlohmann::ordered_json::array();
  });

  struct Answers {
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> errors;
    std::vector<std::chrono::steady_clock::duration> after;
  };
  auto answers = std::make_shared<Answers>();
  constexpr int kStarts = 20;  // more than the run time has workers
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kStarts; ++i) {
    router.invoke({"voice_start", json::object(), "main", "main",
                   velora_lib::ipc::Responder("voice_start", [answers, started](bool ok, nlohmann::ordered_json value) {
                     std::lock_guard lock(answers->mutex);
                     answers->errors.push_back(ok ? nlohmann::ordered_json("resolved") : value);
                     answers->after.push_back(std::chrono::steady_clock::now() - started);
                   }),
                   {}});
  }
  auto answered = [&] {
    std::lock_guard lock(answers->mutex);
    return answers->errors.size();
  };
  // Each newer start ends the one still connecting before it: all but the last answer as stopped
  // at once, and the last waits on the silent service.
  ASSERT_TRUE(SocketServer::wait_for([&] { return answered() == kStarts - 1; }, kLimit)) << answered();
  ASSERT_TRUE(SocketServer::wait_for([&] { return silent.accepted() >= 1; }, kLimit));
  auto listed = std::make_shared<std::promise<bool>>();
  router.invoke({"connections_list", json::object(), "main", "main",
                 velora_lib::ipc::Responder("connections_list",
                                            [listed](bool ok, nlohmann::ordered_json) { listed->set_value(ok); }),
                 {}});
  auto list_answer = listed->get_future();
  ASSERT_EQ(list_answer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(list_answer.get());

  ASSERT_TRUE(SocketServer::wait_for([&] { return answered() == kStarts; }, kHandshake + 12s)) << answered();
  std::lock_guard lock(answers->mutex);
  for (int i = 0; i + 1 < kStarts; ++i) {
    EXPECT_EQ(answers->errors[i]["code"], "cancelled") << answers->errors[i].dump();
    EXPECT_LT(answers->after[i], kHandshake);
  }
  const auto& last = answers->errors[kStarts - 1];
  EXPECT_EQ(last["code"], "network_unavailable") << last.dump();
  EXPECT_EQ(last["message"], "Нет связи с распознаванием: the server did not open the socket within 8 s");
  EXPECT_EQ(last["details"], (json{{"reason", "speech_unreachable"}})) << last.dump();
  EXPECT_GE(answers->after[kStarts - 1], kHandshake);
  EXPECT_LT(answers->after[kStarts - 1], 20s);
  EXPECT_FALSE(voice->session_open());
  // Each connection was let go, not left to the service.
  EXPECT_TRUE(SocketServer::wait_for([&] { return silent.closed() == silent.accepted(); }, kLimit))
      << silent.closed() << " of " << silent.accepted();
}

// A stop, a cancel or a newer start while the start is still connecting ends the attempt: the
// start answers as stopped at once, not at the handshake's limit, no session opens (not even when
// the service answers afterwards), the connection is let go, and the pages hear of no end of a
// session they never had. Against a service that accepts and never speaks, one that answers only
// when the test lets it, a configuration request that has not come back yet, and a token refresh
// still in flight (which runs on and keeps the user signed in).
TEST_F(Dictation, AStopWhileConnectingEndsTheAttemptAndTheStartAnswersAsStopped) {
  enum class Service { Silent, Late, ConfigPending, RefreshPending };
  enum class Action { Stop, Cancel, NewerStart };
  struct Case {
    const char* name;
    Service service;
    Action action;
  } cases[] = {
      {"stop, silent service", Service::Silent, Action::Stop},
      {"cancel, silent service", Service::Silent, Action::Cancel},
      {"newer start, silent service", Service::Silent, Action::NewerStart},
      {"stop, late service", Service::Late, Action::Stop},
      {"stop, configuration pending", Service::ConfigPending, Action::Stop},
      {"stop, token refresh pending", Service::RefreshPending, Action::Stop},
  };
  struct Answers {
    std::mutex mutex;
    std::vector<std::optional<velora_lib::backend::BackendError>> got;  // nullopt: resolved
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velora_test::Recorder heard;
    velora_test::QuietPeer silent;
    auto late_server = server();
    velora_test::HeldRelay late(late_server->port());
    const int port = c.service == Service::Late ? late.port() : silent.port();
    backend.fake.set_config(
        {{"voice", {{"enabled", true}, {"proxyUrl", "wss://127.0.0.1:" + std::to_string(port) + "/v1/stream"}}}});
    if (c.service == Service::ConfigPending) backend.fake.set_hold("/config", true);
    if (c.service == Service::RefreshPending) {
      backend.state->clear_session();
      backend.seed_refresh_token();
      backend.fake.set_hold("/auth/refresh", true);
    }
    backend.fake.clear_requests();
    // A limit far beyond the waits below: an answer within them is the stop's.
    auto voice = std::make_shared<VoiceState>(VoiceState::Options{
        heard.emit(), velora_lib::websocket::Roots::with_extra(ca.ca_pem), [s = backend.state] { return s; }, 120s});
    auto answers = std::make_shared<Answers>();
    auto start = [&] {
      std::thread([voice, answers] {
        velora_lib::voice::voice_start_async(voice, [answers](std::expected<void, velora_lib::backend::BackendError> r) {
          std::lock_guard lock(answers->mutex);
          if (r) answers->got.emplace_back(std::nullopt);
          else answers->got.emplace_back(r.error());
        });
      }).detach();
    };
    auto answered = [&] {
      std::lock_guard lock(answers->mutex);
      return answers->got.size();
    };
    auto in_flight = [&](int n) {
      switch (c.service) {
        case Service::Silent: return silent.accepted() == n;
        case Service::Late: return late.accepted() == n;
        case Service::ConfigPending: return static_cast<int>(backend.fake.requests("/config").size()) == n;
        case Service::RefreshPending: return static_cast<int>(backend.fake.requests("/auth/refresh").size()) == n;
      }
      return false;
    };

    start();
    ASSERT_TRUE(SocketServer::wait_for([&] { return in_flight(1); }, kLimit));
    switch (c.action) {
      case Action::Stop: velora_lib::voice::voice_stop(*voice); break;
      case Action::Cancel: velora_lib::voice::voice_cancel(*voice); break;
      case Action::NewerStart: start(); break;
    }
    ASSERT_TRUE(SocketServer::wait_for([&] { return answered() >= 1; }, kLimit)) << "the start still waits";
    if (c.action == Action::NewerStart) {
      // The newer start connects in its turn, and a cancel ends it as well.
      ASSERT_TRUE(SocketServer::wait_for([&] { return in_flight(2); }, kLimit));
      velora_lib::voice::voice_cancel(*voice);
      ASSERT_TRUE(SocketServer::wait_for([&] { return answered() == 2; }, kLimit));
    }
    {
      std::lock_guard lock(answers->mutex);
      for (const auto& got : answers->got) {
        ASSERT_TRUE(got.has_value()) << "a stopped start opened a session";
        EXPECT_EQ(got->code, "cancelled");
        EXPECT_EQ(got->message, "Голосовой ввод остановлен до подключения.");
        EXPECT_EQ(got->status, 0);
      }
    }
    EXPECT_FALSE(voice->session_open());
    switch (c.service) {
      case Service::Silent:
        EXPECT_TRUE(SocketServer::wait_for([&] { return silent.closed() == silent.accepted(); }, kLimit))
            << silent.closed() << " of " << silent.accepted() << " connections let go";
        break;
      case Service::Late:
        // The service answers now, to a connection already let go: no session comes of it.
        late.release();
        ASSERT_TRUE(SocketServer::wait_for([&] { return late.finished() == 1; }, kLimit));
        EXPECT_EQ(late_server->open_count(), 0u);
        break;
      case Service::ConfigPending:
        backend.fake.set_hold("/config", false);
        EXPECT_EQ(silent.accepted(), 0) << "a socket was opened after the stop";
        break;
      case Service::RefreshPending: {
        backend.fake.set_hold("/auth/refresh", false);
        ASSERT_TRUE(SocketServer::wait_for([&] { return backend.state->access_token().has_value(); }, kLimit))
            << "the refresh the stop left behind stored no session";
        const auto stored = backend.keychain.get(velora_test::kKey);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(backend.fake.refresh_token_valid(*stored));
        EXPECT_EQ(backend.fake.count("/config"), 0u);
        EXPECT_EQ(silent.accepted(), 0) << "a socket was opened after the stop";
        break;
      }
    }
    velora_test::socket_barrier();
    EXPECT_FALSE(voice->session_open());
    EXPECT_EQ(heard.count("voice://message", json{{"type", "disconnected"}}), 0u);
  }
}

// A start that cannot open a session says why: no account, or an address that is not one.
TEST(VoiceStart, RefusalsCarryTheirCodeAndText) {
  velora_test::BackendHarness h;
  h.seed_refresh_token();
  velora_test::BackendHarness signed_out;
  velora_test::Recorder events;
  struct Case {
    const char* name;
    velora_test::BackendHarness* backend;
    std::string proxy;
    std::string code, message_start;
    int status;
  } cases[] = {
      {"signed out", &signed_out, "wss://speech.example/ws", "unauthorized", "Требуется вход в аккаунт", 401},
      {"blank in the host", &h, "wss://speech example/ws", "bad_request", "Плохой адрес прокси: ", 0},
      {"line break", &h, "wss://speech.example/\nws", "bad_request", "Плохой адрес прокси: ", 0},
      {"fragment", &h, "wss://speech.example/ws#x", "bad_request", "Плохой адрес прокси: ", 0},
      {"no host", &h, "wss:///ws", "bad_request", "Плохой адрес прокси: ", 0},
      {"bad port", &h, "wss://speech.example:99999/ws", "bad_request", "Плохой адрес прокси: ", 0},
  };
  for (const auto& c : cases) {
    c.backend->fake.set_config({{"voice", {{"enabled", true}, {"proxyUrl", c.proxy}}}});
    auto voice = std::make_shared<VoiceState>(VoiceState::Options{
        events.emit(), velora_lib::websocket::Roots::with_extra(""), [s = c.backend->state] { return s; }});
    auto r = velora_lib::voice::voice_start(voice);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << c.name << ": " << r.error().message;
    if (c.code == "unauthorized") {
      EXPECT_EQ(r.error().message, c.message_start);
    }
    EXPECT_EQ(r.error().status, c.status) << c.name;
    EXPECT_FALSE(voice->session_open());
  }
}

TEST(VoiceHeaders, ControlBytesAreRefusedAndHighBytesKept) {
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {{"abc", true}, {"a\tb", true}, {"a\nb", false}, {std::string("a\0b", 3), false},
               {"a\x7f", false}, {"\xd1\x82\xff", true}, {"\x1f", false}};
  for (const auto& c : cases) {
    auto r = velora_lib::voice::header_value(c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.value;
    if (!r) {
      EXPECT_EQ(r.error().code, "bad_request");
      EXPECT_EQ(r.error().message, "Некорректный заголовок авторизации");
    }
  }
}

TEST(VoiceConfig, OnlyAnEnabledSecureAddressOpensDictation) {
  velora_test::BackendHarness h;
  h.seed_refresh_token();
  struct Case {
    const char* name;
    json patch;
    std::string code;  // "" when the connection is given
  } cases[] = {
      {"wss", {{"voice", {{"enabled", true}, {"proxyUrl", "wss://speech.example/ws"}}}}, ""},
      {"plain ws", {{"voice", {{"enabled", true}, {"proxyUrl", "ws://speech.example/ws"}}}}, "voice_disabled"},
      {"capitals", {{"voice", {{"enabled", true}, {"proxyUrl", "WSS://speech.example/ws"}}}}, "voice_disabled"},
      {"text true", {{"voice", {{"enabled", "true"}, {"proxyUrl", "wss://speech.example/ws"}}}}, "voice_disabled"},
      {"off", {{"voice", {{"enabled", false}, {"proxyUrl", "wss://speech.example/ws"}}}}, "voice_disabled"},
      {"no address", {{"voice", {{"enabled", true}, {"proxyUrl", nullptr}}}}, "voice_disabled"},
      {"no voice", {{"voice", nullptr}}, "voice_disabled"},
  };
  for (const auto& c : cases) {
    h.fake.set_config(c.patch);
    auto r = h.state->voice_connection();
    if (c.code.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(r->url, "wss://speech.example/ws");
      EXPECT_EQ(r->device_id, "dev-1");
      EXPECT_EQ(r->app_version, "1.6.7");
      EXPECT_EQ(r->token, *h.state->access_token());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().code, c.code) << c.name;
      EXPECT_EQ(r.error().message, "Голосовой ввод недоступен.");
      EXPECT_EQ(r.error().status, 0);
    }
  }
  h.fake.script("GET", "/config", velora_testing::FakeReply::text(200, "<html>not json</html>", "text/html"));
  EXPECT_EQ(h.state->voice_connection().error().code, "voice_disabled");
  h.fake.script("GET", "/config", velora_testing::FakeReply::error(403, "service_disabled", "Сервис отключён"));
  auto refused = h.state->voice_connection();
  EXPECT_EQ(refused.error().code, "service_disabled");
  EXPECT_EQ(refused.error().status, 403);

  velora_test::BackendHarness signed_out;
  auto none = signed_out.state->voice_connection();
  EXPECT_EQ(none.error().code, "unauthorized");
  EXPECT_EQ(none.error().status, 401);
}

}  // namespace
