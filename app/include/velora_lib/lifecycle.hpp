#pragma once
// The record of each run: the live-process marker (`live-process.json`, rewritten whole on every
// change and never deleted, so a crash leaves the last state on disk), the lifecycle journal
// (`logs/lifecycle.jsonl`, one JSON object per line), the in-memory lifecycle state behind the
// page's lifecycle commands, the verdict on how the previous run ended, the crash hook and the
// main-thread stall watch. Plain C++ (no GTK): the shell hands run events in as values.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/trace.hpp"

namespace velora_lib::ipc {
class Router;
}

namespace velora_lib::lifecycle {

// The seven lifecycle commands, trace_note and the four update commands.
void register_commands(ipc::Router& router);

// ---- marker and journal ----

struct ProcessMarker {
  std::string session_id;
  std::uint32_t pid = 0;
  std::string started_at;
  std::string version = "unknown";
  std::string executable = "unknown";
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_name;
  std::optional<std::string> parent_executable;
  bool debug_build = false;
  bool e2e = false;
  std::vector<std::string> active_tasks;
  std::optional<std::string> expected_exit;
  std::optional<std::string> expected_exit_detail;
  bool exit_requested_event_seen = false;
  bool clean_exit = false;
  bool ui_ready = false;

  bool operator==(const ProcessMarker&) const = default;
};

// Texts handed in from outside (task ids, statuses, stages, reasons) are kept to this many
// characters (code points, not bytes).
inline constexpr std::size_t kTextLimit = 240;
inline constexpr std::uint64_t kJournalRotateAbove = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kJournalTailBytes = 262144;
// The largest live-process marker read back: a real one is a few hundred bytes.
inline constexpr std::uint64_t kMaxMarkerBytes = 1ull << 20;

// The first `limit` code points of `text` (invalid UTF-8 repaired first).
std::string cut(std::string_view text, std::size_t limit = kTextLimit);
// Now in UTC as YYYY-MM-DDThh:mm:ss.mmmZ.
std::string utc_now();

// The marker's compact text, keys in their fixed order; optional fields without a value left out.
std::string marker_text(const ProcessMarker& marker);
// Strict reading: one JSON object, no key given twice, every required key of the right type.
std::optional<ProcessMarker> parse_marker(std::string_view text);

std::optional<ProcessMarker> read_marker();
void write_marker(const ProcessMarker& marker);
void append_event(nlohmann::json event);
void append_json_line(const std::filesystem::path& path, const nlohmann::json& value);

std::optional<std::string> active_session_id();
void set_active_session(const std::string& session_id);

// ---- the lifecycle state ----

struct MemorySample {
  std::uint64_t app_mb = 0;
  std::uint64_t webview_mb = 0;
  std::uint64_t webview_processes = 0;
};
// The resident memory of `pid` and of all its descendants (the web view's processes are this
// program's children), read afresh from /proc; none when `pid` is not there.
std::optional<MemorySample> memory_sample(int pid);

// The command name of process `pid` (its /proc comm line), none when it is gone or unreadable.
std::optional<std::string> process_name(int pid);

struct ParentProcess {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> name;
  std::optional<std::string> executable;
};
ParentProcess parent_process();

class LifecycleState {
 public:
  using Clock = std::chrono::steady_clock;
  // A fresh state for this process: new session id, start time, executable, VELORA_E2E.
  static std::shared_ptr<LifecycleState> create();
  // For tests: the monotonic clock behind the memory-sample spacing.
  void set_clock(std::function<Clock::time_point()> now);

  ProcessMarker snapshot() const;
  void ui_ready();
  void task_started(std::string_view task_id);
  // True when no live task is left.
  bool task_finished(std::string_view task_id, std::string_view status);
  void task_progress(std::string_view task_id, std::uint32_t calls, std::string_view stage);
  void note_exit_intent(std::string_view reason, std::optional<std::string_view> detail);

  // The setup hook's part: version and parent into the marker.
  ProcessMarker set_start_info(const std::string& version, const ParentProcess& parent);
  // The exit fields, each followed by a marker write (callers append their own events).
  ProcessMarker clear_exit_intent_fields();
  ProcessMarker set_exit_requested();
  ProcessMarker set_clean_exit();

  explicit LifecycleState(ProcessMarker initial);

 private:
  template <class F>
  ProcessMarker change(F&& f);

  mutable std::mutex marker_mutex_;
  ProcessMarker marker_;
  std::mutex sample_mutex_;
  std::optional<Clock::time_point> last_memory_sample_;
  std::function<Clock::time_point()> now_;
};

// Takes back a noted exit intent (no journal event); nothing when no state is registered.
void clear_exit_intent();
// The body of `lifecycle_exit_intent`.
void lifecycle_exit_intent(std::string_view reason, std::optional<std::string_view> detail);

// Run events as the window shell reports them.
enum class RunEventKind { ExitRequested, Exit, Other };
struct RunEvent {
  RunEventKind kind = RunEventKind::Other;
  std::optional<int> exit_code;  // an exit request's code; none for a signal or a loop ended otherwise
};
void handle_run_event(LifecycleState& state, const RunEvent& event);

// ---- the previous run ----

struct PreviousExit {
  std::string session_id;
  std::string classification;
  std::string source;
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> exit_code_hex;
  std::optional<std::string> expected_exit;
  std::optional<std::string> version;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::vector<std::string> active_tasks;
  std::uint64_t panics = 0;
  std::optional<std::string> antivirus;
  bool ui_ready = false;
  bool leftover_marker = false;
  std::vector<std::string> external_exit_requests;
  std::optional<std::uint64_t> app_memory_mb;
  std::optional<std::uint64_t> webview_memory_mb;
  std::uint64_t webview_failures = 0;
  bool exit_requested = false;
  std::optional<std::int64_t> exit_request_code;
};
nlohmann::ordered_json to_json(const PreviousExit& verdict);

// The parsed JSON lines of the journal's last 256 KiB; lines that do not parse are dropped.
std::vector<nlohmann::json> read_journal_tail(const std::filesystem::path& journal);
std::optional<PreviousExit> verdict_from_records(const std::string& current_session,
                                                 const std::optional<ProcessMarker>& leftover,
                                                 const std::vector<nlohmann::json>& records);
std::optional<PreviousExit> previous_exit(const std::string& current_session,
                                          const std::optional<ProcessMarker>& leftover);

// The slot the page's `lifecycle_previous_exit` reads.
std::optional<PreviousExit> lifecycle_previous_exit();
void store_previous_exit(PreviousExit verdict);

// The start-of-session sequence of the setup hook; gives the marker copy for the watchdog.
ProcessMarker start_session(LifecycleState& state, const std::string& version);
// No external exit watchdog runs on this platform: records only that.
void spawn_watchdog(const ProcessMarker& marker);

// ---- the crash hook ----

// A fatal error raised through `panic`: already recorded when it is thrown.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Records a "panic" event, writes the default report to standard error, then throws `Panic`:
// an error a caller catches and turns into a text stays on the record.
[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// Once per process: std::set_terminate and the fatal signals (on an alternate stack), each
// chained to the handler installed before.
void install_panic_hook();

// Called by the mail neighbour when the last task ends.
void close_mail_sessions();

}  // namespace velora_lib::lifecycle

namespace velora_lib::trace {

// The native trace log itself, under the same name.
using velora_tools::trace::line;
using velora_tools::trace::note;
using velora_tools::trace::set_stderr_echo;
using velora_tools::trace::set_thread_label;

// The "trace-pulse" stall watch over the main loop. Every part is injectable for tests; the
// defaults post through the window shell and sleep on the steady clock.
struct StallWatch {
  using Clock = std::chrono::steady_clock;
  // Hands a ping to the main thread; false when there is no loop to take it.
  std::function<bool(std::function<void()>)> post;
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string)> line;
};
// Runs the watch on the calling thread until posting fails twice in a row.
void run_stall_watch(StallWatch watch);
// Starts "trace-pulse" with the defaults.
void watch_main_thread();

// The page's note: the message cut to 400 characters and its line breaks made spaces, so a page
// cannot forge lines of the log.
void trace_note(std::string_view scope, std::string_view message);

}  // namespace velora_lib::trace
