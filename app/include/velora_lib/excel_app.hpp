#pragma once
// Live Excel tools (excel_*): argument checks, formula normalisation and backups run here; the
// program itself is reached through com_bridge, which answers its fixed text on Linux.
//
// Entry points for the tool router: excel_app::handles(name), then excel_app::execute(name, args).

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora_lib::excel_app {

bool handles(std::string_view name);
std::expected<nlohmann::json, std::string> execute(std::string_view name, const nlohmann::json& args);
// The workbook lookup before an in-place edit; on Linux always the COM text.
std::expected<nlohmann::json, std::string> insure_book(const nlohmann::json& args);
std::expected<nlohmann::json, std::string> edit_in_book(const nlohmann::json& args);
// One operation of excel_apply with its formulas in the spreadsheet's English syntax.
nlohmann::json normalize_operation(const nlohmann::json& operation);

}  // namespace velora_lib::excel_app
