#pragma once
// The native trace log: logs/native-trace.log under the data root, one line per record,
//   "{HH:MM:SS.mmm} pid={pid} [{thread}] {text}\n"
// rotated to native-trace.log.old past 8 MiB. Each line is one append-mode write, opened and
// closed every time, so the last line before a crash or hang is already on disk. Calls opened
// with `begin` that are still running after 2 s are reported by a watchdog thread at doubling
// intervals. No trace operation ever fails its caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora_tools::trace {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kRotateAbove = 8ull * 1024 * 1024;

// The name of the calling thread in trace lines; without one, "ThreadId(n)" with its numeric id.
void set_thread_label(std::string label);
const std::string& thread_label();

void line(std::string text);
void note(std::string_view scope, std::string_view message);

// The handle of an open call; its release writes "<< {name} {ms} ms (last step: {step})".
class Call {
 public:
  Call(Call&& other) noexcept;
  Call& operator=(Call&&) = delete;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call();

  std::uint64_t id() const { return id_; }

 private:
  friend Call begin(std::string name);
  friend Call begin_detached(std::string name);
  Call(std::string name, Clock::time_point start, std::uint64_t id, std::uint64_t parent);

  std::string name_;
  Clock::time_point start_;
  std::uint64_t id_ = 0;
  std::uint64_t parent_ = 0;
  bool live_ = false;
  bool bound_ = true;  // the current call of the thread that opened it
};

// Opens a call on this thread (">> {name}") and makes it the thread's current call.
[[nodiscard]] Call begin(std::string name);
// Opens a call that belongs to no thread: it never becomes a thread's current call, so it may be
// ended on any thread (a call answered from an event rather than where it started).
[[nodiscard]] Call begin_detached(std::string name);

// Replaces the step of this thread's innermost open call; writes nothing.
void step(std::string text);
void step(const char* text);

void start_watchdog();
void set_stderr_echo(bool on);

// At most 120 characters: the arguments with the content of most texts hidden.
std::string brief_args(const nlohmann::json& value);
void write_brief(const nlohmann::json& value, const std::string* key, std::string& out);

// Hooks for tests and benchmarks.
namespace test_hooks {
// The clock that call starts, durations and the watchdog read (the steady clock by default).
void set_clock(std::function<Clock::time_point()> now);
// One pass of the watchdog at the clock's current time.
void watchdog_tick();
// Forgets the log path and the "already reported" flag.
void reset();
// The log file in use, when known.
std::optional<std::filesystem::path> log_path();
}  // namespace test_hooks

}  // namespace velora_tools::trace
