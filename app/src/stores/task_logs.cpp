#include "stores/task_logs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "velora_tools/atomic_file.hpp"

namespace velora_lib::task_logs {

namespace fs = std::filesystem;

namespace {

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// What the folder looked like after this process last changed it: a change by anyone else (a
// record deleted by hand, a copy put back) shows in its modification time and has it listed again.
struct FolderMark {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime = 0;
  bool operator==(const FolderMark&) const = default;
};

std::optional<FolderMark> mark_of(const fs::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return FolderMark{st.st_dev, st.st_ino, mtime_ns(st)};
}

// A record's place in the order of age: its modification time, then the order this process wrote
// it in (the clock behind modification times moves in steps of milliseconds, and many saves can
// share one step; records found on disk count 0), then its name.
struct Age {
  std::int64_t mtime = 0;
  std::uint64_t written = 0;
  std::string name;
  auto operator<=>(const Age&) const = default;
};

// The records of one folder, oldest first.
struct RecordIndex {
  std::mutex mutex;
  fs::path folder;
  std::optional<FolderMark> mark;
  std::uint64_t writes = 0;
  std::set<Age> by_age;
  std::unordered_map<std::string, std::pair<Age, std::uint64_t>> by_name;  // age, size
  std::uint64_t bytes = 0;

  void forget(const std::string& name) {
    auto it = by_name.find(name);
    if (it == by_name.end()) return;
    by_age.erase(it->second.first);
    bytes -= it->second.second;
    by_name.erase(it);
  }
  void enter(const std::string& name, const struct stat& st, std::uint64_t written = 0) {
    forget(name);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    Age age{mtime_ns(st), written, name};
    by_age.insert(age);
    by_name.emplace(name, std::pair{std::move(age), size});
    bytes += size;
  }
  void list() {
    by_age.clear();
    by_name.clear();
    bytes = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (!is_record_name(name)) continue;
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) enter(name, st);
    }
    ::closedir(dir);
  }
};

RecordIndex& record_index() {
  static RecordIndex* index = new RecordIndex();
  return *index;
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool is_record_name(std::string_view name) {
  // "20240131-235959-" (16 characters), the id (any, also empty), ".json".
  constexpr std::string_view kSuffix = ".json";
  if (name.size() < 16 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  return all_digits(name.substr(0, 8)) && name[8] == '-' && all_digits(name.substr(9, 6)) && name[15] == '-';
}

std::expected<fs::path, std::string> save(const fs::path& folder, const std::string& name, std::string_view text,
                                          const Limits& limits) {
  auto& index = record_index();
  std::lock_guard lock(index.mutex);
  const bool listed = index.mark && index.folder == folder && mark_of(folder) == index.mark;

  const fs::path path = folder / name;
  velora_tools::AtomicWriteOptions options;
  options.bare_os_error = true;
  if (auto written = velora_tools::write_file_atomic(path, text, options); !written) {
    index.mark.reset();
    return std::unexpected(written.error());
  }

  if (!listed) {
    index.folder = folder;
    index.list();
  } else if (struct stat st{}; ::lstat(path.c_str(), &st) == 0) {
    index.enter(name, st, ++index.writes);
  }
  // The oldest go first; the record just written stays whatever its size or time says.
  for (auto it = index.by_age.begin();
       it != index.by_age.end() && (index.by_name.size() > limits.files || index.bytes > limits.bytes);) {
    if (it->name == name) {
      ++it;
      continue;
    }
    const std::string oldest = it->name;
    ++it;
    // One that cannot be removed is forgotten all the same: the next start counts it again.
    (void)::unlink((folder / oldest).c_str());
    index.forget(oldest);
  }
  index.mark = mark_of(folder);
  return path;
}

}  // namespace velora_lib::task_logs
