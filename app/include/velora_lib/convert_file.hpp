#pragma once
// File conversion over outside programs: what the tool router needs of it today, the artifact
// kind of an output file.

#include <string>
#include <string_view>

namespace velora_lib::convert_file {

// "image" when the lower-cased extension is png, jpg, jpeg, gif, bmp or webp; otherwise
// convert::artifact_kind.
std::string artifact_kind(std::string_view path);

}  // namespace velora_lib::convert_file
