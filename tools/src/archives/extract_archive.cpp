// extract_archive: ZIP and 7z through libarchive, RAR through an outside unpacker. Nothing is
// ever written outside the destination: unsafe entry names are refused, links are never created
// in the destination, a link entry cannot redirect a later entry, and no path through an existing
// symbolic link in the destination is written.

#include <fcntl.h>
#include <locale.h>
#include <openssl/rand.h>
#include <poll.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "velora_base/disk_full.hpp"
#include "archives/archive_lazy.hpp"
#include "archives/seven_zip_header.hpp"
#include "files/filetools_common.hpp"
#include "velora_tools/archives.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/child_process.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/workspace.hpp"
#include "velora_tools/zip_package.hpp"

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

std::string unsafe(std::string_view name) { return "Небезопасный путь в архиве: " + std::string(name); }

// True when no existing component of root/rel (the last one included) is a symbolic link.
bool free_of_links(const fs::path& root, const fs::path& rel) {
  fs::path at = root;
  for (const auto& part : rel) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return true;  // nothing further exists yet
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

// A link entry at `rel` pointing at `target` stays below the root.
bool link_stays_inside(const fs::path& rel, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find(':') != std::string_view::npos) return false;
  std::string t(target);
  std::replace(t.begin(), t.end(), '\\', '/');
  const fs::path joined = (rel.parent_path() / t).lexically_normal();
  return !joined.empty() && *joined.begin() != "..";
}

bool under_link(const fs::path& rel, const std::set<fs::path>& links) {
  fs::path prefix;
  for (const auto& part : rel) {
    prefix /= part;
    if (links.count(prefix)) return true;
  }
  return false;
}

struct Tally {
  std::uint64_t files_written = 0;
  std::uint64_t replaced_total = 0;
  json replaced = json::array();
  std::uint64_t skipped_total = 0;
  json skipped = json::array();
  std::set<fs::path> written;  // an archive may hold one name twice: the second copy is the same file

  void note_replacement(const std::optional<std::string>& id, const fs::path& target) {
    if (!id) return;
    if (replaced.size() < kReplacedListed) replaced.push_back({{"backup_id", *id}, {"path", fd::path_text(target)}});
    ++replaced_total;
  }
  void note_file(const fs::path& target) {
    if (written.insert(target).second) ++files_written;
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

// The call's stop, looked at between entries and between blocks of an entry's data.
struct Stop {
  const cancel::CancelGuard* guard = nullptr;
  bool requested() const { return guard && guard->is_cancelled(); }
};

// libarchive gives names in the thread's character set: under a UTF-8 one, UTF-8 names come
// through as they are and names without a declared set as their stored bytes.
class Utf8Names {
 public:
  Utf8Names() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (locale_) previous_ = ::uselocale(locale_);
  }
  ~Utf8Names() {
    if (locale_) {
      ::uselocale(previous_);
      ::freelocale(locale_);
    }
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t locale_ = nullptr;
  locale_t previous_ = nullptr;
};

const ArchiveApi& la() { return archive_api(); }

// No archive when libarchive cannot be loaded: the callers answer that first.
struct Reader {
  ::archive* a = la().loaded ? la().archive_read_new() : nullptr;
  ~Reader() {
    if (a) la().archive_read_free(a);
  }
  std::string error() const {
    const char* text = la().archive_error_string(a);
    return text ? text : "archive read error";
  }
};

std::string entry_name(archive_entry* entry) {
  if (const char* raw = la().archive_entry_pathname(entry)) return raw;
  if (const char* utf8 = la().archive_entry_pathname_utf8(entry)) return utf8;
  return {};
}

// over_declared: the entry's data went on past the size its headers declare.
enum class Copy { done, over_budget, over_declared, stopped };

// The entry's data into `out`, at most left + 1 bytes, and never more than the entry declares
// (`declared`, when its headers give a size); over the budget or stopped, `left` is kept. A failed
// write (as opposed to a failed read of the archive) is put in `write_error` when given.
std::expected<Copy, std::string> copy_data(::archive* a, int out, std::uint64_t& left, const Stop& stop,
                                           std::optional<std::uint64_t> declared,
                                           std::string* write_error = nullptr) {
  std::uint64_t copied = 0;
  static thread_local std::string buffer(1 << 16, '\0');
  for (;;) {
    // One entry may unpack for minutes: a stop is honoured between blocks, not at its end.
    if (stop.requested()) return Copy::stopped;
    const la_ssize_t n = la().archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) {
      const char* text = la().archive_error_string(a);
      return std::unexpected(std::string(text ? text : "archive read error"));
    }
    if (n == 0) break;
    // The reader checks an entry's size only at its end, after inflating all it holds: a few KB
    // that declare themselves so and inflate to gigabytes are stopped at the first block past it,
    // with nothing of that block written.
    if (declared && static_cast<std::uint64_t>(n) > *declared - copied) return Copy::over_declared;
    const std::uint64_t room = left - copied + 1;  // read at most left + 1 bytes
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(n)));
    if (auto w = fd::write_all(out, std::string_view(buffer.data(), take)); !w) {
      if (write_error) *write_error = w.error();
      return std::unexpected(w.error());
    }
    copied += take;
    if (copied > left) return Copy::over_budget;
  }
  left -= copied;
  return Copy::done;
}

// A text of the entry's own (a link's target) written like its data, under the same budget.
std::expected<Copy, std::string> copy_literal(const std::string& text, int out, std::uint64_t& left,
                                              std::string* write_error) {
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left + 1, text.size()));
  if (auto w = fd::write_all(out, std::string_view(text.data(), take)); !w) {
    if (write_error) *write_error = w.error();
    return std::unexpected(w.error());
  }
  if (take > left) return Copy::over_budget;
  left -= take;
  return Copy::done;
}

// The entry's data into a new file at `target` in a staging folder (never through a link); a file
// over the budget or stopped is removed.
std::expected<Copy, std::string> copy_data(::archive* a, const fs::path& target, std::uint64_t& left,
                                           const Stop& stop, std::optional<std::uint64_t> declared) {
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return std::unexpected(fd::last_os_error());
  auto copied = copy_data(a, out, left, stop, declared);
  if (::close(out) != 0 && copied) return std::unexpected(fd::last_os_error());
  if (!copied || *copied != Copy::done) ::unlink(target.c_str());
  return copied;
}

// What became of one entry's file.
struct Written {
  Copy copy = Copy::done;
  std::optional<std::string> backup_id;  // the replaced file's copy in the backup store
  bool created = false;                  // nothing stood at the target before
};

// Writes the files of one extraction. Each entry's data goes into a hidden temporary beside `at`
// (the target as reached for the system calls), then is renamed into place, so a kill or a full
// disk never leaves a torn file under the entry's name: the path holds the old file or the whole
// new one. The old file is backed up where it stands right before the rename. A file over the
// budget or stopped is removed and nothing is replaced.
//
// Entries of one folder come one after another, and each temporary is renamed away before the
// next is made: so a folder's temporaries all take one random name, created anew (exclusively)
// for every entry and entered in the ledger of writes in flight once per folder.
class EntryWriter {
 public:
  EntryWriter() {
    unsigned char seed[8];
    std::uint64_t value = 0;
    if (RAND_bytes(seed, sizeof seed) == 1) std::memcpy(&value, seed, sizeof value);
    else value = (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    rng_.seed(value);
  }

  // `literal`, when given, is the file's content in place of the entry's data.
  std::expected<Written, std::string> write(::archive* a, const fs::path& at, const fs::path& target,
                                            std::uint64_t& left, const Stop& stop,
                                            std::optional<std::uint64_t> declared,
                                            const std::string* literal = nullptr) {
    const fs::path folder = at.parent_path().empty() ? fs::path(".") : at.parent_path();
    if (folder != folder_) {
      folder_ = folder;
      temp_.clear();
    }
    int out = -1;
    for (int attempt = 0; attempt < 20 && out < 0; ++attempt) {
      if (temp_.empty() || attempt > 0) {
        temp_ = folder / fmt::format(".velora-write-{:08x}{:08x}.tmp", static_cast<std::uint32_t>(rng_()),
                                     static_cast<std::uint32_t>(rng_()));
      }
      out = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (out < 0 && errno != EEXIST) break;
    }
    struct stat old {};
    const bool existed = ::lstat(at.c_str(), &old) == 0;
    // A write that stops part-way is the disk's fault, not the archive's: the answer says which file
    // is missing and that its old version is untouched.
    const auto not_written = [&](const std::string& why) {
      if (velora_base::is_disk_full(std::string_view(why)))
        return velora_base::disk_full_text(fd::path_text(target)) + (existed ? " Прежняя версия файла осталась на месте." : "");
      return fmt::format("Файл {} не распакован: {}{}", fd::path_text(target), why,
                         existed ? ". Прежняя версия файла осталась на месте" : "");
    };
    if (out < 0) {
      const std::string why = fd::last_os_error();
      temp_.clear();
      return std::unexpected(not_written(why));
    }
    if (temp_ != recorded_temp_) {
      recorded_.enter(temp_);
      recorded_temp_ = temp_;
    }
    const fs::path temp = temp_;
    const auto drop = [&] { ::unlink(temp.c_str()); };
    std::string write_error;
    auto copied =
        literal ? copy_literal(*literal, out, left, &write_error) : copy_data(a, out, left, stop, declared, &write_error);
    // A file that replaces another is made durable before the rename, so a crash leaves the old one
    // or the whole new one. Where nothing stood, there is nothing to lose: the flush per entry was
    // most of the time of an archive of many small files, and the rename still never shows a torn
    // file under the entry's name while the system runs.
    if (existed && copied && *copied == Copy::done && ::fsync(out) != 0) write_error = fd::last_os_error();
    if (::close(out) != 0 && write_error.empty()) write_error = fd::last_os_error();
    if (!write_error.empty()) {
      drop();
      return std::unexpected(not_written(write_error));
    }
    if (!copied || *copied != Copy::done) {
      drop();
      if (!copied) return std::unexpected(copied.error());
      return Written{*copied, std::nullopt};
    }
    auto id = guard_(target);
    if (!id) {
      drop();
      return std::unexpected(id.error());
    }
    if (::rename(temp.c_str(), at.c_str()) != 0) {
      const std::string why = fd::last_os_error();
      drop();
      return std::unexpected(not_written(why));
    }
    return Written{Copy::done, *id, !existed};
  }

 private:
  std::mt19937_64 rng_;
  fs::path folder_;         // the folder of the last entry, as reached
  fs::path temp_;           // its temporary's name, free again once the entry is renamed into place
  fs::path recorded_temp_;  // the name the ledger holds
  TemporaryRecord recorded_;
  backup::ReplaceGuard guard_{"extract_archive"};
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

// What a ZIP extraction put in the destination, taken back when the call is stopped: files it made
// are removed, files it replaced get their old version back from the backup store, and the folders
// it made go when nothing else is in them.
class Undo {
 public:
  // A call that cannot be stopped keeps no record: an archive of many small files pays nothing.
  explicit Undo(bool needed) : needed_(needed) {}

  // Before the folders of `rel_folder` below the destination are made: those missing now are ours.
  void note_folders(const fs::path& destination, const fs::path& rel_folder) {
    if (!needed_) return;
    fs::path at = destination;
    for (const auto& part : rel_folder) {
      at /= part;
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) folders_.push_back(at);
    }
  }
  void note_file(const fs::path& target, const std::optional<std::string>& backup_id, bool created) {
    if (needed_ && (backup_id || created)) files_.push_back({target, backup_id});
  }

  void run() const {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      if (it->backup_id) {
        // The path argument is read in its shown form, as any tool's is.
        (void)backup::restore_backup({{"backup_id", *it->backup_id}, {"path", fd::path_text(it->target)}});
        continue;
      }
      if (auto held = workspace::hold(it->target)) ::unlink(held->path().c_str());
    }
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it)
      if (auto held = workspace::hold(*it)) ::rmdir(held->path().c_str());
  }

 private:
  struct File {
    fs::path target;
    std::optional<std::string> backup_id;
  };
  bool needed_;
  std::vector<File> files_;
  std::vector<fs::path> folders_;
};

using cancel::kStoppedText;

}  // namespace

namespace {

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

}  // namespace

std::expected<fs::path, std::string> staging_dir(const fs::path& destination) {
  const fs::path staging = destination / (".velora-extract-" + random_uuid());
  if (auto made = fd::make_folders(staging); !made) return std::unexpected(made.error());
  return staging;
}

// What the entry's headers declare it unpacks to, when they give a size.
std::optional<std::uint64_t> declared_size(archive_entry* entry) {
  if (!la().archive_entry_size_is_set(entry)) return std::nullopt;
  const la_int64_t size = la().archive_entry_size(entry);
  if (size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

std::expected<json, std::string> extract_zip(const fs::path& archive, const fs::path& destination,
                                             const UnpackLimits& limits, const cancel::CancelGuardPtr& guard,
                                             const std::optional<fs::path>& named) {
  // The archive reader hands names over with their backslashes already turned into "/" and without
  // the UTF-8 flag; a name is read from the central directory's own record, found by those bytes
  // (a refusal quotes the name as the archive stores it).
  std::map<std::string, std::deque<std::string>> stored_names;
  const auto slashed = [](std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
  };
  {
    // The central directory decides the limits before a byte is written.
    auto package = zip::Package::open(archive);
    if (!package) return std::unexpected(package.error());
    auto entries = package->entries();
    if (!entries) return std::unexpected(entries.error());
    if (entries->size() > limits.entries) return std::unexpected(too_many_entries_error(limits.entries, entries->size()));
    std::uint64_t total = 0;
    for (const auto& e : *entries) {
      // The name as stored, read with what its flag says; looked up by the bytes the reader hands over.
      stored_names[slashed(e.stored_name)].push_back(decode_entry_name(e.stored_name, e.utf8_name));
      total = e.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + e.size;
    }
    if (total > limits.bytes) return std::unexpected(too_large_error(limits.bytes, std::nullopt));
  }

  Utf8Names names;
  Reader reader;
  if (!reader.a) return std::unexpected(std::string("Не удалось распаковать ZIP: библиотека libarchive не загружается"));
  la().archive_read_support_format_zip_seekable(reader.a);
  if (la().archive_read_open_filename(reader.a, archive.c_str(), 1 << 16) != ARCHIVE_OK) return std::unexpected(reader.error());
  const Stop stop{guard.get()};
  std::uint64_t left = limits.bytes;
  Tally tally;
  Undo undo(guard != nullptr);
  EntryWriter writer;
  // Files of this call stay in the destination after a failure part-way: the answer says so, so that
  // a half-unpacked folder is not taken for the archive's contents.
  const auto failed = [&](std::string text) {
    if (tally.files_written > 0) {
      if (!text.empty() && text.back() == '.') text.pop_back();
      text += fmt::format(". Распаковка прервана на этой ошибке; уже распакованные файлы ({}) остались в {}",
                          tally.files_written, fd::path_text(destination));
    }
    return std::unexpected(std::move(text));
  };
  const auto stopped = [&] {
    undo.run();
    return std::unexpected(std::string(kStoppedText));
  };
  archive_entry* entry = nullptr;
  for (;;) {
    if (stop.requested()) return stopped();
    const int r = la().archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return failed(reader.error());
    const std::string raw = entry_name(entry);
    std::string name = decode_entry_name(raw);
    if (auto found = stored_names.find(slashed(raw)); found != stored_names.end() && !found->second.empty()) {
      name = found->second.front();
      if (found->second.size() > 1) found->second.pop_front();
    }
    auto rel = safe_entry_path(name);
    if (!rel) return failed(unsafe(name));
    const fs::path target = destination / *rel;
    if (!free_of_links(destination, *rel)) return failed(unsafe(name));
    const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    const auto type = la().archive_entry_filetype(entry);
    if (folder || type == AE_IFDIR) {
      undo.note_folders(destination, *rel);
      if (auto made = fd::make_folders(target); !made) return failed(made.error());
      continue;
    }
    // A link entry becomes a plain file holding the link's text: no link is ever made in the
    // destination, so nothing can lead out of it, and the archive's other entries still unpack.
    std::optional<std::string> link_text;
    if (type == AE_IFLNK) {
      const char* to = la().archive_entry_symlink(entry);
      link_text = to ? to : "";
    }
    undo.note_folders(destination, rel->parent_path());
    if (auto made = args::ensure_parent(target); !made) return failed(made.error());
    if (!free_of_links(destination, *rel)) return failed(unsafe(name));
    // In a guarded call the file is made through the folder held since the check.
    auto held = workspace::hold(target);
    if (!held) return failed(held.error());
    const auto declared = declared_size(entry);
    auto written = writer.write(reader.a, held->path(), target, left, stop, declared, link_text ? &*link_text : nullptr);
    if (!written) return failed(written.error());
    if (written->copy == Copy::stopped) return stopped();
    if (written->copy == Copy::over_budget) return std::unexpected(too_large_error(limits.bytes, destination));
    if (written->copy == Copy::over_declared) return failed(damaged_entry_error(named.value_or(archive), name, *declared));
    undo.note_file(target, written->backup_id, written->created);
    tally.note_replacement(written->backup_id, target);
    tally.note_file(*rel);
  }
  return tally.result(destination);
}

std::expected<std::vector<std::string>, std::string> extract_7z(const fs::path& archive, const fs::path& staging,
                                                                const UnpackLimits& limits,
                                                                const cancel::CancelGuardPtr& guard,
                                                                const std::optional<fs::path>& named) {
  // A header whose counts cannot be real would have the reader map gigabytes for its tables.
  if (auto fault = seven_zip_header_fault(archive))
    return std::unexpected(fmt::format("Не удалось распаковать 7z: архив повреждён — {}.", *fault));
  Utf8Names names;
  Reader reader;
  if (!reader.a) return std::unexpected(std::string("Не удалось распаковать 7z: библиотека libarchive не загружается"));
  la().archive_read_support_format_7zip(reader.a);
  if (la().archive_read_open_filename(reader.a, archive.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected("Не удалось распаковать 7z: " + reader.error());
  const Stop stop{guard.get()};
  std::uint64_t seen = 0, left = limits.bytes;
  std::set<fs::path> links;
  std::vector<std::string> left_out;
  archive_entry* entry = nullptr;
  for (;;) {
    if (stop.requested()) return std::unexpected(std::string(kStoppedText));
    const int r = la().archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected("Не удалось распаковать 7z: " + reader.error());
    if (++seen > limits.entries) return std::unexpected(too_many_entries_error(limits.entries, std::nullopt));
    const bool sized = la().archive_entry_size_is_set(entry);
    const auto size = sized ? static_cast<std::uint64_t>(la().archive_entry_size(entry)) : 0;
    if (sized && size > left) return std::unexpected(too_large_error(limits.bytes, std::nullopt));
    const std::string name = entry_name(entry);
    auto rel = safe_entry_path(name);
    // The reader's own refusal of a name, framed as its every other failure.
    if (!rel || under_link(*rel, links) || !free_of_links(staging, *rel))
      return std::unexpected("Не удалось распаковать 7z: " + unsafe(name));
    const fs::path target = staging / *rel;
    const auto type = la().archive_entry_filetype(entry);
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected("Не удалось распаковать 7z: " + fd::os_error_text(ec));
      continue;
    }
    if (type == AE_IFLNK || la().archive_entry_hardlink(entry)) {
      const char* to = type == AE_IFLNK ? la().archive_entry_symlink(entry) : nullptr;
      if (type == AE_IFLNK && !link_stays_inside(*rel, to ? to : ""))
        return std::unexpected("Не удалось распаковать 7z: " + unsafe(name));
      links.insert(*rel);
      left_out.push_back(name);
      continue;
    }
    // An entry of another type that carries data is a file all the same: an archiver fed from a
    // pipe records the pipe's type for the data it read. Without data there is nothing to unpack.
    if (type != AE_IFREG && size == 0) {
      left_out.push_back(name);
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("Не удалось распаковать 7z: " + fd::os_error_text(ec));
    auto copied = copy_data(reader.a, target, left, stop, sized ? std::optional(size) : std::nullopt);
    if (!copied) return std::unexpected("Не удалось распаковать 7z: " + copied.error());
    if (*copied == Copy::stopped) return std::unexpected(std::string(kStoppedText));
    if (*copied == Copy::over_budget) return std::unexpected(too_large_error(limits.bytes, std::nullopt));
    if (*copied == Copy::over_declared) return std::unexpected(damaged_entry_error(named.value_or(archive), name, size));
  }
  return left_out;
}

std::expected<json, std::string> finish_staged(const fs::path& staging, const fs::path& destination,
                                               const std::vector<std::string>& left_out, bool with_folders) {
  struct Cleanup {
    const fs::path& path;
    ~Cleanup() { remove_quietly(path); }
  } cleanup{staging};
  Tally tally;
  for (const auto& name : left_out) tally.note_skipped(name);
  backup::ReplaceGuard guard("extract_archive");
  std::error_code ec;
  std::vector<fs::path> files, folders;
  fs::recursive_directory_iterator it(staging, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    if (type == fs::file_type::directory) {
      if (with_folders) folders.push_back(it->path());
      continue;
    }
    // Links and special files an outside unpacker made are not carried over; the answer names them.
    if (type != fs::file_type::regular) {
      tally.note_skipped(it->path().lexically_relative(staging).string());
      continue;
    }
    files.push_back(it->path());
  }
  for (const auto& staged : files) {
    const fs::path rel = staged.lexically_relative(staging);
    const fs::path target = destination / rel;
    if (auto made = args::ensure_parent(target); !made) return std::unexpected(made.error());
    if (!free_of_links(destination, rel)) return std::unexpected(unsafe(fd::path_text(rel)));
    auto id = fd::move_into_place(staged, target, "extract_archive", &guard);
    if (!id) return std::unexpected(id.error());
    tally.note_replacement(*id, target);
    tally.note_file(rel);
  }
  // The archive's empty folders are part of what it holds, as a ZIP's folder entries are.
  for (const auto& staged : folders) {
    const fs::path rel = staged.lexically_relative(staging);
    if (!free_of_links(destination, rel)) return std::unexpected(unsafe(fd::path_text(rel)));
    if (auto made = fd::make_folders(destination / rel); !made) return std::unexpected(made.error());
  }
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
  auto staging = staging_dir(destination);
  if (!staging) return std::unexpected(staging.error());
  auto held = hold_staging(*staging);
  if (!held) {
    remove_quietly(*staging);
    return std::unexpected(held.error());
  }
  const std::string out = held->path.string();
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
      remove_quietly(*staging);
      if (auto made = fd::make_folders(*staging); !made) return std::unexpected(made.error());
    }
    // The archive's own listing is held against the limits before anything is unpacked.
    if (auto declared = listing(i, *program, source, guard)) {
      if (declared->entries > limits.entries) {
        remove_quietly(*staging);
        return std::unexpected(too_many_entries_error(limits.entries, declared->entries));
      }
      if (declared->bytes > limits.bytes) {
        remove_quietly(*staging);
        return std::unexpected(too_large_error(limits.bytes, std::nullopt));
      }
    }
    // A listing may lie: what lands in the staging folder is measured while the unpacker runs.
    bool over = false;
    cp::Command command{.program = program->string(), .args = attempt.arguments};
    command.out = cp::Capture{true, 64u * 1024, cp::Keep::Tail};
    command.err = cp::Capture{true, 64u * 1024, cp::Keep::Tail};
    cp::Watch watch{.limit = limits.unpack_time,
                    .guard = guard,
                    .keep_going = [&] {
                      const Declared now = staged(*staging);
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
      remove_quietly(*staging);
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
    const Declared now = staged(*staging);
    if (now.entries > limits.entries || now.bytes > limits.bytes) {
      remove_quietly(*staging);
      return std::unexpected(now.entries > limits.entries ? too_many_entries_error(limits.entries, std::nullopt)
                                                          : too_large_error(limits.bytes, std::nullopt));
    }
    if (run->code() != 0) {
      std::string text = trimmed(run->err);
      if (text.empty()) text = trimmed(run->out);
      failure = "Распаковщик завершился с ошибкой: " + text;
      continue;
    }
    return finish_staged(*staging, destination);
  }
  remove_quietly(*staging);
  if (guard && guard->is_cancelled()) return std::unexpected(std::string(kStoppedText));
  if (failure) return std::unexpected(*failure);
  return std::unexpected(std::string(
      "RAR-архив нечем распаковать: на компьютере нет 7-Zip с поддержкой RAR и нет unar. Установите unar (пакет "
      "Debian unar, install_program с id \"unar\") или попросите прислать архив в ZIP"));
}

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
  // reader below (the unpacker too) reads that very file by its descriptor's name.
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
  if (extension == "zip") return extract_zip(source, *destination, {}, guard, *archive);
  if (extension == "7z") {
    auto staging = staging_dir(*destination);
    if (!staging) return std::unexpected(staging.error());
    auto held = hold_staging(*staging);
    if (!held) {
      remove_quietly(*staging);
      return std::unexpected(held.error());
    }
    auto unpacked = extract_7z(source, held->path, {}, guard, *archive);
    // A stop that comes once everything is unpacked still leaves the destination as it was.
    if (unpacked && guard && guard->is_cancelled()) unpacked = std::unexpected(std::string(kStoppedText));
    if (!unpacked) {
      remove_quietly(*staging);
      return std::unexpected(unpacked.error());
    }
    return finish_staged(*staging, *destination, *unpacked, true);
  }
  if (extension == "rar") return extract_with_external_tool(source, *destination, guard);
  return std::unexpected(fmt::format(
      "Формат архива .{} не поддерживается: ZIP, 7z и RAR (через установленный unar или 7-Zip)", extension));
}

}  // namespace velora_tools::filesystem
