#pragma once
// The finished tasks' records in the data root's "logs" folder, one file a task, kept to the newest
// within a count and a size: a program that runs for months must not fill the disk with them. The
// folder is listed once per process (and again only when something else changed it); each save
// then costs one look at the folder and the file it wrote.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velora_lib::task_logs {

struct Limits {
  std::size_t files = 1000;
  std::uint64_t bytes = 200ull << 20;
};

// A task record's file name: "{%Y%m%d-%H%M%S}-{id}.json". Nothing else in the folder (the trace,
// the lifecycle journal, their rotated copies) is ever counted or removed.
bool is_record_name(std::string_view name);

// Writes `text` atomically as `folder`/`name`, then removes the oldest records (by modification
// time) until at most `limits.files` remain and they hold at most `limits.bytes`; the record just
// written always stays. Answers its path, or the write's error (the bare system text).
std::expected<std::filesystem::path, std::string> save(const std::filesystem::path& folder, const std::string& name,
                                                       std::string_view text, const Limits& limits = {});

}  // namespace velora_lib::task_logs
