#pragma once
// Reading a .docx without holding its main document: the styles and the comment count are read as
// by load_package, and word/document.xml is inflated piece by piece straight into an XML handler.

#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "velora_tools/docx_tools.hpp"
#include "word/xml_scan.hpp"

namespace velora_tools::docx_tools {

// The package without entries and without document_xml; the main document went through
// `document`, after the style names were put in `styles`. Failures in load_package's words.
std::expected<Package, std::string> load_package_streamed(const std::filesystem::path& path, xml::Handler& document,
                                                          std::map<std::string, std::string>& styles);

}  // namespace velora_tools::docx_tools
