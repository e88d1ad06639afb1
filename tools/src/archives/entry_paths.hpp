#pragma once
// What both halves of an extraction check of the names they write: the reader worker, which
// unpacks into a staging folder, and the program, which moves the staged files into place.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace velora_tools::filesystem::detail {

inline std::string unsafe_path_text(std::string_view name) { return "Небезопасный путь в архиве: " + std::string(name); }

// True when no existing component of root/rel (the last one included) is a symbolic link.
inline bool free_of_links(const std::filesystem::path& root, const std::filesystem::path& rel) {
  std::filesystem::path at = root;
  for (const auto& part : rel) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return true;  // nothing further exists yet
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

}  // namespace velora_tools::filesystem::detail
