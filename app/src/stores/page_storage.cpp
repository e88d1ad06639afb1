#include "velora_lib/page_storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "velora_base/disk_full.hpp"
#include "velora_base/os_error.hpp"
#include "velora_platform/desktop_entry.hpp"

namespace velora_lib::page_storage {

namespace {

// More than a page's storage ever holds: a larger ask is checked at this size.
constexpr std::uint64_t kLargestCheck = 64ull << 20;

std::string refusal(const std::filesystem::path& target, int error_number) {
  if (velora_base::is_disk_full(error_number)) return velora_base::disk_full_text(target.string());
  return target.string() + ": " + velora_base::os_error_text(error_number);
}

// The blocks taken one write at a time, where the file system cannot reserve them at once.
int write_zeros(int fd, std::uint64_t bytes) {
  static const char zeros[64 * 1024] = {};
  for (std::uint64_t done = 0; done < bytes;) {
    const auto n = ::write(fd, zeros, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, bytes - done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<std::uint64_t>(n);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

std::filesystem::path data_folder() {
  auto data = velora_platform::desktop::data_home();
  return data.empty() ? std::filesystem::path() : data / "velora" / "webview";
}

std::expected<void, std::string> check_room(std::uint64_t bytes) {
  const auto folder = data_folder();
  if (folder.empty()) return {};
  // What the sentence names: the web view keeps page storage in this folder of its data.
  const auto target = folder / "localstorage";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(refusal(target, ec.value()));
  std::string name = (folder / ".velora-room-XXXXXX.tmp").string();
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return std::unexpected(refusal(target, errno));
  const auto size = static_cast<off_t>(std::min(bytes, kLargestCheck));
  int error = size > 0 ? ::posix_fallocate(fd, 0, size) : 0;
  if (error == EOPNOTSUPP || error == EINVAL) error = write_zeros(fd, static_cast<std::uint64_t>(size));
  ::close(fd);
  ::unlink(name.c_str());
  if (error != 0) return std::unexpected(refusal(target, error));
  return {};
}

}  // namespace velora_lib::page_storage
