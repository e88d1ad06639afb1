// extract_archive: ZIP and 7z unpacked by a reader worker through libarchive (unpack.cpp), RAR by
// an outside unpacker, each into a staging folder inside the destination; the program moves the
// staged files into place, each file it replaces backed up first. Nothing is ever written outside
// the destination: unsafe entry names are refused, links are never created in the destination, and
// no path through an existing symbolic link in the destination is written.

#include <fcntl.h>
#include <malloc.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "archives/entry_paths.hpp"
#include "files/filetools_common.hpp"
#include "velora_tools/archives.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/child_process.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::filesystem {

namespace fs = std::filesystem;
namespace fd = velora_tools::filetools_detail;
using nlohmann::json;

std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

std::string too_many_entries_error(std::uint64_t limit, std::optional<std::uint64_t> entries) {
  return fmt::format(
      "Архив не распакован: в нём больше {} записей{}. Это предел распаковки — он защищает диск от "
      "архивов-бомб; обычные архивы в него укладываются. Ничего не распаковано. Если архив нужен целиком, "
      "человек может распаковать его своим архиватором.",
      grouped(limit), entries ? fmt::format(" (в нём {})", grouped(*entries)) : std::string());
}

std::string too_large_error(std::uint64_t limit, const std::optional<fs::path>& destination) {
  constexpr std::uint64_t kGiB = 1ull << 30, kMiB = 1ull << 20;
  std::string amount;
  if (limit >= kGiB && limit % kGiB == 0) amount = grouped(limit / kGiB) + " ГБ";
  else if (limit < kMiB) amount = grouped(limit) + " байт";
  else amount = grouped((limit + kMiB - 1) / kMiB) + " МБ";
  const std::string middle =
      destination ? fmt::format(" Часть файлов уже распакована в {} — недописанный файл удалён.", fd::path_text(*destination))
                  : std::string(" Ничего не распаковано.");
  return fmt::format(
      "Архив не распакован: распакованные файлы заняли бы больше {}. Это предел распаковки — он защищает диск "
      "от архивов-бомб, которые из маленького файла разворачиваются в терабайты.{} Если архив нужен целиком, "
      "человек может распаковать его своим архиватором.",
      amount, middle);
}

std::string damaged_entry_error(const fs::path& archive, std::string_view entry, std::uint64_t declared) {
  return fmt::format("Архив {} повреждён: запись «{}» разворачивается больше, чем объявлено в архиве ({} байт), и не распакована",
                     args::shown_path(archive.native()), fd::utf8_lossy(entry), grouped(declared));
}

namespace {

// Valid UTF-8 that no one would give as a name: a private-use or unassigned character, a digit of
// another script, an ideograph of the rare extension A, or characters of two scripts (the Chinese,
// Japanese and Korean ones taken as one).
bool implausible_name(std::string_view utf8) {
  std::optional<int> script;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(utf8.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(utf8.data(), i, n, c);
    if (c < 0x80) continue;
    if (c < 0 || !u_isdefined(c) || u_charType(c) == U_PRIVATE_USE_CHAR || u_charDigitValue(c) >= 0) return true;
    if (c >= 0x3400 && c <= 0x4DBF) return true;
    UErrorCode error = U_ZERO_ERROR;
    int s = uscript_getScript(c, &error);
    if (U_FAILURE(error) || s == USCRIPT_COMMON || s == USCRIPT_INHERITED) continue;
    if (s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA || s == USCRIPT_HANGUL || s == USCRIPT_BOPOMOFO) s = USCRIPT_HAN;
    if (script && *script != s) return true;
    script = s;
  }
  return false;
}

}  // namespace

std::string decode_entry_name(std::string_view bytes, bool utf8_flag) {
  const bool utf8 = documents::is_valid_utf8(bytes);
  if (utf8 && (utf8_flag || !implausible_name(bytes))) return std::string(bytes);
  std::string dos = documents::decode_with_bom(bytes, documents::Codec::ibm866);
  std::string win = documents::decode_with_bom(bytes, documents::Codec::windows1251);
  std::string best = documents::reads_more_russian(win, dos) ? std::move(win) : std::move(dos);
  if (utf8 && !documents::reads_as_russian(best)) return std::string(bytes);
  return best;
}

std::optional<fs::path> safe_entry_path(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  fs::path out;
  std::size_t start = 0;
  bool any = false;
  while (start <= text.size()) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string part = text.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find(':') != std::string::npos) return std::nullopt;
    out /= part;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

namespace {

using cancel::kStoppedText;
using detail::free_of_links;
using detail::unsafe_path_text;

struct Tally {
  std::uint64_t files_written = 0;
  std::uint64_t replaced_total = 0;
  json replaced = json::array();
  std::uint64_t skipped_total = 0;
  json skipped = json::array();

  void note_replacement(const std::optional<std::string>& id, const fs::path& target) {
    if (!id) return;
    if (replaced.size() < kReplacedListed) replaced.push_back({{"backup_id", *id}, {"path", fd::path_text(target)}});
    ++replaced_total;
  }
  // An entry that put no file in the destination (a link, a device, a pipe without data): named, so
  // an answer without it is never taken for the whole archive.
  void note_skipped(const std::string& name) {
    if (skipped.size() < kReplacedListed) skipped.push_back(args::shown_path(name));
    ++skipped_total;
  }
  json result(const fs::path& destination) const {
    json out = {{"destination", fd::path_text(destination)},
                {"files_written", files_written},
                {"replaced", replaced},
                {"replaced_total", replaced_total}};
    if (skipped_total > 0) {
      out["skipped"] = skipped;
      out["skipped_total"] = skipped_total;
    }
    return out;
  }
};

std::string random_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// What the moving of staged files put in the destination, taken back when the call is stopped:
// files it made are removed, files it replaced get their old version back from the backup store,
// and the folders it made go when nothing else is in them.
class Undo {
 public:
  // A call that cannot be stopped keeps no record: an archive of many small files pays nothing.
  explicit Undo(bool needed) : needed_(needed) {}

  // Before the folders of `rel_folder` below the destination are made: those missing now are ours.
  void note_folders(const fs::path& destination, const fs::path& rel_folder) {
    if (!needed_) return;
    fs::path at = destination, rel;
    for (const auto& part : rel_folder) {
      at /= part;
      rel /= part;
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) add('d', rel, {});
    }
  }
  void note_file(const fs::path& rel, const std::optional<std::string>& backup_id, bool created) {
    if (!needed_) return;
    if (backup_id) add('r', rel, *backup_id);
    else if (created) add('f', rel, {});
  }

  // Latest first: a file before the folder it was put in. The undo of a stopped call is work no
  // stop cuts short.
  void run(const fs::path& destination) const {
    cancel::CallScope whole(nullptr);
    for (auto it = starts_.rbegin(); it != starts_.rend(); ++it) {
      const char kind = records_[*it];
      const char* rel = records_.data() + *it + 1;
      const fs::path target = destination / rel;
      if (kind == 'r') {
        const char* id = rel + std::strlen(rel) + 1;
        // The path argument is read in its shown form, as any tool's is.
        (void)backup::restore_backup({{"backup_id", std::string(id)}, {"path", fd::path_text(target)}});
      } else if (auto held = workspace::hold(target)) {
        if (kind == 'f') ::unlink(held->path().c_str());
        else ::rmdir(held->path().c_str());
      }
    }
  }

 private:
  // Each record is its kind (a folder or a file made, a file replaced), its path below the
  // destination and, for a replaced file, its backup id, each ended by a zero byte: one buffer for
  // an archive of a hundred thousand files rather than as many allocations.
  void add(char kind, const fs::path& rel, std::string_view id) {
    starts_.push_back(records_.size());
    records_ += kind;
    records_ += rel.native();
    records_ += '\0';
    records_ += id;
    records_ += '\0';
  }
  bool needed_;
  std::string records_;
  std::vector<std::size_t> starts_;
};

// The staging folder as the unpackers write into it. In a guarded call its name goes through the
// destination held since the check, so a destination swapped for a link while they unpack cannot
// send their files elsewhere; the descriptor is named by this process's number, which an outside
// unpacker (a child of ours) can follow too.
struct HeldStaging {
  workspace::HeldPath held;
  fs::path path;
};

std::expected<HeldStaging, std::string> hold_staging(const fs::path& staging) {
  auto held = workspace::hold(staging);
  if (!held) return std::unexpected(held.error());
  fs::path path = held->path();
  static constexpr std::string_view kSelf = "/proc/self/";
  if (const std::string& text = path.native(); text.starts_with(kSelf))
    path = fmt::format("/proc/{}/{}", ::getpid(), text.substr(kSelf.size()));
  return HeldStaging{std::move(*held), std::move(path)};
}

// A staging folder of one call, inside the destination: held through the folders the call holds,
// entered in the ledger of writes in flight (a program ended meanwhile leaves it to the sweep of
// the next start), and removed with all it still holds when the call is done with it.
class StagingFolder {
 public:
  static std::expected<StagingFolder, std::string> make(const fs::path& destination) {
    auto made = staging_dir(destination);
    if (!made) return std::unexpected(made.error());
    auto held = hold_staging(*made);
    if (!held) {
      remove_quietly(*made);
      return std::unexpected(held.error());
    }
    auto record = std::make_unique<TemporaryRecord>();
    record->enter(held->path);
    return StagingFolder(std::move(*made), std::make_unique<HeldStaging>(std::move(*held)), std::move(record));
  }
  StagingFolder(StagingFolder&&) noexcept = default;
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    if (held_) remove_quietly(path_);
  }
  // As made, and as the unpackers reach it (through the held folder).
  const fs::path& path() const { return path_; }
  const fs::path& reach() const { return held_->path; }

 private:
  StagingFolder(fs::path path, std::unique_ptr<HeldStaging> held, std::unique_ptr<TemporaryRecord> record)
      : record_(std::move(record)), path_(std::move(path)), held_(std::move(held)) {}
  std::unique_ptr<TemporaryRecord> record_;  // closed after the folder is gone
  fs::path path_;
  std::unique_ptr<HeldStaging> held_;
};

struct AfterMove {
  std::mutex mutex;
  std::function<void(std::uint64_t)> hook;
};
AfterMove& after_move() {
  static AfterMove* hook = new AfterMove();
  return *hook;
}

void moved_so_far(std::uint64_t moved) {
  std::lock_guard lock(after_move().mutex);
  if (after_move().hook) after_move().hook(moved);
}

// An extraction of many files leaves the allocator holding what its records took, in pieces it
// does not hand back by itself: past this many entries the freed memory goes back to the system.
constexpr std::uint64_t kGiveBackAfter = 10'000;

// What the reader worker made of the archive in the staging folder: what its part answered
// (a failure of the unpacking among it), or the worker's own sentence when it reached a limit,
// crashed or was stopped.
struct Staged {
  Unpacked unpacked;
  std::optional<UnpackFailure> failure;
};

std::expected<Staged, std::string> unpack_in_worker(std::string_view format, const fs::path& archive,
                                                    const StagingFolder& staging, const fs::path& destination,
                                                    const UnpackLimits& limits, const cancel::CancelGuardPtr& guard,
                                                    const fs::path& named) {
  const int source = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return std::unexpected(fd::last_os_error());
  const int folder = ::open(staging.reach().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    const std::string why = fd::last_os_error();
    ::close(source);
    return std::unexpected(why);
  }
  const json asked = {{"format", format},
                      {"entries", limits.entries},
                      {"bytes", limits.bytes},
                      {"named", args::shown_path(named.native())},
                      {"destination", args::shown_path(destination.native())}};
  auto done = reader_worker::work(
      "extract_archive", reader_worker::WorkCall{asked, {}, {source, folder}, false, false},
      std::chrono::duration_cast<std::chrono::milliseconds>(limits.unpack_time), guard.get(),
      {args::shown_path(named.native())});
  ::close(source);
  ::close(folder);
  if (!done) return std::unexpected(std::move(done.error()));
  const json& answer = done->answer;
  Staged out;
  if (auto it = answer.find("left_out"); it != answer.end() && it->is_array())
    for (const auto& name : *it)
      if (name.is_string()) out.unpacked.left_out.push_back(name.get<std::string>());
  out.unpacked.left_out_total = answer.value("left_out_total", std::uint64_t{0});
  if (auto it = answer.find("failure"); it != answer.end() && it->is_string())
    out.failure = UnpackFailure{it->get<std::string>(), answer.value("say_what_stays", false)};
  return out;
}

// Files of a call stay in the destination after a failure part-way: the answer says so, so that a
// half-unpacked folder is not taken for the archive's contents.
std::string with_what_stays(std::string text, std::uint64_t written, const fs::path& destination) {
  if (written == 0) return text;
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text + fmt::format(". Распаковка прервана на этой ошибке; уже распакованные файлы ({}) остались в {}", written,
                            fd::path_text(destination));
}

// A ZIP or 7z archive into the destination through the worker and a staging folder. A ZIP's
// failure part-way leaves what was unpacked before it, as an extraction that writes as it goes
// would; a 7z's leaves nothing.
std::expected<json, std::string> extract_staged(std::string_view format, const fs::path& archive,
                                                const fs::path& destination, const UnpackLimits& limits,
                                                const cancel::CancelGuardPtr& guard, const fs::path& named) {
  auto staging = StagingFolder::make(destination);
  if (!staging) return std::unexpected(staging.error());
  auto staged = unpack_in_worker(format, archive, *staging, destination, limits, guard, named);
  // A stop that comes once everything is unpacked still leaves the destination as it was.
  if (guard && guard->is_cancelled()) return std::unexpected(std::string(kStoppedText));
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (staged->failure && format != "zip") return std::unexpected(std::move(staged->failure->text));
  auto placed = finish_staged(staging->path(), destination, staged->unpacked, true, guard);
  if (!staged->failure || !placed) return placed;
  if (!staged->failure->say_what_stays) return std::unexpected(std::move(staged->failure->text));
  return std::unexpected(
      with_what_stays(std::move(staged->failure->text), (*placed)["files_written"].get<std::uint64_t>(), destination));
}

}  // namespace

std::expected<fs::path, std::string> staging_dir(const fs::path& destination) {
  const fs::path staging = destination / (".velora-extract-" + random_uuid());
  if (auto made = fd::make_folders(staging); !made) return std::unexpected(made.error());
  return staging;
}

std::expected<json, std::string> extract_zip(const fs::path& archive, const fs::path& destination,
                                             const UnpackLimits& limits, const cancel::CancelGuardPtr& guard,
                                             const std::optional<fs::path>& named) {
  return extract_staged("zip", archive, destination, limits, guard, named.value_or(archive));
}

std::expected<json, std::string> finish_staged(const fs::path& staging, const fs::path& destination,
                                               const Unpacked& left_out, bool with_folders,
                                               const cancel::CancelGuardPtr& guard) {
  // The first to be made, the last to go: once every record of the call is freed.
  std::uint64_t entries = 0;
  struct GiveBack {
    const std::uint64_t& entries;
    ~GiveBack() {
      if (entries > kGiveBackAfter) ::malloc_trim(0);
    }
  } give_back{entries};
  struct Cleanup {
    const fs::path& path;
    ~Cleanup() { remove_quietly(path); }
  } cleanup{staging};
  Tally tally;
  for (const auto& name : left_out.left_out) tally.note_skipped(name);
  if (left_out.left_out_total > left_out.left_out.size())
    tally.skipped_total += left_out.left_out_total - left_out.left_out.size();
  backup::ReplaceGuard replace("extract_archive");
  Undo undo(guard != nullptr);
  const auto stopped = [&] {
    undo.run(destination);
    return std::unexpected(std::string(kStoppedText));
  };
  // A failure met once the call was stopped (a writer below that looked at the stop itself) is
  // the stop; any other leaves what was moved before it, and says so.
  const auto failed = [&](std::string text) -> std::unexpected<std::string> {
    if (cancel::stopped(guard)) return stopped();
    return std::unexpected(with_what_stays(std::move(text), tally.files_written, destination));
  };
  fs::path noted;  // the folder whose missing folders were noted last
  fs::path ready;  // the folder of the last file moved, made and free of links
  const auto note_folders = [&](const fs::path& rel_folder) {
    if (rel_folder == noted) return;
    undo.note_folders(destination, rel_folder);
    noted = rel_folder;
  };
  // The archive's empty folders are part of what it holds, as a ZIP's folder entries are: each is
  // made once the walk has left it, unless a file in it made it already (a folder that leads
  // through a link is then refused by the name of that file).
  struct Open {
    fs::path rel;
    int depth;
  };
  std::vector<Open> folders;
  const auto leave_folders = [&](int depth) -> std::expected<void, std::string> {
    for (; !folders.empty() && folders.back().depth >= depth; folders.pop_back()) {
      const fs::path& rel = folders.back().rel;
      if (!free_of_links(destination, rel)) return std::unexpected(unsafe_path_text(fd::path_text(rel)));
      struct stat st {};
      if (::lstat((destination / rel).c_str(), &st) == 0) continue;
      note_folders(rel);
      if (auto made = fd::make_folders(destination / rel); !made) return std::unexpected(made.error());
    }
    return {};
  };
  // Each file is moved as the walk meets it: removing what the walk has already listed leaves the
  // rest of the listing as it was.
  std::error_code ec;
  fs::recursive_directory_iterator it(staging, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (guard && guard->is_cancelled()) return stopped();
    ++entries;
    if (auto left = leave_folders(it.depth()); !left) return failed(left.error());
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    const fs::path rel = it->path().lexically_relative(staging);
    if (type == fs::file_type::directory) {
      if (with_folders) folders.push_back({rel, it.depth()});
      continue;
    }
    // Links and special files an outside unpacker made are not carried over; the answer names them.
    if (type != fs::file_type::regular) {
      tally.note_skipped(rel.string());
      continue;
    }
    const fs::path target = destination / rel;
    // The folder is made and looked at once for all its files; each file's own place is looked at.
    if (rel.parent_path() != ready) {
      note_folders(rel.parent_path());
      if (auto made = args::ensure_parent(target); !made) return failed(made.error());
      if (!free_of_links(destination, rel.parent_path())) return failed(unsafe_path_text(fd::path_text(rel)));
      ready = rel.parent_path();
    }
    struct stat st {};
    const bool existed = ::lstat(target.c_str(), &st) == 0;
    if (existed && S_ISLNK(st.st_mode)) return failed(unsafe_path_text(fd::path_text(rel)));
    // A file that replaces another is made durable before it takes the other's place, so a crash
    // leaves the old one or the whole new one. Where nothing stood there is nothing to lose: a
    // flush per file would be most of the time of an archive of many small files.
    if (existed) {
      const int staged = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      const bool flushed = staged >= 0 && ::fsync(staged) == 0;
      const std::string why = flushed ? std::string() : fd::last_os_error();
      if (staged >= 0) ::close(staged);
      if (!flushed)
        return failed(fmt::format("Файл {} не распакован: {}. Прежняя версия файла осталась на месте", fd::path_text(target), why));
    }
    auto id = fd::move_into_place(it->path(), target, "extract_archive", &replace);
    if (!id) return failed(id.error());
    undo.note_file(rel, *id, !existed);
    tally.note_replacement(*id, target);
    ++tally.files_written;
    moved_so_far(tally.files_written);
  }
  if (auto left = leave_folders(0); !left) return failed(left.error());
  if (guard && guard->is_cancelled()) return stopped();
  return tally.result(destination);
}

std::optional<fs::path> find_in_path(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  const std::string text(path);
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t colon = std::min(text.find(':', start), text.size());
    const fs::path folder = text.substr(start, colon - start);
    start = colon + 1;
    for (const auto& name : names) {
      std::error_code ec;
      const fs::path candidate = folder / name;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return std::nullopt;
}

namespace {

namespace cp = velora_tools::child_process;

std::string trimmed(std::string text) {
  text = fd::utf8_lossy(text);
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// What an archive's own listing declares: its entries and their unpacked sizes.
struct Declared {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  void add(std::uint64_t size) {
    ++entries;
    bytes = size > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                    : bytes + size;
  }
};

std::uint64_t number_after(std::string_view line, std::string_view key) {
  std::string_view rest = line.substr(key.size());
  std::uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    n = n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Lines of "key" entries: each line starting with `entry` (after blanks) counts one entry, each
// starting with `size` adds its number.
Declared from_lines(const std::string& text, std::string_view after, std::string_view entry, std::string_view size) {
  Declared d;
  std::size_t pos = after.empty() ? 0 : text.find(after);
  if (pos == std::string::npos) return d;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with(entry)) ++d.entries;
    else if (line.starts_with(size)) d.bytes += number_after(line, size);
    pos = end + 1;
  }
  return d;
}

// The archive's listing by the unpacker's own lister, or nothing when there is none or it fails
// (the unpacking is then watched all the same).
std::optional<Declared> listing(std::size_t attempt, const fs::path& program, const std::string& source,
                                const cancel::CancelGuardPtr& guard) {
  cp::Command command;
  if (attempt == 0) {
    command = cp::Command{.program = program.string(), .args = {"l", "-slt", source}};
  } else if (attempt == 1) {
    const auto lsar = find_in_path({"lsar"});
    if (!lsar) return std::nullopt;
    command = cp::Command{.program = lsar->string(), .args = {"-j", source}};
  } else {
    command = cp::Command{.program = program.string(), .args = {"lt", source}};
  }
  command.out = cp::Capture{true, 256u * 1024 * 1024, cp::Keep::Head};
  command.err = cp::Capture{true, 64u * 1024, cp::Keep::Tail};
  auto ran = cp::run(command, cp::Watch{.limit = std::chrono::seconds(300), .guard = guard});
  if (!ran || ran->end != cp::End::Exited || ran->code() != 0) return std::nullopt;
  if (attempt == 0) return from_lines(ran->out, "\n----------", "Path = ", "Size = ");
  if (attempt == 2) return from_lines(ran->out, "", "Name: ", "Size: ");
  const json report = json::parse(ran->out, nullptr, false);
  if (!report.is_object() || !report.contains("lsarContents") || !report["lsarContents"].is_array()) return std::nullopt;
  Declared d;
  for (const auto& e : report["lsarContents"]) {
    std::uint64_t size = 0;
    if (e.is_object()) {
      auto it = e.find("XADFileSize");
      if (it != e.end() && it->is_number_unsigned()) size = it->get<std::uint64_t>();
    }
    d.add(size);
  }
  return d;
}

// What the staging folder holds so far.
Declared staged(const fs::path& staging) {
  Declared d;
  std::error_code ec;
  fs::recursive_directory_iterator it(staging, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const auto status = it->symlink_status(e2);
    d.add(status.type() == fs::file_type::regular ? it->file_size(e2) : 0);
  }
  return d;
}

}  // namespace

std::expected<json, std::string> extract_with_external_tool(const fs::path& archive, const fs::path& destination,
                                                            const cancel::CancelGuardPtr& guard,
                                                            const UnpackLimits& limits) {
  auto staging = StagingFolder::make(destination);
  if (!staging) return std::unexpected(staging.error());
  const std::string out = staging->reach().string();
  const std::string source = archive.string();
  struct Attempt {
    std::vector<std::string> names;
    std::vector<std::string> arguments;
  };
  const std::vector<Attempt> attempts = {
      {{"7zz", "7z", "7za"}, {"x", "-y", "-o" + out, source}},
      {{"unar"}, {"-q", "-o", out, source}},
      {{"unrar"}, {"x", "-y", source, out + "/"}},
  };
  // Some 7-Zip builds cannot open RAR at all: a failing unpacker hands over to the next one.
  std::optional<std::string> failure;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const auto& attempt = attempts[i];
    const auto program = find_in_path(attempt.names);
    if (!program) continue;
    if (guard && guard->is_cancelled()) break;
    if (failure) {
      remove_quietly(staging->path());
      if (auto made = fd::make_folders(staging->path()); !made) return std::unexpected(made.error());
    }
    // The archive's own listing is held against the limits before anything is unpacked.
    if (auto declared = listing(i, *program, source, guard)) {
      if (declared->entries > limits.entries)
        return std::unexpected(too_many_entries_error(limits.entries, declared->entries));
      if (declared->bytes > limits.bytes) return std::unexpected(too_large_error(limits.bytes, std::nullopt));
    }
    // A listing may lie: what lands in the staging folder is measured while the unpacker runs.
    bool over = false;
    cp::Command command{.program = program->string(), .args = attempt.arguments};
    command.out = cp::Capture{true, 64u * 1024, cp::Keep::Tail};
    command.err = cp::Capture{true, 64u * 1024, cp::Keep::Tail};
    cp::Watch watch{.limit = limits.unpack_time,
                    .guard = guard,
                    .keep_going = [&] {
                      const Declared now = staged(staging->path());
                      over = now.entries > limits.entries || now.bytes > limits.bytes;
                      return !over;
                    },
                    .poll = std::chrono::milliseconds(20)};
    auto run = cp::run(command, watch);
    if (!run) {
      failure = "Распаковщик не запустился: " + run.error();
      continue;
    }
    if (run->end != cp::End::Exited) {
      switch (run->end) {
        case cp::End::Cancelled: return std::unexpected(std::string(kStoppedText));
        case cp::End::TimedOut:
          return std::unexpected(fmt::format("Распаковщик не уложился в {} с и был остановлен; ничего не распаковано",
                                             limits.unpack_time.count()));
        case cp::End::Abandoned:
          return std::unexpected(over ? too_large_error(limits.bytes, std::nullopt)
                                      : std::string(kStoppedText));
        default: return std::unexpected("Распаковщик: " + run->error);
      }
    }
    // The last measure counts too: a quick unpacker may finish between two looks.
    const Declared now = staged(staging->path());
    if (now.entries > limits.entries || now.bytes > limits.bytes)
      return std::unexpected(now.entries > limits.entries ? too_many_entries_error(limits.entries, std::nullopt)
                                                          : too_large_error(limits.bytes, std::nullopt));
    if (run->code() != 0) {
      std::string text = trimmed(run->err);
      if (text.empty()) text = trimmed(run->out);
      failure = "Распаковщик завершился с ошибкой: " + text;
      continue;
    }
    return finish_staged(staging->path(), destination, {}, false, guard);
  }
  if (guard && guard->is_cancelled()) return std::unexpected(std::string(kStoppedText));
  if (failure) return std::unexpected(*failure);
  return std::unexpected(std::string(
      "RAR-архив нечем распаковать: на компьютере нет 7-Zip с поддержкой RAR и нет unar. Установите unar (пакет "
      "Debian unar, install_program с id \"unar\") или попросите прислать архив в ZIP"));
}

namespace test_hooks {
void set_after_move(std::function<void(std::uint64_t moved)> hook) {
  std::lock_guard lock(after_move().mutex);
  after_move().hook = std::move(hook);
}
}  // namespace test_hooks

std::expected<json, std::string> extract_archive(const json& args, const cancel::CancelGuardPtr& guard) {
  auto path_text = args::string_arg(args, "path");
  if (!path_text) return std::unexpected(path_text.error());
  auto archive = args::absolute(*path_text);
  if (!archive) return std::unexpected(archive.error());
  auto dest_text = args::string_arg(args, "destination");
  if (!dest_text) return std::unexpected(dest_text.error());
  auto destination = args::absolute(*dest_text);
  if (!destination) return std::unexpected(destination.error());
  // The archive is opened once, through the folder the guard holds in a guarded call, and every
  // reader below (the worker and the unpacker too) reads that very file by its descriptor's name.
  auto opened = workspace::open_input(*archive);
  if (!opened) {
    if (auto text = workspace::reader_failure_text(opened.error(), fd::path_text(*archive)))
      return std::unexpected(std::move(*text));
    return std::unexpected("Архив не найден: " + fd::path_text(*archive));
  }
  const fs::path source = fmt::format("/proc/{}/fd/{}", ::getpid(), opened->fd());
  if (auto refused = backup::refuse_store_target(*destination)) return std::unexpected(*refused);
  if (auto made = fd::make_folders(*destination); !made) return std::unexpected(made.error());
  const std::string extension = fd::lower(fd::utf8_lossy(fd::extension_of(*archive).value_or("")));
  if (extension == "zip" || extension == "7z") return extract_staged(extension, source, *destination, {}, guard, *archive);
  if (extension == "rar") return extract_with_external_tool(source, *destination, guard);
  return std::unexpected(fmt::format(
      "Формат архива .{} не поддерживается: ZIP, 7z и RAR (через установленный unar или 7-Zip)", extension));
}

}  // namespace velora_tools::filesystem
