#pragma once
// The demo script: prepared task texts named by VELORA_DEMO_SCRIPT_PATH, either a folder holding
// "00_TASK.txt" (one task) or a JSON file {"items": [text, ...]}. Read afresh on every call.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_lib::demo_script {

struct DemoScriptFile {
  std::vector<std::string> items;
};

struct DemoScript {
  std::vector<std::string> items;  // trimmed, none empty, in the file's order
};
inline nlohmann::json to_json(const DemoScript& s) { return {{"items", s.items}}; }

// Nothing when the variable is not set.
std::expected<std::optional<DemoScript>, std::string> demo_script_read();

}  // namespace velora_lib::demo_script
