#include "velora_lib/sessions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "stores/store_files.hpp"
#include "stores/store_text.hpp"
#include "velora_base/disk_full.hpp"
#include "velora_base/fd_io.hpp"
#include "velora_tools/atomic_file.hpp"

namespace velora_lib::sessions {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoFolder = "Не удалось определить каталог приложения";
constexpr const char* kBadId = "Некорректный id чата";

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::expected<fs::path, std::string> log_path(std::string_view chat_id) {
  auto folder = store_files::folder("sessions");
  if (!folder) return std::unexpected(kNoFolder);
  return session_file(*folder, chat_id);
}

}  // namespace

std::expected<fs::path, std::string> session_file(const fs::path& folder, std::string_view id) {
  if (id.empty() || id.size() > 80) return std::unexpected(kBadId);
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::unexpected(kBadId);
  }
  return folder / fmt::format("{}.{}", id, "jsonl");
}

std::expected<std::optional<std::string>, std::string> session_load(std::string_view chat_id) {
  std::lock_guard lock(store_mutex());
  auto path = log_path(chat_id);
  if (!path) return std::unexpected(path.error());
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) return std::optional<std::string>{};
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxLogBytes) {
    return std::unexpected(fmt::format("Файл памяти чата слишком большой: {} байт", st.st_size));
  }
  auto text = store_files::read_regular(*path);
  if (!text) return std::unexpected(store_text::os_error(text.error()));
  if (!store_text::valid_utf8(*text)) return std::unexpected(store_text::kNotUtf8);
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> session_write(std::string_view chat_id, std::string_view content) {
  std::lock_guard lock(store_mutex());
  auto path = log_path(chat_id);
  if (!path) return std::unexpected(path.error());
  // Synced, unlike a bare rename: a power loss right after a compression must not leave the chat's
  // memory empty.
  velora_tools::AtomicWriteOptions options;
  options.temp_path = fs::path(path->native() + ".tmp");
  options.bare_os_error = true;
  return velora_tools::write_file_atomic(*path, content, options);
}

std::expected<void, std::string> session_append(std::string_view chat_id, std::string_view lines) {
  std::lock_guard lock(store_mutex());
  auto path = log_path(chat_id);
  if (!path) return std::unexpected(path.error());
  if (lines.empty()) return {};
  const auto failed = [&](int err) {
    return std::unexpected(velora_base::write_failure(store_text::path_text(*path), store_text::os_error(err)));
  };
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const bool created = fd < 0 && errno == ENOENT;
  if (created) fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  // Whole or not at all: a part of the lines left by a full disk would be glued to the next append,
  // and the page reads neither of them back. A log this append began goes again with it.
  if (auto written = velora_base::append_whole(fd, lines); !written) {
    ::close(fd);
    if (created) ::unlink(path->c_str());
    return failed(written.error());
  }
  if (::close(fd) != 0) return failed(errno);
  return {};
}

std::expected<void, std::string> session_delete(std::string_view chat_id) {
  std::lock_guard lock(store_mutex());
  auto path = log_path(chat_id);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(store_text::os_error(errno));
  return {};
}

std::expected<std::uint32_t, std::string> session_prune(const std::vector<std::string>& keep) {
  std::lock_guard lock(store_mutex());
  auto folder = store_files::folder("sessions");
  if (!folder) return std::unexpected(kNoFolder);
  DIR* dir = ::opendir(folder->c_str());
  if (!dir) {
    if (errno == ENOENT) return 0u;
    return std::unexpected(store_text::os_error(errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  std::uint32_t count = 0;
  for (const auto& name : names) {
    if (!store_text::valid_utf8(name)) continue;
    std::string_view id;
    if (ends_with(name, ".jsonl")) id = std::string_view(name).substr(0, name.size() - 6);
    else if (ends_with(name, ".jsonl.tmp")) id = std::string_view(name).substr(0, name.size() - 10);
    else continue;
    if (std::find(keep.begin(), keep.end(), id) != keep.end()) continue;
    if (::unlink((*folder / name).c_str()) == 0) ++count;
  }
  return count;
}

}  // namespace velora_lib::sessions
