// The lifecycle state: the current marker behind a lock, mirrored to disk on every change, and the
// page's reports of readiness and tasks. Locks are held only to change and copy the record; disk
// writes and memory samples run with no lock held.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "velora_base/fd_io.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/device.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_lib/state.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::lifecycle {

using nlohmann::json;

namespace {

std::string repaired(std::string_view s) {
  return velora_base::text::is_valid_utf8(s) ? std::string(s) : velora_base::text::repair_utf8(s);
}

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return "unknown";
  return repaired(p.string());
}

json base_event(const char* name, const ProcessMarker& m) {
  return json{{"event", name}, {"session_id", m.session_id}, {"pid", m.pid}};
}

// "" when it cannot be read. A process that ends between the open and the read fails the read
// (ESRCH), which a stream would throw out of the iterator: /proc is read this way.
std::string read_small(const std::string& path) { return velora_base::read_file(path).value_or(std::string()); }

// The parent id from a /proc/<pid>/stat text: the command name may hold blanks and parentheses,
// so the fields are counted after its last ')'.
std::optional<long> ppid_from_stat(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = -1;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

}  // namespace

LifecycleState::LifecycleState(ProcessMarker initial)
    : marker_(std::move(initial)), now_([] { return Clock::now(); }) {}

std::shared_ptr<LifecycleState> LifecycleState::create() {
  ProcessMarker m;
  m.session_id = device::new_uuid();
  m.pid = static_cast<std::uint32_t>(::getpid());
  m.started_at = utc_now();
  m.version = "unknown";
  m.executable = executable_path();
#ifdef NDEBUG
  m.debug_build = false;
#else
  m.debug_build = true;
#endif
  const char* e2e = std::getenv("VELORA_E2E");
  m.e2e = e2e && std::string_view(e2e) == "1";
  return std::make_shared<LifecycleState>(std::move(m));
}

void LifecycleState::set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

template <class F>
ProcessMarker LifecycleState::change(F&& f) {
  ProcessMarker copy;
  {
    std::lock_guard lock(marker_mutex_);
    f(marker_);
    copy = marker_;
  }
  write_marker(copy);
  return copy;
}

ProcessMarker LifecycleState::snapshot() const {
  std::lock_guard lock(marker_mutex_);
  return marker_;
}

void LifecycleState::ui_ready() {
  const bool was = snapshot().ui_ready;
  change([](ProcessMarker& m) { m.ui_ready = true; });
  auto e = base_event("ui_ready", snapshot());
  e["first"] = !was;
  append_event(std::move(e));
}

void LifecycleState::task_started(std::string_view task_id) {
  std::string id = cut(task_id);
  change([&](ProcessMarker& m) {
    if (std::find(m.active_tasks.begin(), m.active_tasks.end(), id) == m.active_tasks.end()) m.active_tasks.push_back(id);
  });
  auto e = base_event("task_started", snapshot());
  e["task_id"] = id;
  append_event(std::move(e));
}

bool LifecycleState::task_finished(std::string_view task_id, std::string_view status) {
  std::string id = cut(task_id);
  change([&](ProcessMarker& m) { std::erase(m.active_tasks, id); });
  auto snap = snapshot();
  const bool none_left = snap.active_tasks.empty();
  auto e = base_event("task_finished", snap);
  e["task_id"] = id;
  e["status"] = cut(status);
  append_event(std::move(e));
  return none_left;
}

void LifecycleState::task_progress(std::string_view task_id, std::uint32_t calls, std::string_view stage) {
  auto snap = snapshot();
  auto e = base_event("task_progress", snap);
  e["task_id"] = cut(task_id);
  e["calls"] = calls;
  e["stage"] = cut(stage);
  append_event(std::move(e));

  {
    std::lock_guard lock(sample_mutex_);
    const auto now = now_();
    if (last_memory_sample_ &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_memory_sample_).count() < 60) {
      return;
    }
    last_memory_sample_ = now;
  }
  auto sample = memory_sample(::getpid());
  if (!sample) return;
  auto m = base_event("memory", snap);
  m["app_mb"] = sample->app_mb;
  m["webview_mb"] = sample->webview_mb;
  m["webview_processes"] = sample->webview_processes;
  append_event(std::move(m));
}

void LifecycleState::note_exit_intent(std::string_view reason, std::optional<std::string_view> detail) {
  std::string r = cut(reason);
  std::optional<std::string> d;
  if (detail) d = cut(*detail);
  change([&](ProcessMarker& m) {
    m.expected_exit = r;
    m.expected_exit_detail = d;
  });
  auto e = base_event("exit_intent", snapshot());
  e["reason"] = r;
  e["detail"] = d ? json(*d) : json(nullptr);
  append_event(std::move(e));
}

ProcessMarker LifecycleState::set_start_info(const std::string& version, const ParentProcess& parent) {
  std::lock_guard lock(marker_mutex_);
  marker_.version = version;
  marker_.parent_pid = parent.pid;
  marker_.parent_name = parent.name;
  marker_.parent_executable = parent.executable;
  return marker_;
}

ProcessMarker LifecycleState::clear_exit_intent_fields() {
  return change([](ProcessMarker& m) {
    m.expected_exit.reset();
    m.expected_exit_detail.reset();
  });
}

ProcessMarker LifecycleState::set_exit_requested() {
  return change([](ProcessMarker& m) { m.exit_requested_event_seen = true; });
}

ProcessMarker LifecycleState::set_clean_exit() {
  return change([](ProcessMarker& m) { m.clean_exit = true; });
}

void clear_exit_intent() {
  auto state = velora_lib::state::app().try_get<LifecycleState>();
  if (!state) return;
  state->clear_exit_intent_fields();
}

void lifecycle_exit_intent(std::string_view reason, std::optional<std::string_view> detail) {
  velora_lib::state::app().get<LifecycleState>()->note_exit_intent(reason, detail);
}

void handle_run_event(LifecycleState& state, const RunEvent& event) {
  const char* name = nullptr;
  if (event.kind == RunEventKind::ExitRequested) {
    state.set_exit_requested();
    name = "shell_exit_requested";
  } else if (event.kind == RunEventKind::Exit) {
    state.set_clean_exit();
    name = "shell_exit";
  } else {
    return;
  }
  auto snap = state.snapshot();
  auto e = base_event(name, snap);
  if (event.kind == RunEventKind::ExitRequested) e["code"] = event.exit_code ? json(*event.exit_code) : json(nullptr);
  e["expected_exit"] = snap.expected_exit ? json(*snap.expected_exit) : json(nullptr);
  e["active_tasks"] = snap.active_tasks;
  append_event(std::move(e));
}

// ---- memory and the parent process, from /proc ----

std::optional<MemorySample> memory_sample(int pid) {
  static const long page = ::sysconf(_SC_PAGESIZE);
  struct Row {
    long ppid;
    std::uint64_t rss;
  };
  std::map<long, Row> table;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  while (dirent* e = ::readdir(proc)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string base = "/proc/" + std::string(name);
    auto ppid = ppid_from_stat(read_small(base + "/stat"));
    if (!ppid) continue;  // gone meanwhile
    std::istringstream statm(read_small(base + "/statm"));
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) continue;
    table[std::stol(std::string(name))] = Row{*ppid, resident * static_cast<std::uint64_t>(page)};
  }
  ::closedir(proc);
  auto self = table.find(pid);
  if (self == table.end()) return std::nullopt;

  std::multimap<long, long> children;
  for (const auto& [p, row] : table) children.emplace(row.ppid, p);
  std::vector<long> order{pid};
  std::set<long> seen{pid};
  std::uint64_t sum = 0, count = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto [lo, hi] = children.equal_range(order[i]);
    for (auto it = lo; it != hi; ++it) {
      if (!seen.insert(it->second).second) continue;
      order.push_back(it->second);
      sum += table[it->second].rss;
      ++count;
    }
  }
  return MemorySample{self->second.rss / 1048576, sum / 1048576, count};
}

std::optional<std::string> process_name(int pid) {
  std::string comm = read_small(fmt::format("/proc/{}/comm", pid));
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
  if (comm.empty()) return std::nullopt;
  return repaired(comm);
}

ParentProcess parent_process() {
  ParentProcess out;
  auto ppid = ppid_from_stat(read_small("/proc/self/stat"));
  if (!ppid || *ppid <= 0) return out;
  out.pid = static_cast<std::uint32_t>(*ppid);
  const std::string base = "/proc/" + std::to_string(*ppid);
  std::error_code ec;
  if (!std::filesystem::exists(base, ec)) return out;
  out.name = process_name(static_cast<int>(*ppid));
  // The kernel refuses this link for another user's process: the path stays unknown.
  auto exe = std::filesystem::read_symlink(base + "/exe", ec);
  if (!ec && !exe.empty()) out.executable = repaired(exe.string());
  return out;
}

// ---- start of a session ----

ProcessMarker start_session(LifecycleState& state, const std::string& version) {
  auto leftover = read_marker();
  auto parent = parent_process();
  auto first = state.set_start_info(version, parent);
  write_marker(first);
  auto snap = state.snapshot();
  set_active_session(snap.session_id);
  if (leftover && leftover->session_id == snap.session_id) leftover.reset();
  if (auto verdict = previous_exit(snap.session_id, leftover)) {
    auto e = base_event("previous_session_verdict", snap);
    e["previous"] = json::parse(to_json(*verdict).dump());
    append_event(std::move(e));
    velora_tools::trace::note("lifecycle", fmt::format("previous session {}: {} ({}), active tasks: {}",
                                                       verdict->session_id, verdict->classification, verdict->source,
                                                       verdict->active_tasks.size()));
    store_previous_exit(std::move(*verdict));
  }
  write_marker(snap);
  auto start = base_event("process_start", snap);
  start["version"] = snap.version;
  start["executable"] = snap.executable;
  start["parent_pid"] = snap.parent_pid ? json(*snap.parent_pid) : json(nullptr);
  start["parent_name"] = snap.parent_name ? json(*snap.parent_name) : json(nullptr);
  start["parent_executable"] = snap.parent_executable ? json(*snap.parent_executable) : json(nullptr);
  start["debug_build"] = snap.debug_build;
  start["e2e"] = snap.e2e;
  append_event(std::move(start));
  return snap;
}

void spawn_watchdog(const ProcessMarker& marker) {
  auto e = base_event("watchdog_unavailable", marker);
  e["reason"] = "external exit watchdog is currently Windows-only";
  append_event(std::move(e));
}

}  // namespace velora_lib::lifecycle
