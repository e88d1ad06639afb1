#pragma once
// The chat store: one text per chat and the order of the chat list, in the folder "chats" under the
// data root. The page owns the content; the store writes and returns it byte for byte and reads
// only its own index, which names every chat the user keeps. Every write is atomic (a temporary
// sibling, synced, renamed), chats taken out of the list (deleted by the user) wait 30 days in
// "removed", and one lock serialises the store's commands so two writes never share a temporary
// file and a sweep never deletes a write in flight.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora_lib::chat_store {

inline constexpr std::uintmax_t kMaxChatBytes = 67108864;  // 64 MiB
inline constexpr std::int64_t kRemovedKeepSeconds = 2592000;  // 30 days

// 1 to 80 bytes of ASCII letters, digits, "-" and "_", and not "index" in any letter case.
bool valid_chat_id(std::string_view id);
// `<folder>/<id>.json`, or "Некорректный id задачи".
std::expected<std::filesystem::path, std::string> chat_file(const std::filesystem::path& folder, std::string_view id);
// Through `<target>.tmp` ("<id>.json.tmp", "index.json.tmp"), synced, renamed, folder synced.
std::expected<void, std::string> write_atomic(const std::filesystem::path& folder, const std::filesystem::path& target,
                                              std::string_view bytes);
// The texts of the chats of `ids` that can be read, in that order; a file too large or not UTF-8
// moves to "removed" (its id is added to `set_aside` when given).
std::vector<std::string> read_chats(const std::filesystem::path& folder, const std::vector<std::string>& ids,
                                    std::vector<std::string>* set_aside = nullptr);
// Ids of the chat files in the folder, newest first, equal times by id.
std::expected<std::vector<std::string>, std::string> scan_chat_ids(const std::filesystem::path& folder);
// Moves a file into `<folder>/removed` and stamps it with the time of removal.
bool move_to_removed(const std::filesystem::path& folder, const std::filesystem::path& file);

// What a load read: the chat texts in order, the ids of the stored chats it left unread (in the
// same order), and the ids of the chats it had to move to "removed" because they could not be read.
struct ChatLoad {
  std::vector<std::string> chats;
  std::vector<std::string> rest;
  std::vector<std::string> set_aside;
};

// The commands.
// The chats of the index, and before them any chat file written after the index was saved and not
// listed in it (newest first); the folder's chats when the index is missing, damaged or yields none.
std::expected<std::optional<std::vector<std::string>>, std::string> chat_store_load();
// The same order, read only as far as its first `first` chats: a long history costs the start no
// more than its newest chats do, and the rest are read when the user asks for them.
std::expected<ChatLoad, std::string> chat_store_load_first(std::size_t first);
// The chats of `ids` that can be read, in that order (each once); unreadable ones move to "removed".
std::expected<ChatLoad, std::string> chat_store_read(const std::vector<std::string>& ids);
// Ids of the chats the last load moved to "removed" because they could not be read, so the user can
// be told.
std::vector<std::string> chat_store_set_aside();
std::expected<void, std::string> chat_store_write(std::string_view chat_id, std::string_view content);
std::expected<std::uint32_t, std::string> chat_store_index(const std::vector<std::string>& ids);

// Crash tests: runs inside every atomic write between the synced temporary file and the rename.
void set_before_rename_hook_for_tests(std::function<void()> hook);

}  // namespace velora_lib::chat_store
