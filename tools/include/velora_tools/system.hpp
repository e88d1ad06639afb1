#pragma once
// The command runner and system-information tools.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velora_tools/cancel.hpp"
#include "velora_tools/child_process.hpp"

namespace velora_tools::system {

// What the machine is and where the user keeps files. Arguments are ignored; never fails.
nlohmann::json get_system_info(const nlohmann::json& args = nullptr);

// Where a save dialog of the user's own files starts: the documents folder (the user-dirs entry,
// else ~/Documents) when it exists, else the home folder; nothing without a home.
std::optional<std::filesystem::path> documents_or_home();

// The operating system's version text, or "unknown".
std::string os_version();

inline constexpr const char* kStopText = "Выполнение остановлено пользователем";

// Runs {"command", "timeout_seconds"?, "cwd"?} through `sh -c` with child_process::run (the leader of
// a new process group); the result {"exit_code", "note"?, "stderr", "stdout", "success"} or a failure text.
std::expected<nlohmann::json, std::string> run_command(const nlohmann::json& args,
                                                       const cancel::CancelGuardPtr& guard = nullptr);

// The time limit of a call in seconds: a JSON integer of 0 or more, clamped to 1..1800; anything
// else gives 120.
std::int64_t command_time_limit(const nlohmann::json& args);

// Drains one output stream of a child on a thread of its own. The stream is read to its end
// whatever its size, but only `store_limit` bytes are kept, so a child printing gigabytes cannot
// exhaust memory: the first ones, or with Keep::Tail the last ones (what an error message quotes).
class PipeReader {
 public:
  static constexpr std::size_t kDefaultStoreLimit = 4u * 1024 * 1024;

  // Takes ownership of `fd` (closed when the stream ends); -1 gives a reader that is done at once.
  static PipeReader spawn(int fd, std::size_t store_limit = kDefaultStoreLimit,
                          child_process::Keep keep = child_process::Keep::Head);

  // Everything kept so far (decoded as UTF-8 with replacement characters), after waiting at most
  // `limit` for the stream's end.
  std::string take(std::chrono::milliseconds limit) const;
  bool done() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The text when it has at most `max_chars` characters, else its first `max_chars` characters and
// "…[truncated]".
std::string truncate(std::string_view text, std::size_t max_chars);

}  // namespace velora_tools::system
