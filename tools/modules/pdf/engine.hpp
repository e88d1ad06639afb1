#pragma once
// The PDF tools as the module carries them: the same calls as velora_tools/pdf.hpp, which the
// tools library answers by loading this module at the first PDF call (src/pdf/module.cpp).

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/dispatch.hpp"
#include "velora_tools/pdf.hpp"

namespace velora_tools::pdf_tools::engine {

std::expected<nlohmann::json, std::string> read_pdf(const nlohmann::json& args);
// pdf_pages' operations on one source, where the worker runs them (pdf_tools::pdf_pages_part): the
// source read from `source`, the result written into `out` (-1 for info, and for a split whose parts
// come back in the answer's bytes while they are few).
std::expected<dispatch::WorkOutput, std::string> pages_part(const nlohmann::json& asked, int source, int out);
std::expected<std::vector<std::string>, std::string> page_texts(const std::filesystem::path& path);
std::expected<TextLayer, std::string> page_texts_or_blank(const std::filesystem::path& path, const nlohmann::json& args,
                                                          std::size_t wanted);
std::uint64_t pages_read();
std::expected<std::vector<PageBitmap>, std::string> render_pages(const std::filesystem::path& reach,
                                                                 const std::string& shown,
                                                                 const std::vector<std::uint32_t>& pages,
                                                                 std::uint32_t dpi, std::uint32_t side_limit);
// The size of every page's media box, where the worker reads them (pdf_tools::page_boxes), or
// kNoPageBoxes.
std::expected<std::vector<PageBox>, std::string> page_boxes(const std::filesystem::path& reach);
// The merge itself, where the worker runs it (pdf_tools::merge_into).
std::expected<MergeFacts, std::string> merge_into(const std::vector<std::filesystem::path>& sources, int out,
                                                  const std::string& shown);

}  // namespace velora_tools::pdf_tools::engine
