#pragma once
// Text of a legacy Excel 97-2003 workbook (BIFF8 inside an OLE2 compound file), for content search.

#include <expected>
#include <filesystem>
#include <string>

namespace velora_tools::documents::xls {

// Every sheet's cells, row by row, in the same shape as the other workbook readers give.
std::expected<std::string, std::string> workbook_text(const std::filesystem::path& path);

}  // namespace velora_tools::documents::xls
