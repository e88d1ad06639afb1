#pragma once
// The PDF tools as the module carries them: the same calls as velora_tools/pdf.hpp, which the
// tools library answers by loading this module at the first PDF call (src/pdf/module.cpp).

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/dispatch.hpp"

namespace velora_tools::pdf_tools::engine {

std::expected<nlohmann::json, std::string> read_pdf(const nlohmann::json& args);
std::expected<dispatch::PdfPagesOutcome, std::string> pdf_pages(const nlohmann::json& args);
std::expected<std::vector<std::string>, std::string> page_texts(const std::filesystem::path& path);
std::expected<std::vector<std::string>, std::string> page_texts_or_blank(const std::filesystem::path& path);

}  // namespace velora_tools::pdf_tools::engine
