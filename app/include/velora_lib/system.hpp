#pragma once
// Agent tools that hand things to the desktop: open_file / open_folder, open_url,
// open_application and get_running_apps.
//
// Entry points for the tool router (each takes the tool's JSON arguments):
//   "open_file", "open_folder" -> system::open_path_arg
//   "open_url"                 -> system::open_url
//   "open_application"         -> system::open_application
//   "get_running_apps"         -> system::get_running_apps

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace velora_lib::system {

std::expected<nlohmann::json, std::string> open_path_arg(const nlohmann::json& args);
std::expected<nlohmann::json, std::string> open_url(const nlohmann::json& args);
std::expected<nlohmann::json, std::string> open_application(const nlohmann::json& args);
std::expected<nlohmann::json, std::string> get_running_apps(const nlohmann::json& args = nullptr);

}  // namespace velora_lib::system
