// The extension bridge, side by side in one run:
//   - round trips of list_tabs through the real relay native-host and a fake extension on its
//     pipes (p50/p99 over 1,000 sequential calls), against a bare socat echo over a Unix socket of
//     the same kind; the target is a p50 within 3x the echo's ("ratio_p50");
//   - 100 concurrent calls answered in reverse order, each matched to its caller by id;
//   - how long the end of a connection takes to wake 100 waiting calls.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "velora_lib/bridge.hpp"
#include "velora_testing/temp_home.hpp"

extern char** environ;

namespace {

namespace br = velora_lib::bridge;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

pid_t spawn(std::vector<std::string> argv, int* in, int* out) {
  int i[2], o[2];
  if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, i[0], 0);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(i[0]);
  ::close(o[1]);
  *in = i[1];
  *out = o[0];
  return pid;
}

void wait_until(const std::function<bool()>& cond) {
  auto end = Clock::now() + 20s;
  while (!cond() && Clock::now() < end) std::this_thread::sleep_for(1ms);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_ListTabsThroughRelayVsSocatEcho(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  velora_testing::TempHome home;
  constexpr int kCalls = 1000;
  const std::string line = "{\"action\":\"list_tabs\",\"args\":{},\"id\":1}\n";

  // The echo: socat answering every byte on a Unix socket.
  const fs::path echo_path = home.path() / "echo.sock";
  int ein = -1, eout = -1;
  pid_t socat = spawn({"socat", "UNIX-LISTEN:" + echo_path.string(), "PIPE"}, &ein, &eout);
  int efd = -1;
  wait_until([&] { return (efd = connect_to(echo_path)) >= 0; });

  auto bridge = br::BridgeState::create();
  bridge->start();
  int to = -1, from = -1;
  pid_t relay = spawn({VELORA_NATIVE_HOST, "chrome-extension://bench/"}, &to, &from);
  auto frame = [](const std::string& m) {
    auto len = static_cast<std::uint32_t>(m.size());
    std::string out(4, '\0');
    std::memcpy(out.data(), &len, 4);
    return out + m;
  };
  write_all(to, frame(R"({"event":"hello","browser":"chrome"})"));
  wait_until([&] { return bridge->status()["extension"].is_object(); });
  // The fake extension: every request answered with a small tab list.
  std::thread extension([&] {
    for (;;) {
      std::uint32_t len = 0;
      if (!read_exact(from, reinterpret_cast<char*>(&len), 4)) return;
      std::string body(len, '\0');
      if (!read_exact(from, body.data(), len)) return;
      auto id = json::parse(body)["id"];
      json reply = {{"id", id}, {"ok", true}, {"data", {{"tabs", {{{"tab_id", 1}, {"index", 0}, {"url", "http://x/"}}}}}}};
      if (!write_all(to, frame(reply.dump()))) return;
    }
  });

  std::vector<double> echo_us, relay_us;
  for (auto _ : state) {
    echo_us.clear();
    relay_us.clear();
    for (int i = 0; i < kCalls; ++i) {
      auto t0 = Clock::now();
      write_all(efd, line);
      std::string back(line.size(), '\0');
      read_exact(efd, back.data(), back.size());
      echo_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    for (int i = 0; i < kCalls; ++i) {
      auto t0 = Clock::now();
      auto r = bridge->call_with_timeout("list_tabs", json::object(), 3s);
      relay_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!r) state.SkipWithError(r.error().c_str());
    }
  }
  state.counters["echo_p50_us"] = percentile(echo_us, 0.5);
  state.counters["echo_p99_us"] = percentile(echo_us, 0.99);
  state.counters["relay_p50_us"] = percentile(relay_us, 0.5);
  state.counters["relay_p99_us"] = percentile(relay_us, 0.99);
  state.counters["ratio_p50"] = percentile(relay_us, 0.5) / percentile(echo_us, 0.5);

  ::close(to);
  extension.join();
  ::close(from);
  ::waitpid(relay, nullptr, 0);
  ::close(efd);
  ::close(ein);
  ::close(eout);
  ::kill(socat, SIGTERM);
  ::waitpid(socat, nullptr, 0);
}
BENCHMARK(BM_ListTabsThroughRelayVsSocatEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An in-process peer on the socket: collects requests, and answers them when told, last first.
struct ReversePeer {
  int fd;
  explicit ReversePeer(const fs::path& path) : fd(connect_to(path)) {}
  ~ReversePeer() {
    if (fd >= 0) ::close(fd);
  }
  std::vector<json> collect(std::size_t count) {
    std::vector<json> requests;
    char chunk[65536];
    while (requests.size() < count) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        requests.push_back(json::parse(buffer.substr(0, nl)));
        buffer.erase(0, nl + 1);
      }
    }
    return requests;
  }
  void answer_last_first(const std::vector<json>& requests) {
    std::string out;
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      out += json({{"id", (*it)["id"]}, {"ok", true}, {"data", (*it)["args"]["n"]}}).dump() + "\n";
    }
    write_all(fd, out);
  }
  std::string buffer;
};

void BM_HundredConcurrentCalls(benchmark::State& state) {
  velora_testing::TempHome home;
  auto bridge = br::BridgeState::create();
  bridge->start();
  ReversePeer peer(home.data_root() / "bridge" / "bridge.sock");
  wait_until([&] { return bridge->status()["connected"] == true; });
  std::size_t mismatched = 0;
  for (auto _ : state) {
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 100; ++i) {
      calls.push_back(std::async(std::launch::async, [&bridge, i] {
        auto r = bridge->call_with_timeout("get_page", {{"n", i}}, 20s);
        return r && *r == json(i);
      }));
    }
    peer.answer_last_first(peer.collect(100));
    for (auto& c : calls) mismatched += c.get() ? 0 : 1;
  }
  // Must stay 0: every caller got the answer to its own request.
  state.counters["mismatched"] = static_cast<double>(mismatched);
}
BENCHMARK(BM_HundredConcurrentCalls)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetachWakesHundredWaiters(benchmark::State& state) {
  velora_testing::TempHome home;
  auto bridge = br::BridgeState::create();
  bridge->start();
  const fs::path sock = home.data_root() / "bridge" / "bridge.sock";
  for (auto _ : state) {
    state.PauseTiming();
    auto peer = std::make_unique<ReversePeer>(sock);
    wait_until([&] { return bridge->status()["connected"] == true; });
    std::vector<std::future<void>> calls;
    for (int i = 0; i < 100; ++i) {
      calls.push_back(std::async(std::launch::async, [&bridge] { (void)bridge->call_with_timeout("wait", json::object(), 45s); }));
    }
    peer->collect(100);
    state.ResumeTiming();
    peer.reset();
    for (auto& c : calls) c.get();
    state.PauseTiming();
    wait_until([&] { return bridge->status()["connected"] == false; });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DetachWakesHundredWaiters)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
