#include "velora_tools/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "velora_base/disk_full.hpp"
#include "velora_base/fd_io.hpp"
#include "velora_base/os_error.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools {

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// The one name every writer of ours gives its hidden temporary: the start-up sweep and the folder
// sweep below know it, and nothing of the user's is ever named like it.
std::string temp_name_for() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".velora-write-{:016x}.tmp", rng());
}

// A store with its own fixed temporary is the program's; anything else is reached as the workspace
// guard checked it.
std::expected<workspace::HeldPath, std::string> fixed_temp_path_or_hold(const std::filesystem::path& path,
                                                                        const AtomicWriteOptions& options) {
  if (options.temp_path) return workspace::HeldPath(path);
  return workspace::hold(path);
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   bool sync_dir) {
  AtomicWriteOptions options;
  options.sync_dir = sync_dir;
  return write_file_atomic(path, bytes, options);
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   const AtomicWriteOptions& options) {
  const bool sync_dir = options.sync_dir;
  auto fail = [&](const std::string& what) {
    return std::unexpected(fmt::format("{}: {}", args::shown_path(path.native()), what));
  };
  auto fail_os = [&](int err) -> std::unexpected<std::string> {
    if (options.describe_os_error) return std::unexpected(options.describe_os_error(err));
    if (velora_base::is_disk_full(err)) return std::unexpected(velora_base::disk_full_text(args::shown_path(path.native())));
    if (options.bare_os_error) return std::unexpected(velora_base::os_error_text(err));
    return fail(errno_text(err));
  };
  if (path.filename().empty()) return fail("не указано имя файла");
  auto held = fixed_temp_path_or_hold(path, options);
  if (!held) return std::unexpected(held.error());
  const std::filesystem::path& at = held->path();
  auto folder = at.parent_path();
  if (folder.empty()) folder = ".";
  const bool fixed_temp = options.temp_path.has_value();
  auto temp = fixed_temp ? *options.temp_path : folder / temp_name_for();
  // A fresh hidden name is entered in the ledger of writes in flight, so a start after a kill removes
  // it wherever it was; a fixed one is its store's own to tidy.
  TemporaryRecord recorded;
  if (!fixed_temp) recorded.enter(temp);

  mode_t mode = 0666;
  struct stat st{};
  bool existed = ::stat(at.c_str(), &st) == 0;
  if (existed) mode = st.st_mode & 07777;

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | (fixed_temp ? O_TRUNC : O_EXCL) | O_CLOEXEC,
                  existed ? 0600 : mode);
  if (fd < 0) return fail_os(errno);
  auto cleanup = [&] { ::unlink(temp.c_str()); };
  if (existed && ::fchmod(fd, mode) != 0) {
    // Keeping the old bits is best effort (a file owned by someone else, for one).
  }
  if (auto written = velora_base::write_all(fd, bytes); !written) {
    ::close(fd);
    cleanup();
    return fail_os(written.error());
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    cleanup();
    return fail_os(err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    cleanup();
    return fail_os(err);
  }
  if (options.before_rename) options.before_rename();
  if (options.stoppable && cancel::stopped()) {
    cleanup();
    return std::unexpected(std::string(cancel::kStoppedText));
  }
  if (::rename(temp.c_str(), at.c_str()) != 0) {
    int err = errno;
    cleanup();
    return fail_os(err);
  }
  if (sync_dir) {
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

void sweep_stale_temporaries(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  constexpr std::int64_t kStaleSeconds = 3600;
  const auto is_temporary = [](std::string_view name) {
    const auto ends_tmp = name.size() > 4 && name.substr(name.size() - 4) == ".tmp";
    // A library given one of our temporaries to write makes its own beside it: "<temporary>.XXXXXX".
    const auto library_tmp = name.find(".tmp.") != std::string_view::npos;
    return (name.starts_with(".velora-write-") && (ends_tmp || library_tmp)) ||
           (name.starts_with(".velora-backup-") && ends_tmp) ||
           name.starts_with(".velora-restore-");
  };
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return;
  const std::int64_t now = ::time(nullptr);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!is_temporary(name)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || now - static_cast<std::int64_t>(st.st_mtime) <= kStaleSeconds) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
}

namespace {

constexpr std::string_view kLedger = "writes-in-flight";

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), or "".
std::string process_start(long pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return {};
  // The command name (field 2) may hold spaces and parentheses: count from its closing one.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return field;
  }
  return {};
}

bool is_own_temporary(std::string_view name) {
  return name.starts_with(".velora-write-") && name.size() > 4 && name.substr(name.size() - 4) == ".tmp";
}

// An undo's copy on its way out of the store (beside the user's file) and a copy on its way in (in
// the store): a file or a whole folder tree, removed whole.
bool is_own_copy(std::string_view name) {
  return (name.starts_with(".velora-restore-") || name.starts_with(".velora-backup-")) && name.ends_with(".tmp");
}

bool all_of(std::string_view text, bool (*allowed)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool decimal_digit(char c) { return c >= '0' && c <= '9'; }

// An extraction's staging folder in its destination (".velora-extract-" and a UUID), and a
// conversion's folders: its work folder beside the results (".velora-convert-" and 32 lower-case
// hexadecimal digits), an office conversion's in the temporary folder ("velora-convert-", the
// process id, "-" and a number), and there the links to a job's sources, a browser's profile and
// Pandoc's scratch ("velora-source-", "velora-edge-", "velora-pandoc-" and 32 hexadecimal digits).
bool is_own_work_folder(std::string_view name) {
  // An extraction's staging folder inside its destination: ".velora-extract-" and a UUID.
  constexpr std::string_view extract = ".velora-extract-";
  if (name.starts_with(extract)) {
    const std::string_view id = name.substr(extract.size());
    return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) { return hex_digit(c) || c == '-'; });
  }
  for (std::string_view prefix : {".velora-convert-", "velora-source-", "velora-edge-", "velora-pandoc-"}) {
    if (name.starts_with(prefix)) return name.size() == prefix.size() + 32 && all_of(name.substr(prefix.size()), hex_digit);
  }
  constexpr std::string_view office = "velora-convert-";
  if (!name.starts_with(office)) return false;
  const std::string_view rest = name.substr(office.size());
  const auto dash = rest.find('-');
  return dash != std::string_view::npos && all_of(rest.substr(0, dash), decimal_digit) &&
         all_of(rest.substr(dash + 1), decimal_digit);
}

}  // namespace

TemporaryRecord::~TemporaryRecord() { close(); }

void TemporaryRecord::enter(const std::filesystem::path& temp) {
  namespace fs = std::filesystem;
  close();
  auto folder = app_subdir(kLedger);
  if (!folder) return;
  std::error_code ec;
  // A guarded writer names its folder through a held descriptor; the ledger keeps the real place.
  const fs::path real = fs::canonical(temp.parent_path().empty() ? fs::path(".") : temp.parent_path(), ec);
  if (ec) return;
  static std::atomic<unsigned> counter{0};
  // This process's start time, read once (again only in a child forked since).
  static std::mutex self_mutex;
  static long self_pid = 0;
  static std::string self_start;
  std::string self;
  {
    std::lock_guard lock(self_mutex);
    if (self_pid != ::getpid() || self_start.empty()) {
      self_pid = ::getpid();
      self_start = process_start(self_pid);
    }
    self = self_start;
  }
  if (self.empty()) return;
  fs::path entry = *folder / fmt::format("{}-{}-{}", ::getpid(), self, counter.fetch_add(1));
  const std::string text = (real / temp.filename()).string();
  const int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) {
    ::unlink(entry.c_str());
    return;
  }
  entry_ = std::move(entry);
}

void TemporaryRecord::close() {
  if (entry_.empty()) return;
  ::unlink(entry_.c_str());
  entry_.clear();
}

namespace {

// Removes the temporaries the ledger names, and their entries: those of writers no longer running,
// or (`own`) those of this process alone.
void remove_recorded(bool own) {
  namespace fs = std::filesystem;
  auto folder = app_subdir(kLedger);
  if (!folder) return;
  const long self = ::getpid();
  const std::string self_start = own ? process_start(self) : std::string();
  if (own && self_start.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    long pid = 0;
    char start[32] = {};
    unsigned n = 0;
    if (std::sscanf(name.c_str(), "%ld-%31[0-9]-%u", &pid, start, &n) != 3) continue;
    if (own ? (pid != self || self_start != start) : (pid > 0 && process_start(pid) == start)) continue;
    std::ifstream in(it->path());
    const fs::path temp{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    const std::string temp_name = temp.filename().string();
    struct stat st {};
    if (temp.is_absolute() && is_own_work_folder(temp_name) && ::lstat(temp.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      std::error_code rec;
      fs::remove_all(temp, rec);
    } else if (temp.is_absolute() && is_own_copy(temp_name)) {
      std::error_code rec;
      fs::remove_all(temp, rec);
      // A copy on its way into the backup store: its journal line goes too, unless the copy reached
      // its place. A process ending in the middle of its own copy may hold the store's lock: its
      // entry stays for the next start to do that.
      if (temp_name.starts_with(".velora-backup-")) {
        if (own) continue;
        backup::forget_unfinished(temp);
      }
    } else if (temp.is_absolute() && is_own_temporary(temp_name)) {
      ::unlink(temp.c_str());
      // A library given the temporary to write makes its own beside it: "<temporary>.XXXXXX".
      std::error_code lec;
      for (fs::directory_iterator lit(temp.parent_path(), lec), lend; !lec && lit != lend; lit.increment(lec)) {
        const std::string other = lit->path().filename().string();
        if (other.size() > temp_name.size() + 1 && other.starts_with(temp_name + ".")) ::unlink(lit->path().c_str());
      }
    }
    ::unlink(it->path().c_str());
  }
}

}  // namespace

void sweep_recorded_temporaries() { remove_recorded(false); }

void remove_own_recorded_temporaries() { remove_recorded(true); }

}  // namespace velora_tools
