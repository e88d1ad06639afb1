#pragma once
// The workspace guard: when the user lets the agent act unasked only inside certain folders, every
// path-like argument is resolved to its real location and held against those folders.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_tools::workspace {

// The guard text's folders (one per line, trailing CRs dropped), resolved; a refusal text when
// none of them is usable.
std::expected<std::vector<std::filesystem::path>, std::string> allowed_folders(std::string_view guard);

// Checks "path", "from", "to", "destination", "output", "cwd", and the string elements of
// "paths" and "attachments"; the first refusal is the answer.
std::expected<void, std::string> confine_args_to_workspace(const nlohmann::json& args, std::string_view guard);

std::expected<void, std::string> confine_path(std::string_view path, const std::vector<std::filesystem::path>& allowed);

// The real path of an absolute path that may not exist yet: the deepest existing ancestor is
// resolved and the missing tail kept as written ("..") in the missing part is an error).
std::expected<std::filesystem::path, std::string> resolve_real_path(std::string_view path);

// ---- acting on what was checked ----
// Between the check and the write a folder on the way may be swapped for a link that leads
// elsewhere. The allowed folders are therefore opened when the guard is read, and a guarded call
// reaches every item it writes, moves or deletes through those descriptors, never by name again.

// The allowed folders of one guard text, held open.
class HeldFolders;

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

// An existing item opened for what it holds, as the check saw it. Inside a guarded call its real
// path is resolved now and must lie in an allowed folder; it is then opened beneath that folder's
// descriptor held since the check, following no link at all, so a link swapped in on the way
// after the resolution ends in the guard's refusal, never elsewhere. Outside one (or in the
// program's own data folder) it is opened by its name. `flags` go to the opening (O_CLOEXEC is
// always added); the descriptor is the caller's to close.
std::expected<int, std::string> open_checked(const std::filesystem::path& path, int flags);

}  // namespace velora_tools::workspace
