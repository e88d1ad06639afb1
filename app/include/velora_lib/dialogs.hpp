#pragma once
// The shell's use of the desktop's file dialogs: the starting folder only when it is an existing
// folder, chosen paths as text with invalid UTF-8 replaced.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velora_platform/shell.hpp"

namespace velora_lib::dialogs {

using Request = velora_platform::FileDialog;
using Kind = velora_platform::FileDialog::Kind;

// The folder a path in the listing's shown form stands for, when it exists (links followed), else nothing.
std::optional<std::string> existing_folder(const std::optional<std::string>& path);

// Shows the dialog on the main thread and waits; empty when the user cancels. The chosen paths in
// the listing's shown form (args::shown_path).
std::expected<std::vector<std::string>, std::string> run(const Request& request);

}  // namespace velora_lib::dialogs
