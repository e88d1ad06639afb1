#include "archives/zip_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "files/filetools_common.hpp"

namespace velora_tools::filesystem::zip_directory {

namespace {

namespace fd = velora_tools::filetools_detail;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kEndRecord = 22, kLocator = 20, kEnd64 = 56, kFixedRecord = 46;
constexpr std::size_t kLongestComment = 65535;

std::uint64_t le(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

Failure damaged(std::string text) { return Failure{std::move(text), false}; }

// The file read forward from a place in blocks, so a directory of any size takes one block.
class Forward {
 public:
  Forward(int fd, std::uint64_t at, std::uint64_t end) : fd_(fd), at_(at), end_(end) {}
  // The next `n` bytes into `out`; false at the end of the file (or a read failure in `error`).
  bool take(std::size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      if (used_ == block_.size()) {
        if (at_ >= end_) return false;
        block_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, end_ - at_)));
        const ssize_t got = ::pread(fd_, block_.data(), block_.size(), static_cast<off_t>(at_));
        if (got <= 0) {
          if (got < 0) error = errno;
          block_.clear();
          used_ = 0;
          return false;
        }
        block_.resize(static_cast<std::size_t>(got));
        at_ += static_cast<std::uint64_t>(got);
        used_ = 0;
      }
      const std::size_t part = std::min(n - out.size(), block_.size() - used_);
      out.append(block_, used_, part);
      used_ += part;
    }
    return true;
  }
  int error = 0;

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  int fd_;
  std::uint64_t at_, end_;
  std::string block_;
  std::size_t used_ = 0;
};

struct End {
  std::uint64_t at = 0;  // where the end record (the ZIP64 one when there is one) stands
  std::uint64_t entries = 0, size = 0, offset = 0;
};

std::optional<End> zip64_end(int fd, std::uint64_t locator_at, std::uint64_t file_size) {
  char locator[kLocator];
  if (::pread(fd, locator, kLocator, static_cast<off_t>(locator_at)) != static_cast<ssize_t>(kLocator)) return std::nullopt;
  if (le(locator, 4) != 0x07064b50) return std::nullopt;
  const std::uint64_t at = le(locator + 8, 8);
  if (at > file_size || file_size - at < kEnd64) return std::nullopt;
  char end[kEnd64];
  if (::pread(fd, end, kEnd64, static_cast<off_t>(at)) != static_cast<ssize_t>(kEnd64)) return std::nullopt;
  if (le(end, 4) != 0x06064b50) return std::nullopt;
  return End{at, le(end + 32, 8), le(end + 40, 8), le(end + 48, 8)};
}

// The last end record of the file that can be one (as the unpacker finds it), read whole.
std::expected<End, Failure> find_end(int fd, std::uint64_t file_size) {
  const std::uint64_t tail = std::min<std::uint64_t>(file_size, kEndRecord + kLongestComment);
  std::string bytes(static_cast<std::size_t>(tail), '\0');
  const std::uint64_t start = file_size - tail;
  if (::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(start)) != static_cast<ssize_t>(bytes.size()))
    return std::unexpected(Failure{fd::last_os_error(), true});
  for (std::size_t i = bytes.size() < kEndRecord ? 0 : bytes.size() - kEndRecord + 1; i-- > 0;) {
    const char* p = bytes.data() + i;
    if (le(p, 4) != 0x06054b50) continue;
    if (le(p + 4, 2) != 0 || le(p + 6, 2) != 0 || le(p + 8, 2) != le(p + 10, 2)) continue;
    const std::uint64_t at = start + i;
    End end{at, le(p + 10, 2), le(p + 12, 4), le(p + 16, 4)};
    if (at >= kLocator) {
      if (auto wide = zip64_end(fd, at - kLocator, file_size)) end = *wide;
    }
    if (end.offset > end.at || end.size > end.at - end.offset) continue;
    return end;
  }
  return std::unexpected(damaged("в конце файла нет оглавления ZIP — это не ZIP-архив или он оборван"));
}

// The record's sizes and offset past 4 GiB, from its ZIP64 field (only those the fixed part marks).
void widen(std::string_view extra, Record& r, bool size_wide, bool packed_wide, bool offset_wide) {
  for (std::size_t i = 0; i + 4 <= extra.size();) {
    const std::uint64_t tag = le(extra.data() + i, 2), length = le(extra.data() + i + 2, 2);
    if (i + 4 + length > extra.size()) return;
    if (tag == 0x0001) {
      std::size_t at = i + 4;
      const auto next = [&](std::uint64_t& value) {
        if (at + 8 > i + 4 + length) return;
        value = le(extra.data() + at, 8);
        at += 8;
      };
      std::uint64_t packed = 0;
      if (size_wide) next(r.size);
      if (packed_wide) next(packed);
      if (offset_wide) next(r.offset);
      return;
    }
    i += 4 + static_cast<std::size_t>(length);
  }
}

}  // namespace

std::expected<Directory, Failure> read(const std::filesystem::path& path, std::uint64_t max_entries) {
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::unexpected(Failure{fd::last_os_error(), true});
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{file};
  struct stat st {};
  if (::fstat(file, &st) != 0) return std::unexpected(Failure{fd::last_os_error(), true});
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  auto end = find_end(file, file_size);
  if (!end) return std::unexpected(std::move(end.error()));
  Directory out;
  out.declared_entries = end->entries;
  if (end->entries > max_entries) return out;
  // Bytes put before the archive (a self-extracting stub) move every offset by the same amount:
  // the order of the local headers stays, and the directory is where the end record says it ends.
  const std::uint64_t correction = end->at - (end->offset + end->size);
  Forward in(file, end->offset + correction, end->at);
  std::string fixed, variable;
  out.records.reserve(static_cast<std::size_t>(end->entries));
  for (std::uint64_t n = 0; n < end->entries; ++n) {
    if (!in.take(kFixedRecord, fixed) || le(fixed.data(), 4) != 0x02014b50) {
      if (in.error) return std::unexpected(Failure{fd::os_error_text(in.error), true});
      return std::unexpected(damaged("его оглавление обрывается или не совпадает с числом записей, которое в нём объявлено"));
    }
    const char* p = fixed.data();
    const std::size_t name_length = le(p + 28, 2), extra_length = le(p + 30, 2), comment_length = le(p + 32, 2);
    if (!in.take(name_length + extra_length + comment_length, variable)) {
      if (in.error) return std::unexpected(Failure{fd::os_error_text(in.error), true});
      return std::unexpected(damaged("его оглавление обрывается на записи"));
    }
    Record r;
    r.stored = variable.substr(0, name_length);
    r.utf8 = (le(p + 8, 2) & 0x0800) != 0;
    r.size = le(p + 24, 4);
    r.offset = le(p + 42, 4);
    widen(std::string_view(variable).substr(name_length, extra_length), r, r.size == 0xFFFFFFFF,
          le(p + 20, 4) == 0xFFFFFFFF, r.offset == 0xFFFFFFFF);
    out.declared_bytes = r.size > kMax - out.declared_bytes ? kMax : out.declared_bytes + r.size;
    out.records.push_back(std::move(r));
  }
  std::stable_sort(out.records.begin(), out.records.end(),
                   [](const Record& a, const Record& b) { return a.offset < b.offset; });
  out.records.erase(std::unique(out.records.begin(), out.records.end(),
                                [](const Record& a, const Record& b) { return a.offset == b.offset; }),
                    out.records.end());
  out.records.shrink_to_fit();
  return out;
}

}  // namespace velora_tools::filesystem::zip_directory
