#pragma once
// The archive tools: packing files and folders into a new ZIP, and unpacking ZIP, 7z and RAR
// archives into a folder without writing outside it and within the limits that keep archive bombs
// off the disk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
// "skipped" and "skipped_total" when entries were left out. A ZIP or 7z archive is unpacked by a
// reader worker into a staging folder inside the destination, so whatever it declares takes the
// worker's memory, never the program's; the program then moves the files into place, each one it
// replaces backed up first. A stop ends the unpacking at once and takes back what was moved: the
// destination is as it was.
std::expected<nlohmann::json, std::string> extract_archive(const nlohmann::json& args,
                                                           const cancel::CancelGuardPtr& guard = nullptr);

// What an unpacking into a staging folder left out (links, special entries without data): the
// first kReplacedListed names and how many there were.
struct Unpacked {
  std::vector<std::string> left_out;
  std::uint64_t left_out_total = 0;
  void leave_out(std::string_view name);
};
// Why a ZIP's unpacking stopped. What it staged before is whole: the extraction puts it in place
// as one that writes as it goes would have left it, and says so when `say_what_stays`.
struct UnpackFailure {
  std::string text;
  bool say_what_stays = true;
};

// The ZIP archive into the destination, as extract_archive does. An entry whose data goes on past
// the size its headers declare, or whose local header and the archive's directory declare
// different sizes, is not written: the archive is damaged (damaged_entry_error, naming the archive
// as `named`, else as `archive`). A failure part-way leaves the files unpacked before it, and the
// answer says so.
std::expected<nlohmann::json, std::string> extract_zip(const std::filesystem::path& archive,
                                                       const std::filesystem::path& destination,
                                                       const UnpackLimits& limits = {},
                                                       const cancel::CancelGuardPtr& guard = nullptr,
                                                       const std::optional<std::filesystem::path>& named = std::nullopt);
// The unpacking itself, into `staging`, where the reader worker runs it (and a caller in process):
// the texts name the archive as `named` and the files where they are to go, below `destination`
// (else `archive` and `staging`).
std::expected<Unpacked, UnpackFailure> unpack_zip(const std::filesystem::path& archive,
                                                  const std::filesystem::path& staging, const UnpackLimits& limits = {},
                                                  const cancel::CancelGuardPtr& guard = nullptr,
                                                  const std::optional<std::filesystem::path>& named = std::nullopt,
                                                  const std::optional<std::filesystem::path>& destination = std::nullopt);
// The same for a 7z archive, which keeps nothing of a failure. An entry is held to its declared
// size as in extract_zip; one that does not match its checksum is damaged too (damaged_data_error).
std::expected<Unpacked, std::string> extract_7z(const std::filesystem::path& archive,
                                                const std::filesystem::path& staging, const UnpackLimits& limits = {},
                                                const cancel::CancelGuardPtr& guard = nullptr,
                                                const std::optional<std::filesystem::path>& named = std::nullopt,
                                                const std::optional<std::filesystem::path>& destination = std::nullopt);
// The reader worker's part of extract_archive (dispatch::WorkerPart): the archive and the staging
// folder as its two descriptors, {"format": "zip" or "7z", "entries", "bytes", "named",
// "destination"} as its arguments; answers {"left_out", "left_out_total"} or {"failure",
// "say_what_stays"}.
std::expected<dispatch::WorkOutput, std::string> extract_archive_part(dispatch::WorkInput& input);
// The unpacker runs under the call's cancellation and a time limit; the archive is listed first
// against the limits, and the staging folder is watched while it fills.
std::expected<nlohmann::json, std::string> extract_with_external_tool(const std::filesystem::path& archive,
                                                                      const std::filesystem::path& destination,
                                                                      const cancel::CancelGuardPtr& guard = nullptr,
                                                                      const UnpackLimits& limits = {});
std::expected<std::filesystem::path, std::string> staging_dir(const std::filesystem::path& destination);
// Moves the staged regular files into the destination as it walks the staging folder (keeping no
// list of them); removes the staging folder in every case. Entries left out while unpacking
// (`left_out`) and whatever else is not a file or a folder in the staging folder are named under
// "skipped". `with_folders`: the staged folders are made in the destination too, empty ones
// included. A stop of `guard`'s call, met between files or at the end, takes back what was moved
// (a replaced file gets its old version back) and answers the stop.
std::expected<nlohmann::json, std::string> finish_staged(const std::filesystem::path& staging,
                                                         const std::filesystem::path& destination,
                                                         const Unpacked& left_out = {}, bool with_folders = false,
                                                         const cancel::CancelGuardPtr& guard = nullptr);
// The first of the names found as a regular file in a folder of PATH, PATH's order first.
std::optional<std::filesystem::path> find_in_path(const std::vector<std::string>& names);

std::string too_many_entries_error(std::uint64_t limit, std::optional<std::uint64_t> entries);
std::string too_large_error(std::uint64_t limit, const std::optional<std::filesystem::path>& destination);
// An entry that unpacks to more than it declares (`declared` bytes), or whose headers declare
// different sizes (`declared` the smaller): the archive is damaged.
std::string damaged_entry_error(const std::filesystem::path& archive, std::string_view entry, std::uint64_t declared);
// An entry whose data does not match its checksum or its size as the archive records them.
std::string damaged_data_error(const std::filesystem::path& archive, std::string_view entry);
// 1234567 -> "1 234 567".
std::string grouped(std::uint64_t value);

namespace test_hooks {
// Called by finish_staged after each file it moved into place, with how many it moved so far (a
// stop at that point, for one); nothing to call none.
void set_after_move(std::function<void(std::uint64_t moved)> hook);
}  // namespace test_hooks

// A stored ZIP entry name as text: valid UTF-8 as it is, otherwise the likelier Russian of its
// IBM866 and Windows-1251 readings (ties to IBM866). An entry not marked UTF-8 (`utf8_flag` false)
// whose bytes only happen to be valid UTF-8 that reads as no name (IBM866 «список» gives a Batak and
// a Sundanese letter) is read in the code page where that gives plain Russian.
std::string decode_entry_name(std::string_view bytes, bool utf8_flag = true);
// The entry name as a relative path below the destination, or nothing when it is unsafe.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

}  // namespace velora_tools::filesystem
