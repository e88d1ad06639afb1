#pragma once
// Page texts of a document already open in the object model: the fallback of `read_pdf` for a
// file the text extractor refuses.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "pdf/document.hpp"

namespace velora_tools::pdf_tools {

// Why the extractor gave no texts: its own refusal, or a fault inside the parsing code
// (`abnormal`, with the fault's message).
struct ExtractFailure {
  std::string text;
  bool abnormal = false;
};
std::expected<std::vector<std::string>, ExtractFailure> extract_pages(const std::filesystem::path& path);

// The document is written out again by qpdf (which mends what it can) and each of its pages read
// by the extractor on its own; a page that still fails gives the empty text. One text per page
// of the page map.
std::vector<std::string> object_model_page_texts(Document& doc);

// The empty text for a page whose text is not readable: nothing but white space, control
// characters, replacement characters or private-use code points (what a font without a Unicode
// map gives). Otherwise the text unchanged.
std::string readable_or_empty(std::string text);

}  // namespace velora_tools::pdf_tools
