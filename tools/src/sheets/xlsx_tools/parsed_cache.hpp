#pragma once
// Recently parsed sheets and CSV files, kept in the long-lived program so that paging through one
// costs one parse. An entry belongs to one file as it was (path, size, modification time in
// nanoseconds) and one part of it (a sheet, a CSV file's columns, where a CSV file's pages start);
// a changed file is parsed again and its old entries dropped. The entries together stay under a
// memory bound, the least recently used going first. Entries are shared read-only, so concurrent
// readers need no further locking.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "velora_tools/xlsx_tools.hpp"

namespace velora_tools::xlsx_tools::detail {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const FileStamp&) const = default;
};

// The file the path leads to now; in a guarded call only a file reached through the folder the
// guard holds has a stamp, so no entry of a file elsewhere is ever found for it.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

std::shared_ptr<const void> cache_find(const std::string& path, const std::string& part, const FileStamp& stamp);
void cache_put(const std::string& path, const std::string& part, const FileStamp& stamp,
               std::shared_ptr<const void> value, std::size_t bytes);

// The approximate memory of a grid.
std::size_t grid_bytes(const Grid& grid);

// The value made by `make` for (file, part): from the cache when the file is unchanged, else made
// and kept (unless the file changed while it was being read).
template <class T, class Make, class Size>
std::expected<std::shared_ptr<const T>, std::string> cached(const std::filesystem::path& file, const std::string& part,
                                                            Make&& make, Size&& size_of) {
  const std::string key = file.string();
  const auto before = stamp_of(file);
  if (before) {
    if (auto hit = cache_find(key, part, *before)) return std::static_pointer_cast<const T>(hit);
  }
  std::expected<T, std::string> made = make();
  if (!made) return std::unexpected(std::move(made.error()));
  auto value = std::make_shared<const T>(std::move(*made));
  if (before && stamp_of(file) == before) cache_put(key, part, *before, value, size_of(*value));
  return value;
}

}  // namespace velora_tools::xlsx_tools::detail
