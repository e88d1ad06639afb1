#pragma once
// Office document conversion through LibreOffice (the `convert_document` tool), and the artifact
// kind of a converted file.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velora_tools/cancel.hpp"

namespace velora_lib::convert {

using velora_tools::cancel::CancelGuardPtr;

// "pdf", "docx" or "xlsx" by the ASCII-lower-cased extension of the path; otherwise "file" (also
// for a path without an extension).
std::string artifact_kind(std::string_view path);

struct Converted {
  std::string path;
  std::optional<std::string> backup_id;
  nlohmann::json data;  // {"from", "to", "engine", "size", "ms"}
};

// The `convert_document` tool {path, format, output?}. LibreOffice runs with the call's
// cancellation guard attached: a stop kills it with everything it started.
std::expected<Converted, std::string> convert_document(const nlohmann::json& args, const CancelGuardPtr& guard);

namespace testing {
// Replaces the office lookup: a program path, or none for "not installed" (nothing: the real one).
void set_office_program(std::optional<std::optional<std::string>> program);
// Replaces the 180-second limit (nothing: the real one).
void set_time_limit(std::optional<std::chrono::milliseconds> limit);
}  // namespace testing

}  // namespace velora_lib::convert
