#pragma once
// The data root: the folder ".velora" in the user's home, where every persistent native file lives.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velora_tools {

// $HOME when set and not empty, else the password database's home; nothing when neither is known.
std::optional<std::filesystem::path> home_dir();

// The data root itself (created with its parents), or nothing.
std::optional<std::filesystem::path> data_root();

// The entry `name` directly under the data root (the root is created, the entry is not). The name
// may hold only ASCII letters, digits, '.', '_' and '-', and is neither "." nor "..".
std::optional<std::filesystem::path> app_data_file(std::string_view name);

// The folder `name` under the data root, created when missing.
std::optional<std::filesystem::path> app_subdir(std::string_view name);

}  // namespace velora_tools
