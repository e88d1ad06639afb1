#pragma once
// Small helpers shared by the file tools' sources: operating-system error texts, paths as text,
// Unicode lower-casing and UTF-8 repair.

#include <cerrno>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "velora_base/text.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::filetools_detail {

// "{description} (os error {n})", the one shape in which system failures reach the agent.
std::string os_error_text(int error_number);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }
inline std::string last_os_error() { return os_error_text(errno); }

inline bool is_valid_utf8(std::string_view bytes) { return velora_base::text::is_valid_utf8(bytes); }
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
inline std::string utf8_lossy(std::string_view bytes) { return velora_base::text::repair_utf8(bytes); }
// A path as every answer and message shows it: the listing's form, which leads back to the same
// file through any tool's path argument.
inline std::string path_text(const std::filesystem::path& path) { return args::shown_path(path.native()); }

// Full Unicode lower-case mapping (root locale); invalid UTF-8 is repaired first.
inline std::string lower(std::string_view text) { return velora_base::text::lower(text); }
// ASCII letters only.
inline std::string ascii_lower(std::string_view text) { return velora_base::text::ascii_lower(text); }
// Whether lower(text) holds the lowered needle, without lowering the whole text.
inline bool lower_contains(std::string_view text, std::string_view needle) {
  return velora_base::text::lower_contains(text, needle);
}

// The part of the final component after its last "."; empty when there is none or the only "."
// is the first character.
std::optional<std::string> extension_of(const std::filesystem::path& path);

// The whole content of a regular file, opened through workspace::open_input. A folder fails with
// the system's text, a pipe, device or socket with a text of its own, at once (they could block or
// never end), a way out of the checked folders with the guard's refusal. With a cap, a longer file
// fails with an empty error text.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::optional<std::uintmax_t> cap);
// The same for a file already opened.
std::expected<std::string, std::string> read_opened_file(const workspace::InputFile& file,
                                                         std::optional<std::uintmax_t> cap);
// The text of open_input's failure as read_regular_file words it.
std::string input_failure_text(const workspace::InputFailure& failure);
// A copy's or a move's source that is a pipe, a device or a socket, named.
std::string not_a_source_text(const std::filesystem::path& from);

std::expected<void, std::string> write_all(int fd, std::string_view bytes);
// Copies everything from one descriptor to another; a stop of `stop`'s call (without one, of the
// call this thread runs for) ends it between blocks with cancel::kStoppedText.
std::expected<void, std::string> copy_fd(int in, int out, const cancel::CancelGuardPtr& stop = nullptr);
// Copies `length` bytes of `in` from `offset` to where `out` stands (`in`'s own position stays);
// a file that ends before them is EIO's text.
std::expected<void, std::string> copy_fd_range(int in, std::uint64_t offset, std::uint64_t length, int out);

// An unnamed file open for reading and writing, in the data root's staging folder (else the
// system's temporary folder), for a reader worker to write a result into until the program puts it
// in place: nothing of it stays on disk once it is closed, whatever ends the program. The caller
// closes it; an error is the system's words.
std::expected<int, std::string> scratch_file();

using ContentWriter = std::function<std::expected<void, std::string>(int fd)>;
// The last look before a written result is put in place (after the stop's): an error refuses it.
using BeforePut = std::function<std::expected<void, std::string>()>;
// Puts a new file at `target` without ever leaving it half-written: the content goes to a hidden
// temporary sibling first (with the permission bits of the file it replaces, or `mode`, or the
// defaults), then the old file is backed up where it stands (guard_replace with `operation`) and the
// sibling is renamed into place. Answers the backup id; on an error nothing is left behind except
// what the store took. A call stopped (`stop`, else the call this thread runs for) before the
// content is put in place answers cancel::kStoppedText and leaves the target as it was, with no
// version in the store: a stopped tool never puts a file in place. `before_put` (say, that the file
// an edit read is still the one there) refuses the put the same way. A full disk, met by the writer
// or below it, answers the one sentence that names `target` (velora_base::write_failure).
std::expected<std::optional<std::string>, std::string> replace_file(const std::filesystem::path& target,
                                                                    std::string_view operation,
                                                                    const ContentWriter& write,
                                                                    std::optional<unsigned> mode = std::nullopt,
                                                                    const cancel::CancelGuardPtr& stop = nullptr,
                                                                    const BeforePut& before_put = nullptr);

// Many files written into one folder (the parts of a split): the folder is held and swept once. A
// file where nothing stood goes to a hidden temporary and is renamed into place without replacing
// anything that appeared meanwhile, unflushed and with no backup: a crash can lose it, which loses
// nothing that existed, and no torn file ever stands under its name while the system runs. A file
// that replaces another, or one outside the folder, takes replace_file's whole way.
class FolderWrites {
 public:
  // `first` is one of the files to be written: its folder is the one held.
  static std::expected<FolderWrites, std::string> open(const std::filesystem::path& first);
  FolderWrites(FolderWrites&&) noexcept;
  FolderWrites& operator=(FolderWrites&&) noexcept;
  ~FolderWrites();
  // A call stopped by then (the call this thread runs for) puts nothing: cancel::kStoppedText.
  std::expected<std::optional<std::string>, std::string> put(const std::filesystem::path& target,
                                                             std::string_view operation, const ContentWriter& write);
  // For a call stopped part-way: every file put so far goes again, newest first (one that replaced
  // another gives the old one back), and the store keeps no version of either.
  void take_back();

 private:
  struct Held;
  explicit FolderWrites(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

using NamedWriter = std::function<std::expected<void, std::string>(const std::filesystem::path& temp)>;
// The same for a library that writes only to a file name: it gets the temporary's name (reached, in
// a guarded call, through the folder held since the check) and may put a file of its own there.
// Without `mode`, a new file keeps the bits the library gave it. Error texts that name the
// temporary name `target` instead.
std::expected<std::optional<std::string>, std::string> replace_file_named(const std::filesystem::path& target,
                                                                          std::string_view operation,
                                                                          const NamedWriter& write,
                                                                          std::optional<unsigned> mode = std::nullopt,
                                                                          const cancel::CancelGuardPtr& stop = nullptr);

// Copies a regular file (a link to one is followed) to `to` through replace_file: the source's
// permission bits, the old destination into the backup store. A stop ends the copy between blocks.
std::expected<std::optional<std::string>, std::string> copy_into_place(const std::filesystem::path& from,
                                                                       const std::filesystem::path& to,
                                                                       std::string_view operation,
                                                                       const cancel::CancelGuardPtr& stop = nullptr);
// Renames `from` over `to`, the old `to` backed up where it stands (guard_replace with `operation`),
// so the path never stands empty; in a guarded call both are reached through the folders held
// since the check. Where a mount hides between them, a regular file is copied and `from` removed.
// A caller moving many files gives its own `guard` (made for the same operation) for the backup.
std::expected<std::optional<std::string>, std::string> move_into_place(const std::filesystem::path& from,
                                                                       const std::filesystem::path& to,
                                                                       std::string_view operation,
                                                                       backup::ReplaceGuard* guard = nullptr);

// Makes the folder `path` and any missing folder on the way; in a guarded call every one of them
// beneath the checked folder, never through a link. A file in its place is EEXIST's text.
std::expected<void, std::string> make_folders(const std::filesystem::path& path);

// The call's "path" argument as an absolute path to an existing folder, or the tools' error text.
std::expected<std::filesystem::path, std::string> existing_folder_arg(const nlohmann::json& args);
// A folder walked through one descriptor of it: opened as every reader opens (in a guarded call
// beneath the folder the guard holds), everything below it reached with no link followed, so a
// folder swapped for a link while the call runs leads nowhere.
class FolderWalk {
 public:
  // The folder's descriptor, or the guard's refusal or the system's text.
  static std::expected<FolderWalk, std::string> open(const std::filesystem::path& root);
  FolderWalk(FolderWalk&& other) noexcept;
  FolderWalk& operator=(FolderWalk&&) = delete;
  FolderWalk(const FolderWalk&) = delete;
  ~FolderWalk();

  enum class Next { go_on, skip, stop };
  struct Entry {
    const std::string& rel;  // below the root, with "/" between the folders
    std::string_view name;
    const struct ::stat* st;  // the entry's own status (a link not followed); null when unreadable
    bool folder;   // by its status, or by what the listing said when that cannot be read
    bool regular;  // the same for a regular file
  };
  // Depth first, each folder entered where it is met (unless the visit answers skip for it), the
  // entries of a folder in the order the system gives them; an unreadable folder is passed over.
  // Answers false when a visit stopped the walk.
  bool walk(const std::function<Next(const Entry&)>& visit) const;
  // The regular file `rel` opened for reading, or -1 (a pipe or a device put there is not opened
  // for reading).
  int open_file(const std::string& rel) const;

 private:
  explicit FolderWalk(int fd) : fd_(fd) {}
  bool walk_in(const std::string& rel, const std::function<Next(const Entry&)>& visit) const;
  int fd_ = -1;
};

// Why a path given as a folder cannot be walked: a file (or anything else that is not a folder) is
// said to be one, a path that reaches nothing is a folder not found.
std::string not_a_folder_text(const std::filesystem::path& path);

}  // namespace velora_tools::filetools_detail
