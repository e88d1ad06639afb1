#pragma once
// The workspace guard: when the user lets the agent act unasked only inside certain folders, every
// path-like argument is resolved to its real location and held against those folders.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_tools::workspace {

// The guard text's folders (one per line, trailing CRs dropped), resolved; a refusal text when
// none of them is usable.
std::expected<std::vector<std::filesystem::path>, std::string> allowed_folders(std::string_view guard);

// Checks "path", "from", "to", "destination", "output", "cwd", and the string elements of
// "paths" and "attachments"; the first refusal is the answer.
std::expected<void, std::string> confine_args_to_workspace(const nlohmann::json& args, std::string_view guard);

std::expected<void, std::string> confine_path(std::string_view path, const std::vector<std::filesystem::path>& allowed);

// The real path of an absolute path that may not exist yet: the deepest existing ancestor is
// resolved and the missing tail kept as written ("..") in the missing part is an error).
std::expected<std::filesystem::path, std::string> resolve_real_path(std::string_view path);

}  // namespace velora_tools::workspace
