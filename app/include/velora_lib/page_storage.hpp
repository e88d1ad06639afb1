#pragma once
// Whether the web view's page storage can take a write: its values are kept in memory and written
// to disk later, so on a full disk a write reads back and is then lost without a word. The page
// asks here before it counts such a write as saved.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace velora_lib::page_storage {

// The folder the shell gives the web views for their data (page storage included).
std::filesystem::path data_folder();

// Room for `bytes` more in the page storage's folder, taken for real and given back: nothing on
// success; the full disk's sentence naming the page storage, or the system's text, when the disk
// cannot take them.
std::expected<void, std::string> check_room(std::uint64_t bytes);

}  // namespace velora_lib::page_storage
