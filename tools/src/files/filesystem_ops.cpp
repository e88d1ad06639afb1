// copy_file, move_file, rename_file and create_directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "files/filetools_common.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/filesystem.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::filesystem {

namespace fd = velora_tools::filetools_detail;
using nlohmann::json;

namespace {

constexpr std::string_view kSameFile = "Источник и назначение — один и тот же файл";

struct Pair {
  std::filesystem::path from, to;
};

std::expected<Pair, std::string> read_pair(const json& args) {
  auto from_raw = args::string_arg(args, "from");
  if (!from_raw) return std::unexpected(from_raw.error());
  auto from = args::absolute(*from_raw);
  if (!from) return std::unexpected(from.error());
  auto to_raw = args::string_arg(args, "to");
  if (!to_raw) return std::unexpected(to_raw.error());
  auto to = args::absolute(*to_raw);
  if (!to) return std::unexpected(to.error());
  return Pair{*from, *to};
}

// The source must be a file that can be copied before anything at the destination is touched.
std::optional<std::string> check_copy_source(const std::filesystem::path& from) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return fd::last_os_error();
  if (S_ISDIR(st.st_mode)) {
    return fmt::format("{} — папка, а copy_file копирует только файлы. Создайте папку назначения "
                       "(create_directory) и скопируйте в неё файлы по одному",
                       fd::path_text(from));
  }
  if (!S_ISREG(st.st_mode)) return fd::not_a_source_text(from);
  if (::access(from.c_str(), R_OK) != 0) return fd::last_os_error();
  return std::nullopt;
}

// Whether `path` (which need not exist yet) is the existing folder `folder` or lies below it, both resolved.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code ec;
  const auto real_folder = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  const auto real_path = workspace::resolve_real_path(path.lexically_normal().native());
  return real_path && workspace::inside(*real_path, real_folder);
}

}  // namespace

bool same_existing_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea, eb;
  const auto ca = std::filesystem::canonical(a, ea);
  const auto cb = std::filesystem::canonical(b, eb);
  if (ea || eb) return false;
  return ca == cb;
}

ChangeResult copy_file(const json& args, const cancel::CancelGuardPtr& guard) {
  auto pair = read_pair(args);
  if (!pair) return std::unexpected(pair.error());
  if (same_existing_file(pair->from, pair->to)) return std::unexpected(std::string(kSameFile));
  if (auto bad = check_copy_source(pair->from)) return std::unexpected(*bad);
  if (same_existing_file(pair->from, pair->to.lexically_normal())) return std::unexpected(std::string(kSameFile));
  if (auto parent = args::ensure_parent(pair->to); !parent) return std::unexpected(parent.error());
  if (same_existing_file(pair->from, pair->to)) return std::unexpected(std::string(kSameFile));
  auto backup_id = fd::copy_into_place(pair->from, pair->to, "copy_file", guard);
  if (!backup_id) return std::unexpected(backup_id.error());
  return dispatch::FileChange{fd::path_text(pair->to), *backup_id, nullptr};
}

ChangeResult move_file(const json& args, const cancel::CancelGuardPtr& guard) {
  auto pair = read_pair(args);
  if (!pair) return std::unexpected(pair.error());
  if (same_existing_file(pair->from, pair->to)) return std::unexpected(std::string(kSameFile));
  if (auto refusal = backup::refuse_store_source(pair->from)) return std::unexpected(*refusal);
  if (auto refusal = backup::refuse_store_target(pair->to)) return std::unexpected(*refusal);
  struct stat src {};
  if (::lstat(pair->from.c_str(), &src) != 0) return std::unexpected(fd::last_os_error());
  // Before any folder is made on the way: those would be made inside the source.
  if (S_ISDIR(src.st_mode) && lies_within(pair->to, pair->from)) {
    return std::unexpected(fmt::format("Папку {} нельзя переместить внутрь неё самой: {} лежит в ней",
                                       fd::path_text(pair->from), fd::path_text(pair->to)));
  }
  // "dir/y/../b.txt" with y missing resolves to nothing until y is made, and then may be the source
  // itself: backing that "destination" up would move the source into the store and leave the move to fail.
  if (same_existing_file(pair->from, pair->to.lexically_normal())) return std::unexpected(std::string(kSameFile));
  if (auto parent = args::ensure_parent(pair->to); !parent) return std::unexpected(parent.error());
  if (same_existing_file(pair->from, pair->to)) return std::unexpected(std::string(kSameFile));

  // Across volumes a rename cannot work; find that out before the destination is backed up, so a
  // folder that cannot be moved there leaves the destination alone.
  struct stat dst_dir {};
  const auto to_parent = pair->to.parent_path();
  const bool cross_volume = ::stat(to_parent.c_str(), &dst_dir) == 0 && dst_dir.st_dev != src.st_dev;
  if (cross_volume) {
    if (S_ISDIR(src.st_mode)) return std::unexpected(fd::os_error_text(EXDEV));
    if (auto bad = check_copy_source(pair->from)) return std::unexpected(*bad);
    auto held_from = workspace::hold(pair->from);
    if (!held_from) return std::unexpected(held_from.error());
    auto backup_id = fd::copy_into_place(pair->from, pair->to, "move_file", guard);
    if (!backup_id) return std::unexpected(backup_id.error());
    if (::unlink(held_from->path().c_str()) != 0) return std::unexpected(fd::last_os_error());
    return dispatch::FileChange{fd::path_text(pair->to), *backup_id, nullptr};
  }

  auto backup_id = fd::move_into_place(pair->from, pair->to, "move_file");
  if (!backup_id) return std::unexpected(backup_id.error());
  return dispatch::FileChange{fd::path_text(pair->to), *backup_id, nullptr};
}

ChangeResult rename_file(const json& args) {
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto path = args::absolute(*raw);
  if (!path) return std::unexpected(path.error());
  auto given_name = args::string_arg(args, "new_name");
  if (!given_name) return std::unexpected(given_name.error());
  // A name in the listing's shown form stands for its bytes, as a path does; a separator among those
  // bytes (a backslash too, "\x5C" included) would name another folder.
  const std::string new_name = args::unescape_path(*given_name);
  if (new_name.find('/') != std::string::npos || new_name.find('\\') != std::string::npos)
    return std::unexpected("new_name не должен содержать путь");
  if (new_name.find('\0') != std::string::npos) return std::unexpected(std::string(args::kNulInPathText));
  if (auto store = app_subdir("backups")) {
    if (auto refusal = backup::refuse_source_at(*store, *path)) return std::unexpected(*refusal);
  }
  if (!path->has_parent_path() || path->parent_path() == *path || path->relative_path().empty())
    return std::unexpected("Нет родительского каталога");
  const auto target = path->parent_path() / new_name;
  if (auto refusal = backup::refuse_store_target(target)) return std::unexpected(*refusal);
  // The item must exist before anything at the new name is moved aside.
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return std::unexpected(fd::last_os_error());

  std::optional<std::string> backup_id;
  if (!same_existing_file(*path, target)) {
    auto guarded = backup::guard_replace(target, "rename_file");
    if (!guarded) return std::unexpected(guarded.error());
    backup_id = *guarded;
  }
  auto held_from = workspace::hold(*path);
  if (!held_from) return std::unexpected(held_from.error());
  auto held_to = workspace::hold(target);
  if (!held_to) return std::unexpected(held_to.error());
  if (::rename(held_from->path().c_str(), held_to->path().c_str()) != 0) return std::unexpected(fd::last_os_error());
  return dispatch::FileChange{fd::path_text(target), backup_id, nullptr};
}

std::expected<std::string, std::string> create_directory(const json& args) {
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto path = args::absolute(*raw);
  if (!path) return std::unexpected(path.error());
  if (auto refusal = backup::refuse_store_target(*path)) return std::unexpected(*refusal);
  if (cancel::stopped()) return std::unexpected(std::string(cancel::kStoppedText));
  if (auto made = fd::make_folders(*path); !made) return std::unexpected(made.error());
  return fd::path_text(*path);
}

}  // namespace velora_tools::filesystem
