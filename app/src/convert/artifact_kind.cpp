#include <filesystem>

#include "velora_lib/convert.hpp"
#include "velora_lib/convert_file.hpp"

namespace velora_lib {

namespace {

// The extension without its dot, ASCII-lower-cased; empty when the file name has none (a name
// that only begins with a dot, like ".pdf", has none).
std::string lower_extension(std::string_view path) {
  std::string ext = std::filesystem::path(std::string(path)).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace

std::string convert::artifact_kind(std::string_view path) {
  std::string ext = lower_extension(path);
  if (ext == "pdf" || ext == "docx" || ext == "xlsx") return ext;
  return "file";
}

std::string convert_file::artifact_kind(std::string_view path) {
  std::string ext = lower_extension(path);
  for (const char* image : {"png", "jpg", "jpeg", "gif", "bmp", "webp"}) {
    if (ext == image) return "image";
  }
  return convert::artifact_kind(path);
}

}  // namespace velora_lib
