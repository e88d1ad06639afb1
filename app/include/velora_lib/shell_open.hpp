#pragma once
// Handing things to the desktop: open a path or an allowed link with its default application
// (GIO), reveal a file in the file manager, and let the user pick an application for a file.
//
// IPC commands (registered by register_commands): open_path, open_path_with, show_path_in_folder,
// each {path} -> null or an error text. Every path here is read in the listing's shown form
// (velora_tools::args::unescape_path), as the tools read theirs: a file named in an old code page
// opens by the name its chips and answers show.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora_lib::ipc {
class Router;
}

namespace velora_lib::shell_open {

using Done = std::expected<void, std::string>;

// An existing path (opened as a file, never run), or a link of an allowed scheme.
Done open_target(const std::string& target);
// Hands a path or a URI to the system opener; "Не удалось открыть {}: {}" on failure.
Done launch(const std::string& target);
// The opener itself: the target's error text unprefixed.
Done launch_raw(const std::string& target);
// "Файл не найден" unless something exists at the path.
Done existing(const std::string& path);
// FileManager1.ShowItems over D-Bus, else the parent folder; never waits for the file manager.
Done show_path_in_folder(const std::string& path);
// The application picker; true when the user picked one (and it was started), false on cancel.
std::expected<bool, std::string> open_with(const std::string& path);

// IPC bodies.
std::expected<nlohmann::json, std::string> open_path(const std::string& path);
std::expected<nlohmann::json, std::string> open_path_with(const std::string& path);

void register_commands(ipc::Router& router);

}  // namespace velora_lib::shell_open
