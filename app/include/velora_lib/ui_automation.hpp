#pragma once
// Accessibility-tree tools (ui_*), which exist only on Windows; each answers a fixed text.
//
// Entry points for the tool router: ui_automation::handles(name), then ui_automation::execute.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora_lib::ui_automation {

inline constexpr const char* kMessage =
    "Дерево элементов окна (UI Automation) доступно только на Windows; на macOS смотри на экран через look_at_screen";

bool handles(std::string_view name);
std::expected<nlohmann::json, std::string> execute(std::string_view name, const nlohmann::json& args);

}  // namespace velora_lib::ui_automation
