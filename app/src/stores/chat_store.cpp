#include "velora_lib/chat_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "stores/store_files.hpp"
#include "stores/store_text.hpp"
#include "velora_tools/atomic_file.hpp"

namespace velora_lib::chat_store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoFolder = "Не удалось определить каталог приложения";
constexpr const char* kBadId = "Некорректный id задачи";

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

std::function<void()>& hook() {
  static std::function<void()> h;
  return h;
}

// Ids of the chats the last load moved to "removed" (guarded by the store's lock).
std::vector<std::string>& set_aside_by_load() {
  static std::vector<std::string> ids;
  return ids;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Entry names of a folder; nothing (with errno) when it cannot be listed.
std::expected<std::vector<std::string>, int> list_names(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::unexpected(errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

void expire_removed(const fs::path& folder) {
  const fs::path removed = folder / "removed";
  auto names = list_names(removed);
  if (!names) return;
  for (const auto& name : *names) {
    const fs::path p = removed / name;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (store_files::older_than(st.st_mtim, kRemovedKeepSeconds)) ::unlink(p.c_str());
  }
}

}  // namespace

bool valid_chat_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  if (id.size() == 5) {
    std::string lower(id);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "index") return false;
  }
  return true;
}

std::expected<fs::path, std::string> chat_file(const fs::path& folder, std::string_view id) {
  if (!valid_chat_id(id)) return std::unexpected(kBadId);
  return folder / (std::string(id) + ".json");
}

std::expected<void, std::string> write_atomic(const fs::path& folder, const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(store_text::write_refused(folder, ec.value()));
  velora_tools::AtomicWriteOptions options;
  options.temp_path = fs::path(target.native() + ".tmp");
  // The page shows what a refused write answers: a sentence naming the chat's file.
  options.describe_os_error = [&target](int error_number) { return store_text::write_refused(target, error_number); };
  {
    std::lock_guard lock(hook_mutex());
    options.before_rename = hook();
  }
  return velora_tools::write_file_atomic(target, bytes, options);
}

bool move_to_removed(const fs::path& folder, const fs::path& file) {
  if (!file.has_filename()) return false;
  const fs::path removed = folder / "removed";
  std::error_code ec;
  fs::create_directories(removed, ec);
  if (ec) return false;
  const fs::path dest = removed / file.filename();
  if (::rename(file.c_str(), dest.c_str()) != 0) return false;
  // The 30 days count from the removal, not from the last write.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, dest.c_str(), times, 0);
  return true;
}

std::vector<std::string> read_chats(const fs::path& folder, const std::vector<std::string>& ids,
                                    std::vector<std::string>* set_aside) {
  std::vector<std::string> out;
  const auto put_aside = [&](const std::string& id, const fs::path& path) {
    if (move_to_removed(folder, path) && set_aside) set_aside->push_back(id);
  };
  for (const auto& id : ids) {
    if (!valid_chat_id(id)) continue;
    const fs::path path = folder / (id + ".json");
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    // Only regular files are read; a pipe or a folder of that name is passed over, not moved.
    if (!S_ISREG(st.st_mode)) continue;
    auto text = store_files::read_regular(path, kMaxChatBytes);
    if (!text || !store_text::valid_utf8(*text)) {
      put_aside(id, path);
      continue;
    }
    out.push_back(std::move(*text));
  }
  return out;
}

namespace {

struct Found {
  std::string id;
  struct timespec mtime;
};

bool newer_or_same(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// The chat files of the folder with their modification times, newest first, equal times by id.
std::expected<std::vector<Found>, std::string> scan_chats(const fs::path& folder) {
  auto names = list_names(folder);
  if (!names) {
    if (names.error() == ENOENT) return std::vector<Found>{};
    return std::unexpected(store_text::os_error(names.error()));
  }
  std::vector<Found> found;
  for (const auto& name : *names) {
    if (!ends_with(name, ".json") || !store_text::valid_utf8(name)) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (!valid_chat_id(id)) continue;
    struct stat st{};
    if (::lstat((folder / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({std::move(id), st.st_mtim});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.id < b.id;
  });
  return found;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> scan_chat_ids(const fs::path& folder) {
  auto found = scan_chats(folder);
  if (!found) return std::unexpected(found.error());
  std::vector<std::string> ids;
  ids.reserve(found->size());
  for (auto& f : *found) ids.push_back(std::move(f.id));
  return ids;
}

namespace {

// Reads the chats of `ids` in order until `first` of them are in; the ids after those whose files
// are there go to `rest`, unread. A file too large or not UTF-8 moves to "removed" and is noted.
void read_first(const fs::path& folder, const std::vector<std::string>& ids, std::size_t first, ChatLoad& out) {
  std::size_t at = 0;
  for (; at < ids.size() && out.chats.size() < first; ++at) {
    auto one = read_chats(folder, {ids[at]}, &out.set_aside);
    for (auto& text : one) out.chats.push_back(std::move(text));
  }
  for (; at < ids.size(); ++at) {
    const auto& id = ids[at];
    struct stat st{};
    if (valid_chat_id(id) && ::stat((folder / (id + ".json")).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.rest.push_back(id);
  }
}

// The ids once each, in the order of their first mention.
std::vector<std::string> once_each(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

}  // namespace

std::expected<ChatLoad, std::string> chat_store_load_first(std::size_t first) {
  std::lock_guard lock(store_mutex());
  auto& set_aside = set_aside_by_load();
  set_aside.clear();
  auto folder = store_files::folder("chats");
  if (!folder) return std::unexpected(kNoFolder);
  std::optional<std::vector<std::string>> indexed;
  struct stat index_st{};
  const fs::path index_path = *folder / "index.json";
  if (auto text = store_files::read_regular(index_path)) {
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_array() && std::all_of(doc.begin(), doc.end(), [](const auto& v) { return v.is_string(); }) &&
        ::stat(index_path.c_str(), &index_st) == 0) {
      indexed = doc.get<std::vector<std::string>>();
    }
  }
  ChatLoad load;
  if (indexed) {
    // A chat written after the index was last saved (the program ended before its next save) is
    // not listed yet: it comes first, as a new chat does, and the next index lists it.
    auto found = scan_chats(*folder);
    if (!found) return std::unexpected(found.error());
    const std::unordered_set<std::string_view> listed(indexed->begin(), indexed->end());
    std::vector<std::string> ids;
    for (const auto& f : *found) {
      if (newer_or_same(f.mtime, index_st.st_mtim) && !listed.contains(f.id)) ids.push_back(f.id);
    }
    ids.insert(ids.end(), indexed->begin(), indexed->end());
    read_first(*folder, once_each(ids), first, load);
  }
  if (!indexed || (load.chats.empty() && load.rest.empty())) {
    auto ids = scan_chat_ids(*folder);
    if (!ids) return std::unexpected(ids.error());
    load.rest.clear();
    read_first(*folder, *ids, first, load);
  }
  set_aside = load.set_aside;
  return load;
}

std::expected<std::optional<std::vector<std::string>>, std::string> chat_store_load() {
  auto load = chat_store_load_first(std::numeric_limits<std::size_t>::max());
  if (!load) return std::unexpected(load.error());
  if (load->chats.empty()) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>(std::move(load->chats));
}

std::expected<ChatLoad, std::string> chat_store_read(const std::vector<std::string>& ids) {
  std::lock_guard lock(store_mutex());
  auto folder = store_files::folder("chats");
  if (!folder) return std::unexpected(kNoFolder);
  ChatLoad load;
  load.chats = read_chats(*folder, once_each(ids), &load.set_aside);
  return load;
}

std::vector<std::string> chat_store_set_aside() {
  std::lock_guard lock(store_mutex());
  return set_aside_by_load();
}

std::expected<void, std::string> chat_store_write(std::string_view chat_id, std::string_view content) {
  std::lock_guard lock(store_mutex());
  auto folder = store_files::folder("chats");
  if (!folder) return std::unexpected(kNoFolder);
  auto path = chat_file(*folder, chat_id);
  if (!path) return std::unexpected(path.error());
  return write_atomic(*folder, *path, content);
}

std::expected<std::uint32_t, std::string> chat_store_index(const std::vector<std::string>& ids) {
  std::lock_guard lock(store_mutex());
  auto folder = store_files::folder("chats");
  if (!folder) return std::unexpected(kNoFolder);
  for (const auto& id : ids) {
    if (!valid_chat_id(id)) {
      return std::unexpected(std::string(kBadId) + ": " + store_text::lossy(id));
    }
  }
  const std::string index = nlohmann::json(ids).dump();
  if (auto written = write_atomic(*folder, *folder / "index.json", index); !written) {
    return std::unexpected(written.error());
  }
  expire_removed(*folder);
  auto names = list_names(*folder);
  if (!names) return std::unexpected(store_text::os_error(names.error()));
  const std::unordered_set<std::string_view> listed(ids.begin(), ids.end());
  std::uint32_t count = 0;
  for (const auto& name : *names) {
    if (name == "index.json" || !store_text::valid_utf8(name)) continue;
    const fs::path p = *folder / name;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (ends_with(name, ".json.tmp")) {
      if (::unlink(p.c_str()) == 0) ++count;
    } else if (ends_with(name, ".json")) {
      const std::string_view id = std::string_view(name).substr(0, name.size() - 5);
      if (!listed.contains(id) && move_to_removed(*folder, p)) ++count;
    }
  }
  return count;
}

void set_before_rename_hook_for_tests(std::function<void()> hook_fn) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(hook_fn);
}

}  // namespace velora_lib::chat_store
