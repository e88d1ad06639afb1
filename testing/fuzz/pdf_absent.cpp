// The fuzz build leaves the PDF tools out: clang 16 cannot compile qpdf 11's headers against
// libstdc++ 12 in C++23 (a vector of an incomplete type is destroyed inside its own class), and no
// harness reads PDF. The dispatcher and the content search still link against these.

#include "velora_tools/pdf.hpp"

namespace velora_tools::pdf_tools {

namespace {
constexpr const char* kLeftOut = "PDF tools are not part of the fuzz build";
}

std::expected<nlohmann::json, std::string> read_pdf(const nlohmann::json&) { return std::unexpected(kLeftOut); }

std::expected<dispatch::PdfPagesOutcome, std::string> pdf_pages(const nlohmann::json&) {
  return std::unexpected(kLeftOut);
}

std::expected<std::vector<std::string>, std::string> page_texts(const std::filesystem::path&) {
  return std::unexpected(kLeftOut);
}

}  // namespace velora_tools::pdf_tools
