#include "velora_tools/path_env.hpp"

#include <cstdlib>

namespace velora_tools::path_env {

namespace {

// Components as a path library sees them: repeated and trailing separators and inner "." ignored.
std::string component_key(const std::string& p) {
  std::string key;
  if (p.starts_with('/')) key.push_back('/');
  std::size_t start = 0;
  bool first = true;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(start, end - start);
    start = end + 1;
    if (part.empty() || (part == "." && !(first && key.empty()))) {
      first = false;
      continue;
    }
    first = false;
    if (!key.empty() && key.back() != '/') key += '/';
    key += part;
  }
  return key;
}

bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
  return component_key(a.native()) == component_key(b.native());
}

}  // namespace

std::vector<std::filesystem::path> path_dirs() {
  std::vector<std::filesystem::path> dirs;
  const char* raw = std::getenv("PATH");
  if (!raw) return dirs;
  std::string_view all(raw);
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view piece = all.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::filesystem::path p{std::string(piece)};
    bool seen = false;
    // Compared component by component, so "/usr/bin/" and "/usr/bin" are one folder.
    for (const auto& d : dirs) {
      if (same_dir(d, p)) {
        seen = true;
        break;
      }
    }
    if (!seen) dirs.push_back(std::move(p));
  }
  return dirs;
}

std::optional<std::string> fresh_path() {
  auto dirs = path_dirs();
  if (const char* local = std::getenv("LOCALAPPDATA")) {
    auto links = std::filesystem::path(local) / "Microsoft" / "WinGet" / "Links";
    bool present = false;
    for (const auto& d : dirs) present = present || same_dir(d, links);
    if (!present) dirs.push_back(links);
  }
  std::string out;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const std::string& s = dirs[i].native();
    if (s.find(':') != std::string::npos) return std::nullopt;
    if (i) out += ':';
    out += s;
  }
  return out;
}

}  // namespace velora_tools::path_env
