// Small functions shared by the conversion jobs, answers and command builders: names, folders,
// sizes, times and the bit-rate budget.

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "velora_base/disk_full.hpp"
#include "velora_base/fd_io.hpp"
#include "velora_base/os_error.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_ru_office/words.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_lib::convert_file {

namespace text = velora_base::text;

namespace {
// How the workspace guard's refusals end: they are the answer as they are.
constexpr std::string_view kConfirmationText = "Действие требует подтверждения пользователя.";
}  // namespace

std::string uuid_hex() {
  unsigned char b[16];
  // The kernel's generator first: OpenSSL's would set itself up for the first name, reading its
  // configuration, which is most of a conversion's own work in a program that starts for one call.
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b) && RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The bytes of the name, not a repaired text: a result named after a file in an old code page
// keeps its stem as it was, and answers show it in the form the tools take back.
std::string stem(const fs::path& path) {
  std::string s = path.stem().string();
  return s.empty() ? std::string("файл") : s;
}

fs::path parent_of(const fs::path& path) {
  fs::path p = path.parent_path();
  return p.empty() ? fs::path(".") : p;
}

namespace {
bool taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
}  // namespace

fs::path free_path(const fs::path& folder, std::string_view stem_text, std::string_view ext) {
  fs::path first = folder / fmt::format("{}.{}", stem_text, ext);
  if (!taken(first)) return first;
  for (int n = 2; n <= 999; ++n) {
    fs::path p = folder / fmt::format("{} ({}).{}", stem_text, n, ext);
    if (!taken(p)) return p;
  }
  return folder / fmt::format("{} ({}).{}", stem_text, uuid_hex(), ext);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), shown_(std::move(other.shown_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    shown_ = std::move(other.shown_);
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path HeldFolder::access() const { return fs::path(fmt::format("/proc/{}/fd/{}", ::getpid(), fd_)); }

std::expected<HeldFolder, std::error_code> hold_folder_as_is(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return HeldFolder(fd, folder);
}

std::expected<HeldFolder, std::string> hold_folder(const fs::path& folder) {
  // The folder is made as the parent of a name inside it: in a guarded call beneath the checked
  // folder, never through a link.
  if (auto made = velora_tools::args::ensure_parent(folder / ".velora-folder"); !made) {
    if (made.error().ends_with(kConfirmationText)) return std::unexpected(made.error());
    return std::unexpected(fmt::format("Не создать папку {}: {}", velora_tools::args::shown_path(folder.native()), made.error()));
  }
  auto fd = velora_tools::workspace::open_checked(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (fd.error().ends_with(kConfirmationText)) return std::unexpected(fd.error());
    return std::unexpected(fmt::format("Не создать папку {}", text::repair_utf8(fd.error())));  // "{path}: {why}"
  }
  return HeldFolder(*fd, folder);
}

bool no_room_left(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return false;
  return (::geteuid() == 0 ? st.f_bfree : st.f_bavail) == 0;
}

std::string first_bytes(const fs::path& file, std::size_t n) {
  std::string head(n, '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  return head;
}

std::string not_a_file_text(const fs::path& file) {
  return fmt::format("{} — не файл, а канал или устройство; такие не перевожу",
                     velora_tools::args::shown_path(file.filename().native()));
}

HeldSources::HeldSources(HeldSources&& other) noexcept
    : fds_(std::move(other.fds_)),
      files_(std::move(other.files_)),
      links_(std::move(other.links_)),
      folder_(std::move(other.folder_)),
      recorded_(std::move(other.recorded_)) {
  other.fds_.clear();
  other.folder_.clear();
}

HeldSources& HeldSources::operator=(HeldSources&& other) noexcept {
  if (this != &other) {
    release();
    fds_ = std::exchange(other.fds_, {});
    files_ = std::move(other.files_);
    links_ = std::move(other.links_);
    folder_ = std::exchange(other.folder_, {});
    recorded_ = std::move(other.recorded_);
  }
  return *this;
}

HeldSources::~HeldSources() { release(); }

void HeldSources::release() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    folder_.clear();
  }
  recorded_.reset();
}

namespace {
constexpr std::string_view kNoAccess = "Нет доступа: ";
}  // namespace

std::string system_failure(std::string_view what, const fs::path& where, int error_number) {
  const std::string shown = velora_tools::args::shown_path(where.native());
  if (velora_base::is_disk_full(error_number)) return velora_base::disk_full_text(shown);
  if (error_number == EROFS) return velora_base::read_only_text(shown);
  if (error_number == EACCES || error_number == EPERM) return fmt::format("{}{}", kNoAccess, shown);
  return fmt::format("{}: {}", what, velora_base::os_error_text(error_number));
}

bool is_said_in_full(std::string_view failure) {
  return failure.starts_with(kNoAccess) || velora_base::is_disk_full(failure) || velora_base::is_read_only_text(failure);
}

std::expected<void, int> write_new_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(errno);
  auto written = velora_base::write_all(fd, bytes);
  if (::close(fd) != 0 && written) return std::unexpected(errno);
  return written;
}

std::expected<HeldSources, std::string> HeldSources::hold(const std::vector<fs::path>& files) {
  HeldSources held;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  held.folder_ = base / ("velora-source-" + uuid_hex());
  held.recorded_ = std::make_unique<velora_tools::TemporaryRecord>();
  held.recorded_->enter(held.folder_);
  auto no_folder = [&] {
    const int err = errno;
    return system_failure(fmt::format("Не удалось создать временную папку в {}", velora_tools::args::shown_path(base.native())),
                          base, err);
  };
  if (::mkdir(held.folder_.c_str(), 0700) != 0) {
    held.folder_.clear();
    return std::unexpected(no_folder());
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path& file = files[i];
    // O_PATH: whatever stands there is looked at, never opened for reading first (a pipe would
    // hold the call until someone writes to it, a device may act on being opened).
    auto found = velora_tools::workspace::open_checked(file, O_PATH);
    if (!found) return std::unexpected(found.error());
    struct stat st {};
    if (::fstat(*found, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(*found);
      if (S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} — папка, а не файл", velora_tools::args::shown_path(file.native())));
      return std::unexpected(not_a_file_text(file));
    }
    const int fd = ::open(fmt::format("/proc/self/fd/{}", *found).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    const int err = errno;
    ::close(*found);
    if (fd < 0) {
      return std::unexpected(system_failure(fmt::format("Не прочитать {}", velora_tools::args::shown_path(file.native())), file, err));
    }
    held.fds_.push_back(fd);
    held.files_.push_back(file);
    const fs::path room = held.folder_ / std::to_string(i);
    const fs::path link = room / file.filename();
    if (::mkdir(room.c_str(), 0700) != 0 ||
        ::symlink(fmt::format("/proc/{}/fd/{}", ::getpid(), fd).c_str(), link.c_str()) != 0) {
      return std::unexpected(no_folder());
    }
    held.links_.push_back(link);
  }
  return held;
}

std::string HeldSources::shown(std::string message) const {
  for (std::size_t i = 0; i < links_.size(); ++i) {
    message = unhide(std::move(message), links_[i].string(), files_[i].string());
    message = unhide(std::move(message), fmt::format("/proc/{}/fd/{}", ::getpid(), fds_[i]), files_[i].string());
    message = unhide(std::move(message), links_[i].parent_path().string(), files_[i].parent_path().string());
  }
  return message;
}

std::expected<HeldFolder, std::string> make_held_subfolder(const HeldFolder& parent, const std::string& name) {
  const auto no_folder = [&] {
    const int err = errno;
    return std::unexpected(system_failure(
        fmt::format("Не удалось создать временную папку в {}", velora_tools::args::shown_path(parent.shown().native())),
        parent.shown(), err));
  };
  if (::mkdirat(parent.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) return no_folder();
  const int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return no_folder();
  return HeldFolder(fd, parent.shown() / name);
}

namespace {
// Everything inside the folder of `fd`, never following a link.
void empty_folder(int fd) {
  const int own = ::dup(fd);
  if (own < 0) return;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    ::close(own);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(dir);
  for (const auto& n : names) {
    if (::unlinkat(fd, n.c_str(), 0) == 0) continue;
    const int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    empty_folder(sub);
    ::close(sub);
    ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
  }
}
}  // namespace

void remove_held_subfolder(const HeldFolder& parent, const HeldFolder& sub) {
  if (sub.fd() < 0) return;
  empty_folder(sub.fd());
  ::unlinkat(parent.fd(), sub.shown().filename().c_str(), AT_REMOVEDIR);
}

std::string free_name(const HeldFolder& folder, std::string_view stem_text, std::string_view ext) {
  auto taken_at = [&](const std::string& name) {
    struct stat st {};
    return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  std::string first = fmt::format("{}.{}", stem_text, ext);
  if (!taken_at(first)) return first;
  for (int n = 2; n <= 999; ++n) {
    std::string name = fmt::format("{} ({}).{}", stem_text, n, ext);
    if (!taken_at(name)) return name;
  }
  return fmt::format("{} ({}).{}", stem_text, uuid_hex(), ext);
}

std::expected<fs::path, Unplaced> move_to_free_as_is(const HeldFolder& from, const std::string& name,
                                                     const HeldFolder& to, std::string_view stem_text,
                                                     std::string_view ext) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string target = free_name(to, stem_text, ext);
    int rc = ::renameat2(from.fd(), name.c_str(), to.fd(), target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // No RENAME_NOREPLACE here: a link claims the name only while it is free.
      rc = ::linkat(from.fd(), name.c_str(), to.fd(), target.c_str(), 0);
      if (rc == 0) ::unlinkat(from.fd(), name.c_str(), 0);
    }
    if (rc == 0) return to.shown() / target;
    if (errno != EEXIST) {
      return std::unexpected(Unplaced{to.shown() / target, std::error_code(errno, std::system_category())});
    }
  }
  return std::unexpected(
      Unplaced{to.shown() / fmt::format("{}.{}", stem_text, ext), std::error_code(EEXIST, std::system_category())});
}

std::expected<fs::path, std::string> move_to_free_at(const HeldFolder& from, const std::string& name,
                                                    const HeldFolder& to, std::string_view stem_text,
                                                    std::string_view ext) {
  auto moved = move_to_free_as_is(from, name, to, stem_text, ext);
  if (!moved) {
    const fs::path& target = moved.error().target;
    return std::unexpected(system_failure(fmt::format("Не удалось положить {} на место", velora_tools::args::shown_path(target.native())),
                                          target, moved.error().error.value()));
  }
  return std::move(*moved);
}

std::expected<void, int> copy_bytes(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(err);
  }
  int err = 0;
  static thread_local std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (auto w = velora_base::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
      err = w.error();
      break;
    }
  }
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  if (err != 0) return std::unexpected(err);
  return {};
}

std::string unhide(std::string text, const std::string& hidden, const std::string& shown) {
  if (hidden.empty()) return text;
  for (std::size_t at = text.find(hidden); at != std::string::npos; at = text.find(hidden, at + shown.size())) {
    text.replace(at, hidden.size(), shown);
  }
  return text;
}

std::expected<std::vector<fs::path>, std::string> collect(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  const auto unlisted = [&] {
    return std::unexpected(
        system_failure(fmt::format("Не открыть папку {}", velora_tools::args::shown_path(folder.native())), folder, ec.value()));
  };
  if (ec) return unlisted();
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unlisted();
    std::error_code e2;
    if (fs::is_regular_file(it->path(), e2)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) return std::unexpected(std::string("Программа отработала, но файлов результата нет"));
  return files;
}

std::string size_text(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} байт", n);
  double value;
  const char* unit;
  if (n < 1'024'000) {
    value = static_cast<double>(n) / 1024.0;
    unit = "КБ";
  } else if (n < 1'073'741'824ULL) {
    value = static_cast<double>(n) / 1'048'576.0;
    unit = "МБ";
  } else {
    value = static_cast<double>(n) / 1'073'741'824.0;
    unit = "ГБ";
  }
  std::string num = value < 10 ? fmt::format("{:.1f}", value) : fmt::format("{:.0f}", value);
  std::replace(num.begin(), num.end(), '.', ',');
  return fmt::format("{} {}", num, unit);
}

std::string seconds_arg(double seconds) {
  std::string s = fmt::format("{:.3f}", seconds);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

std::expected<Budget, std::string> budget(double mb, double duration, double share) {
  if (!(duration > 0)) return std::unexpected(std::string("Не удалось узнать длительность — сжать до размера нечем"));
  double total = mb * 1048576.0 * 8.0 / 1000.0 / duration * 0.95;
  double x = share * total;
  std::uint32_t audio = x < 400 ? 48 : (x < 1200 ? 64 : 128);
  double v = x - audio;
  if (v < 60) {
    return std::unexpected(fmt::format(
        "В {} МБ ролик длиной {} с не уложить: на картинку остаётся меньше 60 кбит/с. Скажи человеку и предложи "
        "размер побольше или кусок короче",
        mb, seconds_arg(std::round(duration))));
  }
  Budget b;
  b.video_kbps = static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
  b.audio_kbps = audio;
  if (v < 2500) b.max_height = v >= 1200 ? 1080 : v >= 600 ? 720 : v >= 300 ? 480 : 360;
  return b;
}

std::string files_word(std::size_t n) { return velora_ru_office::plural_word(n, "файл", "файла", "файлов"); }

fs::path without_trailing_separators(const fs::path& path) {
  fs::path clean = path;
  while (clean.has_relative_path() && clean.filename().empty()) clean = clean.parent_path();
  return clean;
}

std::string first_frame(const fs::path& input, std::string_view target) {
  std::string ext = extension(input);
  if ((ext == "gif" || ext == "tif" || ext == "tiff" || ext == "psd" || ext == "ico") && target != "pdf" &&
      target != "gif") {
    return input.string() + "[0]";
  }
  return input.string();
}

}  // namespace velora_lib::convert_file
