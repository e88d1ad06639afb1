// Where an office program is installed. Apart from the desktop tools so that the conversion runner
// beside velora-tool finds LibreOffice as the program does, without the desktop layer's libraries.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "velora_lib/desktop_tools.hpp"

namespace velora_lib::desktop_tools {

namespace fs = std::filesystem;

namespace {

std::string replaced_utf8(const std::string& s) {
  nlohmann::json j = s;
  return nlohmann::json::parse(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).get<std::string>();
}

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> program_path(std::string_view name) {
  if (name != "libreoffice") return std::nullopt;
  const fs::path bundled = "/usr/lib/libreoffice/program/soffice";
  if (is_executable_file(bundled)) return bundled.string();
  const char* path = std::getenv("PATH");
  std::istringstream in(path ? path : "");
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / "soffice";
    if (is_executable_file(candidate)) return replaced_utf8(candidate.string());
  }
  return std::nullopt;
}

}  // namespace velora_lib::desktop_tools
