#pragma once
// Files that travel to other places (the phone remote, a site's file field): their media type.

#include <string>
#include <string_view>

namespace velora_lib::remote_files {

// The media type for a file name, by its lower-cased extension from a fixed table;
// "application/octet-stream" for any other extension or none.
std::string content_type_for(std::string_view file_name);

}  // namespace velora_lib::remote_files
