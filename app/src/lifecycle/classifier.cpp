// How the previous run ended, from the marker it left and the tail of the journal.

#include <algorithm>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "velora_base/text.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_tools/data_root.hpp"

namespace velora_lib::lifecycle {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

struct VerdictSlot {
  std::mutex mutex;
  std::optional<PreviousExit> verdict;
};
VerdictSlot& verdict_slot() {
  static VerdictSlot* s = new VerdictSlot();
  return *s;
}

const json* member(const json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}
std::optional<std::string> text_at(const json& record, const char* key) {
  auto* v = member(record, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
// A JSON integer that is not negative (a fraction or a negative number counts as absent).
std::optional<std::uint64_t> unsigned_at(const json& record, const char* key) {
  auto* v = member(record, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}
std::optional<std::int64_t> signed_at(const json& record, const char* key) {
  auto* v = member(record, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::string by_exit_code(std::int64_t code) {
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(code) & 0xFFFFFFFFu);
  const auto as_signed = static_cast<std::int32_t>(low);
  if (as_signed == 0) return "terminated_with_zero_code";
  if (as_signed == 1 || as_signed == -1) return "external_termination_likely";
  if (as_signed == 101) return "panic_exit";
  switch (low) {
    case 0xC0000005u: return "access_violation";
    case 0xC000001Du: return "illegal_instruction";
    case 0xC0000094u: return "integer_divide_by_zero";
    case 0xC00000FDu: return "stack_overflow";
    case 0xC0000135u: return "dll_not_found";
    case 0xC0000139u: return "entry_point_not_found";
    case 0xC0000374u: return "heap_corruption";
    case 0xC0000409u: return "stack_buffer_overrun_or_fast_fail";
    case 0xE06D7363u: return "native_cpp_exception";
    default: break;
  }
  return low >= 0xC0000000u ? "windows_exception" : "nonzero_exit";
}

}  // namespace

ordered_json to_json(const PreviousExit& v) {
  ordered_json j = ordered_json::object();
  j["session_id"] = v.session_id;
  j["classification"] = v.classification;
  j["source"] = v.source;
  if (v.exit_code) j["exit_code"] = *v.exit_code;
  if (v.exit_code_hex) j["exit_code_hex"] = *v.exit_code_hex;
  if (v.expected_exit) j["expected_exit"] = *v.expected_exit;
  if (v.version) j["version"] = *v.version;
  if (v.started_at) j["started_at"] = *v.started_at;
  if (v.ended_at) j["ended_at"] = *v.ended_at;
  j["active_tasks"] = v.active_tasks;
  j["panics"] = v.panics;
  if (v.antivirus) j["antivirus"] = *v.antivirus;
  j["ui_ready"] = v.ui_ready;
  j["leftover_marker"] = v.leftover_marker;
  j["external_exit_requests"] = v.external_exit_requests;
  if (v.app_memory_mb) j["app_memory_mb"] = *v.app_memory_mb;
  if (v.webview_memory_mb) j["webview_memory_mb"] = *v.webview_memory_mb;
  j["webview_failures"] = v.webview_failures;
  j["exit_requested"] = v.exit_requested;
  if (v.exit_request_code) j["exit_request_code"] = *v.exit_request_code;
  return j;
}

std::vector<json> read_journal_tail(const std::filesystem::path& journal) {
  std::vector<json> out;
  std::ifstream in(journal, std::ios::binary);
  if (!in) return out;
  std::error_code ec;
  auto size = std::filesystem::file_size(journal, ec);
  if (!ec && size > kJournalTailBytes) {
    in.seekg(static_cast<std::streamoff>(size - kJournalTailBytes));
    if (!in) return out;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return out;
  if (!velora_base::text::is_valid_utf8(bytes)) bytes = velora_base::text::repair_utf8(bytes);
  std::size_t start = 0;
  while (start <= bytes.size()) {
    auto nl = bytes.find('\n', start);
    std::size_t end = nl == std::string::npos ? bytes.size() : nl;
    std::string_view line(bytes.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      json v = json::parse(line.begin(), line.end(), nullptr, false);
      if (!v.is_discarded()) out.push_back(std::move(v));
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<PreviousExit> verdict_from_records(const std::string& current_session,
                                                 const std::optional<ProcessMarker>& leftover,
                                                 const std::vector<json>& records) {
  PreviousExit v;
  std::optional<std::uint64_t> pid;
  bool clean = false;
  if (leftover) {
    v.session_id = leftover->session_id;
    pid = leftover->pid;
    v.expected_exit = leftover->expected_exit;
    v.exit_requested = leftover->exit_requested_event_seen;
    clean = leftover->clean_exit;
    v.active_tasks = leftover->active_tasks;
    v.ui_ready = leftover->ui_ready;
    v.version = leftover->version;
  } else {
    bool found = false;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (!it->is_object() || text_at(*it, "event") != "process_start") continue;
      auto sid = text_at(*it, "session_id");
      if (sid && *sid != current_session) {
        v.session_id = *sid;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }

  const json* last_memory = nullptr;
  const json* watchdog = nullptr;
  for (const auto& r : records) {
    if (!r.is_object() || text_at(r, "session_id") != v.session_id) continue;
    auto event = text_at(r, "event");
    if (!event) continue;
    if (*event == "panic") {
      ++v.panics;
    } else if (*event == "memory") {
      last_memory = &r;
    } else if (*event == "ui_ready") {
      v.ui_ready = true;
    } else if (*event == "shell_exit") {
      v.ended_at = text_at(r, "at");
      clean = true;
    } else if (*event == "exit_intent") {
      if (!v.expected_exit) v.expected_exit = text_at(r, "reason");
    } else if (*event == "task_started") {
      if (leftover) continue;
      auto id = text_at(r, "task_id");
      if (id && std::find(v.active_tasks.begin(), v.active_tasks.end(), *id) == v.active_tasks.end()) {
        v.active_tasks.push_back(*id);
      }
    } else if (*event == "task_finished") {
      if (leftover) continue;
      if (auto id = text_at(r, "task_id")) std::erase(v.active_tasks, *id);
    } else if (*event == "process_start") {
      if (auto p = unsigned_at(r, "pid")) pid = p;
      v.started_at = text_at(r, "at");
      if (auto ver = text_at(r, "version")) v.version = ver;
    } else if (*event == "shell_exit_requested") {
      v.exit_requested = true;
      v.exit_request_code = signed_at(r, "code");
    } else if (*event == "process_exit_observed") {
      watchdog = &r;
    } else if (*event == "webview_process_failed") {
      ++v.webview_failures;
    }
  }
  if (last_memory) {
    v.app_memory_mb = unsigned_at(*last_memory, "app_mb");
    v.webview_memory_mb = unsigned_at(*last_memory, "webview_mb");
  }
  if (watchdog) {
    if (auto av = member(*watchdog, "antivirus"); av && av->is_object()) v.antivirus = text_at(*av, "threat");
  }

  if (!watchdog) {
    if (clean) {
      v.classification = v.expected_exit ? "expected_exit" : "clean_exit_without_intent";
      v.source = "exit_event";
    } else if (v.exit_requested) {
      v.classification = "exit_requested_then_killed";
      v.source = "exit_event";
    } else {
      v.classification = "vanished_without_exit_record";
      v.source = "no_record";
    }
  } else {
    v.source = "watchdog";
    if (auto code = unsigned_at(*watchdog, "exit_code"); code && *code <= static_cast<std::uint64_t>(INT64_MAX)) {
      v.exit_code = static_cast<std::int64_t>(*code);
    }
    v.exit_code_hex = text_at(*watchdog, "exit_code_hex");
    if (auto at = text_at(*watchdog, "at")) v.ended_at = at;
    if (auto own = text_at(*watchdog, "classification")) {
      v.classification = *own;
    } else if (!v.exit_code) {
      v.classification = "exit_code_unavailable";
    } else if (v.expected_exit) {
      v.classification = clean ? "expected_exit" : "expected_exit_abrupt";
    } else if (v.antivirus) {
      v.classification = "antivirus_quarantine";
    } else if (clean) {
      v.classification = "clean_exit_without_intent";
    } else if (v.exit_requested) {
      v.classification = "exit_requested_then_killed";
    } else {
      v.classification = by_exit_code(*v.exit_code);
    }
  }

  if (pid) {
    for (const auto& r : records) {
      if (!r.is_object() || text_at(r, "event") != "external_exit_request") continue;
      auto target = unsigned_at(r, "target_pid");
      auto source = text_at(r, "source");
      if (target && *target == *pid && source) v.external_exit_requests.push_back(*source);
    }
  }
  v.leftover_marker = leftover.has_value();
  return v;
}

std::optional<PreviousExit> previous_exit(const std::string& current_session,
                                          const std::optional<ProcessMarker>& leftover) {
  auto logs = velora_tools::app_subdir("logs");
  if (!logs) return std::nullopt;
  return verdict_from_records(current_session, leftover, read_journal_tail(*logs / "lifecycle.jsonl"));
}

std::optional<PreviousExit> lifecycle_previous_exit() {
  auto& slot = verdict_slot();
  std::lock_guard lock(slot.mutex);
  return slot.verdict;
}

void store_previous_exit(PreviousExit verdict) {
  auto& slot = verdict_slot();
  std::lock_guard lock(slot.mutex);
  slot.verdict = std::move(verdict);
}

}  // namespace velora_lib::lifecycle
