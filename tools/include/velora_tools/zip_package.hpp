#pragma once
// The one ZIP package module of the tools library: Office Open XML and OpenDocument packages and
// plain ZIP archives are opened, listed, read and rewritten through it (libzip underneath), so no
// family writes a ZIP reader of its own.
//
//   auto package = zip::Package::open(path);            // errors: the system's or the ZIP reader's text
//   for (const auto& e : *package->entries()) ...       // in archive order
//   auto xml = package->read("word/document.xml");      // whole, at most kMaxWholeEntry bytes
//   package->stream("xl/worksheets/sheet1.xml", fn);    // in chunks, for parts of any size
//   zip::rewrite(path, out, {{"xl/workbook.xml", text}}); // every other entry copied byte for byte
//   zip::rewrite(path, out, {}, {"xl/comments1.xml"});     // the same, without that entry
//   zip::rewrite(path, out, {{"xl/worksheets/sheet1.xml", {}, stream}}); // a part too large to hold, made as it is written

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velora_tools/cancel.hpp"
#include "velora_tools/workspace.hpp"

struct zip;
struct zip_file;

namespace velora_tools::zip {

// An entry read whole beyond this many (uncompressed) bytes is refused: a ZIP bomb must not exhaust
// memory. Larger parts are streamed.
inline constexpr std::uint64_t kMaxWholeEntry = 512ull * 1024 * 1024;

struct EntryInfo {
  std::string name;                   // as stored in the archive (a legacy code page read as UTF-8)
  std::string stored_name;            // the name's bytes exactly as stored
  bool utf8_name = false;             // the entry's flag declares its name UTF-8 (or the name is ASCII)
  std::uint64_t size = 0;             // uncompressed bytes
  std::uint64_t compressed_size = 0;  // bytes in the archive
  std::uint32_t crc = 0;              // CRC-32 of the uncompressed bytes
  std::uint16_t method = 0;           // 0 stored, 8 deflated, 12 bzip2, 93 zstd, ...
  std::int64_t mtime = 0;             // seconds since the epoch
  bool encrypted = false;
  bool is_directory() const { return !name.empty() && name.back() == '/'; }
};

// Gets the entry's bytes in order; answering false stops the stream early (not an error).
using ChunkFn = std::function<bool(const char* data, std::size_t size)>;

// One entry open for reading from its first byte, its bytes taken as the reader asks for them.
class EntryReader {
 public:
  EntryReader(EntryReader&& other) noexcept;
  EntryReader& operator=(EntryReader&&) = delete;
  ~EntryReader();
  // Up to `size` next bytes of the entry into `into`: how many (0 at its end), or why they cannot be had.
  std::expected<std::size_t, std::string> read(char* into, std::size_t size);

 private:
  friend class Package;
  EntryReader(::zip_file* file, std::string name) : file_(file), name_(std::move(name)) {}
  ::zip_file* file_ = nullptr;
  std::string name_;
};

// A package open for reading. Entry names are matched exactly, then ignoring ASCII case (some
// writers differ in case from their own relationships).
class Package {
 public:
  // A missing or unreadable file fails with the system's text ("No such file or directory (os error 2)"),
  // a folder with EISDIR's, anything that is not a ZIP archive with the ZIP reader's.
  // In a guarded call the file is reached through the folder held since the check
  // (workspace::open_input); a pipe, device or socket is refused with workspace::not_a_file_text.
  static std::expected<Package, std::string> open(const std::filesystem::path& path);
  // A file already opened: the package takes its descriptor.
  static std::expected<Package, std::string> open(workspace::InputFile file);
  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  // Every entry, in the order of the archive's central directory.
  std::expected<std::vector<EntryInfo>, std::string> entries() const;
  bool has(std::string_view name) const;
  // The entry's name as stored (after the case-insensitive fallback); nothing when absent.
  std::optional<std::string> find(std::string_view name) const;
  // The entry's uncompressed size as the archive declares it, which may lie (what is inflated is
  // held against it); nothing when the entry is missing or declares none.
  std::optional<std::uint64_t> declared_size(std::string_view name) const;
  // The whole entry, uncompressed. Fails when it is missing, damaged or larger than `max_bytes`.
  std::expected<std::string, std::string> read(std::string_view name, std::uint64_t max_bytes = kMaxWholeEntry) const;
  // The entry in chunks of up to 64 KiB, for parts of any size.
  std::expected<void, std::string> stream(std::string_view name, const ChunkFn& chunk) const;
  // The entry to read at the reader's own pace (the package must outlive it).
  std::expected<EntryReader, std::string> open_entry(std::string_view name) const;

 private:
  Package() = default;
  std::optional<std::uint64_t> locate(std::string_view name) const;
  ::zip* archive_ = nullptr;
};

// The bytes of an entry made while the package is written, for a part too large to hold: exactly
// `size()` of them, from the first each time the writer opens it.
class EntryStream {
 public:
  virtual ~EntryStream() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::expected<void, std::string> open() = 0;
  // Up to `size` next bytes into `into`: how many (0 only at the end), or why they cannot be made.
  virtual std::expected<std::size_t, std::string> read(char* into, std::size_t size) = 0;
};

// New content for one entry of a rewritten package: its bytes, or the stream that makes them.
struct NewEntry {
  std::string name;
  std::string data;
  std::shared_ptr<EntryStream> stream = nullptr;
};

// Writes the package at `source` to `target` with the named entries replaced (in their place, with
// their timestamps; a stored entry stays stored, any other is deflated) or, for names the package
// lacks, added at the end in the order given, and the entries named in `removed` left out (names as
// stored; one the package lacks, or one also among the changes, is refused). Every other entry is
// copied as it is stored: the same compressed bytes, CRC, name, timestamp and order. The archive is
// written anew, so nothing of a removed entry stays in the file. `target` appears whole or not at
// all (a temporary sibling is renamed into place) and may be `source` itself; it keeps the
// permission bits of `source`. With Flush::by_caller the new file is not flushed to disk here:
// `target` is then a temporary its caller flushes itself before renaming it into place, and a
// second flush of the same bytes would only wait for the disk again. A stop of `stop`'s call is
// honoured while the package is copied and written: the answer is then cancel::kStoppedText and
// `target` is left as it was.
enum class Flush { now, by_caller };
std::expected<void, std::string> rewrite(const std::filesystem::path& source, const std::filesystem::path& target,
                                         const std::vector<NewEntry>& changes,
                                         const std::vector<std::string>& removed = {}, Flush flush = Flush::now,
                                         const cancel::CancelGuardPtr& stop = nullptr);

// The parts reachable from `roots` through relationships, the roots included. `related` answers the
// names of the parts one part refers to (its relationships part among them, when it has one), or
// nothing when they cannot be read; then the walk answers nothing too.
std::optional<std::set<std::string>> reachable(
    const std::vector<std::string>& roots,
    const std::function<std::optional<std::vector<std::string>>(const std::string& part)>& related);

// A new ZIP archive of files on disk, every entry deflated under a UTF-8 name with one
// modification time. Entries are read and compressed when the archive is finished; the ZIP64
// extensions are used wherever a size, an offset or the entry count needs them. A writer dropped
// before finish() still finishes what it holds, so a failed call leaves the entries added so far.
// A stop of the writer's call is honoured between entries and between blocks of an entry's data:
// add_file() and finish() then answer cancel::kStoppedText, and nothing more is written (an
// archive stopped while finished is left unfinished: its caller removes the file).
class Writer {
 public:
  // Creates (or truncates) the archive file; fails with the system's or the ZIP writer's text.
  static std::expected<Writer, std::string> create(const std::filesystem::path& target,
                                                   const cancel::CancelGuardPtr& stop = nullptr);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) = delete;
  ~Writer();

  // The file is opened once, when the archive is finished; an unreadable one fails here already,
  // with the system's text. A file that `leave_out` (given its status) answers true for is not
  // added: the answer is then false.
  using LeaveOut = std::function<bool(const struct ::stat& file)>;
  std::expected<bool, std::string> add_file(std::string_view name, const std::filesystem::path& source,
                                            std::int64_t mtime, const LeaveOut& leave_out = {});
  std::expected<void, std::string> finish();

 private:
  Writer() = default;
  bool stopped() const { return stop_ && stop_->is_cancelled(); }
  ::zip* archive_ = nullptr;
  std::filesystem::path target_;
  std::uint64_t entries_ = 0;
  cancel::CancelGuardPtr stop_;
  // The guard's refusal met when a file was opened at the finish: the answer then.
  std::shared_ptr<std::string> refusal_ = std::make_shared<std::string>();
};

// Writes a new package at `target` holding exactly `entries`, in that order, each deflated (a name
// ending in "/" becomes a folder entry). `target` appears whole or not at all (a temporary sibling is
// renamed into place), readable by all and writable by its owner (0644).
std::expected<void, std::string> write(const std::filesystem::path& target, const std::vector<NewEntry>& entries);

}  // namespace velora_tools::zip
