#pragma once
// File information, and the machine folders (version-control stores, package and build caches,
// virtual environments) that recursive walks leave out.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora_tools::fileops {

inline constexpr std::array<std::string_view, 14> MACHINE_DIRS = {
    "node_modules", ".git",  ".hg",   ".svn",        ".cache", "__pycache__", ".venv",
    "venv",         "target", ".next", ".nuxt",       ".gradle", "Packages",   "WindowsApps"};

// A folder name of MACHINE_DIRS, ASCII letters compared without regard to case.
bool is_machine_dir_name(std::string_view name);

// Walk filter: false for a machine folder below the walk's root (depth >= 1, a directory by its own
// type), true for everything else.
bool skip_machine_dirs(const std::filesystem::path& entry, bool is_directory, std::size_t depth);

// "%Y-%m-%dT%H:%M:%S%:z" in the local time zone; null without a time, or before 1970.
nlohmann::json iso_time(std::optional<std::chrono::system_clock::time_point> time);

// {"path"} -> what the path is, its size, times, read-only and hidden flags and, for a folder, the
// counts of its direct entries.
std::expected<nlohmann::json, std::string> file_info(const nlohmann::json& args);

// {"path", "by"?, "min_size"?, "recursive"?} -> groups of identical files (by content or by
// lower-cased name), the groups that waste most space first; only reads.
std::expected<nlohmann::json, std::string> find_duplicates(const nlohmann::json& args);

// {"path", "find"?, "replace"?, "template"?, "ignore_case"?, "recursive"?, "apply"?, "start"?,
// "extensions"?} -> the rename plan; renames only with "apply" true, planning afresh.
std::expected<nlohmann::json, std::string> batch_rename(const nlohmann::json& args);

}  // namespace velora_tools::fileops
