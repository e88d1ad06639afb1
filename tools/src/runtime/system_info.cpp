// The system-information tool with Linux sources: uname and /etc/os-release for the system,
// /proc/meminfo for memory, the XDG user-dirs file for the standard folders.

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "runtime/core_text.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/system.hpp"

namespace velora_tools::system {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string path_text(const fs::path& p) { return args::shown_path(p.native()); }

json path_or_null(const std::optional<fs::path>& p) { return p ? json(path_text(*p)) : json(nullptr); }

std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

std::map<std::string, std::string> read_os_release() {
  std::map<std::string, std::string> values;
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
      values[line.substr(0, eq)] = unquote(line.substr(eq + 1));
    }
    break;
  }
  return values;
}

std::optional<std::string> version_text() {
  auto release = read_os_release();
  for (const char* key : {"VERSION_ID", "VERSION", "BUILD_ID"}) {
    auto it = release.find(key);
    if (it != release.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

// MemTotal and MemAvailable in bytes.
std::pair<std::uint64_t, std::uint64_t> memory() {
  std::uint64_t total = 0, available = 0;
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> key >> value)) continue;
    ls >> unit;
    std::uint64_t bytes = unit == "kB" ? value * 1024 : value;
    if (key == "MemTotal:") total = bytes;
    if (key == "MemAvailable:") available = bytes;
  }
  return {total, available};
}

// The user's standard folders from $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config); a folder
// the file does not name falls back to its usual English name when that folder exists.
std::map<std::string, fs::path> user_dirs(const fs::path& home) {
  std::map<std::string, fs::path> dirs;
  fs::path config = home / ".config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) config = xdg;
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    auto eq = line.find('=', start);
    if (eq == std::string::npos) continue;
    std::string key = line.substr(start, eq - start);
    std::string value = unquote(std::string(core_text::trim_ws(line.substr(eq + 1))));
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      dirs[key] = rest.empty() ? home : home / rest;
    } else if (!value.empty() && value.front() == '/') {
      dirs[key] = value;
    }
  }
  const std::pair<const char*, const char*> defaults[] = {{"XDG_DOCUMENTS_DIR", "Documents"},
                                                          {"XDG_DOWNLOAD_DIR", "Downloads"},
                                                          {"XDG_DESKTOP_DIR", "Desktop"},
                                                          {"XDG_PICTURES_DIR", "Pictures"}};
  for (auto [key, name] : defaults) {
    std::error_code ec;
    if (!dirs.count(key) && fs::is_directory(home / name, ec)) dirs[key] = home / name;
  }
  return dirs;
}

std::optional<fs::path> find(const std::map<std::string, fs::path>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::nullopt : std::optional<fs::path>(it->second);
}

json sync_folders(const fs::path& home) {
  std::vector<std::pair<std::string, fs::path>> candidates = {
      {"yandex_disk", home / "YandexDisk"},
      {"yandex_disk", home / "Яндекс.Диск"},
      {"yandex_disk", home / "Yandex.Disk"},
      {"yandex_disk", home / "Yandex.Disk.localized"},
      {"onedrive", home / "OneDrive"},
      {"mailru_cloud", home / "Mail.Ru Cloud"},
      {"mailru_cloud", home / "Cloud Mail.Ru"},
      {"mailru_cloud", home / "Облако Mail.Ru"},
      {"google_drive", home / "Google Drive"},
      {"dropbox", home / "Dropbox"},
  };
  for (const char* var : {"OneDrive", "OneDriveCommercial", "OneDriveConsumer"}) {
    if (const char* v = std::getenv(var)) candidates.emplace_back("onedrive", fs::path(v));
  }
  std::error_code ec;
  for (fs::directory_iterator it(home / "Library" / "CloudStorage", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = core_text::lower(core_text::lossy_utf8(it->path().filename().native()));
    std::string key = name.starts_with("onedrive")      ? "onedrive"
                      : name.starts_with("googledrive") ? "google_drive"
                      : name.find("yandex") != std::string::npos ? "yandex_disk"
                                                                 : "cloud";
    candidates.emplace_back(key, it->path());
  }
  json out = json::object();
  for (const auto& [key, path] : candidates) {
    if (out.contains(key)) continue;
    std::error_code dec;
    if (fs::is_directory(path, dec)) out[key] = path_text(path);
  }
  return out;
}

}  // namespace

std::string os_version() { return version_text().value_or("unknown"); }

json get_system_info(const json&) {
  json info = json::object();
  utsname uts{};
  bool have_uts = ::uname(&uts) == 0;
  info["os"] = have_uts ? json(core_text::lossy_utf8(uts.sysname)) : json(nullptr);
  auto version = version_text();
  info["os_version"] = version ? json(*version) : json(nullptr);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) {
    info["host_name"] = core_text::lossy_utf8(host);
  } else {
    info["host_name"] = nullptr;
  }
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  info["cpu_count"] = cpus > 0 ? cpus : 1;
  auto [total, available] = memory();
  info["total_memory_bytes"] = total;
  info["available_memory_bytes"] = available;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  info["current_directory"] = ec ? std::string(".") : path_text(cwd);

  auto home = home_dir();
  if (!home) {
    for (const char* key : {"home_directory", "documents_directory", "downloads_directory", "desktop_directory",
                            "pictures_directory"}) {
      info[key] = nullptr;
    }
    info["sync_folders"] = json::object();
    return info;
  }
  auto dirs = user_dirs(*home);
  info["home_directory"] = path_text(*home);
  info["documents_directory"] = path_or_null(find(dirs, "XDG_DOCUMENTS_DIR"));
  info["downloads_directory"] = path_or_null(find(dirs, "XDG_DOWNLOAD_DIR"));
  info["desktop_directory"] = path_or_null(find(dirs, "XDG_DESKTOP_DIR"));
  info["pictures_directory"] = path_or_null(find(dirs, "XDG_PICTURES_DIR"));
  info["sync_folders"] = sync_folders(*home);
  return info;
}

std::optional<fs::path> documents_or_home() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::error_code ec;
  if (auto documents = find(user_dirs(*home), "XDG_DOCUMENTS_DIR"); documents && fs::is_directory(*documents, ec)) return documents;
  if (fs::is_directory(*home, ec)) return home;
  return std::nullopt;
}

}  // namespace velora_tools::system
