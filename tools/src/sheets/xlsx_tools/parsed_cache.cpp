// The cache of parsed sheets and CSV files: one lock over a map and a recency list.

#include "sheets/xlsx_tools/parsed_cache.hpp"

#include "velora_tools/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <mutex>
#include <unordered_map>

namespace velora_tools::xlsx_tools {

namespace {

constexpr std::size_t kDefaultLimit = 256u * 1024 * 1024;

struct Entry {
  std::string key;  // path, NUL, part
  std::string path;
  detail::FileStamp stamp;
  std::shared_ptr<const void> value;
  std::size_t bytes = 0;
};

struct Cache {
  std::mutex mutex;
  std::list<Entry> recent;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key;
  std::size_t bytes = 0;
  std::size_t limit = kDefaultLimit;

  void erase(std::list<Entry>::iterator it) {
    bytes -= it->bytes;
    by_key.erase(it->key);
    recent.erase(it);
  }
  // Drops every entry of `path` made from another state of the file.
  void drop_stale(const std::string& path, const detail::FileStamp& stamp) {
    for (auto it = recent.begin(); it != recent.end();) {
      auto next = std::next(it);
      if (it->path == path && !(it->stamp == stamp)) erase(it);
      it = next;
    }
  }
  void shrink_to(std::size_t bound) {
    while (bytes > bound && !recent.empty()) erase(std::prev(recent.end()));
  }
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

namespace detail {

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (workspace::active()) {
    // Looked at where the readers will read it: beneath the held folder, never through a link
    // swapped in on the way.
    auto fd = workspace::open_item(path, O_PATH);
    if (!fd) return std::nullopt;
    const bool got = ::fstat(*fd, &st) == 0;
    ::close(*fd);
    if (!got) return std::nullopt;
  } else if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

std::shared_ptr<const void> cache_find(const std::string& path, const std::string& part, const FileStamp& stamp) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.by_key.find(path + '\0' + part);
  if (it == c.by_key.end()) return nullptr;
  if (!(it->second->stamp == stamp)) {
    c.drop_stale(path, stamp);
    return nullptr;
  }
  c.recent.splice(c.recent.begin(), c.recent, it->second);
  return it->second->value;
}

void cache_put(const std::string& path, const std::string& part, const FileStamp& stamp,
               std::shared_ptr<const void> value, std::size_t bytes) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.drop_stale(path, stamp);
  std::string key = path + '\0' + part;
  if (auto it = c.by_key.find(key); it != c.by_key.end()) c.erase(it->second);
  if (bytes > c.limit) return;
  c.shrink_to(c.limit - bytes);
  c.recent.push_front(Entry{key, path, stamp, std::move(value), bytes});
  c.by_key.emplace(std::move(key), c.recent.begin());
  c.bytes += bytes;
}

std::size_t grid_bytes(const Grid& grid) {
  std::size_t total = sizeof(Grid) + grid.rows.capacity() * sizeof(Row) + grid.uncomputed.capacity() * sizeof(CellPlace);
  for (const auto& row : grid.rows) {
    total += row.capacity() * sizeof(Cell);
    for (const auto& cell : row) total += cell.outside_bytes();
  }
  return total;
}

}  // namespace detail

SheetCacheStats sheet_cache_stats() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return SheetCacheStats{c.recent.size(), c.bytes, c.limit};
}

void set_sheet_cache_limit(std::size_t bytes) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.limit = bytes;
  c.shrink_to(bytes);
}

}  // namespace velora_tools::xlsx_tools
