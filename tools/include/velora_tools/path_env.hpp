#pragma once
// PATH for child processes: the program's own PATH without empty entries and duplicates.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velora_tools::path_env {

std::vector<std::filesystem::path> path_dirs();

// Nothing when the folders cannot be joined (an entry holds ':'); the child then inherits PATH.
std::optional<std::string> fresh_path();

}  // namespace velora_tools::path_env
