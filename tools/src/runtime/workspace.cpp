#include "velora_tools/workspace.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "velora_base/os_error.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/data_root.hpp"

namespace velora_tools::workspace {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return args::shown_path(p.native()); }

// The file system's real path (links followed, "." and ".." resolved); the error is the system's.
fs::path real_path(const fs::path& p, std::error_code& ec) {
  ec.clear();
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) {
    ec = std::error_code(errno, std::system_category());
    return {};
  }
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator gives an empty last component
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::expected<fs::path, std::string> resolve_real_path(std::string_view text) {
  fs::path path{std::string(text)};
  if (!path.is_absolute()) return std::unexpected(fmt::format("Ожидался абсолютный путь, получен {}", text));
  std::vector<fs::path> tail;  // missing components, the one nearest the path's end first
  fs::path current = path;
  for (;;) {
    std::error_code ec;
    auto real = real_path(current, ec);
    if (!ec) {
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) real /= *it;
      return real;
    }
    // A trailing separator names the same folder; drop it first.
    if (current.has_relative_path() && current.filename().empty()) {
      current = current.parent_path();
      continue;
    }
    auto name = current.filename();
    if (name.empty() || name == "." || name == ".." || !current.has_relative_path()) {
      return std::unexpected(fmt::format("Не удалось разрешить путь {}", text));
    }
    tail.push_back(name);
    auto parent = current.parent_path();
    if (parent == current) return std::unexpected(fmt::format("Не удалось разрешить путь {}", text));
    current = parent;
  }
}

class HeldFolders {
 public:
  HeldFolders() = default;
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;
  ~HeldFolders() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<fs::path> real;  // the real paths of the held folders, in the order of the guard's lines
  std::vector<int> fds;
};

namespace {

// The guard's lines opened (links followed), each with the real path of what was opened.
std::expected<std::shared_ptr<HeldFolders>, std::string> open_allowed(std::string_view guard) {
  auto held = std::make_shared<HeldFolders>();
  std::optional<std::string> problem;
  std::size_t start = 0;
  while (start <= guard.size()) {
    std::size_t end = guard.find('\n', start);
    if (end == std::string_view::npos) end = guard.size();
    std::string_view piece = guard.substr(start, end - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    start = end + 1;
    if (piece.empty()) continue;
    // A folder is named in the listing's shown form, as every path argument is: its line stands for
    // the bytes it shows.
    const std::string piece_text = args::unescape_path(piece);
    std::error_code ec;
    int fd = ::open(piece_text.c_str(), O_PATH | O_CLOEXEC);
    fs::path real;
    if (fd < 0) {
      ec = std::error_code(errno, std::system_category());
    } else {
      // The real path of the very object now held, not of whatever the name leads to a moment later.
      real = real_path(fmt::format("/proc/self/fd/{}", fd), ec);
      if (ec) real = real_path(piece_text, ec);  // no /proc: the name's own real path
    }
    if (ec) {
      if (fd >= 0) ::close(fd);
      problem = fmt::format("{}: {}", piece, ec.message());
      continue;
    }
    if (real == real.root_path() || !real.has_relative_path()) {
      ::close(fd);
      problem = fmt::format("{} ведёт в корень диска", piece);
      continue;
    }
    held->real.push_back(real);
    held->fds.push_back(fd);
  }
  if (held->real.empty()) {
    return std::unexpected(fmt::format("Рабочая папка недоступна: {}. Действие требует подтверждения пользователя.",
                                       problem ? *problem : std::string("корень не передан")));
  }
  return held;
}

std::string outside_text(std::string_view path, const std::vector<fs::path>& allowed, const fs::path& real) {
  std::string folders;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) folders += ", ";
    folders += path_text(allowed[i]);
  }
  return fmt::format(
      "Путь {} указывает за пределы папок, где можно действовать без вопроса ({}; настоящий путь — {}). Действие "
      "требует подтверждения пользователя.",
      path, folders, path_text(real));
}

std::expected<void, std::string> confine_args(const nlohmann::json& args, const std::vector<fs::path>& allowed) {
  if (!args.is_object()) return {};
  const PathArguments& described = path_arguments();
  const auto text_members = [&](const nlohmann::json& object,
                                const std::vector<std::string>& keys) -> std::expected<void, std::string> {
    for (const auto& key : keys) {
      auto it = object.find(key);
      if (it == object.end() || !it->is_string()) continue;
      if (auto ok = confine_path(it->get_ref<const std::string&>(), allowed); !ok) return ok;
    }
    return {};
  };
  if (auto ok = text_members(args, described.keys); !ok) return ok;
  for (const auto& key : described.lists) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_array()) continue;
    for (const auto& element : *it) {
      if (!element.is_string()) continue;
      if (auto ok = confine_path(element.get_ref<const std::string&>(), allowed); !ok) return ok;
    }
  }
  for (const auto& [key, keys] : described.items) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_array()) continue;
    for (const auto& element : *it)
      if (element.is_object())
        if (auto ok = text_members(element, keys); !ok) return ok;
  }
  return {};
}

}  // namespace

// The text of ui/src/catalog/pathArguments.json, compiled in by the build (tools/CMakeLists.txt).
std::string_view path_arguments_text();

const PathArguments& path_arguments() {
  static const PathArguments described = [] {
    PathArguments out;
    const auto names = [](const nlohmann::json& list) {
      std::vector<std::string> texts;
      if (list.is_array())
        for (const auto& name : list)
          if (name.is_string()) texts.push_back(name.get<std::string>());
      return texts;
    };
    const auto file = nlohmann::json::parse(path_arguments_text(), nullptr, false);
    if (!file.is_object()) return out;
    out.keys = names(file.value("keys", nlohmann::json()));
    out.lists = names(file.value("lists", nlohmann::json()));
    if (auto items = file.find("items"); items != file.end() && items->is_object())
      for (const auto& [key, keys] : items->items()) out.items.emplace_back(key, names(keys));
    return out;
  }();
  return described;
}

std::expected<std::vector<fs::path>, std::string> allowed_folders(std::string_view guard) {
  auto held = open_allowed(guard);
  if (!held) return std::unexpected(held.error());
  return (*held)->real;
}

std::expected<void, std::string> confine_path(std::string_view path, const std::vector<fs::path>& allowed) {
  // The file the tool will act on: a name shown in its escaped form stands for its own bytes.
  auto real = resolve_real_path(args::unescape_path(path));
  if (!real) return std::unexpected(real.error());
  for (const auto& folder : allowed) {
    if (inside(*real, folder)) return {};
  }
  return std::unexpected(outside_text(path, allowed, *real));
}

std::expected<void, std::string> confine_args_to_workspace(const nlohmann::json& args, std::string_view guard) {
  auto allowed = allowed_folders(guard);
  if (!allowed) return std::unexpected(allowed.error());
  return confine_args(args, *allowed);
}

std::expected<std::shared_ptr<const HeldFolders>, std::string> confine_and_hold(const nlohmann::json& args,
                                                                                std::string_view guard) {
  auto held = open_allowed(guard);
  if (!held) return std::unexpected(held.error());
  if (auto ok = confine_args(args, (*held)->real); !ok) return std::unexpected(ok.error());
  return std::shared_ptr<const HeldFolders>(std::move(*held));
}

// ---- acting on what was checked ----

namespace {

thread_local std::shared_ptr<const HeldFolders> t_active;
thread_local std::shared_ptr<const HeldFolders> t_pending;
thread_local const nlohmann::json* t_pending_args = nullptr;

int open_beneath_syscall(int dir, const std::string& rel) {
  struct open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
}

// One folder step without following a link; a missing folder is made when asked.
int step(int dir, const std::string& name, bool create) {
  int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (next < 0 && errno == ENOTDIR) {
    // O_PATH with O_NOFOLLOW opens a link as itself, which is then "not a folder": tell the two apart.
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    else errno = ENOTDIR;
  }
  return next;
}

// The folder `rel` below `root`, reached with no link on the way; -1 and errno on failure (ELOOP or
// EXDEV: the way leaves through a link).
int open_beneath(int root, const fs::path& rel, bool create) {
  if (rel.empty()) return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  int fd = open_beneath_syscall(root, rel.native());
  if (fd >= 0) return fd;
  const int err = errno;
  if (err != ENOSYS && err != EPERM && err != E2BIG && !(err == ENOENT && create)) {
    errno = err;
    return -1;
  }
  // The kernel lacks openat2 (or a missing folder is to be made): one component at a time.
  int cur = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return -1;
  for (const auto& part : rel) {
    const std::string name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      ::close(cur);
      errno = EXDEV;
      return -1;
    }
    int next = step(cur, name, create);
    const int step_err = errno;
    ::close(cur);
    if (next < 0) {
      errno = step_err;
      return -1;
    }
    cur = next;
  }
  return cur;
}

bool in_data_folder(const fs::path& path) {
  auto home = home_dir();
  if (!home) return false;
  const fs::path data = (*home / ".velora").lexically_normal();
  if (inside(path.lexically_normal(), data)) return true;
  std::error_code ec;
  const fs::path real = real_path(data, ec);
  return !ec && inside(path.lexically_normal(), real);
}

}  // namespace

// A call without folders of its own (one tool calling another) stays inside its caller's.
ConfinedScope::ConfinedScope(std::shared_ptr<const HeldFolders> folders) : previous_(t_active) {
  if (folders) t_active = std::move(folders);
}

ConfinedScope::~ConfinedScope() { t_active = std::move(previous_); }

void set_pending(std::shared_ptr<const HeldFolders> folders, const nlohmann::json* args) {
  t_pending = std::move(folders);
  t_pending_args = t_pending ? args : nullptr;
}

std::shared_ptr<const HeldFolders> take_pending(const nlohmann::json* args) {
  auto folders = std::exchange(t_pending, nullptr);
  const bool same_call = std::exchange(t_pending_args, nullptr) == args;
  return same_call ? folders : nullptr;
}

HeldPath::HeldPath(fs::path path, int folder_fd) : path_(std::move(path)), fd_(folder_fd) {}

HeldPath::HeldPath(HeldPath&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

HeldPath& HeldPath::operator=(HeldPath&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HeldPath::~HeldPath() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<HeldPath, OpenFailure> hold_item(const fs::path& path, bool create_parents) {
  const std::shared_ptr<const HeldFolders> folders = t_active;
  if (!folders || !path.is_absolute() || in_data_folder(path)) return HeldPath(path);
  // The item itself is named as written (a link at the end is acted on as a link); only the way to
  // it is resolved.
  fs::path item = path;
  while (item.has_relative_path() && item.filename().empty()) item = item.parent_path();
  std::string name = item.filename().native();
  fs::path parent = item.parent_path();
  if (name == "." || name == "..") {
    auto real = resolve_real_path(item.native());
    if (!real) return std::unexpected(OpenFailure{0, real.error()});
    name = real->filename().native();
    parent = real->parent_path();
  }
  if (name.empty()) return HeldPath(path);  // the root itself: nothing any tool writes
  auto real_parent = resolve_real_path(parent.native());
  if (!real_parent) return std::unexpected(OpenFailure{0, real_parent.error()});

  for (std::size_t i = 0; i < folders->real.size(); ++i) {
    const fs::path& folder = folders->real[i];
    if (!inside(*real_parent, folder)) continue;
    struct stat st{};
    if (::fstat(folders->fds[i], &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const fs::path rel = real_parent->lexically_relative(folder);
    int dir = open_beneath(folders->fds[i], rel == "." ? fs::path() : rel, create_parents);
    if (dir < 0) {
      const int err = errno;
      if (err == ELOOP || err == EXDEV) {
        // A folder on the way became a link since the check: whatever it leads to, not through it.
        return std::unexpected(OpenFailure{0, outside_text(path.native(), folders->real, *real_parent / name)});
      }
      return std::unexpected(OpenFailure{err, {}});
    }
    return HeldPath(fs::path(fmt::format("/proc/self/fd/{}", dir)) / name, dir);
  }
  // An allowed item that is a file itself is used as it is.
  for (const auto& folder : folders->real)
    if (*real_parent / name == folder) return HeldPath(path);
  return std::unexpected(OpenFailure{0, outside_text(path.native(), folders->real, *real_parent / name)});
}

std::expected<HeldPath, std::string> hold(const fs::path& path, bool create_parents) {
  auto held = hold_item(path, create_parents);
  if (held) return std::move(*held);
  if (!held.error().refusal.empty()) return std::unexpected(std::move(held.error().refusal));
  // The system's words in the one shape its failures reach the agent (and the page words them).
  return std::unexpected(fmt::format("{}: {}", path.native(), velora_base::os_error_text(held.error().error)));
}

namespace {

// The item `rel` below `root` opened with `flags`, no link followed on the way or at its end; -1
// and errno on failure (ELOOP or EXDEV: the way leaves through a link).
int open_item_beneath(int root, const fs::path& rel, int flags) {
  if (rel.empty() || rel == ".") return ::openat(root, ".", flags);
  struct open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
  if (fd >= 0) return fd;
  const int err = errno;
  if (err != ENOSYS && err != EPERM && err != E2BIG) {
    errno = err;
    return -1;
  }
  // The kernel lacks openat2: the folders on the way one at a time, then the item itself.
  const int dir = open_beneath(root, rel.parent_path(), false);
  if (dir < 0) return -1;
  const int item = ::openat(dir, rel.filename().c_str(), flags | O_NOFOLLOW);
  const int item_err = errno;
  ::close(dir);
  if (item < 0 && item_err == ENOTDIR) {
    errno = ELOOP;  // a link at the end, opened with O_DIRECTORY
    return -1;
  }
  errno = item_err;
  return item;
}

}  // namespace

std::expected<int, OpenFailure> open_item(const fs::path& path, int flags) {
  flags |= O_CLOEXEC;
  const std::shared_ptr<const HeldFolders> folders = t_active;
  if (!folders || !path.is_absolute() || in_data_folder(path)) {
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::unexpected(OpenFailure{errno, {}});
    return fd;
  }
  // Links are followed here, once, to learn where the item is now; the opening below follows none.
  auto real = resolve_real_path(path.native());
  if (!real) return std::unexpected(OpenFailure{0, real.error()});
  for (std::size_t i = 0; i < folders->real.size(); ++i) {
    const fs::path& folder = folders->real[i];
    if (!inside(*real, folder)) continue;
    const int fd = open_item_beneath(folders->fds[i], real->lexically_relative(folder), flags);
    if (fd >= 0) return fd;
    const int err = errno;
    // A link swapped in on the way since the resolution: whatever it leads to, not through it.
    if (err == ELOOP || err == EXDEV) return std::unexpected(OpenFailure{0, outside_text(path.native(), folders->real, *real)});
    return std::unexpected(OpenFailure{err, {}});
  }
  return std::unexpected(OpenFailure{0, outside_text(path.native(), folders->real, *real)});
}

std::expected<int, std::string> open_checked(const fs::path& path, int flags) {
  auto fd = open_item(path, flags);
  if (fd) return *fd;
  if (!fd.error().refusal.empty()) return std::unexpected(std::move(fd.error().refusal));
  return std::unexpected(fmt::format("{}: {}", path.native(), velora_base::os_error_text(fd.error().error)));
}

int open_below(int folder_fd, const fs::path& rel, int flags) {
  return open_item_beneath(folder_fd, rel, flags | O_CLOEXEC);
}

std::shared_ptr<const HeldFolders> active() { return t_active; }

FolderHandles handles_of(const HeldFolders& folders) { return {folders.real, folders.fds}; }

std::shared_ptr<const HeldFolders> adopt_folders(std::vector<fs::path> real, std::vector<int> fds) {
  auto held = std::make_shared<HeldFolders>();
  held->fds = std::move(fds);  // closed with `held` whatever follows
  if (real.empty() || real.size() != held->fds.size()) return nullptr;
  for (int fd : held->fds) {
    if (fd < 0) return nullptr;
  }
  held->real = std::move(real);
  return held;
}

// ---- reading what was checked ----

InputFile::InputFile(int fd, const struct ::stat& st) : fd_(fd), st_(st) {}

InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), st_(other.st_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    st_ = other.st_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string InputFile::reach() const { return fmt::format("/proc/self/fd/{}", fd_); }

int InputFile::release() { return std::exchange(fd_, -1); }

std::expected<InputFile, InputFailure> open_input(const fs::path& path) {
  // Non-blocking: a pipe without a writer would hold the open for ever; no terminal is taken.
  auto fd = open_item(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (!fd.error().refusal.empty()) return std::unexpected(InputFailure{InputFailure::Kind::refused, 0, fd.error().refusal});
    const int err = fd.error().error;
    // A socket cannot be opened at all: it is said to be what it is, as a pipe is.
    struct ::stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      return std::unexpected(InputFailure{InputFailure::Kind::not_a_file, err, {}});
    return std::unexpected(InputFailure{InputFailure::Kind::system, err, {}});
  }
  struct ::stat st {};
  if (::fstat(*fd, &st) != 0) {
    const int err = errno;
    ::close(*fd);
    return std::unexpected(InputFailure{InputFailure::Kind::system, err, {}});
  }
  if (S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) {
    ::close(*fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(InputFailure{InputFailure::Kind::system, EISDIR, {}});
    return std::unexpected(InputFailure{InputFailure::Kind::not_a_file, 0, {}});
  }
  // A regular file reads as usual from here on (some file systems honour the flag for them too).
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) (void)::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  return InputFile(*fd, st);
}

std::string not_a_file_text(std::string_view shown) {
  return fmt::format("{} — не файл, а канал или устройство; такие не читаю", shown);
}

std::optional<std::string> reader_failure_text(const InputFailure& failure, std::string_view shown) {
  switch (failure.kind) {
    case InputFailure::Kind::refused:
      return failure.text;
    case InputFailure::Kind::not_a_file:
      return not_a_file_text(shown);
    case InputFailure::Kind::system:
      break;
  }
  return std::nullopt;
}

}  // namespace velora_tools::workspace
