// The native trace log. Every line is one append-mode write of the whole line, opened and closed
// each time, so lines from different threads interleave only as whole lines and the last line
// before a crash is already on disk. A line the disk has no room for leaves nothing of itself.

#include "velora_tools/trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/core_text.hpp"
#include "velora_base/fd_io.hpp"
#include "velora_tools/data_root.hpp"

namespace velora_tools::trace {

namespace {

struct Slot {
  std::string name;
  std::string step;
  Clock::time_point start;
  std::uint64_t id;
  std::uint64_t next_report;
};

struct State {
  std::mutex path_mutex;
  std::mutex rotate_mutex;
  std::optional<std::filesystem::path> path;
  std::atomic<bool> reported{false};
  std::atomic<bool> echo{false};
  std::atomic<std::uint64_t> next_id{1};
  std::mutex slots_mutex;
  std::list<Slot> slots;
  std::once_flag watchdog_started;
  std::mutex clock_mutex;
  std::function<Clock::time_point()> clock;
};

State& state() {
  static State* s = new State();  // never destroyed: the watchdog may outlive static destruction
  return *s;
}

thread_local std::uint64_t tls_current = 0;
thread_local std::string tls_label;

Clock::time_point now() {
  auto& s = state();
  std::lock_guard lock(s.clock_mutex);
  return s.clock ? s.clock() : Clock::now();
}

void report_once(const std::string& text) {
  if (state().reported.exchange(true)) return;
  std::string msg = fmt::format("[trace] трасса не ведётся: {}\n", text);
  (void)!::write(STDERR_FILENO, msg.data(), msg.size());
}

std::optional<std::filesystem::path> log_file() {
  auto& s = state();
  {
    std::lock_guard lock(s.path_mutex);
    if (s.path) return s.path;
  }
  auto folder = app_subdir("logs");
  if (!folder) return std::nullopt;
  std::lock_guard lock(s.path_mutex);
  if (!s.path) s.path = *folder / "native-trace.log";
  return s.path;
}

std::string timestamp() {
  auto t = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

void set_thread_label(std::string label) { tls_label = std::move(label); }

const std::string& thread_label() {
  if (tls_label.empty()) tls_label = fmt::format("ThreadId({})", static_cast<long>(::syscall(SYS_gettid)));
  return tls_label;
}

void line(std::string text) {
  auto path = log_file();
  if (!path) {
    report_once("не удалось определить каталог логов приложения");
    return;
  }
  std::string out = fmt::format("{} pid={} [{}] {}\n", timestamp(), ::getpid(), thread_label(), text);
  if (state().echo.load(std::memory_order_relaxed)) {
    (void)velora_base::write_all(STDERR_FILENO, out);
  }
  // One line at a time: two writers that both see an oversized file must not both rename (the
  // second rename would move the fresh file over the rotated one and lose it), and a line the disk
  // cut short is taken back before the next one lands after it.
  std::lock_guard lock(state().rotate_mutex);
  struct stat st{};
  if (::stat(path->c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRotateAbove) {
    auto old = *path;
    old.replace_extension("log.old");
    ::rename(path->c_str(), old.c_str());
  }
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    report_once(fmt::format("{} не открывается: {}", path->string(), std::system_category().message(errno)));
    return;
  }
  auto written = velora_base::append_whole(fd, out);
  ::close(fd);
  if (!written) {
    report_once(fmt::format("запись в {} не удалась: {}", path->string(), std::system_category().message(written.error())));
  }
}

void note(std::string_view scope, std::string_view message) { line(fmt::format("-- {}: {}", scope, message)); }

Call::Call(std::string name, Clock::time_point start, std::uint64_t id, std::uint64_t parent)
    : name_(std::move(name)), start_(start), id_(id), parent_(parent), live_(true) {}

Call::Call(Call&& other) noexcept
    : name_(std::move(other.name_)),
      start_(other.start_),
      id_(other.id_),
      parent_(other.parent_),
      live_(other.live_),
      bound_(other.bound_) {
  other.live_ = false;
}

Call::~Call() {
  if (!live_) return;
  std::string last = "?";
  {
    auto& s = state();
    std::lock_guard lock(s.slots_mutex);
    for (auto it = s.slots.begin(); it != s.slots.end(); ++it) {
      if (it->id == id_) {
        last = std::move(it->step);
        s.slots.erase(it);
        break;
      }
    }
  }
  if (bound_) tls_current = parent_;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_).count();
  if (elapsed < 0) elapsed = 0;
  line(fmt::format("<< {} {} ms (last step: {})", name_, elapsed, last));
}

Call begin(std::string name) {
  start_watchdog();
  auto& s = state();
  std::uint64_t id = s.next_id.fetch_add(1);
  auto start = now();
  {
    std::lock_guard lock(s.slots_mutex);
    s.slots.push_back(Slot{name, "entered", start, id, 2});
  }
  std::uint64_t parent = tls_current;
  tls_current = id;
  line(">> " + name);
  return Call(std::move(name), start, id, parent);
}

Call begin_detached(std::string name) {
  start_watchdog();
  auto& s = state();
  std::uint64_t id = s.next_id.fetch_add(1);
  auto start = now();
  {
    std::lock_guard lock(s.slots_mutex);
    s.slots.push_back(Slot{name, "entered", start, id, 2});
  }
  line(">> " + name);
  Call call(std::move(name), start, id, 0);
  call.bound_ = false;
  return call;
}

void step(std::string text) {
  if (tls_current == 0) return;
  auto& s = state();
  std::lock_guard lock(s.slots_mutex);
  for (auto& slot : s.slots) {
    if (slot.id == tls_current) {
      slot.step = std::move(text);
      return;
    }
  }
}

void step(const char* text) { step(std::string(text ? text : "")); }

void start_watchdog() {
  std::call_once(state().watchdog_started, [] {
    try {
      std::thread([] {
        set_thread_label("trace-watchdog");
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          test_hooks::watchdog_tick();
        }
      }).detach();
    } catch (...) {
      // Without the watchdog there are no stall reports; tracing itself goes on.
    }
  });
}

void set_stderr_echo(bool on) { state().echo.store(on); }

namespace {

bool shown_key(const std::string& key) {
  static const char* const kShown[] = {"id",     "key",     "app",     "ids",     "path",      "keys",       "mode",
                                       "button", "folder",  "display", "account", "draft_id",  "window_id",  "message_id",
                                       "app_contains"};
  for (const char* k : kShown) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

void write_brief(const nlohmann::json& value, const std::string* key, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (key && shown_key(*key)) {
        out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      } else {
        out += fmt::format("<{} симв.>", core_text::char_count(core_text::lossy_utf8(s)));
      }
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_brief(element, key, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {  // keys in ascending byte order
        if (!first) out += ',';
        first = false;
        out += it.key();
        out += ':';
        write_brief(it.value(), &it.key(), out);
      }
      out += '}';
      break;
    }
    default:
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::string brief_args(const nlohmann::json& value) {
  std::string out;
  write_brief(value, nullptr, out);
  out = core_text::lossy_utf8(out);
  return out.substr(0, core_text::byte_prefix(out, 120));
}

namespace test_hooks {

void set_clock(std::function<Clock::time_point()> clock) {
  auto& s = state();
  std::lock_guard lock(s.clock_mutex);
  s.clock = std::move(clock);
}

void watchdog_tick() {
  auto& s = state();
  std::vector<std::string> lines;
  auto t = now();
  {
    std::lock_guard lock(s.slots_mutex);
    for (auto& slot : s.slots) {
      if (t < slot.start) continue;
      auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t - slot.start).count());
      if (secs < slot.next_report) continue;
      std::uint64_t doubled = secs > UINT64_MAX / 2 ? UINT64_MAX : secs * 2;
      slot.next_report = doubled < 5 ? 4 : doubled;
      lines.push_back(fmt::format("!! {} still running after {}s, inside: {}", slot.name, secs, slot.step));
    }
  }
  for (auto& l : lines) line(std::move(l));
}

void reset() {
  auto& s = state();
  {
    std::lock_guard lock(s.path_mutex);
    s.path.reset();
  }
  s.reported.store(false);
}

std::optional<std::filesystem::path> log_path() {
  auto& s = state();
  std::lock_guard lock(s.path_mutex);
  return s.path;
}

}  // namespace test_hooks

}  // namespace velora_tools::trace
