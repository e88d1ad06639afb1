#pragma once
// The workspace guard: when the user lets the agent act unasked only inside certain folders, every
// path-like argument is resolved to its real location and held against those folders.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace velora_tools::workspace {

// The end of every refusal that concerns the folders: the signal that the action needs the user's
// consent. A caller that words a failure of its own passes such a refusal on as it is.
inline constexpr std::string_view kConfirmationText = "Действие требует подтверждения пользователя.";
inline bool is_refusal(std::string_view text) { return text.ends_with(kConfirmationText); }

// The guard text's folders (one per line, trailing CRs dropped), resolved; a refusal text when
// none of them is usable.
std::expected<std::vector<std::filesystem::path>, std::string> allowed_folders(std::string_view guard);

// The arguments of a call that name a path it reads or writes, as the page's permission gate counts
// them too (ui/src/catalog/pathArguments.json, compiled in): text members, lists of texts, and the
// text members of the objects inside a list.
struct PathArguments {
  std::vector<std::string> keys;
  std::vector<std::string> lists;
  std::vector<std::pair<std::string, std::vector<std::string>>> items;
};
const PathArguments& path_arguments();

// Checks every path argument of path_arguments() in that order (the members, then the lists, then
// the lists' objects); the first refusal is the answer.
std::expected<void, std::string> confine_args_to_workspace(const nlohmann::json& args, std::string_view guard);

std::expected<void, std::string> confine_path(std::string_view path, const std::vector<std::filesystem::path>& allowed);

// The real path of an absolute path that may not exist yet: the deepest existing ancestor is
// resolved and the missing tail kept as written ("..") in the missing part is an error).
std::expected<std::filesystem::path, std::string> resolve_real_path(std::string_view path);
// Whether `path` is `folder` or lies below it, component by component (nothing is resolved).
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// ---- acting on what was checked ----
// Between the check and the write a folder on the way may be swapped for a link that leads
// elsewhere. The allowed folders are therefore opened when the guard is read, and a guarded call
// reaches every item it writes, moves or deletes through those descriptors, never by name again.

// The allowed folders of one guard text, held open.
class HeldFolders;

// A failure to reach an item before it is worded: the guard's refusal, or the system's error number.
struct OpenFailure {
  int error = 0;        // 0 when `refusal` holds the guard's text
  std::string refusal;
};

// The check of confine_args_to_workspace; on success the folders it checked against, still open.
std::expected<std::shared_ptr<const HeldFolders>, std::string> confine_and_hold(const nlohmann::json& args,
                                                                                std::string_view guard);

// While it lives, the calling thread acts only inside these folders (hold() below).
class ConfinedScope {
 public:
  explicit ConfinedScope(std::shared_ptr<const HeldFolders> folders);
  ~ConfinedScope();
  ConfinedScope(const ConfinedScope&) = delete;
  ConfinedScope& operator=(const ConfinedScope&) = delete;

 private:
  std::shared_ptr<const HeldFolders> previous_;
};

// The precheck leaves the held folders for the call that follows on the same thread with these very
// arguments; any other call finds nothing (and clears what was left).
void set_pending(std::shared_ptr<const HeldFolders> folders, const nlohmann::json* args);
std::shared_ptr<const HeldFolders> take_pending(const nlohmann::json* args);

// An item reached through its parent folder's descriptor: `path()` is what the system calls get.
class HeldPath {
 public:
  explicit HeldPath(std::filesystem::path path, int folder_fd = -1);
  HeldPath(HeldPath&& other) noexcept;
  HeldPath& operator=(HeldPath&& other) noexcept;
  HeldPath(const HeldPath&) = delete;
  HeldPath& operator=(const HeldPath&) = delete;
  ~HeldPath();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Outside a guarded call, or for the program's own data folder: the path itself. Inside one: the
// parent folder is opened beneath the allowed folder held since the check, no link followed on the
// way (missing folders made on the way when `create_parents`), and the item is named through it; a
// way that now leaves the allowed folders is refused with the guard's text.
std::expected<HeldPath, std::string> hold(const std::filesystem::path& path, bool create_parents = false);

// hold() before its failure is worded: the guard's refusal, or the system's error number.
std::expected<HeldPath, OpenFailure> hold_item(const std::filesystem::path& path, bool create_parents = false);

// An existing item opened for what it holds, as the check saw it. Inside a guarded call its real
// path is resolved now and must lie in an allowed folder; it is then opened beneath that folder's
// descriptor held since the check, following no link at all, so a link swapped in on the way
// after the resolution ends in the guard's refusal, never elsewhere. Outside one (or in the
// program's own data folder) it is opened by its name. `flags` go to the opening (O_CLOEXEC is
// always added); the descriptor is the caller's to close.
std::expected<int, std::string> open_checked(const std::filesystem::path& path, int flags);
// open_checked before its failure is worded.
std::expected<int, OpenFailure> open_item(const std::filesystem::path& path, int flags);

// The item `rel` below the open folder `folder_fd`, opened with `flags` (O_CLOEXEC added), no link
// followed on the way or at its end and nothing above the folder reached: for walks, which open
// what they list through the folder they started from. -1 and errno on failure (ELOOP or EXDEV: the
// way meets a link).
int open_below(int folder_fd, const std::filesystem::path& rel, int flags);

// The folders the calling thread acts in (null outside a guarded call): a call that hands its work
// to other threads gives them these (ConfinedScope), so they act only there too.
std::shared_ptr<const HeldFolders> active();

// Held folders handed to another process that acts for the call (a reader worker): their real
// paths and descriptors, in the guard's order. The descriptors stay the folders' own.
struct FolderHandles {
  std::vector<std::filesystem::path> real;
  std::vector<int> fds;
};
FolderHandles handles_of(const HeldFolders& folders);
// The other side: folders received that way, their descriptors taken over (closed with them). Null,
// and every descriptor closed, when the two lists do not match.
std::shared_ptr<const HeldFolders> adopt_folders(std::vector<std::filesystem::path> real, std::vector<int> fds);

// ---- reading what was checked ----

// An existing file opened for reading: the descriptor (closed with the object) and what one fstat
// of it said.
class InputFile {
 public:
  InputFile(int fd, const struct ::stat& st);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();
  int fd() const { return fd_; }
  const struct ::stat& stat() const { return st_; }
  // A name that reaches this very file, for a library that opens by name: whatever happens to the
  // path afterwards, it leads to what was opened and checked.
  std::string reach() const;
  // The descriptor becomes the caller's.
  int release();

 private:
  int fd_ = -1;
  struct ::stat st_ {};
};

// Why open_input gives no file.
struct InputFailure {
  enum class Kind { system, not_a_file, refused };
  Kind kind = Kind::system;
  int error = 0;     // system: the system's error number (EISDIR for a folder)
  std::string text;  // refused: the guard's refusal
};

// The one way the tools open a user's file for reading: as open_checked does (inside a guarded
// call beneath the held folder, following no link after the real path was resolved), without
// waiting for a pipe's writer or taking a terminal, and looked at once on the descriptor. A pipe,
// a device or a socket is not_a_file and nothing is read from it; a folder is EISDIR.
std::expected<InputFile, InputFailure> open_input(const std::filesystem::path& path);

// The tools' sentence for a pipe, a device or a socket named as a file to read.
std::string not_a_file_text(std::string_view shown);

// What the readers answer to two of open_input's failures: the guard's refusal as it is, and
// not_a_file_text(shown) for a pipe, a device or a socket. Nothing for the system's error number,
// which each reader words for what it reads.
std::optional<std::string> reader_failure_text(const InputFailure& failure, std::string_view shown);

}  // namespace velora_tools::workspace
