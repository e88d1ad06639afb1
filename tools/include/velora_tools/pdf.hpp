#pragma once
// The PDF tools: reading the text of chosen pages (`read_pdf`), changing the page structure of PDF
// files (`pdf_pages`), and the page-spec language ("1-3,7") they share with the OCR of scanned
// pages. Structure and writing go through qpdf, text through poppler.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/dispatch.hpp"

namespace velora_tools::pdf_tools {

// ---- page specs ----

// 1-based page numbers without repeats, in the order they were first named.
using PageList = std::vector<std::uint32_t>;

// Pieces separated by commas: "N", "A-B", "-B", "A-", "-". A range past the last page is cut there.
std::expected<PageList, std::string> parse_page_spec(std::string_view spec, std::uint32_t page_count);

// Runs that rise by exactly one become "first-last"; pieces joined with "," ({1,2,3,7} -> "1-3,7").
std::string format_page_spec(const PageList& pages);

// "pages" of the tool arguments when it is a non-blank string, otherwise every page.
std::expected<PageList, std::string> selected_pages(const nlohmann::json& args, std::uint32_t page_count);

// ---- page text ----

// One text per page, in page order, from the text extractor; never throws.
std::expected<std::vector<std::string>, std::string> page_texts(const std::filesystem::path& path);

// As `page_texts`, but a file the extractor fails on that still opens as a PDF gives one empty
// text per page (so its pages go to recognition as scans).
std::expected<std::vector<std::string>, std::string> page_texts_or_blank(const std::filesystem::path& path);

// ---- tools ----

std::expected<nlohmann::json, std::string> read_pdf(const nlohmann::json& args);
std::expected<dispatch::PdfPagesOutcome, std::string> pdf_pages(const nlohmann::json& args);

}  // namespace velora_tools::pdf_tools
