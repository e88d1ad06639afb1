// The foreground-context tracker and desktop notifications against their command-line peers, side
// by side in one private session (Xvfb with openbox, 50 client windows; dunst on a private bus):
// - one tracker poll (list, pick, compare) against one run of `wmctrl -lpx`;
// - notifications_show to dunst against `notify-send` of the same text.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velora_lib/context.hpp"
#include "velora_lib/os_notifications.hpp"
#include "velora_platform/notifications.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_testing/x_session.hpp"

namespace {

const std::string kProbe = VELORA_BINARY_DIR "/testing/x_probe/x-probe";

struct Desktop {
  velora_testing::TempHome home;
  velora_testing::XSession session;
  std::vector<std::unique_ptr<velora_testing::Child>> windows;
  velora_testing::Child bus, dunst;
  velora_lib::context::ContextTracker tracker;

  Desktop() {
    for (int i = 0; i < 50; ++i) {
      auto geometry = "100x80+" + std::to_string((i % 10) * 120) + "+" + std::to_string((i / 10) * 150);
      windows.push_back(std::make_unique<velora_testing::Child>(
          std::vector<std::string>{kProbe, "--geometry", geometry, "--class", "Bench" + std::to_string(i)}, true));
      windows.back()->line();
    }
    // A bus that starts no services on demand, so dunst is the server.
    auto conf = home.path() / "session.conf";
    std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    bus = velora_testing::Child({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"},
                                true);
    if (auto address = bus.line(std::chrono::milliseconds(5000))) {
      std::string a = *address;
      while (!a.empty() && a.back() == '\n') a.pop_back();
      setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
    }
    dunst = velora_testing::Child({"dunst"}, false);
    for (int i = 0; i < 100 && !velora_platform::notifications::server_answers(std::chrono::milliseconds(500)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
};

// Destroyed at exit, so the server, the bus and dunst go with the program.
Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_WmctrlList(benchmark::State& state) {
  desktop();
  for (auto _ : state) {
    auto out = velora_testing::run_output({"wmctrl", "-lpx"});
    if (!out) state.SkipWithError("wmctrl failed");
  }
}
BENCHMARK(BM_WmctrlList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrackerPoll(benchmark::State& state) {
  auto& d = desktop();
  auto sources = velora_lib::context::desktop_sources();
  for (auto _ : state) benchmark::DoNotOptimize(d.tracker.poll(sources.windows(), sources.windows));
}
BENCHMARK(BM_TrackerPoll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NotifySend(benchmark::State& state) {
  desktop();
  for (auto _ : state) velora_testing::run_output({"notify-send", "Напоминание", "Созвон в 15:00"});
}
BENCHMARK(BM_NotifySend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_NotificationsShow(benchmark::State& state) {
  desktop();
  for (auto _ : state)
    if (!velora_lib::os_notifications::platform::show("b", "Напоминание", "Созвон в 15:00"))
      state.SkipWithError("not shown");
}
BENCHMARK(BM_NotificationsShow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
