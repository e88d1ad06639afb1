// The live-process marker and the lifecycle journal.
//
// Marker writes share one temporary name and journal appends can meet at the rotation step, so
// each kind is serialised by its own process-wide mutex: the marker always ends up one whole
// record, and no line is lost to a rename between another writer's size check and its append.
// The crash hook's signal path takes no lock (it cannot): it appends one line with a single
// write(2) on an O_APPEND descriptor, which the kernel keeps whole.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "stores/store_files.hpp"
#include "velora_base/fd_io.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_tools/data_root.hpp"

namespace velora_lib::lifecycle {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::mutex& marker_write_mutex() {
  static std::mutex m;
  return m;
}
std::mutex& journal_mutex() {
  static std::mutex m;
  return m;
}

struct SessionSlot {
  std::mutex mutex;
  std::optional<std::string> id;
};
SessionSlot& session_slot() {
  static SessionSlot* s = new SessionSlot();
  return *s;
}

}  // namespace

// Defined with the crash hook: copies the session id where the signal path can read it.
void publish_session_for_signals(const std::string& session_id);

std::string cut(std::string_view text, std::size_t limit) {
  std::string valid = velora_base::text::is_valid_utf8(text) ? std::string(text) : velora_base::text::repair_utf8(text);
  std::size_t pos = 0, count = 0;
  while (pos < valid.size() && count < limit) {
    char32_t cp = 0;
    std::size_t n = velora_base::text::decode_utf8(valid, pos, cp);
    pos += n == 0 ? 1 : n;
    ++count;
  }
  valid.resize(pos);
  return valid;
}

std::string utc_now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

std::string marker_text(const ProcessMarker& m) {
  ordered_json j = ordered_json::object();
  j["session_id"] = m.session_id;
  j["pid"] = m.pid;
  j["started_at"] = m.started_at;
  j["version"] = m.version;
  j["executable"] = m.executable;
  if (m.parent_pid) j["parent_pid"] = *m.parent_pid;
  if (m.parent_name) j["parent_name"] = *m.parent_name;
  if (m.parent_executable) j["parent_executable"] = *m.parent_executable;
  j["debug_build"] = m.debug_build;
  j["e2e"] = m.e2e;
  j["active_tasks"] = m.active_tasks;
  if (m.expected_exit) j["expected_exit"] = *m.expected_exit;
  if (m.expected_exit_detail) j["expected_exit_detail"] = *m.expected_exit_detail;
  j["exit_requested_event_seen"] = m.exit_requested_event_seen;
  j["clean_exit"] = m.clean_exit;
  j["ui_ready"] = m.ui_ready;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<ProcessMarker> parse_marker(std::string_view text) {
  // nlohmann keeps the last of two equal keys without a word; the marker must not.
  bool duplicate = false;
  std::set<std::string> top_keys;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      if (!top_keys.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  json j = json::parse(text.begin(), text.end(), watch, false);
  if (duplicate || j.is_discarded() || !j.is_object()) return std::nullopt;

  auto text_of = [&](const char* key, bool required, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto u32_of = [&](const char* key, bool required, std::optional<std::uint32_t>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return !required;
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) return false;
    auto v = it->get<std::uint64_t>();
    if (v > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  };
  auto bool_of = [&](const char* key, bool required, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return !required;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };

  ProcessMarker m;
  std::optional<std::string> session, started, version, executable;
  std::optional<std::uint32_t> pid;
  bool ok = text_of("session_id", true, session) && u32_of("pid", true, pid) && text_of("started_at", true, started) &&
            text_of("version", true, version) && text_of("executable", true, executable) &&
            u32_of("parent_pid", false, m.parent_pid) && text_of("parent_name", false, m.parent_name) &&
            text_of("parent_executable", false, m.parent_executable) && bool_of("debug_build", true, m.debug_build) &&
            bool_of("e2e", true, m.e2e) && text_of("expected_exit", false, m.expected_exit) &&
            text_of("expected_exit_detail", false, m.expected_exit_detail) &&
            bool_of("exit_requested_event_seen", false, m.exit_requested_event_seen) &&
            bool_of("clean_exit", false, m.clean_exit) && bool_of("ui_ready", false, m.ui_ready);
  if (!ok) return std::nullopt;
  if (auto it = j.find("active_tasks"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& t : *it) {
      if (!t.is_string()) return std::nullopt;
      m.active_tasks.push_back(t.get<std::string>());
    }
  }
  m.session_id = *session;
  m.pid = *pid;
  m.started_at = *started;
  m.version = *version;
  m.executable = *executable;
  return m;
}

std::optional<ProcessMarker> read_marker() {
  auto path = velora_tools::app_data_file("live-process.json");
  if (!path) return std::nullopt;
  // A marker is a few hundred bytes; a file far larger (or not a file) is no marker of ours and is
  // not read into memory.
  auto text = store_files::read_regular(*path, kMaxMarkerBytes);
  if (!text) return std::nullopt;
  return parse_marker(*text);
}

void write_marker(const ProcessMarker& marker) {
  auto path = velora_tools::app_data_file("live-process.json");
  if (!path) return;
  std::string bytes;
  try {
    bytes = marker_text(marker);
  } catch (...) {
    return;
  }
  auto tmp = *path;
  tmp.replace_extension("json.tmp");
  std::lock_guard lock(marker_write_mutex());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = velora_base::write_all(fd, bytes).has_value();
  ok = ::close(fd) == 0 && ok;
  if (!ok) return;
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    ::unlink(path->c_str());
    (void)::rename(tmp.c_str(), path->c_str());
  }
}

void append_json_line(const std::filesystem::path& path, const json& value) {
  std::string line;
  try {
    line = value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return;
  }
  line.push_back('\n');
  std::lock_guard lock(journal_mutex());
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kJournalRotateAbove) {
    auto old = path;
    old.replace_extension("jsonl.old");
    ::unlink(old.c_str());
    (void)::rename(path.c_str(), old.c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // A line cut short by a full disk would take the next one with it when the journal is read.
  (void)velora_base::append_whole(fd, line);
  ::close(fd);
}

void append_event(json event) {
  auto logs = velora_tools::app_subdir("logs");
  if (!logs) return;
  if (event.is_object() && !event.contains("at")) event["at"] = utc_now();
  append_json_line(*logs / "lifecycle.jsonl", event);
}

std::optional<std::string> active_session_id() {
  auto& slot = session_slot();
  std::lock_guard lock(slot.mutex);
  return slot.id;
}

void set_active_session(const std::string& session_id) {
  auto& slot = session_slot();
  {
    std::lock_guard lock(slot.mutex);
    slot.id = session_id;
  }
  publish_session_for_signals(session_id);
}

}  // namespace velora_lib::lifecycle
