// The extension bridge on its real socket under a temporary HOME: the listener, the wire, calls and
// their time-outs, replacement of connections, the peer check; the host manifests and the status
// record; and the real relay native-host started the way a browser starts it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "bridge_peer.hpp"
#include "velora_lib/bridge.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_testing/temp_home.hpp"

namespace br = velora_lib::bridge;
namespace fs = std::filesystem;
using bridge_testing::eventually;
using bridge_testing::Peer;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

fs::path sock_path(const velora_testing::TempHome& home) { return home.data_root() / "bridge" / "bridge.sock"; }

struct Bridge {
  velora_testing::TempHome home;
  std::shared_ptr<br::BridgeState> state = br::BridgeState::create();
  explicit Bridge(std::chrono::milliseconds send_timeout = 10000ms) {
    state->send_timeout = send_timeout;
    state->start();
  }
  fs::path socket() const { return sock_path(home); }
  json ext() { return state->status()["extension"]; }
  // The mark `n` of the current hello, or -1.
  int mark() {
    json e = ext();
    return e.is_object() ? e.value("n", -1) : -1;
  }
  // A peer that said hello with the mark `n`, once the bridge holds it as current.
  std::unique_ptr<Peer> connect(int n, json hello_extra = json::object()) {
    auto peer = std::make_unique<Peer>(socket());
    json hello = {{"event", "hello"}, {"n", n}};
    hello.update(hello_extra);
    peer->send_line(hello.dump());
    EXPECT_TRUE(eventually([&] { return mark() == n; }));
    return peer;
  }
};

// A call on its own thread.
std::future<std::expected<json, std::string>> call_async(br::BridgeState& s, std::string action, json args,
                                                         std::chrono::milliseconds limit) {
  return std::async(std::launch::async, [&s, action, args, limit] { return s.call_with_timeout(action, args, limit); });
}

std::uint64_t id_of(const std::string& line) { return json::parse(line)["id"].get<std::uint64_t>(); }

TEST(BridgeSocket, ModesAndAStaleSocketFile) {
  velora_testing::TempHome home;
  fs::create_directories(home.data_root() / "bridge");
  std::ofstream(sock_path(home)) << "left by a crashed run";
  auto state = br::BridgeState::create();
  state->start();
  ASSERT_TRUE(state->listening());
  struct stat st{};
  ASSERT_EQ(::stat((home.data_root() / "bridge").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(sock_path(home).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Peer peer(sock_path(home));
  EXPECT_TRUE(peer.ok());
  EXPECT_TRUE(eventually([&] { return state->status()["connected"] == true; }));
}

// A second launch of the program starts its bridge before it finds the first launch and quits: it
// must leave the running bridge's socket alone.
TEST(BridgeSocket, ASecondLaunchLeavesTheRunningSocketAlone) {
  Bridge b;
  {
    auto second = br::BridgeState::create();
    second->start();
    EXPECT_FALSE(second->listening());
  }
  Peer peer(b.socket());
  ASSERT_TRUE(peer.ok());
  EXPECT_TRUE(eventually([&] { return b.state->status()["connected"] == true; }));
  // Once the first has gone, the next start takes the place over.
  b.state.reset();
  auto next = br::BridgeState::create();
  next->start();
  EXPECT_TRUE(next->listening());
}

// Two launches at once: the one that took the lock may be the one that quits. The one that stays
// listens as soon as the lock is free, whoever held it.
TEST(BridgeSocket, AStartThatFoundThePlaceTakenListensOnceItIsFree) {
  velora_testing::TempHome home;
  fs::create_directories(home.data_root() / "bridge");
  const int held = ::open((home.data_root() / "bridge" / "bridge.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto state = br::BridgeState::create();
  state->start();
  EXPECT_FALSE(state->listening());
  ::close(held);
  ASSERT_TRUE(eventually([&] { return state->listening(); }));
  Peer peer(sock_path(home));
  ASSERT_TRUE(peer.ok());
  peer.send_line(R"({"event":"hello","browser":"chrome"})");
  EXPECT_TRUE(eventually([&] { return state->status()["extension"] == json{{"event", "hello"}, {"browser", "chrome"}}; }));
}

TEST(BridgeSocket, FirstRequestBytesAndIdsAcrossReconnects) {
  Bridge b;
  auto p1 = b.connect(1);
  auto first = call_async(*b.state, "list_tabs", json::object(), 20s);
  auto line = p1->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"action":"list_tabs","args":{},"id":1})");
  p1->send_line(R"({"id":1,"ok":true,"data":{"tabs":[]}})");
  EXPECT_EQ(first.get().value(), json({{"tabs", json::array()}}));

  p1->close();
  EXPECT_TRUE(eventually([&] { return b.state->status()["connected"] == false; }));
  auto p2 = b.connect(2);
  auto second = call_async(*b.state, "show_tab", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}, 20s);
  line = p2->read_line();
  ASSERT_TRUE(line);
  // Compact, keys sorted at every level, the id counting on across connections.
  EXPECT_EQ(*line, R"({"action":"show_tab","args":{"a":{"b":3,"y":2},"z":1},"id":2})");
  p2->send_line(R"({"id":2,"ok":true})");
  EXPECT_EQ(second.get().value(), json(nullptr));
}

TEST(BridgeSocket, NotConnectedFailsAtOnceAndLeavesNothingPending) {
  Bridge b;
  auto t0 = std::chrono::steady_clock::now();
  auto r = b.state->call_with_timeout("list_tabs", json::object(), 45s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Браузер не подключён. Установите расширение VELORA и откройте браузер.");
  EXPECT_EQ(b.state->pending_count(), 0u);
  auto tabs = br::bridge_tabs(*b.state);
  ASSERT_FALSE(tabs);
  EXPECT_EQ(tabs.error(), br::kNotConnectedText);
}

TEST(BridgeSocket, SilentRelayTimesOutTabsAfterThreeSeconds) {
  Bridge b;
  auto peer = b.connect(1);
  auto t0 = std::chrono::steady_clock::now();
  auto r = br::bridge_tabs(*b.state);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Браузер не ответил за 3 секунды");
  EXPECT_GE(took, 3s);
  EXPECT_EQ(b.state->pending_count(), 0u);
  // A reply after its call gave up is ignored.
  auto line = peer->read_line();
  ASSERT_TRUE(line);
  peer->send_line(json({{"id", id_of(*line)}, {"ok", true}}).dump());
  peer->send_line(R"({"event":"hello","n":9})");
  EXPECT_TRUE(eventually([&] { return b.mark() == 9; }));
  EXPECT_EQ(b.state->pending_count(), 0u);
}

TEST(BridgeSocket, PeerClosingWakesEveryWaiterAtOnce) {
  Bridge b;
  auto peer = b.connect(1);
  auto t0 = std::chrono::steady_clock::now();
  auto a = call_async(*b.state, "click", json::object(), 45s);
  auto w = call_async(*b.state, "wait", json::object(), 60s);
  ASSERT_TRUE(peer->read_line());
  ASSERT_TRUE(peer->read_line());
  peer->close();
  EXPECT_EQ(a.get().error(), "Браузер не ответил за 45 секунд");
  EXPECT_EQ(w.get().error(), "Браузер не ответил за 60 секунд");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(b.state->pending_count(), 0u);
  EXPECT_EQ(b.state->status()["connected"], false);
}

TEST(BridgeSocket, ReplyClassification) {
  struct Case {
    const char* reply;  // "ID" stands for the request's id
    std::optional<json> data;
    std::optional<std::string> error;  // neither: ignored, the call times out
  };
  const std::string none = br::kNoDescriptionText;
  const Case cases[] = {
      {R"({"id":ID,"ok":true,"data":{"a":[1,2]}})", json{{"a", {1, 2}}}, {}},
      {R"({"id":ID,"ok":true})", json(nullptr), {}},
      {R"({"id":ID,"ok":false,"error":""})", {}, ""},
      {R"({"id":ID,"ok":false,"error":"нет такой вкладки"})", {}, "нет такой вкладки"},
      {R"({"id":ID,"ok":"true","data":1})", {}, none},
      {R"({"id":ID,"ok":false})", {}, none},
      {R"({"id":ID,"ok":false,"error":{"text":"x"}})", {}, none},
      {R"({"id":ID,"error":"без ok"})", {}, "без ok"},
      {R"({"id":ID.0,"ok":true})", {}, {}},
      {R"({"id":"ID","ok":true})", {}, {}},
      {R"({"id":-1,"ok":true})", {}, {}},
      {R"({"ok":true})", {}, {}},
      {R"({"id":123456789012345678901234567890,"ok":true})", {}, {}},
      {R"([ID])", {}, {}},
  };
  Bridge b;
  auto peer = b.connect(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Only a reply that must be ignored waits out its (short) time-out.
    const bool ignored = !c.data && !c.error;
    auto call = call_async(*b.state, "get_page", json::object(), ignored ? 600ms : 20000ms);
    auto line = peer->read_line();
    ASSERT_TRUE(line);
    std::string reply = c.reply;
    if (auto at = reply.find("ID"); at != std::string::npos) reply.replace(at, 2, std::to_string(id_of(*line)));
    peer->send_line(reply);
    auto r = call.get();
    if (c.data) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.data);
    } else if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Браузер не ответил за 0 секунд");
    }
  }
  EXPECT_EQ(b.state->pending_count(), 0u);
  EXPECT_EQ(b.state->status()["connected"], true);
}

TEST(BridgeSocket, ASecondConnectionReplacesTheFirst) {
  Bridge b;
  auto p1 = b.connect(1, {{"browser", "firefox"}});
  auto early = call_async(*b.state, "get_page", json::object(), 20s);
  auto early_line = p1->read_line();
  ASSERT_TRUE(early_line);

  Peer p2(b.socket());
  ASSERT_TRUE(eventually([&] { return b.ext().is_null(); }));
  // A hello still arriving on the first connection is ignored.
  p1->send_line(R"({"event":"hello","n":1,"browser":"firefox"})");
  auto late = call_async(*b.state, "list_tabs", json::object(), 20s);
  auto line = p2.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(b.ext(), json(nullptr));
  // The old connection's reply still reaches its call; the new one answers its own.
  p1->send_line(json({{"id", id_of(*early_line)}, {"ok", true}, {"data", "early"}}).dump());
  EXPECT_EQ(early.get().value(), "early");
  p2.send_line(json({{"id", id_of(*line)}, {"ok", true}, {"data", "late"}}).dump());
  EXPECT_EQ(late.get().value(), "late");
  // The replaced connection ending changes nothing.
  auto waiting = call_async(*b.state, "wait", json::object(), 20s);
  auto wline = p2.read_line();
  ASSERT_TRUE(wline);
  p1->close();
  p2.send_line(R"({"event":"hello","n":2,"browser":"yandex"})");
  EXPECT_TRUE(eventually([&] { return b.mark() == 2; }));
  EXPECT_EQ(b.state->status()["connected"], true);
  p2.send_line(json({{"id", id_of(*wline)}, {"ok", true}, {"data", 7}}).dump());
  EXPECT_EQ(waiting.get().value(), 7);
  // A second hello replaces the first.
  p2.send_line(R"({"event":"hello","n":3})");
  EXPECT_TRUE(eventually([&] { return b.ext() == json{{"event", "hello"}, {"n", 3}}; }));
}

TEST(BridgeSocket, BadLinesAreIgnoredOrEndOneConnection) {
  Bridge b;
  auto peer = b.connect(1);
  // Garbage, a bare value, a reply for no call, a CRLF line: the connection stays.
  for (const char* line : {"garbage{", "42", "null", R"({"id":99,"ok":true})", R"({"event":"hullo"})"}) {
    peer->send_line(line);
  }
  peer->send_raw("{\"event\":\"hello\",\"n\":2}\r\n");
  EXPECT_TRUE(eventually([&] { return b.mark() == 2; }));
  // Invalid UTF-8 ends it.
  peer->send_line("{\"event\":\"hello\",\"n\":\"\xff\xfe\"}");
  EXPECT_TRUE(eventually([&] { return b.state->status()["connected"] == false; }));
  EXPECT_TRUE(peer->closed_by_peer());

  // A line past the bound ends its connection without waiting for its end.
  auto big = std::make_unique<Peer>(b.socket());
  ASSERT_TRUE(eventually([&] { return b.state->status()["connected"] == true; }));
  std::string chunk(1 << 20, 'x');
  bool sent = true;
  for (std::size_t i = 0; sent && i <= br::kMaxLineBytes / chunk.size(); ++i) sent = big->send_raw(chunk);
  EXPECT_TRUE(eventually([&] { return b.state->status()["connected"] == false; }));
}

TEST(BridgeSocket, AStalledRelayCannotHoldTheConnection) {
  Bridge b(300ms);
  auto peer = b.connect(1);  // never reads
  json args = {{"text", std::string(8 << 20, 'a')}};
  auto t0 = std::chrono::steady_clock::now();
  auto r = b.state->call_with_timeout("type", args, 45s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Канал до браузера оборвался. Проверьте, открыт ли браузер.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(b.state->status()["connected"], false);
  EXPECT_EQ(b.state->pending_count(), 0u);
}

// A relay that takes a little now and then: each send makes progress, so only a limit on the whole
// line ends the write; meanwhile the status record is a snapshot that no write holds.
TEST(BridgeSocket, ATricklingRelayHoldsNeitherTheStatusNorTheWriteForLong) {
  Bridge b(3000ms);
  auto peer = b.connect(1);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> taken{0};
  std::thread trickle([&] {
    char chunk[1024];
    while (!stop) {
      pollfd p{peer->fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        ssize_t n = ::read(peer->fd(), chunk, sizeof chunk);
        if (n <= 0) break;
        taken += static_cast<std::size_t>(n);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  json args = {{"text", std::string(8 << 20, 'a')}};
  auto big = call_async(*b.state, "type", args, 45s);
  ASSERT_TRUE(eventually([&] { return taken > 0; }));
  auto queued = call_async(*b.state, "list_tabs", json::object(), 3s);

  json status = b.state->status();
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(big.wait_for(0s), std::future_status::timeout) << "the status waited for the write";

  const bool ended = big.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the write of one line has no overall limit";
  if (!ended) peer->close();  // lets the old behaviour end the test instead of hanging it
  EXPECT_EQ(big.get().error(), br::kBrokenChannelText);
  EXPECT_EQ(queued.get().error(), br::kBrokenChannelText);
  stop = true;
  trickle.join();
  EXPECT_EQ(b.state->status()["connected"], false);
  EXPECT_EQ(b.state->pending_count(), 0u);
  // The next relay gets requests again.
  auto next = b.connect(2);
  auto tabs = call_async(*b.state, "list_tabs", json::object(), 20s);
  auto line = next->read_line();
  ASSERT_TRUE(line);
  next->send_line(json({{"id", id_of(*line)}, {"ok", true}, {"data", 1}}).dump());
  EXPECT_EQ(tabs.get().value(), json(1));
}

TEST(BridgeSocket, SmokeThroughSocatIsByteExact) {
  if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed (scripts/bootstrap installs it)";
  Bridge b;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string target = "UNIX-CONNECT:" + b.socket().string();
  const char* argv[] = {"socat", "-", target.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/usr/bin/socat", &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  std::string hello = "{\"event\":\"hello\",\"browser\":\"chrome\"}\n";
  ASSERT_EQ(::write(in[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  ASSERT_TRUE(eventually([&] { return b.ext().is_object(); }));
  auto call = call_async(*b.state, "list_tabs", json::object(), 20s);
  const std::string expected = "{\"action\":\"list_tabs\",\"args\":{},\"id\":1}\n";
  std::string got;
  while (got.size() < expected.size()) {
    char buf[256];
    ssize_t n = ::read(out[0], buf, std::min(sizeof buf, expected.size() - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, expected);
  std::string reply = "{\"id\":1,\"ok\":true,\"data\":{\"tabs\":[]}}\n";
  ASSERT_EQ(::write(in[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  EXPECT_EQ(call.get().value(), json({{"tabs", json::array()}}));
  ::close(in[1]);
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// The bridge runs in a child as uid 65534; root, though the socket file's mode does not stop it,
// is not the bridge's user and is turned away at once.
// Each connection costs a reader thread: past the cap a newcomer pushes out the oldest replaced
// connection, so a process sitting on connections cannot keep a browser's relay out.
TEST(BridgeSocket, PastTheCapANewcomerPushesOutTheOldest) {
  Bridge b;
  std::vector<std::unique_ptr<Peer>> held;
  for (int i = 0; i < br::kMaxConnections; ++i) held.push_back(b.connect(i + 1));
  auto relay = b.connect(99, {{"browser", "firefox"}});
  EXPECT_FALSE(relay->closed_by_peer(200ms));
  EXPECT_TRUE(held.front()->closed_by_peer(10s));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i]->closed_by_peer(50ms)) << i;
  // The newcomer is the current connection and carries the requests.
  auto tabs = call_async(*b.state, "list_tabs", json::object(), 20s);
  auto line = relay->read_line();
  ASSERT_TRUE(line);
  relay->send_line(json({{"id", id_of(*line)}, {"ok", true}, {"data", "tabs"}}).dump());
  EXPECT_EQ(tabs.get().value(), "tabs");
}

// The hello stays for the connection's life and goes out in every status record: a huge one keeps
// only the browser's key, an ordinary one stays whole.
TEST(BridgeSocket, AHugeHelloKeepsOnlyTheBrowser) {
  Bridge b;
  const std::string filler(br::kMaxHelloBytes + 1, 'x');
  struct Case {
    json hello;
    json kept;
  };
  const std::vector<Case> cases = {
      {{{"event", "hello"}, {"browser", "yandex"}, {"version", "2.1"}},
       {{"event", "hello"}, {"browser", "yandex"}, {"version", "2.1"}}},
      {{{"event", "hello"}, {"browser", "yandex"}, {"junk", filler}}, {{"event", "hello"}, {"browser", "yandex"}}},
      {{{"event", "hello"}, {"browser", filler}}, {{"event", "hello"}}},
      {{{"event", "hello"}, {"browser", 7}, {"junk", filler}}, {{"event", "hello"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello.dump().substr(0, 80));
    Peer peer(b.socket());
    ASSERT_TRUE(peer.send_line(c.hello.dump()));
    EXPECT_TRUE(eventually([&] { return b.ext() == c.kept; })) << b.ext().dump().substr(0, 200);
  }
}

TEST(BridgeSocket, APeerOfAnotherUserIsClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the bridge as another user";
  velora_testing::TempHome home;
  ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto state = br::BridgeState::create();
    state->start();
    char c = state->listening() ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    // Tell the parent whether anything ever attached.
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(50ms);
      if (state->status()["connected"] == true) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, '1');
  Peer peer(sock_path(home));
  ASSERT_TRUE(peer.ok());
  peer.send_line(R"({"event":"hello"})");
  EXPECT_TRUE(peer.closed_by_peer(10s));
  // Give the child a moment to see a wrongly attached peer, then stop it.
  std::this_thread::sleep_for(300ms);
  ::kill(child, SIGTERM);
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 3);
}

// ---- host manifests and the status record ----

const std::vector<std::string> kLabels = {"Google Chrome", "Google Chrome Beta", "Google Chrome Canary", "Яндекс Браузер",
                                          "Opera",         "Opera GX",           "Microsoft Edge",       "Brave",
                                          "Chromium",      "Vivaldi",            "Arc",                  "Firefox"};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HostManifests, OnlyFirefoxAndRepeatedInstall) {
  velora_testing::TempHome home;
  fs::create_directories(home.path() / ".mozilla");
  auto relay = br::find_relay();
  ASSERT_TRUE(relay) << relay.error();
  auto summary = br::install_manifests();
  ASSERT_TRUE(summary) << summary.error();
  std::vector<std::string> others(kLabels.begin(), kLabels.end() - 1);
  EXPECT_EQ((*summary)["installed"], json::array({"Firefox"}));
  EXPECT_EQ((*summary)["not_installed_browsers"], json(others));
  EXPECT_EQ((*summary)["failed"], json::array());
  EXPECT_EQ((*summary)["host_path"], relay->string());
  const fs::path file = home.path() / ".mozilla/native-messaging-hosts/app.velora.bridge.json";
  const std::string expected = "{\n  \"allowed_extensions\": [\n    \"bridge@velora.app\"\n  ],\n"
                               "  \"description\": \"VELORA browser bridge\",\n  \"name\": \"app.velora.bridge\",\n"
                               "  \"path\": \"" + relay->string() + "\",\n  \"type\": \"stdio\"\n}";
  EXPECT_EQ(slurp(file), expected);
  const auto written = fs::last_write_time(file);
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(br::install_manifests());
  EXPECT_EQ(slurp(file), expected);
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::last_write_time(file), written);
  // A stale manifest (another relay path) is rewritten.
  std::ofstream(file) << "{}";
  ASSERT_TRUE(br::install_manifests());
  EXPECT_EQ(slurp(file), expected);
  EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(file.parent_path()), {}), std::set<fs::path>{file});
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

TEST(HostManifests, ChromiumManifestBytes) {
  EXPECT_EQ(br::manifest_text(br::Family::Chromium, "/opt/velora/native-host"),
            "{\n  \"allowed_origins\": [\n    \"chrome-extension://lmlaboaafcagckemlppagecgakkofbkb/\",\n"
            "    \"chrome-extension://nnblamfhbjkakeemjkkbgimekebolohf/\"\n  ],\n"
            "  \"description\": \"VELORA browser bridge\",\n  \"name\": \"app.velora.bridge\",\n"
            "  \"path\": \"/opt/velora/native-host\",\n  \"type\": \"stdio\"\n}");
}

TEST(HostManifests, NoBrowserAtAll) {
  velora_testing::TempHome home;
  auto summary = br::install_manifests();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "Не найден ни один браузер на движке Chromium");
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
  EXPECT_FALSE(fs::exists(home.path() / ".mozilla"));
}

TEST(HostManifests, AnUnwritableProfileIsAFailedEntry) {
  velora_testing::TempHome home;
  fs::create_directories(home.path() / ".config/chromium");
  fs::create_directories(home.path() / ".config/BraveSoftware/Brave-Browser");
  // Root writes through mode bits, so the folder is blocked by a file of its name instead.
  std::ofstream(home.path() / ".config/chromium/NativeMessagingHosts") << "in the way";
  auto summary = br::install_manifests();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["installed"], json::array({"Brave"}));
  ASSERT_EQ((*summary)["failed"].size(), 1u);
  const std::string failed = (*summary)["failed"][0];
  EXPECT_EQ(failed.rfind("Chromium: ", 0), 0u) << failed;
  EXPECT_GT(failed.size(), std::string("Chromium: ").size());
}

TEST(HostManifests, StatusRecord) {
  Bridge b;
  fs::create_directories(b.home.path() / ".config/chromium");
  fs::create_directories(b.home.path() / ".config/vivaldi/NativeMessagingHosts");
  std::ofstream(b.home.path() / ".config/vivaldi/NativeMessagingHosts/app.velora.bridge.json") << "stale";
  auto installed = br::bridge_install(*b.state);
  ASSERT_TRUE(installed) << installed.error();
  json s = (*installed)["status"];
  std::set<std::string> keys;
  for (auto& [k, v] : s.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"browsers", "channel", "connected", "extension", "extension_ids", "host_name"}));
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["extension"], nullptr);
  EXPECT_EQ(s["host_name"], "app.velora.bridge");
  EXPECT_EQ(s["extension_ids"], json({"lmlaboaafcagckemlppagecgakkofbkb", "nnblamfhbjkakeemjkkbgimekebolohf"}));
  EXPECT_EQ(s["channel"], b.socket().string());
  ASSERT_EQ(s["browsers"].size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    const json& t = s["browsers"][i];
    SCOPED_TRACE(kLabels[i]);
    EXPECT_EQ(t["label"], kLabels[i]);
    EXPECT_EQ(t["engine"], i == 11 ? "gecko" : "chromium");
    const bool present = kLabels[i] == "Chromium" || kLabels[i] == "Vivaldi";
    EXPECT_EQ(t["present"], present);
    EXPECT_EQ(t["manifest_installed"], present);
  }
  // Removing the profile removes the manifest inside it from the record too.
  fs::remove_all(b.home.path() / ".config/chromium");
  json after = b.state->status()["browsers"][8];
  EXPECT_EQ(after, json({{"engine", "chromium"}, {"label", "Chromium"}, {"manifest_installed", false}, {"present", false}}));
  EXPECT_EQ(after.dump(), R"({"engine":"chromium","label":"Chromium","manifest_installed":false,"present":false})");
}

TEST(ConnectBrowser, AnswersTheHellosBrowser) {
  Bridge b;
  auto r = velora_lib::browser_connect::connect(*b.state, json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Подключение браузера из чата пока есть только на Windows.");
  Peer bare(b.socket());
  ASSERT_TRUE(eventually([&] { return b.state->status()["connected"] == true; }));
  EXPECT_EQ(velora_lib::browser_connect::connect(*b.state, json::object()).value(),
            json({{"browser", "chrome"}, {"connected", true}}));
  auto p = b.connect(1, {{"browser", "yandex"}});
  EXPECT_EQ(velora_lib::browser_connect::connect(*b.state, json::object()).value(),
            json({{"browser", "yandex"}, {"connected", true}}));
}

// ---- the relay, started as a browser starts it ----

struct Relay {
  pid_t pid = -1;
  int to = -1;    // its standard input
  int from = -1;  // its standard output
  Relay(const fs::path& exe) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string prog = exe.string();
    const char* argv[] = {prog.c_str(), "chrome-extension://lmlaboaafcagckemlppagecgakkofbkb/", nullptr};
    EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = out[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Relay() {
    if (to >= 0) ::close(to);
    if (from >= 0) ::close(from);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool write_bytes(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(to, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send(const std::string& message) {
    auto len = static_cast<std::uint32_t>(message.size());
    std::string prefix(4, '\0');
    std::memcpy(prefix.data(), &len, 4);
    return write_bytes(prefix + message);
  }
  std::optional<std::string> receive() {
    auto exact = [&](char* p, std::size_t n) {
      std::size_t got = 0;
      while (got < n) {
        ssize_t r = ::read(from, p + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
      }
      return true;
    };
    std::uint32_t len = 0;
    if (!exact(reinterpret_cast<char*>(&len), 4)) return std::nullopt;
    std::string body(len, '\0');
    if (!exact(body.data(), len)) return std::nullopt;
    return body;
  }
  // The exit status once it ends by itself.
  std::optional<int> wait_exit() {
    int st = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; });
    if (!ended) return std::nullopt;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

fs::path relay_exe() {
  auto relay = br::find_relay();
  EXPECT_TRUE(relay) << relay.error();
  return relay ? *relay : fs::path("/nonexistent");
}

TEST(Relay, HelloTabsAndALargeReply) {
  Bridge b;
  Relay relay(relay_exe());
  ASSERT_TRUE(relay.send(R"({"event":"hello","browser":"chromium","version":"1.0.0"})"));
  ASSERT_TRUE(eventually([&] { return b.ext().is_object(); }));
  EXPECT_EQ(b.state->status()["extension"], json({{"event", "hello"}, {"browser", "chromium"}, {"version", "1.0.0"}}));

  auto tabs = std::async(std::launch::async, [&] { return br::bridge_tabs(*b.state); });
  auto request = relay.receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, R"({"action":"list_tabs","args":{},"id":1})");
  json list = {{"tabs", {{{"tab_id", 5}, {"index", 0}, {"url", "http://127.0.0.1/"}, {"title", "x"}, {"active", true},
                          {"agent", false}}}}};
  ASSERT_TRUE(relay.send(json({{"id", 1}, {"ok", true}, {"data", list}}).dump()));
  EXPECT_EQ(tabs.get().value(), list);

  auto page = call_async(*b.state, "get_page", {{"tab_id", 5}}, 20s);
  request = relay.receive();
  ASSERT_TRUE(request);
  std::string text(1 << 20, 'p');
  ASSERT_TRUE(relay.send(json({{"id", 2}, {"ok", true}, {"data", {{"text", text}}}}).dump()));
  auto got = page.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["text"].get<std::string>().size(), text.size());
}

TEST(Relay, AnOverCapRequestIsRefusedClearly) {
  Bridge b;
  Relay relay(relay_exe());
  ASSERT_TRUE(relay.send(R"({"event":"hello","browser":"chromium"})"));
  ASSERT_TRUE(eventually([&] { return b.ext().is_object(); }));
  auto r = b.state->call_with_timeout("type", {{"text", std::string((1 << 20) + 10, 't')}}, 20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Запрос к браузеру больше 1 МБ: расширение не может его принять. Передайте данные частями.");
  // Nothing of it reached the browser: the next message there is the next request.
  auto next = call_async(*b.state, "list_tabs", json::object(), 20s);
  auto request = relay.receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, R"({"action":"list_tabs","args":{},"id":2})");
  ASSERT_TRUE(relay.send(R"({"id":2,"ok":true,"data":{"tabs":[]}})"));
  EXPECT_TRUE(next.get());
}

TEST(Relay, BrokenFramesEndItCleanly) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string huge(4, '\xff');
  const Case cases[] = {{"truncated length prefix", std::string("\x05\x00", 2)},
                        {"huge length", huge},
                        {"truncated body", std::string("\x10\x00\x00\x00{\"a\"", 8)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge b;
    Relay relay(relay_exe());
    ASSERT_TRUE(relay.send(R"({"event":"hello"})"));
    ASSERT_TRUE(eventually([&] { return b.ext().is_object(); }));
    ASSERT_TRUE(relay.write_bytes(c.bytes));
    ::close(relay.to);
    relay.to = -1;
    auto code = relay.wait_exit();
    ASSERT_TRUE(code);
    EXPECT_LT(*code, 128);  // ended by itself, not by a signal
    EXPECT_TRUE(eventually([&] { return b.state->status()["connected"] == false; }));
  }
}

TEST(BridgeCommands, RegisteredAndAsynchronous) {
  for (const char* name : {"bridge_status", "bridge_install", "bridge_tabs", "user_browser_finish"}) {
    const auto* spec = velora_lib::ipc::find_command(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->kind, velora_lib::ipc::Kind::Async) << name;
  }
}

}  // namespace
