#include "files/filetools_common.hpp"

#include "velora_base/disk_full.hpp"
#include "velora_base/fd_io.hpp"
#include "velora_base/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace velora_tools::filetools_detail {

std::string os_error_text(int error_number) { return velora_base::os_error_text(error_number); }

std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace velora_tools::filetools_detail

// ---- whole-file reading and replacing ----

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "velora_tools/args.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::filetools_detail {

namespace {

constexpr std::string_view kNotRegular = "это не обычный файл, а устройство, канал или сокет";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

std::string not_a_source_text(const std::filesystem::path& from) {
  return fmt::format("источник {} — не обычный файл (устройство, канал или сокет)", path_text(from));
}

std::string input_failure_text(const workspace::InputFailure& failure) {
  switch (failure.kind) {
    case workspace::InputFailure::Kind::refused:
      return failure.text;
    case workspace::InputFailure::Kind::not_a_file:
      return std::string(kNotRegular);
    case workspace::InputFailure::Kind::system:
      break;
  }
  return os_error_text(failure.error);
}

std::expected<std::string, std::string> read_opened_file(const workspace::InputFile& file,
                                                         std::optional<std::uintmax_t> cap) {
  const struct stat& st = file.stat();
  if (cap && static_cast<std::uintmax_t>(st.st_size) > *cap) return std::unexpected(std::string());
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(cap ? std::min<std::uintmax_t>(st.st_size, *cap) : st.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (cap && bytes.size() > *cap) return std::unexpected(std::string());
  }
  return bytes;
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::optional<std::uintmax_t> cap) {
  auto file = workspace::open_input(path);
  if (!file) return std::unexpected(input_failure_text(file.error()));
  return read_opened_file(*file, cap);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  if (auto written = velora_base::write_all(fd, bytes); !written) return std::unexpected(os_error_text(written.error()));
  return {};
}

std::expected<void, std::string> copy_fd(int in, int out, const cancel::CancelGuardPtr& stop) {
  // In blocks a stop can come between: a copy of gigabytes runs for seconds.
  auto copied = velora_base::copy_all(in, out, [&] { return !cancel::stopped(stop); });
  if (copied) return {};
  if (copied.error() == ECANCELED) return std::unexpected(std::string(cancel::kStoppedText));
  return std::unexpected(os_error_text(copied.error()));
}

std::expected<void, std::string> copy_fd_range(int in, std::uint64_t offset, std::uint64_t length, int out) {
  auto at = static_cast<off_t>(offset);
  while (length > 0) {
    const ssize_t n = ::sendfile(out, in, &at, static_cast<std::size_t>(std::min<std::uint64_t>(length, 8u << 20)));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) break;  // fall back to plain reads and writes
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(os_error_text(EIO));
    length -= static_cast<std::uint64_t>(n);
  }
  char buffer[1 << 16];
  while (length > 0) {
    const ssize_t n = ::pread(in, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof buffer)), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(os_error_text(EIO));
    if (auto ok = write_all(out, std::string_view(buffer, static_cast<std::size_t>(n))); !ok) return ok;
    at += n;
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<int, std::string> scratch_file() {
  std::error_code ec;
  std::filesystem::path folder;
  if (auto staging = app_subdir("staging")) folder = *staging;
  else folder = std::filesystem::temp_directory_path(ec);
  const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) return unnamed;
  // A file system without unnamed files: a name of the writers' own, gone as soon as it is open.
  std::random_device rd;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::filesystem::path named = folder / fmt::format(".velora-write-{:08x}{:08x}.tmp", rd(), rd());
    const int fd = ::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlink(named.c_str());
      return fd;
    }
    if (errno != EEXIST) return std::unexpected(last_os_error());
  }
  return std::unexpected(os_error_text(EEXIST));
}

namespace {

// One writer behind replace_file and replace_file_named: exactly one of `by_fd` and `by_name` is set.
std::expected<std::optional<std::string>, std::string> replace_through(const std::filesystem::path& target,
                                                                       std::string_view operation,
                                                                       const ContentWriter* by_fd,
                                                                       const NamedWriter* by_name,
                                                                       std::optional<unsigned> mode,
                                                                       const cancel::CancelGuardPtr& stop,
                                                                       const BeforePut& before_put) {
  if (cancel::stopped(stop)) return std::unexpected(std::string(cancel::kStoppedText));
  if (auto refusal = backup::refuse_store_target(target)) return std::unexpected(*refusal);
  auto held = workspace::hold(target);
  if (!held) return std::unexpected(held.error());
  const std::filesystem::path& at = held->path();

  // The replaced file's permission bits carry over, so a script stays executable.
  struct stat old {};
  if (!mode && ::stat(at.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

  const auto parent = at.parent_path().empty() ? std::filesystem::path(".") : at.parent_path();
  sweep_stale_temporaries(parent);
  std::random_device rd;
  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 20 && raw < 0; ++attempt) {
    // Not derived from the target's name, which may already be as long as names can be.
    temp = parent / fmt::format(".velora-write-{:08x}{:08x}.tmp", rd(), rd());
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return std::unexpected(velora_base::write_failure(path_text(target), last_os_error()));
  }
  if (raw < 0) return std::unexpected(os_error_text(EEXIST));
  Fd out(raw);
  TemporaryRecord recorded;
  recorded.enter(temp);
  const auto fail = [&](std::string text) -> std::expected<std::optional<std::string>, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(velora_base::write_failure(path_text(target), std::move(text)));
  };
  if (by_fd) {
    if (auto ok = (*by_fd)(out.get()); !ok) return fail(ok.error());
  } else {
    ::close(out.release());
    if (auto ok = (*by_name)(temp); !ok) {
      // The user asked about their file, not about our temporary.
      std::string text = ok.error();
      const std::string hidden = path_text(temp), shown = path_text(target);
      for (auto at_pos = text.find(hidden); at_pos != std::string::npos; at_pos = text.find(hidden, at_pos + shown.size()))
        text.replace(at_pos, hidden.size(), shown);
      return fail(std::move(text));
    }
    // The library may have renamed a file of its own over the temporary: the rest acts on that one.
    Fd written(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (written.get() < 0) return fail(last_os_error());
    out.reset(written.release());
  }
  if (mode && ::fchmod(out.get(), static_cast<mode_t>(*mode)) != 0) return fail(last_os_error());
  if (::fsync(out.get()) != 0) return fail(last_os_error());
  if (::close(out.release()) != 0) return fail(last_os_error());
  // The last moment a stop can keep the file out: the page has been told nothing was changed.
  if (cancel::stopped(stop)) return fail(cancel::kStoppedText);

  // Backed up where it stands, then replaced in one rename: the path never stands empty. A stop
  // while the store takes its copy is answered by the store, which then keeps nothing.
  auto backup_id = backup::guard_replace(target, operation);
  if (!backup_id) {
    // The store's own answer: a full disk under the store names the store's copy, on the volume
    // that is full, not the person's file, which has room.
    ::unlink(temp.c_str());
    return std::unexpected(backup_id.error());
  }
  // Nothing but the rename comes after this look: what it saw is what is replaced.
  if (before_put) {
    if (auto ok = before_put(); !ok) {
      if (*backup_id) backup::discard(**backup_id);
      return fail(ok.error());
    }
  }
  if (::rename(temp.c_str(), at.c_str()) != 0) return fail(last_os_error());
  return *backup_id;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> replace_file(const std::filesystem::path& target,
                                                                    std::string_view operation,
                                                                    const ContentWriter& write,
                                                                    std::optional<unsigned> mode,
                                                                    const cancel::CancelGuardPtr& stop,
                                                                    const BeforePut& before_put) {
  return replace_through(target, operation, &write, nullptr, mode, stop, before_put);
}

std::expected<std::optional<std::string>, std::string> replace_file_named(const std::filesystem::path& target,
                                                                          std::string_view operation,
                                                                          const NamedWriter& write,
                                                                          std::optional<unsigned> mode,
                                                                          const cancel::CancelGuardPtr& stop) {
  return replace_through(target, operation, nullptr, &write, mode, stop, nullptr);
}

struct FolderWrites::Held {
  std::filesystem::path folder;  // as the caller names it
  workspace::HeldPath held;      // a name in the folder, reached through the folder held since the check
  std::filesystem::path at;      // the folder as the system calls reach it
  struct Put {
    std::filesystem::path target;
    std::optional<std::string> backup_id;  // the file it replaced, in the store
  };
  std::vector<Put> puts;
};

FolderWrites::FolderWrites(std::unique_ptr<Held> held) : held_(std::move(held)) {}
FolderWrites::FolderWrites(FolderWrites&&) noexcept = default;
FolderWrites& FolderWrites::operator=(FolderWrites&&) noexcept = default;
FolderWrites::~FolderWrites() = default;

std::expected<FolderWrites, std::string> FolderWrites::open(const std::filesystem::path& first) {
  if (auto refusal = backup::refuse_store_target(first)) return std::unexpected(*refusal);
  auto held = workspace::hold(first);
  if (!held) return std::unexpected(held.error());
  std::filesystem::path at = held->path().parent_path();
  if (at.empty()) at = ".";
  sweep_stale_temporaries(at);
  return FolderWrites(std::make_unique<Held>(Held{first.parent_path(), std::move(*held), std::move(at)}));
}

std::expected<std::optional<std::string>, std::string> FolderWrites::put(const std::filesystem::path& target,
                                                                         std::string_view operation,
                                                                         const ContentWriter& write) {
  if (cancel::stopped()) return std::unexpected(std::string(cancel::kStoppedText));
  const auto whole_way = [&]() -> std::expected<std::optional<std::string>, std::string> {
    auto put = replace_file(target, operation, write);
    if (put) held_->puts.push_back({target, *put});
    return put;
  };
  const std::filesystem::path name = target.filename();
  if (target.parent_path() != held_->folder || name.empty() || name == "." || name == "..") return whole_way();
  const std::filesystem::path at = held_->at / name;
  struct stat st {};
  if (::lstat(at.c_str(), &st) == 0 || errno != ENOENT) return whole_way();

  std::random_device rd;
  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 20 && raw < 0; ++attempt) {
    temp = held_->at / fmt::format(".velora-write-{:08x}{:08x}.tmp", rd(), rd());
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return std::unexpected(velora_base::write_failure(path_text(target), last_os_error()));
  }
  if (raw < 0) return std::unexpected(os_error_text(EEXIST));
  Fd out(raw);
  TemporaryRecord recorded;
  recorded.enter(temp);
  const auto fail = [&](std::string text) -> std::expected<std::optional<std::string>, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(velora_base::write_failure(path_text(target), std::move(text)));
  };
  if (auto ok = write(out.get()); !ok) return fail(ok.error());
  if (::close(out.release()) != 0) return fail(last_os_error());
  if (cancel::stopped()) return fail(cancel::kStoppedText);
  const auto made = [&] {
    held_->puts.push_back({target, std::nullopt});
    return std::optional<std::string>();
  };
  // Never over a file: one that appeared since the look above is replaced the whole way, backup and all.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, at.c_str(), RENAME_NOREPLACE) == 0) return made();
  const int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace rename: a hard link fails the same way on a name taken.
    if (::link(temp.c_str(), at.c_str()) == 0) {
      ::unlink(temp.c_str());
      return made();
    }
    if (errno != EEXIST) return fail(last_os_error());
  } else if (err != EEXIST) {
    return fail(os_error_text(err));
  }
  ::unlink(temp.c_str());
  return whole_way();
}

void FolderWrites::take_back() {
  for (auto it = held_->puts.rbegin(); it != held_->puts.rend(); ++it) {
    if (!it->backup_id) {
      if (auto held = workspace::hold(it->target)) ::unlink(held->path().c_str());
      continue;
    }
    // The old file back from its version (a call without a guard runs to its end), then neither the
    // version nor the one the restore kept of the part is left.
    auto restored = backup::restore_backup({{"backup_id", *it->backup_id}, {"path", path_text(it->target)}});
    if (!restored) continue;
    backup::discard(*it->backup_id);
    if (restored->backup_id) backup::discard(*restored->backup_id);
  }
  held_->puts.clear();
}

std::expected<void, std::string> make_folders(const std::filesystem::path& path) {
  auto held = workspace::hold(path, true);
  if (!held) return std::unexpected(held.error());
  if (held->path() != path) {
    if (::mkdir(held->path().c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
  } else {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(os_error_text(ec));
  }
  struct stat st {};
  if (::stat(held->path().c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EEXIST));
  return {};
}

std::expected<std::optional<std::string>, std::string> copy_into_place(const std::filesystem::path& from,
                                                                       const std::filesystem::path& to,
                                                                       std::string_view operation,
                                                                       const cancel::CancelGuardPtr& stop) {
  // In a guarded call the source too is reached through the folder held since the check.
  auto in = workspace::open_input(from);
  if (!in) {
    if (in.error().kind == workspace::InputFailure::Kind::not_a_file) return std::unexpected(not_a_source_text(from));
    return std::unexpected(input_failure_text(in.error()));
  }
  return replace_file(
      to, operation, [&](int out) { return copy_fd(in->fd(), out, stop); },
      static_cast<unsigned>(in->stat().st_mode & 07777), stop);
}

std::expected<std::optional<std::string>, std::string> move_into_place(const std::filesystem::path& from,
                                                                       const std::filesystem::path& to,
                                                                       std::string_view operation,
                                                                       backup::ReplaceGuard* guard) {
  // In a guarded call both ends are reached through the folders the guard checked.
  auto held_from = workspace::hold(from);
  if (!held_from) return std::unexpected(held_from.error());
  auto held_to = workspace::hold(to);
  if (!held_to) return std::unexpected(held_to.error());
  struct stat src {};
  if (::lstat(held_from->path().c_str(), &src) != 0) return std::unexpected(last_os_error());
  auto backup_id = guard ? (*guard)(to) : backup::guard_replace(to, operation);
  if (!backup_id) return std::unexpected(backup_id.error());
  if (::rename(held_from->path().c_str(), held_to->path().c_str()) != 0) {
    const int err = errno;
    if (err != EXDEV || S_ISDIR(src.st_mode)) return std::unexpected(os_error_text(err));
    // A mount the device numbers did not reveal (bind mounts): copy, then remove the source.
    auto copied = copy_into_place(from, to, operation);
    if (!copied) return std::unexpected(copied.error());
    if (::unlink(held_from->path().c_str()) != 0) return std::unexpected(last_os_error());
  }
  return *backup_id;
}

std::expected<std::filesystem::path, std::string> existing_folder_arg(const nlohmann::json& args) {
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto root = args::absolute(*raw);
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  if (!std::filesystem::is_directory(*root, ec)) return std::unexpected(not_a_folder_text(*root));
  return *root;
}

std::expected<FolderWalk, std::string> FolderWalk::open(const std::filesystem::path& root) {
  auto fd = workspace::open_item(root, O_RDONLY | O_DIRECTORY);
  if (fd) return FolderWalk(*fd);
  if (!fd.error().refusal.empty()) return std::unexpected(std::move(fd.error().refusal));
  return std::unexpected(os_error_text(fd.error().error));
}

FolderWalk::FolderWalk(FolderWalk&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderWalk::~FolderWalk() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderWalk::walk(const std::function<Next(const Entry&)>& visit) const { return walk_in(std::string(), visit); }

bool FolderWalk::walk_in(const std::string& rel, const std::function<Next(const Entry&)>& visit) const {
  const int folder = workspace::open_below(fd_, rel.empty() ? std::filesystem::path(".") : std::filesystem::path(rel),
                                           O_RDONLY | O_DIRECTORY);
  if (folder < 0) return true;
  DIR* dir = ::fdopendir(folder);
  if (!dir) {
    ::close(folder);
    return true;
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const bool known = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    const std::string item = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    const bool folder_entry = known ? S_ISDIR(st.st_mode) : e->d_type == DT_DIR;
    const bool regular = known ? S_ISREG(st.st_mode) : e->d_type == DT_REG;
    const Next next = visit(Entry{item, name, known ? &st : nullptr, folder_entry, regular});
    if (next == Next::stop) return false;
    if (folder_entry && next == Next::go_on && !walk_in(item, visit)) return false;
  }
  return true;
}

int FolderWalk::open_file(const std::string& rel) const {
  const int file = workspace::open_below(fd_, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (file < 0) return -1;
  struct stat st {};
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(file);
    return -1;
  }
  const int flags = ::fcntl(file, F_GETFL);
  if (flags >= 0) (void)::fcntl(file, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

std::string not_a_folder_text(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return fmt::format("Это файл, а не папка: {}", args::shown_path(path.native()));
  return "Каталог не найден: " + path_text(path);
}

}  // namespace velora_tools::filetools_detail
