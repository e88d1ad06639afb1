// file_info and the machine-folder filter of recursive walks.

#include "velora_tools/fileops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "files/filetools_common.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/video_project.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::fileops {

namespace fd = velora_tools::filetools_detail;
using nlohmann::json;

bool is_machine_dir_name(std::string_view name) {
  for (auto entry : MACHINE_DIRS) {
    if (entry.size() != name.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < name.size() && equal; ++i) {
      char a = name[i], b = entry[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      equal = a == b;
    }
    if (equal) return true;
  }
  return false;
}

bool skip_machine_dirs(const std::filesystem::path& entry, bool is_directory, std::size_t depth) {
  if (depth == 0 || !is_directory) return true;
  return !is_machine_dir_name(fd::utf8_lossy(entry.filename().native()));
}

namespace {

json iso_seconds(std::int64_t seconds) {
  if (seconds < 0) return nullptr;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return nullptr;
  char buffer[64];
  if (std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return nullptr;
  const long offset = tm.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", buffer, offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
}

json statx_time(const struct statx& sx, unsigned mask, const struct statx_timestamp& ts) {
  if (!(sx.stx_mask & mask)) return nullptr;
  return iso_seconds(ts.tv_sec);
}

// The final name of a path, trailing separators ignored; empty for the root.
std::string final_name(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/") return {};
  return std::filesystem::path(text).filename().native();
}

}  // namespace

json iso_time(std::optional<std::chrono::system_clock::time_point> time) {
  if (!time) return nullptr;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time->time_since_epoch()).count();
  return iso_seconds(seconds);
}

std::expected<json, std::string> file_info(const json& args) {
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto path = args::absolute(*raw);
  if (!path) return std::unexpected(path.error());

  const auto not_found = [&](int err) {
    return std::unexpected(fmt::format("Не найдено: {}: {}", fd::path_text(*path), fd::os_error_text(err)));
  };
  // In a guarded call the item is looked at through the folder held since the check, so a folder on
  // the way swapped for a link shows nothing of where the link leads.
  auto held = workspace::hold_item(*path);
  if (!held) {
    if (!held.error().refusal.empty()) return std::unexpected(held.error().refusal);
    return not_found(held.error().error);
  }
  const std::filesystem::path& at = held->path();
  struct statx sx {};
  if (::statx(AT_FDCWD, at.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_BTIME, &sx) != 0)
    return not_found(errno);

  const std::string name = final_name(*path);
  const bool is_dir = S_ISDIR(sx.stx_mode);
  const bool is_link = S_ISLNK(sx.stx_mode);

  json out = json::object();
  // Named as list_directory names it, in the form every tool takes back.
  out["path"] = args::shown_path(path->native());
  out["name"] = name.empty() ? json(nullptr) : json(args::shown_path(name));
  out["type"] = is_dir ? "directory" : is_link ? "symlink" : "file";
  const auto ext = name.empty() ? std::nullopt : fd::extension_of(name);
  out["extension"] = ext ? json(fd::lower(*ext)) : json(nullptr);
  out["size"] = is_dir ? json(nullptr) : json(static_cast<std::uint64_t>(sx.stx_size));
  out["modified"] = statx_time(sx, STATX_MTIME, sx.stx_mtime);
  out["created"] = statx_time(sx, STATX_BTIME, sx.stx_btime);
  out["accessed"] = statx_time(sx, STATX_ATIME, sx.stx_atime);
  out["readonly"] = (sx.stx_mode & 0222) == 0;
  out["hidden"] = !name.empty() && name[0] == '.';

  if (is_dir) {
    // The folder that was looked at, never a link put in its place since.
    const int folder = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return std::unexpected(fd::last_os_error());
    DIR* dir = ::fdopendir(folder);
    if (!dir) {
      const int err = errno;
      ::close(folder);
      return std::unexpected(fd::os_error_text(err));
    }
    std::uint64_t files = 0, directories = 0, bytes = 0;
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (!entry) break;
      const std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++files;
      } else if (S_ISDIR(st.st_mode)) {
        ++directories;
      } else {
        ++files;
        bytes += static_cast<std::uint64_t>(st.st_size);
      }
    }
    ::closedir(dir);
    out["files"] = files;
    out["directories"] = directories;
    out["files_bytes"] = bytes;
  }
  if (video_project::is_inside_project(*path)) out["video_project"] = true;
  return out;
}

}  // namespace velora_tools::fileops
