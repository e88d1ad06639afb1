#pragma once
// Document conversion: what the tool router needs of it today, the artifact kind of a converted
// file.

#include <string>
#include <string_view>

namespace velora_lib::convert {

// "pdf", "docx" or "xlsx" by the ASCII-lower-cased extension of the path; otherwise "file" (also
// for a path without an extension).
std::string artifact_kind(std::string_view path);

}  // namespace velora_lib::convert
