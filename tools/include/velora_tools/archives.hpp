#pragma once
// The archive tools: packing files and folders into a new ZIP, and unpacking ZIP, 7z and RAR
// archives into a folder without writing outside it and within the limits that keep archive bombs
// off the disk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/cancel.hpp"
#include "velora_tools/dispatch.hpp"

namespace velora_tools::filesystem {

inline constexpr std::uint64_t kMaxArchiveEntries = 200'000;
inline constexpr std::uint64_t kUnpackBudget = 20ull << 30;
inline constexpr std::size_t kReplacedListed = 300;

// The two limits against archive bombs; tests pass smaller ones.
struct UnpackLimits {
  std::uint64_t entries = kMaxArchiveEntries;
  std::uint64_t bytes = kUnpackBudget;
  // How long an outside unpacker may run.
  std::chrono::seconds unpack_time{3600};
};

// {"destination", "paths": [...]} -> the archive's path and the id of the file it replaced. A stop of
// the call ends the packing between files and between blocks of a file's data, with nothing left
// at the destination (a file that stood there stays as it was) and no temporary beside it.
std::expected<dispatch::FileChange, std::string> create_archive(const nlohmann::json& args,
                                                                const cancel::CancelGuardPtr& guard = nullptr);

// {"path", "destination"} -> {"destination", "files_written", "replaced", "replaced_total"}, and
// "skipped" and "skipped_total" when entries were left out.
std::expected<nlohmann::json, std::string> extract_archive(const nlohmann::json& args,
                                                           const cancel::CancelGuardPtr& guard = nullptr);
// A stop of the call ends the unpacking between blocks of data: the files it made in the destination
// are removed again and those it replaced get their old version back. An entry whose data goes on
// past the size its headers declare is stopped there and nothing of it is left: the archive is
// damaged (damaged_entry_error, naming the archive as `named`, else as `archive`).
std::expected<nlohmann::json, std::string> extract_zip(const std::filesystem::path& archive,
                                                       const std::filesystem::path& destination,
                                                       const UnpackLimits& limits = {},
                                                       const cancel::CancelGuardPtr& guard = nullptr,
                                                       const std::optional<std::filesystem::path>& named = std::nullopt);
// Answers the names of the entries it left out (links, and special entries without data). An entry
// is held to its declared size as in extract_zip.
std::expected<std::vector<std::string>, std::string> extract_7z(const std::filesystem::path& archive,
                                                                const std::filesystem::path& staging,
                                                                const UnpackLimits& limits = {},
                                                                const cancel::CancelGuardPtr& guard = nullptr,
                                                                const std::optional<std::filesystem::path>& named = std::nullopt);
// The unpacker runs under the call's cancellation and a time limit; the archive is listed first
// against the limits, and the staging folder is watched while it fills.
std::expected<nlohmann::json, std::string> extract_with_external_tool(const std::filesystem::path& archive,
                                                                      const std::filesystem::path& destination,
                                                                      const cancel::CancelGuardPtr& guard = nullptr,
                                                                      const UnpackLimits& limits = {});
std::expected<std::filesystem::path, std::string> staging_dir(const std::filesystem::path& destination);
// Moves the staged regular files into the destination; removes the staging folder in every case.
// Entries left out while unpacking (`left_out`) and whatever else is not a file or a folder in the
// staging folder are named under "skipped". `with_folders`: the staged folders are made in the
// destination too, empty ones included.
std::expected<nlohmann::json, std::string> finish_staged(const std::filesystem::path& staging,
                                                         const std::filesystem::path& destination,
                                                         const std::vector<std::string>& left_out = {},
                                                         bool with_folders = false);
// The first of the names found as a regular file in a folder of PATH, PATH's order first.
std::optional<std::filesystem::path> find_in_path(const std::vector<std::string>& names);

std::string too_many_entries_error(std::uint64_t limit, std::optional<std::uint64_t> entries);
std::string too_large_error(std::uint64_t limit, const std::optional<std::filesystem::path>& destination);
// An entry that unpacks to more than it declares (`declared` bytes): the archive is damaged.
std::string damaged_entry_error(const std::filesystem::path& archive, std::string_view entry, std::uint64_t declared);
// 1234567 -> "1 234 567".
std::string grouped(std::uint64_t value);

// A stored ZIP entry name as text: valid UTF-8 as it is, otherwise the likelier Russian of its
// IBM866 and Windows-1251 readings (ties to IBM866). An entry not marked UTF-8 (`utf8_flag` false)
// whose bytes only happen to be valid UTF-8 that reads as no name (IBM866 «список» gives a Batak and
// a Sundanese letter) is read in the code page where that gives plain Russian.
std::string decode_entry_name(std::string_view bytes, bool utf8_flag = true);
// The entry name as a relative path below the destination, or nothing when it is unsafe.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

}  // namespace velora_tools::filesystem
