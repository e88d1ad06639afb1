// The main window's start, measured on the real program under Xvfb against the fake backend:
// - the first frame of the main window: from its page's navigation start to its first contentful
//   paint (the driver shows the window at once), side by side with the same for a minimal WebKitGTK
//   window painting a static page, started by this benchmark on the same display in the same run;
//   the ratio (first_frame_ratio, goal <= 1.5x) is the number to watch. The same two paints counted
//   from each program's process start are reported too (start_to_frame_ms, static_start_to_frame_ms):
//   there the start of the processes, alike for both, is most of the time. Where the main page's
//   document stands is reported beside them (html_request_ms, html_first_byte_ms, html_end_ms: its
//   request, first byte and end since navigation start; the document goes with the window's load,
//   so all three are at or near 0);
// - from the web view's navigation start to the first frame of the sign-in screen and of the
//   guest workspace, side by side with the first paint of the static overlay page that the same
//   program serves in the same run (the baseline); the ratio is the number to watch (goal <= 3x);
//   the launch-to-screen time from asking WebDriver to start the program is reported too;
// - the web process's resident memory over ten minutes of the page's own timers (configuration
//   refresh every 2 minutes, terms poll every 5 s while the backend gives no terms state): the
//   growth from the first to the last reading (goal under 5 %).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "fake_backend/fake_backend.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/shell_driver.hpp"
#include "velora_testing/temp_home.hpp"

using namespace velora_testing::shell_driver;

namespace {

struct Program {
  velora_testing::TempHome home;
  velora_testing::FakeBackend backend;
  std::unique_ptr<Driver> driver;
  std::string error;
  explicit Program(const std::function<void(velora_testing::FakeBackend&)>& setup) {
    setup(backend);
    ::setenv("VELORA_BACKEND_URL", backend.base_url().c_str(), 1);
    driver = std::make_unique<Driver>();
    error = driver->start_peers();
    if (error.empty()) error = start_keyring();
    if (error.empty()) error = driver->start_session(VELORA_EXECUTABLE);
    if (error.empty() && !driver->wait_page(60s)) error = "the main page did not load";
  }
  // A login keyring with an empty password on the session bus: a sign-in is stored there.
  std::string start_keyring() { return velora_testing::shell_driver::start_keyring(home.path()); }

  ~Program() {
    driver.reset();
    ::unsetenv("VELORA_BACKEND_URL");
  }
};

// Milliseconds from navigation start to the mark of a screen's first frame; -1 when it never came.
double screen_ms(const Driver& driver, const std::string& kind) {
  double ms = -1;
  Driver::wait_for([&] {
    auto r = driver.script("const m = performance.getEntriesByName('velora:screen:" + kind +
                           "'); return m.length ? m[0].startTime : null");
    if (r.is_number()) ms = r.get<double>();
    return ms >= 0;
  }, 30s);
  return ms;
}

double overlay_paint_ms(const Driver& driver) {
  driver.webdriver("POST", "/url", {{"url", "velora-app://localhost/overlay.html"}});
  double ms = -1;
  Driver::wait_for([&] {
    auto r = driver.script(R"JS(
      const p = performance.getEntriesByType("paint");
      const first = p.find(e => e.name === "first-contentful-paint") || p[0];
      const nav = performance.getEntriesByType("navigation")[0];
      return first ? first.startTime : (nav && nav.loadEventEnd > 0 ? nav.loadEventEnd : null);
    )JS");
    if (r.is_number()) ms = r.get<double>();
    return ms >= 0;
  }, 30s);
  return ms;
}

// Wall-clock time (ms since the epoch) at which a process started, from its start in clock ticks
// since boot; -1 when unknown.
double started_at_ms(pid_t pid) {
  // A process that ended meanwhile reads as empty (a stream iterator would throw the read's ESRCH).
  const std::string text = velora_testing::slurp(fmt::format("/proc/{}/stat", pid));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // The fields after the command name start at the third; the start time is the 22nd.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i != 22) continue;
    timespec boot{}, wall{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const double boot_epoch_ms = (wall.tv_sec - boot.tv_sec) * 1000.0 + (wall.tv_nsec - boot.tv_nsec) / 1e6;
    return boot_epoch_ms + std::stod(field) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return -1;
}

// The first process running `executable` that started at or after `since_ms` (the program, not
// anything it starts later from the same executable); -1 when there is none.
pid_t first_process_since(const std::filesystem::path& executable, double since_ms) {
  const auto wanted = std::filesystem::canonical(executable);
  pid_t best = -1;
  double best_start = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  while (auto* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(std::string("/proc/") + e->d_name + "/exe", ec) != wanted || ec) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(e->d_name));
    // The start time is counted in 10 ms ticks.
    const double start = started_at_ms(pid);
    if (start + 20 >= since_ms && (best < 0 || start < best_start)) {
      best = pid;
      best_start = start;
    }
  }
  ::closedir(proc);
  return best;
}

// A first contentful paint: since the page's navigation start and on the wall clock (ms).
struct Paint {
  double since_navigation = -1;
  double at = -1;
};

// The main page's first contentful paint; -1s when it never came.
Paint first_paint(const Driver& driver) {
  Paint paint;
  Driver::wait_for([&] {
    auto r = driver.script(R"JS(
      const p = performance.getEntriesByType("paint");
      const first = p.find(e => e.name === "first-contentful-paint") || p[0];
      return first ? [first.startTime, performance.timeOrigin + first.startTime] : null;
    )JS");
    if (r.is_array() && r.size() == 2) paint = {r[0].get<double>(), r[1].get<double>()};
    return paint.at >= 0;
  }, 30s);
  return paint;
}

// The minimal static window's first contentful paint on the current display: since its page's
// navigation start, and since its process start; -1s when it did not paint.
struct StaticPaint {
  double since_navigation = -1;
  double since_start = -1;
};
StaticPaint static_window_paint() {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = spawn({VELORA_STATIC_WINDOW}, out[1]);
  ::close(out[1]);
  double started = -1;
  // The process may not be in /proc's view at once.
  for (int i = 0; i < 50 && started < 0; ++i) {
    started = started_at_ms(pid);
    if (started < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string line = read_line(out[0], 30s);
  ::close(out[0]);
  (void)wait_exit(pid, 10s);
  pid_t left = pid;
  stop(left);
  double at = -1, since_navigation = -1;
  std::istringstream fields(line);
  fields >> at >> since_navigation;
  if (started < 0 || at < 0) return {};
  return {since_navigation, at - started};
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One program start per iteration; the counters are the medians over the starts (a loaded
// machine makes single starts swing by a factor of two), and each start is printed as it ends.
void first_screen(benchmark::State& state, const std::string& kind, const std::function<void(velora_testing::FakeBackend&)>& setup) {
  std::map<std::string, std::vector<double>> runs;
  for (auto _ : state) {
    Program program(setup);
    if (!program.error.empty()) {
      state.SkipWithError(program.error.c_str());
      return;
    }
    const double screen = screen_ms(*program.driver, kind);
    auto origin = program.driver->script("return performance.timeOrigin");
    if (screen < 0 || !origin.is_number()) {
      state.SkipWithError(("no first frame of " + kind).c_str());
      return;
    }
    const double launch = origin.get<double>() + screen - program.driver->launched_at_ms();
    // The main window's first frame, from its page's navigation start and from the process start.
    const Paint painted = first_paint(*program.driver);
    const double started = started_at_ms(first_process_since(VELORA_EXECUTABLE, program.driver->launched_at_ms()));
    const double start_to_frame = painted.at > 0 && started > 0 ? painted.at - started : -1;
    // Where the time before the first frame goes: loading and compiling the page's scripts ends
    // where the page's own start-up begins; the rest is the start-up reads, the root's render and
    // the showing of the window once the launch surface is decided (a hidden window draws no frame).
    // The chats' preload and the account's decision run side by side after that.
    const auto mark = [&](const std::string& name) {
      auto r = program.driver->script("const m = performance.getEntriesByName('velora:start:" + name +
                                      "'); return m.length ? m[0].startTime : null");
      return r.is_number() ? r.get<double>() : -1.0;
    };
    // From the launch decision on, the window is being shown: the native call, the mapping and the
    // first paint of a window that was hidden until then.
    const double script = mark("script"), chats = mark("chats"), account = mark("account"), decided = mark("decided");
    // The page's document: asked for, its first byte and its end, since navigation start. A
    // document that goes with its load has no navigation entry: the page's timing record has them.
    const auto navigation = [&](const std::string& field) {
      auto r = program.driver->script("const t = performance.timing; return t." + field +
                                      " ? t." + field + " - t.navigationStart : null");
      return r.is_number() ? r.get<double>() : -1.0;
    };
    const double html_request = navigation("requestStart"), html_first_byte = navigation("responseStart"),
                 html_end = navigation("responseEnd");
    // The baseline is taken on a settled page: the main page loads the task code and the Markdown
    // renderer once its first screen is on, and the overlay must not share the machine with that.
    Driver::wait_for([&] {
      return program.driver->script("return performance.getEntriesByName('velora:start:loaded').length") == 1;
    }, 5s);
    const double loaded = mark("loaded");
    const double baseline = overlay_paint_ms(*program.driver);
    // The peer starts once the program has settled, on the same display.
    const StaticPaint peer = static_window_paint();
    state.SetIterationTime(screen / 1000.0);
    const std::map<std::string, double> run = {
        {"screen_ms", screen},
        {"script_ms", script},
        {"chats_ms", chats},
        {"account_ms", account},
        {"decided_ms", decided},
        {"loaded_ms", loaded},
        {"launch_to_screen_ms", launch},
        {"overlay_paint_ms", baseline},
        {"ratio", baseline > 0 ? screen / baseline : 0},
        {"first_frame_ms", painted.since_navigation},
        {"static_window_ms", peer.since_navigation},
        {"first_frame_ratio", painted.since_navigation > 0 && peer.since_navigation > 0 ? painted.since_navigation / peer.since_navigation : 0},
        {"start_to_frame_ms", start_to_frame},
        {"static_start_to_frame_ms", peer.since_start},
        {"html_request_ms", html_request},
        {"html_first_byte_ms", html_first_byte},
        {"html_end_ms", html_end},
    };
    std::fprintf(stderr, "%s start %zu:", kind.c_str(), runs["ratio"].size() + 1);
    for (const auto& [name, value] : run) {
      runs[name].push_back(value);
      std::fprintf(stderr, " %s=%.0f", name.c_str(), name.ends_with("ratio") ? value * 100 : value);
    }
    std::fprintf(stderr, " (ratio in %%)\n");
  }
  for (const auto& [name, values] : runs) state.counters[name] = median(values);
}

void BM_SignInScreenFirstFrame(benchmark::State& state) {
  first_screen(state, "signin", [](velora_testing::FakeBackend& b) { b.set_config({{"signup", {{"guestEnabled", false}}}}); });
}
BENCHMARK(BM_SignInScreenFirstFrame)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GuestWorkspaceFirstFrame(benchmark::State& state) {
  first_screen(state, "workspace", [](velora_testing::FakeBackend& b) { b.set_legal({{"accepted", true}, {"previously_accepted", true}}); });
}
BENCHMARK(BM_GuestWorkspaceFirstFrame)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

// The parent of a process, from /proc; -1 when unknown.
long parent_of(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("PPid:", 0) == 0) return std::stol(line.substr(5));
  }
  return -1;
}

// Resident memory (kB) of this program's web processes: those whose parent runs our executable
// (other programs on the machine may run web processes of their own).
long web_rss_kb() {
  const auto ours = std::filesystem::canonical(VELORA_EXECUTABLE);
  long total = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (auto* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream cmd(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    std::getline(cmd, name);
    if (name.find("WebKitWebProces") == std::string::npos) continue;
    std::error_code ec;
    const auto parent = std::filesystem::read_symlink("/proc/" + std::to_string(parent_of(e->d_name)) + "/exe", ec);
    if (ec || parent != ours) continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) total += std::stol(line.substr(6));
    }
  }
  ::closedir(proc);
  return total;
}

void BM_WebProcessMemoryOverTenMinutes(benchmark::State& state) {
  for (auto _ : state) {
    // A guest whose terms state never arrives keeps the page polling every 5 s.
    Program program([](velora_testing::FakeBackend& b) {
      b.script("GET", "/me", velora_testing::FakeReply::json(200, {{"plan", nullptr}}), 1000000);
    });
    if (!program.error.empty()) {
      state.SkipWithError(program.error.c_str());
      return;
    }
    std::this_thread::sleep_for(20s);  // past the start-up's own allocations
    const long first = web_rss_kb();
    std::this_thread::sleep_for(std::chrono::minutes(10));
    const long last = web_rss_kb();
    state.SetIterationTime(600);
    state.counters["rss_first_kb"] = static_cast<double>(first);
    state.counters["rss_last_kb"] = static_cast<double>(last);
    state.counters["growth_percent"] = first > 0 ? 100.0 * (last - first) / first : 0;
    state.counters["me_polls"] = static_cast<double>(program.backend.count("/me"));
    state.counters["config_reads"] = static_cast<double>(program.backend.count("/config"));
  }
}
BENCHMARK(BM_WebProcessMemoryOverTenMinutes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
