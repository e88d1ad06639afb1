// The crash hook and the main-thread stall watch.
//
// Two paths record a fatal error. The full path (our `panic` and the terminate handler) runs in an
// ordinary context and uses the journal writer. The signal path (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) runs on an alternate stack inside a signal handler, where only async-signal-safe calls
// are allowed: everything it needs (the journal path, the pid, the session id) is prepared ahead
// in fixed buffers, the line is built by hand and appended whole (or not at all). After recording, the
// previous handler gets the error: the terminate handler is called, a signal's previous action is
// restored and the signal raised again, so the process ends as it would have without us.

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "velora_base/fd_io.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_platform/shell.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::lifecycle {

using nlohmann::json;

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kMaxFrames = 48;

// ---- what the signal path reads: written before the handlers can run ----
char g_journal_path[4096];
std::atomic<bool> g_journal_ready{false};
char g_session[64];
std::atomic<bool> g_session_ready{false};
struct sigaction g_previous[32];
std::atomic<bool> g_in_signal{false};
// Set once the terminate handler has recorded an error: the abort() that follows it must not
// write a second line.
std::atomic<bool> g_terminate_recorded{false};
std::terminate_handler g_previous_terminate = nullptr;
char g_line[32768];

// ---- the thread's name ----
std::optional<std::string> thread_name() {
  const std::string& label = velora_tools::trace::thread_label();
  if (label.rfind("ThreadId(", 0) == 0) return std::nullopt;
  return label;
}

std::string backtrace_text() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, static_cast<int>(kMaxFrames));
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out.push_back('\n');
    out += fmt::format("{:>3}: {}", i, symbols ? symbols[i] : fmt::format("{}", frames[i]));
  }
  std::free(symbols);
  return out;
}

void record(const std::string& message, const std::string& location) {
  json e{{"event", "panic"},
         {"pid", static_cast<std::uint32_t>(::getpid())},
         {"message", message.empty() ? std::string("non-string panic payload") : cut(message)},
         {"location", location},
         {"backtrace", backtrace_text()}};
  auto session = active_session_id();
  e["session_id"] = session ? json(*session) : json(nullptr);
  auto name = thread_name();
  e["thread"] = name ? json(*name) : json(nullptr);
  append_event(std::move(e));
}

void on_terminate() {
  std::string message;
  bool ours = false;
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const Panic&) {
      ours = true;  // recorded where it was raised
    } catch (const std::exception& e) {
      message = e.what();
      if (message.empty()) message = "non-string panic payload";
    } catch (...) {
      message = "non-string panic payload";
    }
  } else {
    message = "terminate called without an active exception";
  }
  if (!ours && !g_terminate_recorded.exchange(true)) record(message, "unknown:0:0");
  g_terminate_recorded.store(true);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// ---- the async-signal-safe writer ----

struct Writer {
  char* p = g_line;
  char* end = g_line + sizeof(g_line) - 2;
  void put(char c) {
    if (p < end) *p++ = c;
  }
  void raw(const char* s) {
    while (*s) put(*s++);
  }
  // A JSON string body: quotes, backslashes and control characters escaped.
  void escaped(const char* s) {
    static const char hex[] = "0123456789abcdef";
    for (; *s; ++s) {
      unsigned char c = static_cast<unsigned char>(*s);
      if (c == '"' || c == '\\') {
        put('\\');
        put(static_cast<char>(c));
      } else if (c == '\n') {
        raw("\\n");
      } else if (c < 0x20) {
        raw("\\u00");
        put(hex[c >> 4]);
        put(hex[c & 15]);
      } else {
        put(static_cast<char>(c));
      }
    }
  }
  void number(unsigned long long v, int min_digits = 1) {
    char buf[24];
    int n = 0;
    do {
      buf[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 24);
    while (n < min_digits && n < 24) buf[n++] = '0';
    while (n) put(buf[--n]);
  }
  void hex_number(std::uintptr_t v) {
    static const char hex[] = "0123456789abcdef";
    char buf[20];
    int n = 0;
    do {
      buf[n++] = hex[v & 15];
      v >>= 4;
    } while (v && n < 20);
    raw("0x");
    while (n) put(buf[--n]);
  }
};

// Civil date from days since 1970-01-01 (no gmtime: it may take locks).
void put_utc(Writer& w) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = ts.tv_sec;
  long long days = secs / 86400;
  long long rem = secs % 86400;
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long doe = days - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  w.number(static_cast<unsigned long long>(y), 4);
  w.put('-');
  w.number(static_cast<unsigned long long>(m), 2);
  w.put('-');
  w.number(static_cast<unsigned long long>(d), 2);
  w.put('T');
  w.number(static_cast<unsigned long long>(rem / 3600), 2);
  w.put(':');
  w.number(static_cast<unsigned long long>(rem / 60 % 60), 2);
  w.put(':');
  w.number(static_cast<unsigned long long>(rem % 60), 2);
  w.put('.');
  w.number(static_cast<unsigned long long>(ts.tv_nsec / 1000000), 3);
  w.put('Z');
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void on_signal(int sig, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  // A second fault inside the handler (or on another thread at once) does not record again.
  if (!g_terminate_recorded.load() && !g_in_signal.exchange(true) && g_journal_ready.load()) {
    Writer w;
    // Keys in ascending byte order, as every journal line has them.
    w.raw("{\"at\":\"");
    put_utc(w);
    w.raw("\",\"backtrace\":\"");
    void* frames[kMaxFrames];
    int n = ::backtrace(frames, static_cast<int>(kMaxFrames));
    for (int i = 0; i < n; ++i) {
      if (i) w.raw("\\n");
      w.number(static_cast<unsigned long long>(i));
      w.raw(": ");
      w.hex_number(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    w.raw("\",\"event\":\"panic\",\"location\":\"");
    if (info && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE)) {
      w.hex_number(reinterpret_cast<std::uintptr_t>(info->si_addr));
      w.raw(":0:0");
    } else {
      w.raw("unknown:0:0");
    }
    w.raw("\",\"message\":\"");
    w.raw("fatal signal ");
    w.raw(signal_name(sig));
    w.raw("\",\"pid\":");
    w.number(static_cast<unsigned long long>(::getpid()));
    w.raw(",\"session_id\":");
    if (g_session_ready.load()) {
      w.put('"');
      w.escaped(g_session);
      w.put('"');
    } else {
      w.raw("null");
    }
    w.raw(",\"thread\":");
    char name[17] = {0};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0]) {
      w.put('"');
      w.escaped(name);
      w.put('"');
    } else {
      w.raw("null");
    }
    w.raw("}\n");
    int fd = ::open(g_journal_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Whole or not at all: half a line would be glued to the next start's first record.
      (void)velora_base::append_whole(fd, std::string_view(g_line, static_cast<std::size_t>(w.p - g_line)));
      ::close(fd);
    }
  }
  // Hand the signal to what was there before: restore it and raise again. The signal stays
  // blocked until this handler returns, so the previous action takes it right after.
  ::sigaction(sig, &g_previous[sig], nullptr);
  errno = saved_errno;
  ::raise(sig);
}

}  // namespace

void publish_session_for_signals(const std::string& session_id) {
  g_session_ready.store(false);
  std::size_t n = std::min(session_id.size(), sizeof(g_session) - 1);
  std::memcpy(g_session, session_id.data(), n);
  g_session[n] = '\0';
  g_session_ready.store(true);
}

void panic(const std::string& message, std::source_location where) {
  const std::string location = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
  record(message, location);
  // What the default report says, so standard error tells the same story as the journal.
  auto name = thread_name();
  std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", name ? name->c_str() : "<unnamed>", location.c_str(),
               message.empty() ? "non-string panic payload" : message.c_str());
  std::fflush(stderr);
  throw Panic(message);
}

void install_panic_hook() {
  static std::atomic<bool> INSTALLED{false};
  if (INSTALLED.exchange(true)) return;

  if (auto logs = velora_tools::app_subdir("logs")) {
    auto path = (*logs / "lifecycle.jsonl").string();
    if (path.size() < sizeof(g_journal_path)) {
      std::memcpy(g_journal_path, path.c_str(), path.size() + 1);
      g_journal_ready.store(true);
    }
  }
  if (auto id = active_session_id()) publish_session_for_signals(*id);
  // backtrace() loads its unwinder on first use, which allocates: do that here, not in a handler.
  void* warm[2];
  (void)::backtrace(warm, 2);

  g_previous_terminate = std::set_terminate(on_terminate);

  // The handlers must run even when the stack itself overflowed.
  static constexpr std::size_t kAltStack = 64 * 1024;
  static char* alt = new char[kAltStack];
  stack_t ss{};
  ss.ss_sp = alt;
  ss.ss_size = kAltStack;
  ss.ss_flags = 0;
  ::sigaltstack(&ss, nullptr);

  for (int sig : kFatalSignals) {
    struct sigaction sa{};
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigaction(sig, &sa, &g_previous[sig]);
  }
}

}  // namespace velora_lib::lifecycle

namespace velora_lib::trace {

namespace {
std::uint64_t elapsed_ms(StallWatch::Clock::time_point start, StallWatch::Clock::time_point now) {
  auto d = now - start;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}
}  // namespace

void run_stall_watch(StallWatch w) {
  const auto start = w.now();
  auto last_pong = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool stalled = false;
  for (;;) {
    w.sleep(std::chrono::seconds(1));
    auto ping = [last_pong, now = w.now, start] { last_pong->store(elapsed_ms(start, now())); };
    if (!w.post(ping)) {
      w.sleep(std::chrono::seconds(1));
      if (!w.post(ping)) return;
    }
    const std::uint64_t now_ms = elapsed_ms(start, w.now());
    const std::uint64_t pong = last_pong->load();
    const std::uint64_t lag = now_ms > pong ? now_ms - pong : 0;
    if (lag > 2000) {
      w.line(fmt::format("!! main thread has not pumped for {} ms", lag));
    } else if (stalled) {
      w.line(fmt::format("-- main thread is pumping again (lag {} ms)", lag));
    }
    stalled = lag > 2000;
  }
}

void watch_main_thread() {
  try {
    std::thread([] {
      velora_tools::trace::set_thread_label("trace-pulse");
      ::prctl(PR_SET_NAME, "trace-pulse", 0, 0, 0);
      run_stall_watch(StallWatch{
          [](std::function<void()> fn) {
            if (!velora_platform::Shell::current()) return false;
            velora_platform::Shell::post(std::move(fn));
            return true;
          },
          [] { return StallWatch::Clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
          [](std::string text) { velora_tools::trace::line(std::move(text)); }});
    }).detach();
  } catch (...) {
    // Without the watch there are no stall lines; the program goes on.
  }
}

void trace_note(std::string_view scope, std::string_view message) {
  auto one_line = [](std::string s) {
    for (char& c : s) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    return s;
  };
  velora_tools::trace::note(one_line(std::string(scope)), one_line(lifecycle::cut(message, 400)));
}

}  // namespace velora_lib::trace
