#pragma once
// Files dragged from the desktop onto a web view, and the URI lists they (and a file manager's
// copied files) travel as.

#include <string>
#include <string_view>
#include <vector>

namespace velora_platform {

// The local paths of a text/uri-list (RFC 2483) or of a file manager's copied-files text
// ("copy"/"cut" on its first line): comment lines and URIs that are not local files are left out;
// each file URI becomes a path through g_filename_from_uri.
std::vector<std::string> file_paths_from_uri_list(std::string_view text);

}  // namespace velora_platform
