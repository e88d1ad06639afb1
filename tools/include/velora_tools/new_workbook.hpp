#pragma once
// New workbooks from sheets of headers and rows: a styled, filtered and frozen header row, numbers
// as numbers, ISO dates as dates, and texts beginning with "=" as formulas (Russian syntax accepted).

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "velora_tools/dispatch.hpp"

namespace velora_tools::documents {

// {"path", "sheets": [{"name"?, "headers"?, "rows"?}]} -> the workbook's path and the id of the
// file it replaced.
std::expected<dispatch::FileChange, std::string> create_xlsx(const nlohmann::json& args);

// "" for null, a string itself, the compact JSON text of anything else.
std::string value_text(const nlohmann::json& value);

}  // namespace velora_tools::documents
