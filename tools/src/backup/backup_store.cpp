// The backup store itself: ids, the change journal, moving items into the store, and pruning.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "backup/backup_detail.hpp"
#include "runtime/core_text.hpp"
#include "velora_base/disk_full.hpp"
#include "velora_base/fd_io.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/workspace.hpp"

namespace fs = std::filesystem;

namespace velora_tools::backup {

namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::function<std::int64_t()>& clock_slot() {
  static std::function<std::int64_t()> clock;
  return clock;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool valid_utf8(std::string_view s) { return velora_base::text::is_valid_utf8(s); }

// The mark of a line written in the shown form, and its one value.
constexpr std::string_view kFormKey = "name_form";
constexpr std::string_view kShownForm = "shown";

// Reads one journal line: exactly the six members with the right types, in any order, and the form's
// mark when there is one; other members ignored; any member given twice spoils the line. Without the
// mark the line is an earlier build's; a mark of a form this build does not know spoils the line too.
class LineReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum Field { kId, kCreatedAt, kOperation, kOriginalPath, kKind, kBytes, kForm, kOther, kNone };

  Entry entry;
  unsigned seen = 0;

  bool complete() const { return (seen & 0x3F) == 0x3F; }
  void settle_form() { entry.name_form = (seen & (1u << kForm)) != 0 ? NameForm::shown : NameForm::lossy; }

  bool null() override { return scalar_other(); }
  bool boolean(bool) override { return scalar_other(); }
  bool number_integer(number_integer_t v) override {
    if (depth_ != 1) return depth_ > 1;
    if (field_ == kCreatedAt) {
      entry.created_at = v;
      return true;
    }
    return field_ == kOther;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ != 1) return depth_ > 1;
    if (field_ == kCreatedAt) {
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      entry.created_at = static_cast<std::int64_t>(v);
      return true;
    }
    if (field_ == kBytes) {
      entry.bytes = v;
      return true;
    }
    return field_ == kOther;
  }
  bool number_float(number_float_t, const string_t&) override { return scalar_other(); }
  bool string(string_t& v) override {
    if (depth_ != 1) return depth_ > 1;
    switch (field_) {
      case kId: entry.id = std::move(v); return true;
      case kOperation: entry.operation = std::move(v); return true;
      case kOriginalPath: entry.original_path = std::move(v); return true;
      case kKind: entry.kind = std::move(v); return true;
      case kForm: return v == kShownForm;
      case kOther: return true;
      default: return false;
    }
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    return open();
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    static constexpr std::string_view kNames[] = {"id",   "created_at", "operation", "original_path",
                                                  "kind", "bytes",      kFormKey};
    for (int i = 0; i < 7; ++i) {
      if (k == kNames[i]) {
        if (seen & (1u << i)) return false;
        seen |= 1u << i;
        field_ = static_cast<Field>(i);
        return true;
      }
    }
    if (std::find(others_.begin(), others_.end(), k) != others_.end()) return false;
    others_.push_back(k);
    field_ = kOther;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar_other() {
    if (depth_ != 1) return depth_ > 1;
    return field_ == kOther;
  }
  bool open() {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && field_ != kOther) return false;
    ++depth_;
    return true;
  }

  int depth_ = 0;
  Field field_ = kNone;
  std::vector<std::string> others_;
};

// The journal's own lines are canonical (members in order, plain strings, the form's mark last), so
// they are read without the general parser; anything else falls through to it.
class FastLine {
 public:
  explicit FastLine(std::string_view s) : s_(s) {}

  std::optional<Entry> parse() {
    Entry e;
    if (!lit("{\"id\":") || !str(e.id) || !lit(",\"created_at\":") || !integer(e.created_at) ||
        !lit(",\"operation\":") || !str(e.operation) || !lit(",\"original_path\":") || !str(e.original_path) ||
        !lit(",\"kind\":") || !str(e.kind) || !lit(",\"bytes\":") || !unsigned_integer(e.bytes)) {
      return std::nullopt;
    }
    e.name_form = lit(kShownMark) ? NameForm::shown : NameForm::lossy;
    if (!lit("}") || !s_.empty()) return std::nullopt;
    return e;
  }

  static constexpr std::string_view kShownMark = ",\"name_form\":\"shown\"";

 private:
  bool lit(std::string_view l) {
    if (s_.substr(0, l.size()) != l) return false;
    s_.remove_prefix(l.size());
    return true;
  }
  bool str(std::string& out) {
    if (s_.empty() || s_[0] != '"') return false;
    std::size_t i = 1;
    while (i < s_.size()) {
      std::size_t run = i;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) ++run;
      out.append(s_.data() + i, run - i);
      i = run;
      if (i >= s_.size()) return false;
      char c = s_[i];
      if (c == '"') {
        s_.remove_prefix(i + 1);
        return true;
      }
      if (c != '\\' || i + 1 >= s_.size()) return false;
      char n = s_[i + 1];
      if (n != '"' && n != '\\' && n != '/') return false;
      out.push_back(n);
      i += 2;
    }
    return false;
  }
  std::string_view digits(bool allow_minus) {
    std::size_t i = 0;
    if (allow_minus && i < s_.size() && s_[i] == '-') ++i;
    const std::size_t first = i;
    while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
    if (i == first || (s_[first] == '0' && i - first > 1)) return {};
    if (i < s_.size() && (s_[i] == '.' || s_[i] == 'e' || s_[i] == 'E')) return {};
    std::string_view d = s_.substr(0, i);
    s_.remove_prefix(i);
    return d;
  }
  bool integer(std::int64_t& out) {
    std::string_view d = digits(true);
    if (d.empty()) return false;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
    return ec == std::errc() && p == d.data() + d.size();
  }
  bool unsigned_integer(std::uint64_t& out) {
    std::string_view d = digits(false);
    if (d.empty()) return false;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
    return ec == std::errc() && p == d.data() + d.size();
  }

  std::string_view s_;
};

// The last component of a path for the backup id: trailing separators ignored, "file" when there
// is none.
std::string item_name(const fs::path& path) {
  std::string text = detail::path_text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

std::string shorten_name(const std::string& name) {
  const std::size_t chars = core_text::char_count(name);
  if (chars <= 64) return name;
  std::string head = name.substr(0, core_text::byte_prefix(name, 48));
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    std::string ext = name.substr(dot + 1);
    if (core_text::char_count(ext) <= 12) return fmt::format("{}….{}", head, ext);
  }
  return fmt::format("{}…", head);
}

std::optional<std::tm> local_tm(std::int64_t seconds) {
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  // Four-digit years only: anything else is outside the calendar the listing can show.
  if (tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return std::nullopt;
  return tm;
}

std::string format_tm(const std::tm& tm, const char* pattern) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// Size of a folder: the regular files of the whole tree, links not followed, unreadable parts 0.
std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (fs::recursive_directory_iterator end; it != end;) {
    std::error_code sec;
    fs::file_status st = it->symlink_status(sec);
    if (!sec && fs::is_regular_file(st)) {
      std::uintmax_t size = it->file_size(sec);
      if (!sec) total += size;
    }
    it.increment(ec);
    if (ec) break;
  }
  return total;
}

std::expected<void, std::string> copy_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return {};  // an unreadable folder is skipped, as the walk skips it
  for (fs::directory_iterator end; it != end;) {
    // A folder of many small files is stopped between them, each big one within its copy.
    if (cancel::stopped()) return std::unexpected(std::string(cancel::kStoppedText));
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    std::error_code sec;
    fs::file_status st = it->symlink_status(sec);
    if (!sec) {
      if (fs::is_directory(st)) {
        if (auto r = copy_tree(from, to); !r) return r;
      } else {
        if (std::error_code copied = detail::copy_content(from, to, false)) return std::unexpected(detail::copy_failure(copied));
      }
    }
    it.increment(ec);
    if (ec) break;
  }
  return {};
}

}  // namespace

// ---- detail ----

namespace detail {

std::string path_text(const fs::path& path) { return args::shown_path(path.native()); }

std::string random_hex8() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The pool is never exhausted on Linux; keep going with the C++ source rather than fail a backup.
    std::random_device rd;
    std::uint32_t v = rd();
    std::memcpy(bytes, &v, sizeof bytes);
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::optional<fs::path> stored_item(const fs::path& files, std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return files / fs::path(std::string(id));
}

std::error_code copy_file_synced(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A symbolic link is kept as the link itself, not as its target's bytes: putting the copy back
  // must give the link again, and its recorded size is the link's own.
  if (fs::is_symlink(fs::symlink_status(from, ec))) {
    auto target = fs::read_symlink(from, ec);
    if (ec) return ec;
    fs::remove(to, ec);
    fs::create_symlink(target, to, ec);
    return ec;
  }
  return copy_content(from, to, true);
}

std::error_code copy_content(const fs::path& from, const fs::path& to, bool sync) {
  const auto failed = [](int err) { return std::error_code(err, std::generic_category()); };
  // Looked at before it is read: a pipe or a device is no file to keep.
  const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return failed(errno);
  struct stat st {};
  const int looked = ::fstat(in, &st) == 0 ? (S_ISREG(st.st_mode) ? 0 : ENOTSUP) : errno;
  if (looked != 0) {
    ::close(in);
    return failed(looked);
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return failed(err);
  }
  // The copy keeps the original's permission bits (an undo gives a script back executable). The
  // bytes go by hand, not through the library's copy: a copy the disk cuts short must answer its
  // own ENOSPC, which the library turns into EIO.
  int err = 0;
  if (::fchmod(out, st.st_mode & 07777) != 0) err = errno;
  // A stopped call's copy ends within a block: into the store or out of it, nothing of it is used.
  if (err == 0)
    if (auto copied = velora_base::copy_all(in, out, [] { return !cancel::stopped(); }); !copied) err = copied.error();
  if (err == 0 && sync && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  return err == 0 ? std::error_code() : failed(err);
}

std::string copy_failure(const std::error_code& ec) {
  return ec.value() == ECANCELED ? std::string(cancel::kStoppedText) : ec.message();
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool is_valid_utf8(std::string_view s) { return valid_utf8(s); }

}  // namespace detail

// ---- clock and lock ----

std::int64_t now_seconds() {
  {
    std::lock_guard guard(clock_mutex());
    if (clock_slot()) return clock_slot()();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard guard(clock_mutex());
  clock_slot() = std::move(clock);
}

StoreLock lock() {
  static std::mutex store_lock;
  return StoreLock(store_lock);
}

// ---- folders ----

std::expected<fs::path, std::string> store_root() {
  auto root = app_subdir("backups");
  if (!root) return std::unexpected(std::string(kStoreUnavailable));
  return *root;
}

std::expected<fs::path, std::string> files_dir(const fs::path& store) {
  fs::path files = store / "files";
  std::error_code ec;
  fs::create_directories(files, ec);
  if (ec) return std::unexpected(fmt::format("Хранилище копий недоступно: {}", ec.message()));
  if (!fs::is_directory(files, ec)) {
    return std::unexpected(fmt::format("Хранилище копий недоступно: {}", errno_text(ENOTDIR)));
  }
  return files;
}

fs::path journal_path(const fs::path& store) { return store / "journal.jsonl"; }

// ---- ids and lines ----

std::string entry_id(const fs::path& path, std::int64_t created_at) {
  std::string stamp;
  if (auto tm = local_tm(created_at)) {
    stamp = format_tm(*tm, "%Y%m%d-%H%M%S");
  } else {
    stamp = std::to_string(created_at);
  }
  return fmt::format("{}-{}-{}", stamp, detail::random_hex8(), shorten_name(item_name(path)));
}

namespace {

void append_json_string(std::string& out, std::string_view raw) {
  std::string repaired;
  if (!valid_utf8(raw)) {
    repaired = core_text::lossy_utf8(raw);
    raw = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : raw) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string journal_line(const Entry& entry) {
  std::string out;
  out.reserve(96 + entry.id.size() + entry.operation.size() + entry.original_path.size());
  out += "{\"id\":";
  append_json_string(out, entry.id);
  out += ",\"created_at\":";
  out += std::to_string(entry.created_at);
  out += ",\"operation\":";
  append_json_string(out, entry.operation);
  out += ",\"original_path\":";
  append_json_string(out, entry.original_path);
  out += ",\"kind\":";
  append_json_string(out, entry.kind);
  out += ",\"bytes\":";
  out += std::to_string(entry.bytes);
  // An earlier build's line stays unmarked, so a rewrite keeps it as that build wrote it.
  if (entry.name_form == NameForm::shown) out += FastLine::kShownMark;
  out.push_back('}');
  return out;
}

std::optional<Entry> parse_journal_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  if (valid_utf8(line)) {
    if (auto fast = FastLine(line).parse()) return fast;
  }
  LineReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(line, &reader, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok || !reader.complete()) return std::nullopt;
  reader.settle_form();
  return std::move(reader.entry);
}

// ---- journal ----

std::expected<void, std::string> append_entry(const fs::path& store, const Entry& entry) {
  const fs::path journal = journal_path(store);
  std::string text = journal_line(entry);
  text.push_back('\n');
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(journal, ec));
  int fd = ::open(journal.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  // The journal is the store's to write: a full disk names it, so the user knows what could not be kept.
  const auto unavailable = [&](int err) {
    if (velora_base::is_disk_full(err)) return velora_base::disk_full_text(detail::path_text(journal));
    return fmt::format("Журнал копий недоступен: {}", errno_text(err));
  };
  if (fd < 0) return std::unexpected(unavailable(errno));
  // A line torn by a crash is left as it is but never glued to this one: the new line starts on its own.
  struct stat before{};
  off_t old_size = ::fstat(fd, &before) == 0 ? before.st_size : 0;
  char last = '\n';
  if (old_size > 0 && ::pread(fd, &last, 1, old_size - 1) == 1 && last != '\n') text.insert(text.begin(), '\n');
  // One write of the whole line: lines from different processes never interleave mid-line.
  auto written = velora_base::write_all(fd, text);
  bool ok = written.has_value();
  int err = ok ? 0 : written.error();
  // A failed write (a full volume) may have left part of the line: cut the journal back to what it was,
  // so the earlier lines stay readable and no half line is followed by the next one.
  if (!ok && ::ftruncate(fd, old_size) == 0) ::fsync(fd);
  // The line must be on disk before the item it names moves into the store: after a crash a stored
  // file is always listed and can be restored.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  ::close(fd);
  if (!ok) return std::unexpected(unavailable(err));
  if (!existed) sync_folder(store);
  return {};
}

std::vector<Entry> read_journal(const fs::path& store) {
  std::vector<Entry> entries;
  auto journal = velora_base::read_file(journal_path(store));
  if (!journal) return entries;
  const std::string& text = *journal;
  // Each line is checked on its own (parse_journal_line): one damaged line costs that entry, not the journal.
  entries.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (auto entry = parse_journal_line(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<void, std::string> write_journal(const fs::path& store, const std::vector<Entry>& entries) {
  std::string text;
  std::size_t size = 0;
  for (const Entry& entry : entries) size += 100 + entry.id.size() + entry.operation.size() + entry.original_path.size();
  text.reserve(size);
  for (const Entry& entry : entries) {
    text += journal_line(entry);
    text.push_back('\n');
  }
  // Temporary sibling, fsync, rename: a crash leaves the old or the new journal, never an empty one.
  auto written = write_file_atomic(journal_path(store), text);
  if (!written) return std::unexpected(written.error());
  return {};
}

void remove_entry(const fs::path& store, std::string_view id) {
  std::vector<Entry> entries = read_journal(store);
  std::erase_if(entries, [&](const Entry& e) { return e.id == id; });
  (void)write_journal(store, entries);
}

// ---- snapshot ----

namespace {

// An item on its way into the store: reached as the guard checked it, its journal line already on disk.
struct Taking {
  workspace::HeldPath held;
  Entry entry;
  bool is_folder = false;
  fs::path files;        // the store's item folder
  fs::path destination;  // the item's place there, named by its id
  fs::path partial;      // the copy's name there until it is whole
  // Entered in the ledger of writes in flight before the journal line is written, left once the
  // item is in its place or its line gone again: a writer killed in between leaves the next start
  // to drop a line whose item never arrived (forget_unfinished).
  std::unique_ptr<TemporaryRecord> recorded;
};

std::mutex& copy_hook_mutex() {
  static std::mutex m;
  return m;
}

std::function<void()>& copy_hook() {
  static std::function<void()> hook;
  return hook;
}

std::expected<Taking, std::string> begin_taking(const fs::path& store, const fs::path& source,
                                                std::string_view operation, std::int64_t now) {
  const std::string source_text = detail::path_text(source);
  // In a guarded call the item is reached through the folder the guard checked.
  auto held = workspace::hold(source);
  if (!held) return std::unexpected(held.error());
  struct stat st{};
  if (::lstat(held->path().c_str(), &st) != 0) {
    return std::unexpected(fmt::format("Не удалось прочитать {}: {}", source_text, errno_text(errno)));
  }
  Taking taking{std::move(*held)};
  taking.is_folder = S_ISDIR(st.st_mode);
  Entry& entry = taking.entry;
  entry.id = entry_id(source, now);
  entry.kind = taking.is_folder ? "directory" : "file";
  entry.bytes = taking.is_folder ? tree_bytes(taking.held.path()) : static_cast<std::uint64_t>(st.st_size);
  entry.created_at = now;
  entry.operation = std::string(operation);
  entry.original_path = source_text;

  auto files = files_dir(store);
  if (!files) return std::unexpected(files.error());
  taking.files = *files;
  taking.destination = *files / entry.id;
  taking.partial = *files / fmt::format(".velora-backup-{}.tmp", entry.id);
  taking.recorded = std::make_unique<TemporaryRecord>();
  taking.recorded->enter(taking.partial);
  if (auto appended = append_entry(store, entry); !appended) return std::unexpected(appended.error());
  return taking;
}

// Copies the item into the store under a temporary name, then gives the copy its id: a crash mid-copy
// leaves a temporary, never a listed item that is only part of the original. On failure the temporary
// and the journal line are gone again and the answer is the text for the caller.
std::optional<std::string> copy_in(const fs::path& store, const Taking& taking) {
  sweep_stale_temporaries(taking.files);
  const fs::path& partial = taking.partial;
  std::optional<std::string> failed;
  bool disk_full = false;
  if (taking.is_folder) {
    if (auto copied = copy_directory(taking.held.path(), partial); !copied) {
      failed = copied.error();
      disk_full = velora_base::is_disk_full(std::string_view(*failed));
    }
  } else if (std::error_code ec = detail::copy_file_synced(taking.held.path(), partial)) {
    failed = detail::copy_failure(ec);
    disk_full = velora_base::is_disk_full(ec.value());
  }
  if (!failed) {
    sync_folder(partial);  // a folder's entries; a file's data is synced by its copy
    {
      std::function<void()> hook;
      {
        std::lock_guard guard(copy_hook_mutex());
        hook = copy_hook();
      }
      if (hook) hook();
    }
    std::error_code ec;
    fs::rename(partial, taking.destination, ec);
    if (ec) failed = ec.message();
  }
  if (failed) {
    detail::remove_quietly(partial);
    remove_entry(store, taking.entry.id);
    if (disk_full) return velora_base::disk_full_text(detail::path_text(taking.destination));
    // A stop is answered as the stop it is: the file was not changed, nothing failed.
    if (*failed == cancel::kStoppedText) return *failed;
    return fmt::format("Не удалось застраховать {}: {}", taking.entry.original_path, *failed);
  }
  sync_folder(taking.files);
  return std::nullopt;
}

}  // namespace

std::expected<Entry, std::string> snapshot(const fs::path& store, const fs::path& source, std::string_view operation,
                                           std::int64_t now) {
  auto taking = begin_taking(store, source, operation, now);
  if (!taking) return std::unexpected(taking.error());
  const fs::path& at = taking->held.path();
  const Entry& entry = taking->entry;
  std::error_code ec;
  fs::rename(at, taking->destination, ec);
  if (!ec) {
    prune(store, now);
    return entry;
  }

  // The store lies on another volume (or the rename is refused): a copy first, then the source goes.
  if (auto failed = copy_in(store, *taking)) return std::unexpected(*failed);
  if (taking->is_folder) {
    fs::remove_all(at, ec);
    if (ec) {
      // Part of the tree may already be gone: the copy in the store is then the only version of those
      // files, so it stays, listed under its id.
      return std::unexpected(fmt::format(
          "{} занят другой программой: {}. Полная копия папки сохранена в резервном хранилище под "
          "идентификатором {} — restore_file_backup вернёт её",
          entry.original_path, ec.message(), entry.id));
    }
  } else {
    fs::remove(at, ec);
    if (ec) {
      detail::remove_quietly(taking->destination);
      remove_entry(store, entry.id);
      return std::unexpected(fmt::format("{} занят другой программой: {}", entry.original_path, ec.message()));
    }
  }
  prune(store, now);
  return entry;
}

std::expected<Entry, std::string> keep_copy(const fs::path& store, const fs::path& source, std::string_view operation,
                                            std::int64_t now, bool may_link) {
  auto taking = begin_taking(store, source, operation, now);
  if (!taking) return std::unexpected(taking.error());
  // A second name for the same file costs nothing and is complete the moment it exists. The item at
  // `source` is about to be replaced by a rename, so the store's name becomes its only one.
  if (may_link && !taking->is_folder && ::link(taking->held.path().c_str(), taking->destination.c_str()) == 0) {
    sync_folder(taking->files);
  } else if (auto failed = copy_in(store, *taking)) {
    // Another volume, a folder, or a copy of its own: copied under a temporary name, then given its id.
    return std::unexpected(*failed);
  }
  prune(store, now);
  return taking->entry;
}

// ---- retention ----

void prune(const fs::path& store, std::int64_t now) {
  std::vector<Entry> entries = read_journal(store);
  auto age_of = [now](const Entry& e) -> __int128 { return static_cast<__int128>(now) - e.created_at; };

  std::vector<Entry> kept;
  std::vector<Entry> removed;
  kept.reserve(entries.size());
  for (Entry& e : entries) {
    if (age_of(e) > kMaxAgeSeconds) {
      removed.push_back(std::move(e));
    } else {
      kept.push_back(std::move(e));
    }
  }

  unsigned __int128 total = 0;
  for (const Entry& e : kept) total += e.bytes;
  if (total > kMaxStoreBytes) {
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Entry& a, const Entry& b) { return a.created_at < b.created_at; });
    std::vector<Entry> survivors;
    survivors.reserve(kept.size());
    for (Entry& e : kept) {
      if (total > kMaxStoreBytes && age_of(e) > kSizePruneAgeSeconds) {
        total -= e.bytes;
        removed.push_back(std::move(e));
      } else {
        survivors.push_back(std::move(e));
      }
    }
    kept = std::move(survivors);
  }

  if (removed.empty()) return;
  auto files = files_dir(store);
  if (!files) return;
  for (const Entry& e : removed) {
    auto item = detail::stored_item(*files, e.id);
    if (!item) continue;
    std::error_code ec;
    if (e.kind == "directory") {
      fs::remove_all(*item, ec);
    } else {
      fs::remove(*item, ec);
    }
  }
  (void)write_journal(store, kept);
}

void forget_unfinished(const fs::path& partial) {
  constexpr std::string_view prefix = ".velora-backup-", suffix = ".tmp";
  const std::string name = partial.filename().string();
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size()) return;
  const std::string id = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const fs::path files = partial.parent_path();
  if (files.filename() != "files") return;
  const fs::path store = files.parent_path();
  auto item = detail::stored_item(files, id);
  if (!item) return;
  auto held = lock();
  struct stat st{};
  if (::lstat(item->c_str(), &st) == 0 || errno != ENOENT) return;
  const std::vector<Entry> entries = read_journal(store);
  if (std::none_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; })) return;
  remove_entry(store, id);
}

namespace testing {
void set_copy_hook(std::function<void()> hook) {
  std::lock_guard guard(copy_hook_mutex());
  copy_hook() = std::move(hook);
}
}  // namespace testing

std::expected<void, std::string> copy_directory(const fs::path& source, const fs::path& destination) {
  return copy_tree(source, destination);
}

std::string format_time(std::int64_t created_at) {
  if (auto tm = local_tm(created_at)) return format_tm(*tm, "%Y-%m-%d %H:%M");
  return std::to_string(created_at);
}

}  // namespace velora_tools::backup
