// The agent tools over the backup store: delete_file, list_file_backups and restore_file_backup.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "backup/backup_detail.hpp"
#include "runtime/core_text.hpp"
#include "velora_base/disk_full.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/workspace.hpp"

namespace fs = std::filesystem;

namespace velora_tools::backup {

namespace {

constexpr std::string_view kDeletedNote = "Перемещено в резервное хранилище; restore_file_backup вернёт на место";
constexpr std::size_t kDefaultLimit = 20;
constexpr std::size_t kMaxLimit = 100;

// A member that is a string with something besides white space in it.
std::optional<std::string> optional_text(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const std::string& value = it->get_ref<const std::string&>();
  if (core_text::trim_ws(value).empty()) return std::nullopt;
  return value;
}

std::size_t list_limit(const nlohmann::json& args) {
  if (!args.is_object()) return kDefaultLimit;
  auto it = args.find("limit");
  if (it == args.end()) return kDefaultLimit;
  std::uint64_t value;
  if (it->is_number_unsigned()) {
    value = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return kDefaultLimit;
  }
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(value, 1, kMaxLimit));
}

// Paths on Linux differ by letter case, so the restore target is compared exactly (only "." steps
// and repeated or trailing slashes are folded).
std::string exact_form(const fs::path& path) {
  std::string s = path.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// ---- the file a journal line names ----
//
// A line in the shown form names the bytes it stands for. A line of an earlier build holds the
// lossy text of the path (each byte outside UTF-8 became U+FFFD): it names every file whose lossy
// text it is, which is one file unless it holds U+FFFD.

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// More files than this fitting one line say no more than two do: the line names no one file.
constexpr std::size_t kMaxOwners = 10;

std::string lossy_text(const fs::path& path) { return core_text::lossy_utf8(path.native()); }

bool is_lossy(const Entry& e) { return e.name_form == NameForm::lossy; }

// The names of the folders an earlier build's lines pass through, as that build spelled them: each
// folder read once in a call, keeping only the names whose lossy text holds U+FFFD (no other name
// can stand for a component that holds it).
class LossyNames {
 public:
  const std::vector<std::string>* spelled(const fs::path& folder, const std::string& piece) {
    auto [at, fresh] = folders_.try_emplace(folder.native());
    if (fresh) {
      if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
          const std::string_view name = e->d_name;
          if (name == "." || name == "..") continue;
          std::string lossy = core_text::lossy_utf8(name);
          if (lossy.find(kReplacement) != std::string::npos) at->second[std::move(lossy)].emplace_back(name);
        }
        ::closedir(dir);
      }
    }
    const auto names = at->second.find(piece);
    return names == at->second.end() ? nullptr : &names->second;
  }

 private:
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>> folders_;
};

// The existing items whose lossy text is the earlier build's `line` (up to kMaxOwners + 1 of them).
// Only a component holding U+FFFD may stand for several names.
std::vector<fs::path> lossy_owners(std::string_view line, LossyNames& names) {
  const fs::path normal = fs::path(std::string(line)).lexically_normal();
  if (!normal.is_absolute()) return {};
  std::vector<fs::path> ways{normal.root_path()};
  for (const fs::path& part : normal.relative_path()) {
    const std::string& piece = part.native();
    if (piece.empty()) continue;
    std::vector<fs::path> next;
    for (const fs::path& way : ways) {
      if (piece.find(kReplacement) == std::string::npos) {
        next.push_back(way / piece);
      } else if (const auto* spelled = names.spelled(way, piece)) {
        for (const std::string& name : *spelled) {
          if (next.size() > kMaxOwners) break;
          next.push_back(way / name);
        }
      }
    }
    ways = std::move(next);
  }
  std::erase_if(ways, [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) != 0;
  });
  return ways;
}

// The file an entry belongs to, as every tool takes a path back: a shown line as it is; an earlier
// build's line as the one existing file it fits, else as its own text (all that is known then).
std::string shown_owner(const Entry& e, LossyNames& names) {
  if (!is_lossy(e)) return e.original_path;
  if (e.original_path.find(kReplacement) != std::string::npos) {
    if (const auto owners = lossy_owners(e.original_path, names); owners.size() == 1)
      return detail::path_text(owners.front());
  }
  return args::shown_path(e.original_path);
}

std::string not_its_file(const std::string& owner) {
  return fmt::format("path не совпадает с файлом этой копии — она принадлежит {}", owner);
}

// Nothing when the entry's version belongs to the file at `path`; otherwise the refusal. A version is
// never put onto a file whose bytes its line does not name, and an earlier build's line that fits
// several files is given to none of them.
std::optional<std::string> refuse_foreign_restore(const Entry& entry, const fs::path& path) {
  LossyNames names;
  if (!is_lossy(entry)) {
    if (exact_form(path) == exact_form(fs::path(args::unescape_path(entry.original_path)))) return std::nullopt;
    return not_its_file(entry.original_path);
  }
  if (exact_form(lossy_text(path)) != exact_form(fs::path(entry.original_path)))
    return not_its_file(shown_owner(entry, names));
  // Text without U+FFFD is the file's own bytes.
  if (entry.original_path.find(kReplacement) == std::string::npos) return std::nullopt;
  const std::vector<fs::path> owners = lossy_owners(entry.original_path, names);
  if (owners.size() > 1) {
    std::string listed;
    for (std::size_t i = 0; i < owners.size() && i < kMaxOwners; ++i) {
      if (i > 0) listed += ", ";
      listed += detail::path_text(owners[i]);
    }
    if (owners.size() > kMaxOwners) listed += " и другим";
    return fmt::format(
        "Копия {} записана прежней версией программы, и её имя {} подходит сразу к нескольким файлам: {}. Чья она, "
        "не установить — на место её не вернуть",
        entry.id, args::shown_path(entry.original_path), listed);
  }
  // The one file that fits is another: the path given is only spelled like it.
  if (owners.size() == 1 && exact_form(owners.front()) != exact_form(path)) {
    return not_its_file(detail::path_text(owners.front()));
  }
  return std::nullopt;
}

}  // namespace

std::expected<nlohmann::json, std::string> delete_file(const nlohmann::json& args) {
  auto store = store_root();
  if (!store) return std::unexpected(store.error());
  const std::int64_t now = now_seconds();
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto path = args::absolute(*raw);
  if (!path) return std::unexpected(path.error());

  if (auto refusal = refuse_source_at(*store, *path)) return std::unexpected(*refusal);
  struct stat st{};
  if (::lstat(path->c_str(), &st) != 0) {
    return std::unexpected(fmt::format("Не найдено: {}", detail::path_text(*path)));
  }
  if (!S_ISDIR(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return std::unexpected(read_only_refusal(*path, "удалять его"));
  }

  // A stopped call deletes nothing.
  if (cancel::stopped()) return std::unexpected(std::string(cancel::kStoppedText));
  std::expected<Entry, std::string> entry;
  {
    auto held = lock();
    entry = snapshot(*store, *path, "delete_file", now);
  }
  if (!entry) return std::unexpected(entry.error());
  nlohmann::json result = nlohmann::json::object();
  result["backup_id"] = entry->id;
  result["deleted"] = entry->original_path;
  result["kind"] = entry->kind;
  result["note"] = kDeletedNote;
  return result;
}

std::expected<nlohmann::json, std::string> list_backups(const nlohmann::json& args) {
  auto store = store_root();
  if (!store) return std::unexpected(store.error());
  auto held = lock();
  std::vector<Entry> entries = read_journal(*store);

  if (auto raw = optional_text(args, "path")) {
    auto path = args::absolute(*raw);
    if (!path) return std::unexpected(path.error());
    const std::string wanted = normalized_text(detail::path_text(*path));
    // An earlier build's line is compared as it was written: with the lossy text of the path.
    const std::string wanted_lossy = normalized_text(lossy_text(*path));
    std::erase_if(entries, [&](const Entry& e) {
      return normalized_text(e.original_path) != (is_lossy(e) ? wanted_lossy : wanted);
    });
  }

  // Newest first; of two backups taken in the same second, the later journal line first.
  std::reverse(entries.begin(), entries.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.created_at > b.created_at; });
  const std::size_t total = entries.size();
  entries.resize(std::min(total, list_limit(args)));

  nlohmann::json backups = nlohmann::json::array();
  std::unordered_map<std::string, std::string> owners;  // an earlier build's line: the file it names
  LossyNames names;
  for (const Entry& e : entries) {
    nlohmann::json item = nlohmann::json::object();
    item["backup_id"] = e.id;
    item["bytes"] = e.bytes;
    item["kind"] = e.kind;
    item["operation"] = e.operation;
    if (is_lossy(e)) {
      auto [at, fresh] = owners.try_emplace(e.original_path);
      if (fresh) at->second = shown_owner(e, names);
      item["path"] = at->second;
    } else {
      item["path"] = e.original_path;
    }
    item["time"] = format_time(e.created_at);
    backups.push_back(std::move(item));
  }
  nlohmann::json result = nlohmann::json::object();
  result["backups"] = std::move(backups);
  result["count"] = entries.size();
  result["total"] = total;
  return result;
}

std::expected<dispatch::FileChange, std::string> restore_backup(const nlohmann::json& args,
                                                               const cancel::CancelGuardPtr& guard) {
  // The copies below (out of the store, and of the current version into it) follow this call's stop
  // alone: an undo run for a stopped call, which gives no guard, goes to its end.
  cancel::CallScope call(guard);
  const std::string stopped(cancel::kStoppedText);
  auto store = store_root();
  if (!store) return std::unexpected(store.error());
  const std::int64_t now = now_seconds();
  auto backup_id = args::string_arg(args, "backup_id");
  if (!backup_id) return std::unexpected(backup_id.error());
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto path_or = args::absolute(*raw);
  if (!path_or) return std::unexpected(path_or.error());
  const fs::path path = *path_or;

  auto held = lock();
  const std::vector<Entry> entries = read_journal(*store);
  auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == *backup_id; });
  if (found == entries.end()) {
    return std::unexpected(fmt::format("Резервная копия {} не найдена. Список — в list_file_backups", *backup_id));
  }
  const Entry entry = *found;
  if (auto refusal = refuse_foreign_restore(entry, path)) return std::unexpected(*refusal);

  auto files = files_dir(*store);
  if (!files) return std::unexpected(files.error());
  auto item = detail::stored_item(*files, entry.id);
  struct stat st{};
  if (!item || ::lstat(item->c_str(), &st) != 0) {
    return std::unexpected(fmt::format("Копия {} уже вытеснена при очистке хранилища и недоступна", *backup_id));
  }

  // A copy cut short (a kill or a full volume while it was stored) is not handed back as the old version.
  if (entry.kind != "directory" && static_cast<std::uint64_t>(st.st_size) != entry.bytes) {
    return std::unexpected(fmt::format("Копия {} повреждена: в хранилище {} байт вместо {}; вернуть её нельзя",
                                       *backup_id, st.st_size, entry.bytes));
  }

  if (auto parent = args::ensure_parent(path); !parent) return std::unexpected(parent.error());

  if (cancel::stopped()) return std::unexpected(stopped);
  // In a guarded call the folder is the one the guard checked, held open; the copy goes beside the file.
  auto held_path = workspace::hold(path);
  if (!held_path) return std::unexpected(held_path.error());
  const fs::path& at = held_path->path();
  sweep_stale_temporaries(at.parent_path());
  const std::string temp_name = fmt::format(".velora-restore-{}.tmp", detail::random_hex8());
  const fs::path temp = at.parent_path() / temp_name;
  // Entered before the copy begins and left only once the copy is in place or gone: an undo killed
  // half-way through a large file leaves nothing that the next start does not remove.
  TemporaryRecord recorded;
  recorded.enter(temp);
  std::optional<std::string> copy_error;
  if (entry.kind == "directory") {
    if (auto copied = copy_directory(*item, temp); !copied) copy_error = copied.error();
  } else if (std::error_code ec = detail::copy_file_synced(*item, temp)) {
    copy_error = detail::copy_failure(ec);
  }
  // Stopped while it copied or right after: nothing of the restore is left, and nothing is replaced.
  if (!copy_error && cancel::stopped()) copy_error = stopped;
  if (copy_error) {
    detail::remove_quietly(temp);
    if (*copy_error == stopped) return std::unexpected(stopped);
    // The copy goes beside the file: a full disk there is the file's volume.
    if (velora_base::is_disk_full(std::string_view(*copy_error)))
      return std::unexpected(velora_base::disk_full_text(detail::path_text(path)));
    return std::unexpected(fmt::format("Не удалось достать копию из хранилища: {}", *copy_error));
  }

  // The current version is backed up where it stands and the restored copy then takes its place in
  // one rename, so the path holds the old or the restored version at every moment, whatever happens.
  std::optional<std::string> displaced;
  bool replace_folder = entry.kind == "directory";
  if (::lstat(at.c_str(), &st) == 0) {
    replace_folder = replace_folder || S_ISDIR(st.st_mode);
    auto current = keep_copy(*store, path, "restore_file_backup", now);
    if (!current) {
      detail::remove_quietly(temp);
      return std::unexpected(current.error());
    }
    if (cancel::stopped()) {
      detail::drop_version(*store, current->id);
      detail::remove_quietly(temp);
      return std::unexpected(stopped);
    }
    displaced = current->id;
  } else {
    replace_folder = false;
  }

  std::error_code ec;
  if (replace_folder) {
    // A rename cannot replace a folder (or put one over a file): swap the two names in one step, then
    // drop the displaced item, which is already in the store.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE) == 0) {
      detail::remove_quietly(temp);
    } else if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the swap: the current item goes first (its backup is complete).
      detail::remove_quietly(at);
      fs::rename(temp, at, ec);
    } else {
      ec = std::error_code(errno, std::generic_category());
    }
  } else {
    fs::rename(temp, at, ec);
  }
  if (ec) {
    return std::unexpected(fmt::format("Копия подготовлена в {}, но не встала на место: {}",
                                       detail::path_text(path.parent_path() / temp_name),
                                       ec.message()));
  }
  return dispatch::FileChange{detail::path_text(path), displaced, nullptr};
}

}  // namespace velora_tools::backup
