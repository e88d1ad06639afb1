#include "velora_tools/data_root.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace velora_tools {

namespace {

bool valid_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir) {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> data_root() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto root = *home / ".velora";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec || !std::filesystem::is_directory(root, ec)) return std::nullopt;
  return root;
}

std::optional<std::filesystem::path> app_data_file(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  auto root = data_root();
  if (!root) return std::nullopt;
  return *root / std::string(name);
}

std::optional<std::filesystem::path> app_subdir(std::string_view name) {
  auto path = app_data_file(name);
  if (!path) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(*path, ec);
  if (ec || !std::filesystem::is_directory(*path, ec)) return std::nullopt;
  return path;
}

}  // namespace velora_tools
