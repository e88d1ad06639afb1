// The staged update, its install paths and the outcome record the next run reads.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "stores/store_files.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/auto_update.hpp"
#include "velora_lib/config.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_lib/profile.hpp"
#include "velora_lib/runtime.hpp"
#include "velora_lib/state.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/flavor.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::auto_update {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
namespace trace = velora_tools::trace;

// ---- versions ----

Version parse_version(std::string_view text) {
  std::string_view s = velora_base::text::trim(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  s = s.substr(0, s.find_first_of("-+"));
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t index = 0, start = 0;
  while (index < 3) {
    auto dot = s.find('.', start);
    std::string_view piece = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint64_t value = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + d;
    }
    parts[index++] = ok ? value : 0;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Version{parts[0], parts[1], parts[2]};
}

// ---- the state ----

ordered_json StagedInfo::to_json() const {
  ordered_json j;
  j["version"] = version;
  j["currentVersion"] = current_version;
  return j;
}

std::optional<StagedInfo> AutoUpdateState::staged_info() const {
  std::lock_guard lock(mutex_);
  if (!staged_) return std::nullopt;
  return StagedInfo{staged_->update.version, staged_->update.current_version};
}

bool AutoUpdateState::has_staged() const {
  std::lock_guard lock(mutex_);
  return staged_.has_value();
}

std::optional<Staged> AutoUpdateState::take_for_install() {
  if (installing.exchange(true)) return std::nullopt;
  std::optional<Staged> out;
  {
    std::lock_guard lock(mutex_);
    out = std::move(staged_);
    staged_.reset();
  }
  if (!out) installing.store(false);
  return out;
}

void AutoUpdateState::stage(Staged staged) {
  std::lock_guard lock(mutex_);
  staged_ = std::move(staged);
}

Platform default_platform(const std::string& current_version) {
  Platform p;
  p.config = UpdaterConfig{config::kUpdaterEndpoint, config::kUpdaterPubkey, current_version};
  p.executable = []() -> std::expected<fs::path, std::string> {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return exe;
  };
  p.bundle_of = [](const fs::path& exe) -> std::expected<fs::path, std::string> { return exe.parent_path(); };
  p.cloud_profile = profile::current() == profile::Profile::cloud;
  // restart and hide_windows are filled in by the shell, which owns the windows.
  return p;
}

// ---- staging ----

std::expected<std::optional<Staged>, std::string> fetch(AutoUpdateState& state, const EventSink& on_event) {
  auto found = check(state.platform.config, std::chrono::seconds(30));
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<Staged>{};
  UpdateDescriptor update = std::move(**found);
  update.timeout = std::chrono::seconds(1800);
  bool first = true;
  auto bytes = download(
      update, state.platform.config.pubkey,
      [&](std::size_t chunk, std::optional<std::uint64_t> declared) {
        if (first) {
          first = false;
          on_event(json{{"event", "Started"},
                        {"data", {{"contentLength", declared ? json(*declared) : json(nullptr)}, {"version", update.version}}}});
        }
        on_event(json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
      },
      [&] { on_event(json{{"event", "Finished"}}); });
  if (!bytes) return std::unexpected(bytes.error());
  return Staged{std::move(update), std::move(*bytes)};
}

std::expected<std::optional<StagedInfo>, std::string> auto_update_prepare(AutoUpdateState& state,
                                                                          const EventSink& on_event) {
  if (state.platform.cloud_profile) return std::unexpected("updates are not available in the cloud profile");
  if (velora_tools::flavor::is_stand()) return std::unexpected("updates are not available in the stand build");
  if (auto info = state.staged_info()) return info;
  if (state.downloading.exchange(true)) return std::unexpected("update download already in progress");
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{state.downloading};
  std::expected<std::optional<Staged>, std::string> got = std::unexpected("update check failed");
  try {
    got = fetch(state, on_event);
  } catch (const std::exception& e) {
    got = std::unexpected(std::string(e.what()));
  }
  if (!got) {
    trace::note("update", fmt::format("автообновление: {}", got.error()));
    return std::unexpected(got.error());
  }
  if (!*got) return std::optional<StagedInfo>{};
  trace::note("update", fmt::format("пакет {} скачан и проверен", (*got)->update.version));
  StagedInfo info{(*got)->update.version, (*got)->update.current_version};
  state.stage(std::move(**got));
  return info;
}

// ---- the outcome record ----

namespace {
const char* when_text(InstallWhen w) {
  switch (w) {
    case InstallWhen::exit: return "exit";
    case InstallWhen::startup: return "startup";
    case InstallWhen::manual: return "manual";
  }
  return "manual";
}
}  // namespace

std::string outcome_text(const OutcomeRecord& r) {
  ordered_json j;
  j["version"] = r.version;
  j["from"] = r.from;
  j["when"] = when_text(r.when);
  if (r.error) j["error"] = *r.error;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<OutcomeRecord> parse_outcome(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = str("version"), from = str("from"), when = str("when");
  if (!version || !from || !when) return std::nullopt;
  OutcomeRecord r{*version, *from};
  if (*when == "exit") r.when = InstallWhen::exit;
  else if (*when == "startup") r.when = InstallWhen::startup;
  else if (*when == "manual") r.when = InstallWhen::manual;
  else return std::nullopt;
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    r.error = it->get<std::string>();
  }
  return r;
}

void write_outcome(const OutcomeRecord& record) {
  auto path = velora_tools::app_data_file("auto-update.json");
  if (!path) return;
  (void)velora_tools::write_file_atomic(*path, outcome_text(record));
}

std::optional<ordered_json> auto_update_take_outcome(const std::string& running_version) {
  auto path = velora_tools::app_data_file("auto-update.json");
  if (!path) return std::nullopt;
  // Only a regular file of a sensible size is a record: a folder or a pipe in its place is none
  // (and is left alone), as a missing file is.
  auto text = store_files::read_regular(*path, 1u << 20);
  if (!text) return std::nullopt;
  auto record = parse_outcome(*text);
  if (!record) return std::nullopt;
  std::error_code ec;
  fs::remove(*path, ec);
  ordered_json j;
  j["version"] = record->version;
  j["from"] = record->from;
  j["when"] = when_text(record->when);
  j["installed"] = parse_version(running_version) >= parse_version(record->version);
  j["error"] = record->error ? json(*record->error) : json(nullptr);
  return j;
}

// ---- installing ----

bool startup_install_blocked() {
  if (voice_session_open()) return true;
  if (auto lc = state::app().try_get<lifecycle::LifecycleState>()) return !lc->snapshot().active_tasks.empty();
  return false;
}

std::expected<void, std::string> prepare_platform_for_exit_install(const Platform& platform) {
  auto exe = platform.executable ? platform.executable() : std::unexpected(std::string("no executable"));
  if (!exe) return std::unexpected(exe.error());
  auto bundle = platform.bundle_of(*exe);
  if (!bundle) return std::unexpected(bundle.error());
  fs::path parent = bundle->parent_path();
  if (parent.empty()) return std::unexpected("у бандла нет родителя");
  fs::path probe = parent / fmt::format(".velora-update-probe-{}", ::getpid());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{} недоступен для записи", parent.string()));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::string abandon_install(AutoUpdateState& state, std::string message) {
  trace::note("update", fmt::format("установка не удалась: {}", message));
  if (auto path = velora_tools::app_data_file("auto-update.json")) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
  lifecycle::clear_exit_intent();
  state.installing.store(false);
  return message;
}

namespace {

// The package into the install root; the executable's path comes back for the restart.
std::expected<fs::path, std::string> install_staged(const Platform& platform, const Staged& staged) {
  auto exe = platform.executable();
  if (!exe) return std::unexpected(exe.error());
  auto bundle = platform.bundle_of(*exe);
  if (!bundle) return std::unexpected(bundle.error());
  std::error_code ec;
  auto rel = fs::relative(*exe, *bundle, ec);
  if (ec || rel.empty() || *rel.begin() == "..") return std::unexpected("the executable is not inside its install folder");
  if (auto r = install_package(staged.bytes, *bundle, rel.string()); !r) return std::unexpected(r.error());
  return *bundle / rel;
}

void note_intent(const std::string& version) {
  if (auto lc = state::app().try_get<lifecycle::LifecycleState>()) lc->note_exit_intent("updater_install", version);
}

}  // namespace

std::expected<void, std::string> auto_update_install_now(AutoUpdateState& state, std::string_view reason) {
  InstallWhen when;
  if (reason == "manual") when = InstallWhen::manual;
  else if (reason == "startup") when = InstallWhen::startup;
  else return std::unexpected(fmt::format("unknown install reason: {}", reason));

  if (when == InstallWhen::startup) {
    if (startup_install_blocked()) return std::unexpected("update_busy");
    if (auto probe = prepare_platform_for_exit_install(state.platform); !probe) {
      trace::note("update", fmt::format("на старте не ставлю: {}", probe.error()));
      return std::unexpected(fmt::format("{}: permission — {}", "update_needs_admin", probe.error()));
    }
  }
  auto staged = state.take_for_install();
  if (!staged) return std::unexpected("update_not_staged");
  write_outcome(OutcomeRecord{staged->update.version, staged->update.current_version, when, std::nullopt});
  note_intent(staged->update.version);
  trace::note("update", fmt::format("ставлю {} ({})", staged->update.version, reason));

  // Commands already run on the blocking pool: the install runs right here while the call waits.
  std::expected<fs::path, std::string> installed = std::unexpected(std::string("the install ended without a result"));
  try {
    installed = install_staged(state.platform, *staged);
  } catch (const std::exception& e) {
    installed = std::unexpected(std::string(e.what()));
  }
  if (!installed) return std::unexpected(abandon_install(state, installed.error()));
  if (state.platform.restart) state.platform.restart(*installed);
  return {};
}

void on_exit(AutoUpdateState* state) {
  if (!state) return;
  const bool staged = state->has_staged();
  const bool allowed = state->allowed_by_ui.load();
  const bool user_exit = state->user_exit.load();
  const bool installing = state->installing.load();
  bool active_tasks = false;
  if (auto lc = state::app().try_get<lifecycle::LifecycleState>()) active_tasks = !lc->snapshot().active_tasks.empty();
  if (!staged) return;
  if (installing || active_tasks || !allowed) {
    trace::note("update", fmt::format("при выходе не ставлю: ExitFacts {{ staged: {}, allowed_by_ui: {}, user_exit: {}, "
                                      "requires_user_exit: false, installing: {}, active_tasks: {} }}",
                                      staged, allowed, user_exit, installing, active_tasks));
    return;
  }
  if (auto probe = prepare_platform_for_exit_install(state->platform); !probe) {
    trace::note("update", fmt::format("при выходе не ставлю: {}", probe.error()));
    return;
  }
  auto package = state->take_for_install();
  if (!package) return;
  OutcomeRecord record{package->update.version, package->update.current_version, InstallWhen::exit, std::nullopt};
  write_outcome(record);
  note_intent(package->update.version);
  if (state->platform.hide_windows) state->platform.hide_windows();
  trace::note("update", fmt::format("ставлю {} при выходе", package->update.version));
  auto installed = install_staged(state->platform, *package);
  if (!installed) {
    trace::note("update", fmt::format("установка при выходе не удалась: {}", installed.error()));
    record.error = installed.error();
    write_outcome(record);
  }
}

void remove_no_relaunch_marker() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return;
  fs::remove(exe.parent_path() / "update-no-relaunch", ec);
}

}  // namespace velora_lib::auto_update
