#pragma once
// Attaches the implementation of every command whose module is built to the router.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velora_lib/ipc.hpp"

namespace velora_lib::commands {

void register_all(ipc::Router& router);


// The local stores, the task log, the native dialogs and the change preview.
void register_store_commands(ipc::Router& router);

// The task record as sorted, two-space-indented JSON in "logs/{%Y%m%d-%H%M%S}-{id}.json"; the id
// is the record's text "id" when it is one safe file-name component, else "task". Answers the path.
// Only the newest 1,000 records, and at most 200 MB of them, are kept: older ones go at the save.
std::expected<std::string, std::string> save_task_log(const nlohmann::json& task);
// The save panel: suggested name, one filter named by the upper-cased extension, opening in the
// user's documents folder (else the home folder). Null on cancel.
std::expected<std::optional<std::string>, std::string> select_save_file(const std::string& default_name,
                                                                      const std::optional<std::string>& extension);
// The folder chooser, opening at `default_path` only when it is an existing folder; the page's
// own title when it gives one (a folder to export into is not a working folder). Null on cancel.
std::expected<std::optional<std::string>, std::string> select_directory(const std::optional<std::string>& default_path,
                                                                       const std::optional<std::string>& title = std::nullopt);

// A title the page gave a dialog: its text cut to 120 characters, or nothing when blank.
std::optional<std::string> page_title(const std::optional<std::string>& title);
// The backup store's comparison of a backup copy with the current file, passed through.
std::expected<nlohmann::json, std::string> file_change_preview(const std::string& path,
                                                              const std::optional<std::string>& backup_id);

}  // namespace velora_lib::commands
