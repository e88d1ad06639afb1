// ZIP and 7z archives unpacked into a staging folder by libarchive: the reader worker's part of
// extract_archive. Whatever an archive declares (a dictionary of gigabytes in a few hundred bytes,
// tables of millions of entries) takes the worker, which runs under an address-space and a time
// limit, never the program; the program then moves the staged files into place with their
// backups. Nothing is written outside the staging folder: unsafe entry names are refused, no link
// is ever made, and a link entry cannot redirect a later entry.

#include <fcntl.h>
#include <locale.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "archives/archive_lazy.hpp"
#include "archives/entry_paths.hpp"
#include "archives/seven_zip_header.hpp"
#include "archives/zip_directory.hpp"
#include "files/filetools_common.hpp"
#include "velora_base/disk_full.hpp"
#include "velora_tools/archives.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/trace.hpp"

namespace velora_tools::filesystem {

namespace fs = std::filesystem;
namespace fd = velora_tools::filetools_detail;
using nlohmann::json;

std::string damaged_data_error(const fs::path& archive, std::string_view entry) {
  return fmt::format("Архив {} повреждён: запись «{}» не сходится с тем, что о ней записано в архиве (размер или "
                     "контрольная сумма), и не распакована",
                     args::shown_path(archive.native()), fd::utf8_lossy(entry));
}

void Unpacked::leave_out(std::string_view name) {
  if (left_out.size() < kReplacedListed) left_out.emplace_back(name);
  ++left_out_total;
}

namespace {

using cancel::kStoppedText;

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
};

std::string entry_name(archive_entry* entry) {
  if (const char* raw = la().archive_entry_pathname(entry)) return raw;
  if (const char* utf8 = la().archive_entry_pathname_utf8(entry)) return utf8;
  return {};
}

// What the entry's headers declare it unpacks to, when they give a size.
std::optional<std::uint64_t> declared_size(archive_entry* entry) {
  if (!la().archive_entry_size_is_set(entry)) return std::nullopt;
  const la_int64_t size = la().archive_entry_size(entry);
  if (size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// The call's stop, looked at between entries and between blocks of an entry's data.
struct Stop {
  const cancel::CancelGuard* guard = nullptr;
  bool requested() const { return guard && guard->is_cancelled(); }
};

// A failed read of the archive as the library had it: its words (for the trace log only) and the
// system's error number it left (ENOMEM: an allocation it was refused).
struct ReadFailure {
  std::string words;
  int error = 0;
  int library_error = 0;
};

ReadFailure failure_of(::archive* a, int error) {
  const char* text = la().archive_error_string(a);
  return ReadFailure{text ? text : "archive read error", error, la().archive_errno(a)};
}

std::uint64_t memory_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return limit.rlim_cur;
  return reader_worker::kAddressSpace;
}

bool mentions(std::string_view words, std::initializer_list<std::string_view> parts) {
  const std::string lower = fd::ascii_lower(words);
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

// The library's failure in the archive's words: memory the unpacking may not have, an encrypted
// entry or one packed in a way the library does not know, a failure of the system, or a damaged
// archive; an entry whose data fails otherwise does not match what the archive says of it. The
// library's own text goes to the trace log. `entry`: the entry whose data was being read.
std::string read_failure_text(const fs::path& archive, std::optional<std::string_view> entry, const ReadFailure& f) {
  const std::string shown = args::shown_path(archive.native());
  trace::note("archives", fmt::format("{}: {}", shown, f.words));
  if (f.error == ENOMEM || f.library_error == ENOMEM || mentions(f.words, {"memory", "alloc"})) {
    return fmt::format(
        "Архив {} не распакован: для распаковки {} нужно больше {} МБ памяти — так {} сжали. Это предел "
        "распаковки — он защищает компьютер от архивов-бомб; обычные архивы в него укладываются. Если архив нужен "
        "целиком, человек может распаковать его своим архиватором.",
        shown, entry ? fmt::format("записи «{}»", fd::utf8_lossy(*entry)) : std::string("его оглавления"),
        memory_limit() >> 20, entry ? "её" : "его");
  }
  // The system's own failure (a read of the file): its text, as every tool passes it on.
  if (f.library_error > 0 && f.library_error != EILSEQ && f.library_error != EINVAL)
    return fmt::format("Архив {} не прочитан: {}", shown, fd::os_error_text(f.library_error));
  if (!entry) return fmt::format("Архив {} повреждён и не читается", shown);
  const std::string named = fd::utf8_lossy(*entry);
  if (mentions(f.words, {"encrypt", "decrypt", "passphrase", "password"}))
    return fmt::format("Архив {} не распакован: запись «{}» зашифрована, а распаковка с паролем не поддерживается", shown,
                       named);
  if (mentions(f.words, {"unsupported", "not supported"}))
    return fmt::format("Архив {} не распакован: запись «{}» сжата способом, который распаковка не поддерживает", shown,
                       named);
  return damaged_data_error(archive, *entry);
}

// over_declared: the entry's data went on past the size its headers declare.
enum class Copy { done, over_budget, over_declared, stopped };

// A copy that failed: in the file's write (the system's text) or in the archive's read.
struct CopyFailure {
  bool in_write = false;
  std::string write_text;
  ReadFailure read;
};

// The entry's data into `out`, at most left + 1 bytes, and never more than the entry declares
// (`declared`, when its headers give a size); over the budget or stopped, `left` is kept.
std::expected<Copy, CopyFailure> copy_data(::archive* a, int out, std::uint64_t& left, const Stop& stop,
                                           std::optional<std::uint64_t> declared) {
  std::uint64_t copied = 0;
  static thread_local std::string buffer(1 << 16, '\0');
  for (;;) {
    // One entry may unpack for minutes: a stop is honoured between blocks, not at its end.
    if (stop.requested()) return Copy::stopped;
    errno = 0;
    const la_ssize_t n = la().archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(CopyFailure{false, {}, failure_of(a, errno)});
    if (n == 0) break;
    // The reader checks an entry's size only at its end, after inflating all it holds: a few KB
    // that declare themselves so and inflate to gigabytes are stopped at the first block past it,
    // with nothing of that block written.
    if (declared && static_cast<std::uint64_t>(n) > *declared - copied) return Copy::over_declared;
    const std::uint64_t room = left - copied + 1;  // read at most left + 1 bytes
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(n)));
    if (auto w = fd::write_all(out, std::string_view(buffer.data(), take)); !w)
      return std::unexpected(CopyFailure{true, w.error(), {}});
    copied += take;
    if (copied > left) return Copy::over_budget;
  }
  left -= copied;
  return Copy::done;
}

// A text of the entry's own (a link's target) written like its data, under the same budget.
std::expected<Copy, CopyFailure> copy_literal(const std::string& text, int out, std::uint64_t& left) {
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left + 1, text.size()));
  if (auto w = fd::write_all(out, std::string_view(text.data(), take)); !w)
    return std::unexpected(CopyFailure{true, w.error(), {}});
  if (take > left) return Copy::over_budget;
  left -= take;
  return Copy::done;
}

// One entry's file: where it is staged, and where it is to go, as the texts name it and as it is
// reached beside the staging folder (the destination holds the staging folder).
struct StagedFile {
  fs::path at;
  fs::path target;
  fs::path beside;
};

StagedFile staged_file(const fs::path& staging, const fs::path& destination, const fs::path& rel) {
  return StagedFile{staging / rel, destination / rel, staging / ".." / rel};
}

// A write that stops part-way is the disk's fault, not the archive's: the answer says which file
// is missing and that the version that stands there is untouched.
std::string not_written(const StagedFile& file, const std::string& why) {
  struct stat st {};
  const bool replaces = ::lstat(file.beside.c_str(), &st) == 0;
  if (velora_base::is_disk_full(std::string_view(why)))
    return velora_base::disk_full_text(fd::path_text(file.target)) +
           (replaces ? " Прежняя версия файла осталась на месте." : "");
  return fmt::format("Файл {} не распакован: {}{}", fd::path_text(file.target), why,
                     replaces ? ". Прежняя версия файла осталась на месте" : "");
}

// Makes the folder a staged file goes into, once for the files of one folder.
class StagedFolders {
 public:
  std::expected<void, std::string> make(const fs::path& folder) {
    if (folder == last_) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fd::os_error_text(ec));
    last_ = folder;
    return {};
  }

 private:
  fs::path last_;
};

// The entry's data (or `literal` in its place) into a new file in the staging folder, never
// through a link; a file that is not written whole (over the budget, past its declared size,
// stopped, failed) is removed.
std::expected<Copy, std::string> write_staged(::archive* a, const StagedFile& file, std::uint64_t& left,
                                              const Stop& stop, std::optional<std::uint64_t> declared,
                                              const std::string* literal, const fs::path& archive,
                                              std::string_view entry) {
  const int out = ::open(file.at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return std::unexpected(not_written(file, fd::last_os_error()));
  auto copied = literal ? copy_literal(*literal, out, left) : copy_data(a, out, left, stop, declared);
  std::string closed;
  if (::close(out) != 0) closed = fd::last_os_error();
  if (!copied || *copied != Copy::done || !closed.empty()) ::unlink(file.at.c_str());
  if (!copied) {
    if (copied.error().in_write) return std::unexpected(not_written(file, copied.error().write_text));
    return std::unexpected(read_failure_text(archive, entry, copied.error().read));
  }
  if (!closed.empty()) return std::unexpected(not_written(file, closed));
  return *copied;
}

std::string slashed(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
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

}  // namespace

std::expected<Unpacked, UnpackFailure> unpack_zip(const fs::path& archive, const fs::path& staging,
                                                  const UnpackLimits& limits, const cancel::CancelGuardPtr& guard,
                                                  const std::optional<fs::path>& named_as,
                                                  const std::optional<fs::path>& destination_as) {
  const fs::path named = named_as.value_or(archive);
  const fs::path destination = destination_as.value_or(staging);
  const auto failed = [](std::string text, bool say_what_stays = true) {
    return std::unexpected(UnpackFailure{std::move(text), say_what_stays});
  };
  // The directory decides the limits before a byte is written, and gives each entry's size as it
  // declares it, against the size the entry's own header gives the reader.
  auto directory = zip_directory::read(archive, limits.entries);
  if (!directory) {
    const auto& f = directory.error();
    return failed(f.system ? f.text : fmt::format("Архив {} повреждён: {}", args::shown_path(named.native()), f.text), false);
  }
  if (directory->declared_entries > limits.entries)
    return failed(too_many_entries_error(limits.entries, directory->declared_entries), false);
  if (directory->declared_bytes > limits.bytes) return failed(too_large_error(limits.bytes, std::nullopt), false);

  Utf8Names names;
  Reader reader;
  if (!reader.a) return failed("Не удалось распаковать ZIP: библиотека libarchive не загружается", false);
  la().archive_read_support_format_zip_seekable(reader.a);
  errno = 0;
  if (la().archive_read_open_filename(reader.a, archive.c_str(), 1 << 16) != ARCHIVE_OK)
    return failed(read_failure_text(named, std::nullopt, failure_of(reader.a, errno)), false);
  const Stop stop{guard.get()};
  std::uint64_t left = limits.bytes;
  std::size_t index = 0;
  StagedFolders folders;
  Unpacked out;
  archive_entry* entry = nullptr;
  for (;;) {
    if (stop.requested()) return failed(kStoppedText, false);
    errno = 0;
    const int r = la().archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return failed(read_failure_text(named, std::nullopt, failure_of(reader.a, errno)));
    // The reader hands the entries over in the order of their local headers, one per header, with
    // their backslashes already turned into "/"; its name is the directory's record when the two
    // agree (read with what the record's flag says), else its own (a Unicode name beside the
    // stored one).
    const std::string raw = entry_name(entry);
    if (index >= directory->records.size())
      return failed(fmt::format("Архив {} повреждён: записи «{}» нет в его оглавлении", args::shown_path(named.native()),
                                fd::utf8_lossy(raw)));
    const zip_directory::Record& record = directory->records[index++];
    const std::string name =
        slashed(record.stored) == raw ? decode_entry_name(record.stored, record.utf8) : decode_entry_name(raw);
    const auto type = la().archive_entry_filetype(entry);
    // The directory and the entry's own header give its size: when they disagree the archive is
    // damaged, whichever is true, and nothing of the entry is written.
    const auto local = declared_size(entry);
    if (type != AE_IFLNK && local && *local != record.size)
      return failed(damaged_entry_error(named, name, std::min(*local, record.size)));
    auto rel = safe_entry_path(name);
    if (!rel) return failed(detail::unsafe_path_text(name));
    const StagedFile file = staged_file(staging, destination, *rel);
    const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (folder || type == AE_IFDIR) {
      if (auto made = folders.make(file.at); !made) return failed(made.error());
      continue;
    }
    // A link entry becomes a plain file holding the link's text: no link is ever made in the
    // destination, so nothing can lead out of it, and the archive's other entries still unpack.
    std::optional<std::string> link_text;
    if (type == AE_IFLNK) {
      const char* to = la().archive_entry_symlink(entry);
      link_text = to ? to : "";
    }
    if (auto made = folders.make(file.at.parent_path()); !made) return failed(made.error());
    auto written = write_staged(reader.a, file, left, stop, record.size, link_text ? &*link_text : nullptr, named, name);
    if (!written) return failed(written.error());
    if (*written == Copy::stopped) return failed(kStoppedText, false);
    if (*written == Copy::over_budget) return failed(too_large_error(limits.bytes, destination), false);
    if (*written == Copy::over_declared) return failed(damaged_entry_error(named, name, record.size));
  }
  return out;
}

std::expected<Unpacked, std::string> extract_7z(const fs::path& archive, const fs::path& staging,
                                                const UnpackLimits& limits, const cancel::CancelGuardPtr& guard,
                                                const std::optional<fs::path>& named_as,
                                                const std::optional<fs::path>& destination_as) {
  const fs::path named = named_as.value_or(archive);
  const fs::path destination = destination_as.value_or(staging);
  // A header whose counts cannot be real would have the reader map gigabytes for its tables.
  if (auto fault = seven_zip_header_fault(archive))
    return std::unexpected(fmt::format("Не удалось распаковать 7z: архив повреждён — {}.", *fault));
  Utf8Names names;
  Reader reader;
  if (!reader.a) return std::unexpected(std::string("Не удалось распаковать 7z: библиотека libarchive не загружается"));
  la().archive_read_support_format_7zip(reader.a);
  errno = 0;
  if (la().archive_read_open_filename(reader.a, archive.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected(read_failure_text(named, std::nullopt, failure_of(reader.a, errno)));
  const Stop stop{guard.get()};
  std::uint64_t seen = 0, left = limits.bytes;
  std::set<fs::path> links;
  StagedFolders folders;
  Unpacked out;
  archive_entry* entry = nullptr;
  for (;;) {
    if (stop.requested()) return std::unexpected(std::string(kStoppedText));
    errno = 0;
    const int r = la().archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(read_failure_text(named, std::nullopt, failure_of(reader.a, errno)));
    if (++seen > limits.entries) return std::unexpected(too_many_entries_error(limits.entries, std::nullopt));
    const auto size = declared_size(entry);
    if (size && *size > left) return std::unexpected(too_large_error(limits.bytes, std::nullopt));
    const std::string name = entry_name(entry);
    auto rel = safe_entry_path(name);
    // The reader's own refusal of a name, framed as its every other failure.
    if (!rel || under_link(*rel, links) || !detail::free_of_links(staging, *rel))
      return std::unexpected("Не удалось распаковать 7z: " + detail::unsafe_path_text(name));
    const StagedFile file = staged_file(staging, destination, *rel);
    const auto type = la().archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (auto made = folders.make(file.at); !made) return std::unexpected("Не удалось распаковать 7z: " + made.error());
      continue;
    }
    if (type == AE_IFLNK || la().archive_entry_hardlink(entry)) {
      const char* to = type == AE_IFLNK ? la().archive_entry_symlink(entry) : nullptr;
      if (type == AE_IFLNK && !link_stays_inside(*rel, to ? to : ""))
        return std::unexpected("Не удалось распаковать 7z: " + detail::unsafe_path_text(name));
      links.insert(*rel);
      out.leave_out(name);
      continue;
    }
    // An entry of another type that carries data is a file all the same: an archiver fed from a
    // pipe records the pipe's type for the data it read. Without data there is nothing to unpack.
    if (type != AE_IFREG && size.value_or(0) == 0) {
      out.leave_out(name);
      continue;
    }
    if (auto made = folders.make(file.at.parent_path()); !made)
      return std::unexpected("Не удалось распаковать 7z: " + made.error());
    auto copied = write_staged(reader.a, file, left, stop, size, nullptr, named, name);
    if (!copied) return std::unexpected(copied.error());
    if (*copied == Copy::stopped) return std::unexpected(std::string(kStoppedText));
    if (*copied == Copy::over_budget) return std::unexpected(too_large_error(limits.bytes, std::nullopt));
    if (*copied == Copy::over_declared) return std::unexpected(damaged_entry_error(named, name, size.value_or(0)));
  }
  return out;
}

// The worker's side: the archive and the staging folder come as descriptors (the program opened
// and made them through the folders its call holds), the limits and the names the texts give as
// arguments. Every answer of the unpacking, a failure included, is this part's answer; only a
// worker that reached a limit or crashed has none.
std::expected<dispatch::WorkOutput, std::string> extract_archive_part(dispatch::WorkInput& input) {
  const json& a = input.args;
  if (input.fds.size() != 2 || !a.is_object()) return std::unexpected(std::string("внутренняя ошибка"));
  const fs::path archive = fmt::format("/proc/self/fd/{}", input.fds[0]);
  const fs::path staging = fmt::format("/proc/self/fd/{}", input.fds[1]);
  UnpackLimits limits;
  limits.entries = a.value("entries", limits.entries);
  limits.bytes = a.value("bytes", limits.bytes);
  const fs::path named = args::unescape_path(a.value("named", std::string()));
  const fs::path destination = args::unescape_path(a.value("destination", std::string()));
  const auto listed = [](const Unpacked& u) {
    return json{{"left_out", u.left_out}, {"left_out_total", u.left_out_total}};
  };
  if (a.value("format", "") == "zip") {
    auto unpacked = unpack_zip(archive, staging, limits, nullptr, named, destination);
    if (!unpacked)
      return dispatch::WorkOutput{{{"failure", unpacked.error().text}, {"say_what_stays", unpacked.error().say_what_stays}}, {}};
    return dispatch::WorkOutput{listed(*unpacked), {}};
  }
  auto unpacked = extract_7z(archive, staging, limits, nullptr, named, destination);
  if (!unpacked) return dispatch::WorkOutput{{{"failure", unpacked.error()}}, {}};
  return dispatch::WorkOutput{listed(*unpacked), {}};
}

}  // namespace velora_tools::filesystem
