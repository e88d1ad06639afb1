#pragma once
// The files of app/config (capability files, permission manifests), compiled into the program.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora_lib::config {

// Text of a file by its path relative to app/config ("capabilities/main.json").
std::optional<std::string_view> embedded_file(std::string_view name);
std::vector<std::string> embedded_file_names();

}  // namespace velora_lib::config
