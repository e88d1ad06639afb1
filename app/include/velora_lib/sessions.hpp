#pragma once
// Session logs: the memory of each chat as the page's agent keeps it, one JSON-lines text per chat
// in the folder "sessions" under the data root, stored and returned exactly as written. Appends go
// to the end of the file in append mode; a rewrite is atomic and synced. One lock serialises the
// store's commands.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora_lib::sessions {

inline constexpr std::uintmax_t kMaxLogBytes = 33554432;  // 32 MiB

// `<folder>/<id>.jsonl` for an id of 1 to 80 bytes of ASCII letters, digits, "-" and "_"
// ("index" allowed), or "Некорректный id чата".
std::expected<std::filesystem::path, std::string> session_file(const std::filesystem::path& folder,
                                                               std::string_view id);

std::expected<std::optional<std::string>, std::string> session_load(std::string_view chat_id);
std::expected<void, std::string> session_write(std::string_view chat_id, std::string_view content);
std::expected<void, std::string> session_append(std::string_view chat_id, std::string_view lines);
std::expected<void, std::string> session_delete(std::string_view chat_id);
// Deletes every ".jsonl" and ".jsonl.tmp" whose id is not kept; answers how many went.
std::expected<std::uint32_t, std::string> session_prune(const std::vector<std::string>& keep);

}  // namespace velora_lib::sessions
