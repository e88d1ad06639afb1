#pragma once
// Live Word tools (word_*); the program is reached through com_bridge, which answers its fixed
// text on Linux.
//
// Entry points for the tool router: word_app::handles(name) (the six word_ names), then
// word_app::execute(name, args).

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora_lib::word_app {

bool handles(std::string_view name);
std::expected<nlohmann::json, std::string> execute(std::string_view name, const nlohmann::json& args);

}  // namespace velora_lib::word_app
