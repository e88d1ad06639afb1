// list_directory and search_files: folder walks that answer in bounded time even when a folder
// (a cloud-storage folder filled on demand, a stalled network mount) blocks.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "files/filetools_common.hpp"
#include "velora_ru_office/dates.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/fileops.hpp"
#include "velora_tools/filesystem.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/workspace.hpp"
#include "runtime/core_text.hpp"

namespace velora_tools::filesystem {

namespace fd = velora_tools::filetools_detail;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kListTimeoutNote =
    "Каталог не ответил за отпущенное время — так ведут себя облачные папки (Google Drive, iCloud, Dropbox), когда "
    "файлы лежат в сети. Назовите подпапку конкретнее или дождитесь синхронизации.";
constexpr std::string_view kSearchTimeoutNote =
    "Каталог не ответил за отпущенное время — так ведут себя облачные папки (Google Drive, iCloud, Dropbox). Сузьте "
    "поиск подпапкой.";
constexpr std::string_view kDefaultPattern = "**/*";
// Search: the threads that list folders and read files (as many as the machine has cores, at
// most 12), how many listed entries may wait to be taken back, and the files one thread reads in a
// run.
constexpr unsigned kSearchThreads = 12;
constexpr std::size_t kSearchAhead = 32768;
constexpr std::size_t kSearchRun = 32;
// The sentences of documents too heavy to read that one answer lists, and the files of each cause
// of files not searched.
constexpr std::size_t kHeavyListed = 20;
constexpr std::size_t kUnsearchedListed = 100;
// Documents read at once by a search, each by a worker of its own that may take all of its memory.
constexpr unsigned kDocumentsAtOnce = 2;
// Once a document of a search took its worker to a limit, each document after it is read for a
// share of the time left: half of what each reader has left over the documents waiting, never less
// than this. One that does not end within its share is put aside and read again, with all the time
// left, once no other document waits. So a run of heavy documents cannot use up the search's time
// while ordinary ones behind them wait, and half of it stays for those put aside.
constexpr auto kLeastShare = std::chrono::milliseconds(250);

constexpr std::string_view kEscapedNamesNote =
    "Имена с пометкой escaped записаны не в UTF-8: байт вне UTF-8 показан как \\xHH (обратная косая черта перед "
    "такой записью — как \\x5C); путь в этом виде принимают все инструменты.";

std::string not_a_folder(const std::filesystem::path& path) { return fd::not_a_folder_text(path); }

// Why files of a search were not searched, for the answer's "not_searched": the search's time ran
// out before their turn; their reading was ended from outside (twice).
std::string out_of_time_reason(Clock::duration budget) {
  return fmt::format("Время поиска ({} с) вышло раньше, чем до этих файлов дошла очередь",
                     std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(budget).count(), 1));
}
constexpr std::string_view kStoppedOutsideReason =
    "Чтение остановлено извне: процесс чтения завершила другая программа или система, а не сами файлы";

// The search's budget in milliseconds as a test set it (0: the usual one).
std::atomic<std::int64_t>& search_budget_hook() {
  static std::atomic<std::int64_t> budget{0};
  return budget;
}
Clock::duration search_budget() {
  const std::int64_t hooked = search_budget_hook().load();
  return hooked > 0 ? Clock::duration(std::chrono::milliseconds(hooked)) : Clock::duration(kWalkBudget);
}

bool is_directory_followed(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder a walk starts from, opened for listing: in a guarded call beneath the folder held
// since the check, so a link swapped in on the way leads nowhere.
std::expected<int, std::string> open_walked_folder(const std::filesystem::path& path) {
  auto folder = workspace::open_item(path, O_RDONLY | O_DIRECTORY);
  if (folder) return *folder;
  if (!folder.error().refusal.empty()) return std::unexpected(std::move(folder.error().refusal));
  return std::unexpected(fd::os_error_text(folder.error().error));
}

json modified_seconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return nullptr;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// The caller's path text, kept as written for the time-out answer.
std::string kept_path(const json& args) {
  auto raw = args::string_arg(args, "path");
  return raw ? *raw : std::string();
}

// ---- Unicode helpers for the snippet and trimming ----

std::u32string to_u32(std::string_view utf8) {
  const std::string text = fd::utf8_lossy(utf8);
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

using velora_tools::core_text::append_utf8;

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view text) {
  const auto chars = to_u32(text);
  std::size_t b = 0, e = chars.size();
  while (b < e && is_space(chars[b])) ++b;
  while (e > b && is_space(chars[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) append_utf8(out, chars[i]);
  return out;
}

// ---- glob patterns ----

// Case-sensitive; "*" and "?" also match "/", "**" spans folders, "\" escapes the next character.
class Glob {
 public:
  static std::expected<Glob, std::string> compile(const std::string& pattern) {
    Glob glob;
    if (pattern == "**/*" || pattern == "**" || pattern == "*") {
      glob.match_all_ = true;
      return glob;
    }
    auto regex = translate(pattern);
    if (!regex) return std::unexpected(fmt::format("Некорректная glob-маска: error parsing glob '{}': {}", pattern, regex.error()));
    RE2::Options options;
    options.set_dot_nl(true);
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    glob.re_ = std::make_shared<RE2>(*regex, options);
    if (!glob.re_->ok()) return std::unexpected(glob.re_->error());
    return glob;
  }
  bool matches(std::string_view text) const { return match_all_ || RE2::FullMatch(text, *re_); }
  bool matches_all() const { return match_all_; }

 private:
  static std::string quote(char32_t c) {
    if (c == '/') return "/";
    std::string s;
    append_utf8(s, c);
    return RE2::QuoteMeta(s);
  }
  static std::string class_char(char32_t c) {
    std::string s;
    if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') s += '\\';
    append_utf8(s, c);
    return s;
  }

  static std::expected<std::string, std::string> translate(const std::string& pattern) {
    const std::u32string p = to_u32(pattern);
    std::string out;
    bool in_alt = false;
    std::size_t i = 0;
    while (i < p.size()) {
      const char32_t c = p[i];
      if (c == '\\') {
        if (i + 1 >= p.size()) return std::unexpected(std::string("dangling '\\'"));
        out += quote(p[i + 1]);
        i += 2;
      } else if (c == '*') {
        if (i + 1 < p.size() && p[i + 1] == '*') {
          const bool at_start = i == 0 || p[i - 1] == '/' || (in_alt && (p[i - 1] == '{' || p[i - 1] == ','));
          const std::size_t after = i + 2;
          const bool at_end = after == p.size() || p[after] == '/' || (in_alt && (p[after] == ',' || p[after] == '}'));
          if (!at_start || !at_end) return std::unexpected(std::string("invalid use of **; must be one path component"));
          if (after < p.size() && p[after] == '/') {
            // "**/": any number of leading folders, none included. A "/" already written before
            // it belongs to the folders too.
            if (!out.empty() && out.back() == '/') {
              out.pop_back();
              out += "(?:/|/.*/)";
            } else {
              out += "(?:.*/)?";
            }
            i = after + 1;
          } else {
            if (!out.empty() && out.back() == '/') {
              out.pop_back();
              out += "(?:/.*)?";
            } else {
              out += ".*";
            }
            i = after;
          }
        } else {
          out += ".*";
          ++i;
        }
      } else if (c == '?') {
        out += '.';
        ++i;
      } else if (c == '[') {
        std::size_t j = i + 1;
        bool negate = false;
        if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
          negate = true;
          ++j;
        }
        std::string cls = negate ? "[^" : "[";
        bool first = true, closed = false;
        while (j < p.size()) {
          const char32_t d = p[j];
          if (d == ']' && !first) {
            closed = true;
            ++j;
            break;
          }
          first = false;
          if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            const char32_t hi = p[j + 2];
            if (hi < d) {
              std::string a, b;
              append_utf8(a, d);
              append_utf8(b, hi);
              return std::unexpected(fmt::format("invalid range; '{}' > '{}'", a, b));
            }
            cls += class_char(d) + "-" + class_char(hi);
            j += 3;
          } else {
            cls += class_char(d);
            ++j;
          }
        }
        if (!closed) return std::unexpected(std::string("unclosed character class; missing ']'"));
        cls += ']';
        out += cls;
        i = j;
      } else if (c == '{') {
        if (in_alt) return std::unexpected(std::string("nested alternate groups are not allowed"));
        in_alt = true;
        out += "(?:";
        ++i;
      } else if (c == '}' && in_alt) {
        in_alt = false;
        out += ')';
        ++i;
      } else if (c == ',' && in_alt) {
        out += '|';
        ++i;
      } else {
        out += quote(c);
        ++i;
      }
    }
    if (in_alt) return std::unexpected(std::string("unclosed alternate group; missing '}'"));
    return out;
  }

  bool match_all_ = false;
  std::shared_ptr<RE2> re_;
};

std::optional<std::uint64_t> size_arg(const json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

struct DirEntry {
  std::string name;
  unsigned char type;
};

// A folder being listed, closed with the object.
class OpenFolder {
 public:
  explicit OpenFolder(DIR* dir) : dir_(dir) {}
  ~OpenFolder() {
    if (dir_) ::closedir(dir_);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  DIR* get() const { return dir_; }
  int fd() const { return ::dirfd(dir_); }

 private:
  DIR* dir_;
};

// The folder `rel` below the walk's root (empty: the root), reached with no link on the way.
std::optional<OpenFolder> open_folder_below(int root, std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const int fd = workspace::open_below(root, rel.empty() ? std::filesystem::path(".") : std::filesystem::path(rel),
                                       O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  return std::optional<OpenFolder>(std::in_place, dir);
}

// Every entry of an open folder in the order the file system gives them.
std::vector<DirEntry> read_folder(const OpenFolder& folder) {
  std::vector<DirEntry> entries;
  while (const dirent* e = ::readdir(folder.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(folder.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    entries.push_back({std::string(name), type});
  }
  return entries;
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace

// ---- bounded calls ----

std::optional<ToolResult> with_deadline(std::uint64_t wait_seconds, Job job) {
  struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<ToolResult> result;
    bool finished = false;
  };
  auto channel = std::make_shared<Channel>();
  try {
    // The job acts only where the call may: in the folders its guard holds.
    std::thread([channel, job = std::move(job), folders = workspace::active()]() mutable {
      workspace::ConfinedScope confined(std::move(folders));
      std::optional<ToolResult> result;
      try {
        result = job();
      } catch (...) {
        // A job that ends abnormally sends nothing; the caller answers at once.
      }
      std::lock_guard lock(channel->mutex);
      channel->result = std::move(result);
      channel->finished = true;
      channel->ready.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    return ToolResult(std::unexpected(fmt::format("Не удалось запустить поток обхода каталога: {}", e.what())));
  }
  std::unique_lock lock(channel->mutex);
  if (!channel->ready.wait_for(lock, std::chrono::seconds(wait_seconds), [&] { return channel->finished; }))
    return std::nullopt;
  return std::move(channel->result);
}

// ---- listing ----

namespace {

// What an entry is by its own status: a folder, a file (a link that leads to something counts as
// one), a link that leads nowhere (its target missing, or links that loop), or another kind (a
// pipe, a socket, a device).
const char* listed_type(int folder_fd, const char* name, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISREG(st.st_mode)) return "file";
  if (!S_ISLNK(st.st_mode)) return "other";
  struct stat target {};
  if (::fstatat(folder_fd, name, &target, 0) == 0) return "file";
  return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? "broken_link" : "file";
}

}  // namespace

ToolResult list_directory_now(const json& args) {
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto path = args::absolute(*raw);
  if (!path) return std::unexpected(path.error());
  if (!is_directory_followed(*path)) return std::unexpected(not_a_folder(*path));
  const auto deadline = Clock::now() + kWalkBudget;

  auto folder_fd = open_walked_folder(*path);
  if (!folder_fd) return std::unexpected(folder_fd.error());
  DIR* dir = ::fdopendir(*folder_fd);
  if (!dir) {
    const int err = errno;
    ::close(*folder_fd);
    return std::unexpected(fd::os_error_text(err));
  }
  const std::string folder = path->native();
  struct Item {
    std::string key;
    json entry;
  };
  std::vector<Item> items;
  std::optional<std::string_view> cut;
  bool escaped = false;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (items.size() >= kListCap) {
      cut = "cap";
      break;
    }
    if (Clock::now() >= deadline) {
      cut = "time";
      break;
    }
    json entry = json::object();
    // A name that is not UTF-8 is shown in the form every tool takes back as the same bytes.
    const std::string name_text = args::shown_path(name);
    entry["name"] = name_text;
    entry["path"] = args::shown_path(join(folder, name));
    if (args::path_needs_escape(name)) {
      entry["escaped"] = true;
      escaped = true;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry["type"] = listed_type(::dirfd(dir), e->d_name, st);
      entry["size"] = static_cast<std::uint64_t>(st.st_size);
      entry["modified"] = modified_seconds(st);
    } else {
      entry["type"] = "file";
      entry["size"] = nullptr;
      entry["modified"] = nullptr;
    }
    items.push_back({fd::lower(name_text), std::move(entry)});
  }
  ::closedir(dir);
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });

  json entries = json::array();
  for (auto& item : items) entries.push_back(std::move(item.entry));
  json out = json::object();
  out["path"] = args::shown_path(path->native());
  out["count"] = entries.size();
  out["entries"] = std::move(entries);
  if (escaped) out["names_note"] = kEscapedNamesNote;
  if (cut) {
    out["truncated"] = true;
    out["note"] = *cut == "cap"
                      ? fmt::format("Показаны первые {} записей: каталог больше. Сузьте поиск подпапкой или используйте "
                                    "search_files с маской.",
                                    kListCap)
                      : fmt::format("Каталог отдаёт содержимое медленно — так ведут себя облачные папки (Google Drive, "
                                    "iCloud, Dropbox). Показано то, что успели прочитать за {} с; назовите подпапку "
                                    "конкретнее.",
                                    kWalkBudget.count());
  }
  return out;
}

ToolResult list_directory(const json& args) {
  const std::string kept = kept_path(args);
  auto result = with_deadline(kListWaitSeconds, [copy = args] { return list_directory_now(copy); });
  if (result) return std::move(*result);
  return json{{"count", 0}, {"entries", json::array()}, {"note", kListTimeoutNote}, {"path", kept}, {"truncated", true}};
}

// ---- search ----

std::expected<std::optional<std::int64_t>, std::string> optional_date_bound(const json& args, std::string_view key,
                                                                            DayEnd end) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (trim(text).empty()) return std::nullopt;
  auto date = velora_ru_office::parse_date(text);
  if (!date) return std::unexpected(fmt::format("{}: {}", key, date.error()));

  std::tm want{};
  want.tm_year = static_cast<int>(date->year()) - 1900;
  want.tm_mon = static_cast<int>(static_cast<unsigned>(date->month())) - 1;
  want.tm_mday = static_cast<int>(static_cast<unsigned>(date->day()));
  if (end == DayEnd::end) {
    want.tm_hour = 23;
    want.tm_min = 59;
    want.tm_sec = 59;
  }
  // A wall-clock time may occur twice (clocks turned back: the earlier instant counts) or not at
  // all (clocks turned forward over it).
  std::optional<std::int64_t> best;
  for (int dst : {0, 1}) {
    std::tm t = want;
    t.tm_isdst = dst;
    const std::time_t instant = std::mktime(&t);
    if (instant == static_cast<std::time_t>(-1) && !(t.tm_year == 69 && t.tm_mon == 11 && t.tm_mday == 31)) continue;
    std::tm back{};
    if (!::localtime_r(&instant, &back)) continue;
    if (back.tm_year == want.tm_year && back.tm_mon == want.tm_mon && back.tm_mday == want.tm_mday &&
        back.tm_hour == want.tm_hour && back.tm_min == want.tm_min && back.tm_sec == want.tm_sec) {
      if (!best || instant < *best) best = instant;
    }
  }
  if (!best) return std::unexpected(fmt::format("{}: некорректная дата", key));
  return best;
}

std::string snippet_around(std::string_view text, std::string_view needle_lower) {
  const std::u32string original = to_u32(text);
  const std::u32string lower = to_u32(fd::lower(text));
  const std::u32string needle = to_u32(needle_lower);
  std::size_t position = 0;
  if (!needle.empty()) {
    const auto found = lower.find(needle);
    if (found != std::u32string::npos) position = found;
  }
  const std::size_t from = position > 80 ? position - 80 : 0;
  const std::size_t to = std::min(lower.size(), position + needle.size() + 80);
  const std::u32string& source = original.size() == lower.size() ? original : lower;
  std::string out;
  bool pending_space = false;
  for (std::size_t i = from; i < to; ++i) {
    const char32_t c = source[i];
    if (is_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    append_utf8(out, c);
  }
  return out;
}

std::optional<std::string> find_in_document(const std::filesystem::path& path, std::string_view needle_lower) {
  auto text = documents::extract_text(path);
  if (!text || !*text || !fd::lower_contains(**text, needle_lower)) return std::nullopt;
  return snippet_around(**text, needle_lower);
}

// A file's size and modification time as a match shows them (null where they cannot be read);
// the time in seconds for the date filters.
std::optional<std::int64_t> meta_of(const struct stat* st, json& size, json& modified) {
  size = nullptr;
  modified = nullptr;
  if (!st) return std::nullopt;
  size = static_cast<std::uint64_t>(st->st_size);
  if (st->st_mtim.tv_sec < 0) return std::nullopt;
  modified = static_cast<std::int64_t>(st->st_mtim.tv_sec);
  return st->st_mtim.tv_sec;
}

// The same for the entry `name` of an open folder, not followed when it is a link.
std::optional<std::int64_t> read_meta(int folder, const char* name, json& size, json& modified) {
  struct stat st {};
  return meta_of(::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? &st : nullptr, size, modified);
}

namespace {

// ---- the search's walk: folders listed and files read on several threads, answered in walk order ----

// What every entry of a search is held against, fixed before the walk starts.
struct SearchFilters {
  std::string pattern;
  Glob glob;
  std::string name_needle;
  std::string content_needle;  // empty: no content search
  documents::CodePageNeedle code_pages{""};  // the needle in the bytes of the code pages
  std::optional<std::set<std::string>> extensions;
  std::optional<std::int64_t> after, before;
  std::optional<std::uint64_t> min_size, max_size;
  Clock::time_point deadline;
  bool meta_filters() const { return min_size || max_size || after || before; }
};

struct Folder;

// One entry of a listed folder that the answer may show, in the folder's own order: a pruned
// machine folder, the place where the walk's budget ran out, a folder to descend into, or a file
// that passed the name, size and date filters (and, in a content search, waits for its text to be
// looked at).
struct Item {
  enum class Kind : std::uint8_t { skipped, time, folder, file };
  // too_large: a plain text file above the cap, whose text was not searched; refused: a document
  // the worker could not read within its limits (`snippet` holds its sentence); unread: a document
  // not read for a cause outside it (`snippet` holds the cause, naming no file).
  enum class Outcome : std::uint8_t { pending, unreached, no, too_large, refused, unread, yes };
  Kind kind = Kind::file;
  std::string name;  // the file's name, or the pruned folder's
  std::string full;
  std::string rel;          // the file's path below the walk's root, through which it is opened
  bool plain = false;       // a plain text file, read whole into the reader's buffer
  bool meta_later = false;  // size and date not read yet: only a match shows them
  json size, modified;
  std::unique_ptr<Folder> folder;
  std::atomic<Outcome> outcome{Outcome::pending};
  std::string snippet;
};

struct Folder {
  std::string path;    // full path, as joined from the root
  std::string prefix;  // relative path with a trailing "/", empty for the root
  std::vector<std::uint32_t> place;  // item indices from the root down: its place in walk order
  std::deque<Item> items;            // complete once `listed`
  std::atomic<bool> listed{false};
};

// The work of a search on a few threads, the way a walk that checks each entry as it comes to it
// would answer: any thread lists a folder or reads a run of a listed folder's files, always the
// earliest work in walk order first, while the caller takes the results back in walk order. A file
// whose check starts after the budget ran out counts as not reached, and a folder entry met after
// it ends the walk there, as they would in such a walk. Listing stays a bounded distance ahead of
// what has been taken back.
class SearchWalk {
 public:
  // `root_fd`: the searched folder, open; everything below it is reached through it with no link
  // on the way, so a folder swapped for a link while the search runs leads nowhere.
  SearchWalk(const SearchFilters& filters, std::string root, int root_fd)
      : filters_(filters), root_fd_(root_fd), folders_(workspace::active()) {
    root_.path = std::move(root);
    listings_.push(Task{{}, &root_, 0, 0});
    try {
      const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, kSearchThreads);
      // The readers act only where the call may (the documents' readers open by name).
      for (unsigned t = 0; t < threads; ++t)
        pool_.emplace_back([this] {
          workspace::ConfinedScope confined(folders_);
          work();
        });
    } catch (...) {
      // Fewer threads, or none: the caller does the rest of the work itself while it waits.
    }
  }
  ~SearchWalk() { stop(); }
  SearchWalk(const SearchWalk&) = delete;
  SearchWalk& operator=(const SearchWalk&) = delete;

  Folder& root() { return root_; }

  // Waits until the folder is listed (doing work itself when no thread does it).
  void wait_listed(Folder& folder) {
    wait_for(&folder, [&] { return folder.listed.load(); });
  }
  // Waits until the file's check is done.
  void wait_checked(Item& item) {
    wait_for(&item, [&] { return item.outcome.load() != Item::Outcome::pending; });
  }
  // `count` more items taken back: listing may run on.
  void taken_back(std::size_t count) {
    std::lock_guard lock(mutex_);
    outstanding_ -= std::min(outstanding_, count);
    if (idle_ > 0 && can_take()) more_.notify_one();
  }

  // Ends the work: threads leave after the file or folder at hand.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    more_.notify_all();
    documents_more_.notify_all();
    for (auto& t : pool_) t.join();
    pool_.clear();
    for (auto& t : readers_) t.join();
    readers_.clear();
  }

 private:
  // A folder to list (first == last == 0), or a run of a listed folder's items to check.
  struct Task {
    std::vector<std::uint32_t> place;
    Folder* folder = nullptr;
    std::uint32_t first = 0, last = 0;
  };
  struct Later {
    bool operator()(const Task& a, const Task& b) const { return a.place > b.place; }
  };
  using Queue = std::priority_queue<Task, std::vector<Task>, Later>;

  template <typename Done>
  void wait_for(const void* what, Done done) {
    if (done()) return;
    std::unique_lock lock(mutex_);
    waiting_on_ = what;
    // The folder waited for may be past the bound on listing ahead: it is let through.
    if (idle_ > 0 && can_take()) more_.notify_one();
    while (!done()) {
      if (pool_.empty()) {
        // Nobody else to do it: the earliest work is done here, and a document is waited for.
        if (can_take()) {
          Task task = take();
          lock.unlock();
          run(task);
          lock.lock();
          continue;
        }
        if (readers_.empty()) break;
      }
      done_.wait(lock, [&] { return done(); });
    }
    waiting_on_ = nullptr;
  }

  bool can_take() const {
    if (!checks_.empty()) return true;
    if (listings_.empty()) return false;
    return outstanding_ < kSearchAhead || listings_.top().folder == waiting_on_;
  }

  // The earliest work in walk order that may be taken; can_take() must hold.
  Task take() {
    const bool listing = !listings_.empty() &&
                         (outstanding_ < kSearchAhead || listings_.top().folder == waiting_on_) &&
                         (checks_.empty() || listings_.top().place < checks_.top().place);
    Queue& from = listing ? listings_ : checks_;
    Task task = from.top();
    from.pop();
    return task;
  }

  void work() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        more_.wait(lock, [&] { return closing_ || can_take(); });
        --idle_;
        if (closing_) return;
        task = take();
        // Work left for another thread: wake one, which does the same.
        if (idle_ > 0 && can_take()) more_.notify_one();
      }
      run(task);
    }
  }

  void run(const Task& task) {
    if (task.first == task.last) list(*task.folder);
    else check_run(*task.folder, task.first, task.last);
  }

  void announce(const void* what) {
    if (waiting_on_.load() == what) {
      { std::lock_guard lock(mutex_); }
      done_.notify_all();
    }
  }

  void list(Folder& folder) {
    const SearchFilters& f = filters_;
    const bool content = !f.content_needle.empty();
    // Past the budget a folder is not opened at all: it may be one that blocks.
    if (Clock::now() >= f.deadline) {
      folder.items.emplace_back().kind = Item::Kind::time;
    } else if (auto open = open_folder_below(root_fd_, folder.prefix)) {
      for (auto& entry : read_folder(*open)) {
        const std::string name_text = fd::utf8_lossy(entry.name);
        if (entry.type == DT_DIR && fileops::is_machine_dir_name(name_text) && f.pattern.find(name_text) == std::string::npos) {
          Item& item = folder.items.emplace_back();
          item.kind = Item::Kind::skipped;
          item.name = name_text;
          continue;
        }
        if (Clock::now() >= f.deadline) {
          folder.items.emplace_back().kind = Item::Kind::time;
          break;
        }
        if (entry.type == DT_DIR) {
          // Depth first: the folder's entries come next, before the rest of this one's.
          Item& item = folder.items.emplace_back();
          item.kind = Item::Kind::folder;
          item.folder = std::make_unique<Folder>();
          item.folder->path = join(folder.path, entry.name);
          item.folder->prefix = folder.prefix + entry.name + "/";
          item.folder->place = folder.place;
          item.folder->place.push_back(static_cast<std::uint32_t>(folder.items.size() - 1));
          continue;
        }
        if (entry.type != DT_REG) continue;

        if (!f.glob.matches_all() && !f.glob.matches(fd::utf8_lossy(folder.prefix + entry.name))) continue;
        if (!f.name_needle.empty() && fd::lower(name_text).find(f.name_needle) == std::string::npos) continue;
        if (f.extensions) {
          const std::string ext = fd::lower(fd::utf8_lossy(fd::extension_of(entry.name).value_or("")));
          if (!f.extensions->contains(ext)) continue;
        }
        // A file of no kind with a text (a picture, an archive, a program) cannot hold the words:
        // it costs nothing more than its name.
        documents::TextKind kind = documents::TextKind::none;
        if (content) {
          kind = documents::text_kind(std::string_view(entry.name));
          if (kind == documents::TextKind::none) continue;
        }
        std::string full = join(folder.path, entry.name);
        json size = nullptr, modified = nullptr;
        bool meta_later = false;
        if (!f.meta_filters() && content) {
          // Only a match shows its size and date: most files of a content search never need them.
          meta_later = true;
        } else {
          const auto mtime = read_meta(open->fd(), entry.name.c_str(), size, modified);
          if (f.min_size && !size.is_null() && size.get<std::uint64_t>() < *f.min_size) continue;
          if (f.max_size && !size.is_null() && size.get<std::uint64_t>() > *f.max_size) continue;
          if (f.after && (!mtime || *mtime < *f.after)) continue;
          if (f.before && (!mtime || *mtime > *f.before)) continue;
        }
        Item& item = folder.items.emplace_back();
        item.name = name_text;
        item.full = std::move(full);
        item.rel = folder.prefix + entry.name;
        item.meta_later = meta_later;
        item.size = std::move(size);
        item.modified = std::move(modified);
        if (content) item.plain = kind == documents::TextKind::plain;
        else item.outcome = Item::Outcome::yes;
      }
    }
    {
      std::lock_guard lock(mutex_);
      outstanding_ += folder.items.size();
      const auto count = static_cast<std::uint32_t>(folder.items.size());
      for (std::uint32_t i = 0; i < count; ++i) {
        Item& item = folder.items[i];
        if (item.kind == Item::Kind::folder) listings_.push(Task{item.folder->place, item.folder.get(), 0, 0});
      }
      for (std::uint32_t i = 0; content && i < count; ++i) {
        if (folder.items[i].kind != Item::Kind::file) continue;
        // A run of files ends just after its last file: a thread done with it touches nothing of
        // the folder after that file's outcome, which may let the folder go.
        std::uint32_t last = i, files = 0;
        for (std::uint32_t j = i; j < count && files < kSearchRun; ++j) {
          if (folder.items[j].kind != Item::Kind::file) continue;
          last = j;
          ++files;
        }
        Task run{folder.place, &folder, i, last + 1};
        run.place.push_back(i);
        checks_.push(std::move(run));
        i = last;
      }
      // Last: once the caller sees it listed, it may take the items back and let them go at once.
      folder.listed = true;
      // One thread is woken; each one that finds work left wakes the next.
      if (idle_ > 0 && can_take()) more_.notify_one();
    }
    announce(&folder);
  }

  void check_run(Folder& folder, std::uint32_t first, std::uint32_t last) {
    for (std::uint32_t i = first; i < last; ++i) {
      if (closing_.load(std::memory_order_relaxed)) return;
      Item& item = folder.items[i];
      if (item.kind != Item::Kind::file) continue;
      check(folder, i);
      announce(&item);
    }
  }

  void check(Folder& folder, std::uint32_t index) {
    Item& item = folder.items[index];
    if (Clock::now() >= filters_.deadline) {
      item.outcome = Item::Outcome::unreached;
      return;
    }
    if (item.plain) {
      check_plain(item);
      return;
    }
    // A document waits for a reader of its own; read here only when none could be started.
    if (!hand_to_readers(folder, index)) read_document(item, filters_.deadline);
  }

  // ---- documents: read by threads of their own, earliest in walk order first, so the texts around
  // them are not held up ----

  struct Document {
    std::vector<std::uint32_t> place;
    Item* item = nullptr;
  };
  struct LaterDocument {
    bool operator()(const Document& a, const Document& b) const { return a.place > b.place; }
  };
  using Documents = std::priority_queue<Document, std::vector<Document>, LaterDocument>;

  // False when no reader thread could be started.
  bool hand_to_readers(Folder& folder, std::uint32_t index) {
    std::lock_guard lock(mutex_);
    if (readers_.empty() && !readers_tried_) {
      readers_tried_ = true;
      // Read here (inside a worker), the document libraries' state allows one at a time.
      const unsigned count = reader_worker::in_worker() ? 1 : kDocumentsAtOnce;
      try {
        for (unsigned t = 0; t < count; ++t)
          readers_.emplace_back([this] {
            workspace::ConfinedScope confined(folders_);
            read_documents();
          });
      } catch (...) {
        // Fewer readers, or none: documents are then read where they are met.
      }
    }
    if (readers_.empty()) return false;
    Document document{folder.place, &folder.items[index]};
    document.place.push_back(index);
    documents_.push(std::move(document));
    documents_more_.notify_one();
    return true;
  }

  void read_documents() {
    std::unique_lock lock(mutex_);
    for (;;) {
      documents_more_.wait(lock, [&] { return closing_ || !documents_.empty() || !deferred_.empty(); });
      if (closing_) return;
      // Those put aside come back once no other document waits.
      const bool again = documents_.empty();
      Documents& from = again ? deferred_ : documents_;
      Document document = from.top();
      from.pop();
      Clock::duration time = Clock::duration::max();
      const auto now = Clock::now();
      if (!again && hit_limit_ && now < filters_.deadline) {
        const std::size_t waiting = documents_.size() + deferred_.size() + reading_ + 1;
        time = std::max<Clock::duration>((filters_.deadline - now) * readers_.size() / (2 * waiting), kLeastShare);
      }
      ++reading_;
      lock.unlock();
      const bool put_aside = read_document(*document.item, filters_.deadline, time);
      lock.lock();
      --reading_;
      if (put_aside) {
        deferred_.push(std::move(document));
        continue;
      }
      if (waiting_on_.load() == document.item) done_.notify_all();
    }
  }

  // Reads the document's text in a worker (or here, inside one) within `time` and the search's
  // deadline, and settles its outcome; true, with the outcome unsettled, when its reading did not
  // end within `time` before the deadline: it is put aside.
  bool read_document(Item& item, Clock::time_point deadline, Clock::duration time = Clock::duration::max()) {
    if (Clock::now() >= deadline) {
      item.outcome = Item::Outcome::unreached;
      return false;
    }
    {
      // A reader that could not start for one document does not start for the next either.
      std::lock_guard lock(mutex_);
      if (unavailable_) {
        item.snippet = *unavailable_;
        item.outcome = Item::Outcome::unread;
        return false;
      }
    }
    std::unique_lock documents_lock(documents_mutex_, std::defer_lock);
    if (reader_worker::in_worker()) documents_lock.lock();
    auto found = reader_worker::find_in_document(item.full, filters_.content_needle, deadline, time);
    if (documents_lock.owns_lock()) documents_lock.unlock();
    if (found.refused) {
      using Unread = reader_worker::DocumentMatch::Unread;
      switch (found.why) {
        case Unread::out_of_time:
          if (Clock::now() < deadline) {
            hit_limit_ = true;
            return true;
          }
          item.outcome = Item::Outcome::unreached;
          return false;
        case Unread::unavailable: {
          std::lock_guard lock(mutex_);
          if (!unavailable_) unavailable_ = *found.refused;
          item.snippet = *unavailable_;
          item.outcome = Item::Outcome::unread;
          return false;
        }
        case Unread::outside:
          item.snippet = std::string(kStoppedOutsideReason);
          item.outcome = Item::Outcome::unread;
          return false;
        case Unread::heavy:
          break;
      }
      hit_limit_ = true;
      item.snippet = std::move(*found.refused);
      item.outcome = Item::Outcome::refused;
      return false;
    }
    if (!found.snippet) {
      item.outcome = Item::Outcome::no;
      return false;
    }
    item.snippet = std::move(*found.snippet);
    if (item.meta_later) {
      struct stat st {};
      const int file = workspace::open_below(root_fd_, item.rel, O_PATH);
      const bool got = file >= 0 && ::fstat(file, &st) == 0;
      if (file >= 0) ::close(file);
      meta_of(got ? &st : nullptr, item.size, item.modified);
    }
    item.outcome = Item::Outcome::yes;
    return false;
  }

  // extract_text's answer for a plain text file, read into this thread's own buffer: most files of
  // a search are small and hold no match, and for them one open, one stat, one read and a close
  // are the whole cost. Valid UTF-8 without a mark is searched where it was read.
  void check_plain(Item& item) {
    thread_local std::unique_ptr<char[]> buffer;
    thread_local std::size_t capacity = 0;
    const auto no = [&] { item.outcome = Item::Outcome::no; };
    // Non-blocking: opening a pipe without a writer would otherwise wait forever.
    const int file = workspace::open_below(root_fd_, item.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (file < 0) return no();
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{file};
    struct stat st {};
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return no();
    const auto too_large = [&] { item.outcome = Item::Outcome::too_large; };
    if (static_cast<std::uintmax_t>(st.st_size) > documents::kPlainTextCap) return too_large();
    // One byte more than the file holds: getting fewer is the end of the file, one read in all.
    // A file that grew meanwhile is read on to its end, within the cap.
    std::size_t used = 0;
    std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
    for (;;) {
      if (want > capacity) {
        const std::size_t grown = std::max<std::size_t>(want, std::max<std::size_t>(capacity * 2, 64 * 1024));
        auto bigger = std::make_unique<char[]>(grown);
        if (used) std::memcpy(bigger.get(), buffer.get(), used);
        buffer = std::move(bigger);
        capacity = grown;
      }
      const ssize_t n = ::read(file, buffer.get() + used, want - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          // A file system that honours the non-blocking flag on a regular file: read as usual.
          const int flags = ::fcntl(file, F_GETFL);
          if (flags >= 0 && ::fcntl(file, F_SETFL, flags & ~O_NONBLOCK) == 0) continue;
        }
        return no();
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
      if (used > documents::kPlainTextCap) return too_large();
      if (used == static_cast<std::size_t>(st.st_size)) break;  // fewer than asked, as many as it holds
      if (used == want) want = used + 64 * 1024;                  // it grew: read on to its end
    }
    const std::string_view bytes(buffer.get(), used);
    std::string decoded;
    std::string_view text = bytes;
    if (bytes.starts_with("\xEF\xBB\xBF") || !fd::is_valid_utf8(bytes)) {
      // Weighing the code page is the costly part: only a file whose bytes may hold the word in
      // one of the code pages gets it.
      if (!filters_.code_pages.may_hold(bytes)) return no();
      decoded = documents::decode_text_bytes(bytes).text;
      text = decoded;
    }
    if (!fd::lower_contains(text, filters_.content_needle)) return no();
    item.snippet = snippet_around(text, filters_.content_needle);
    if (item.meta_later) meta_of(&st, item.size, item.modified);
    item.outcome = Item::Outcome::yes;
  }

  const SearchFilters& filters_;
  const int root_fd_;
  const std::shared_ptr<const workspace::HeldFolders> folders_;  // where the call may act
  Folder root_;
  std::mutex mutex_, documents_mutex_;
  std::condition_variable more_, done_, documents_more_;
  // Documents not tried yet, and those put aside at their share of the time (under the mutex).
  Documents documents_, deferred_;
  std::vector<std::thread> readers_;
  bool readers_tried_ = false;
  unsigned reading_ = 0;                     // documents being read now
  std::optional<std::string> unavailable_;   // why no reader could start
  std::atomic<bool> hit_limit_{false};       // a document took its worker to a limit
  Queue listings_, checks_;
  std::size_t outstanding_ = 0;  // items listed and not taken back yet
  unsigned idle_ = 0;            // threads waiting for work
  std::atomic<const void*> waiting_on_{nullptr};  // the folder or file the caller waits for
  std::atomic<bool> closing_{false};  // changed under the mutex, read without it between files
  std::vector<std::thread> pool_;
};

}  // namespace

ToolResult search_files_now(const json& args) {
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto path = args::absolute(*raw);
  if (!path) return std::unexpected(path.error());
  if (!is_directory_followed(*path)) return std::unexpected(not_a_folder(*path));

  std::string pattern(kDefaultPattern);
  if (auto it = args.find("pattern"); it != args.end() && it->is_string()) pattern = it->get<std::string>();
  std::string name_needle;
  if (auto it = args.find("name_contains"); it != args.end() && it->is_string()) name_needle = fd::lower(it->get<std::string>());
  std::string content_needle;
  if (auto it = args.find("contains"); it != args.end() && it->is_string()) content_needle = fd::lower(trim(it->get<std::string>()));
  std::optional<std::set<std::string>> extensions;
  if (auto it = args.find("extensions"); it != args.end() && it->is_array()) {
    extensions.emplace();
    for (const auto& element : *it) {
      if (!element.is_string()) continue;
      std::string e = trim(element.get<std::string>());
      e.erase(0, e.find_first_not_of('.'));
      if (e.find_first_not_of('.') == std::string::npos) e.clear();
      e = fd::lower(e);
      if (!e.empty()) extensions->insert(std::move(e));
    }
  }
  auto after = optional_date_bound(args, "modified_after", DayEnd::start);
  if (!after) return std::unexpected(after.error());
  auto before = optional_date_bound(args, "modified_before", DayEnd::end);
  if (!before) return std::unexpected(before.error());
  const auto min_size = size_arg(args, "min_size");
  const auto max_size = size_arg(args, "max_size");
  auto glob = Glob::compile(pattern);
  if (!glob) return std::unexpected(glob.error());

  const Clock::duration budget = search_budget();
  SearchFilters filters{.pattern = pattern,
                        .glob = std::move(*glob),
                        .name_needle = std::move(name_needle),
                        .content_needle = content_needle,
                        .code_pages = documents::CodePageNeedle(content_needle),
                        .extensions = std::move(extensions),
                        .after = *after,
                        .before = *before,
                        .min_size = min_size,
                        .max_size = max_size,
                        .deadline = Clock::now() + budget};

  json matches = json::array();
  std::set<std::string> skipped;
  std::uint64_t too_large = 0;  // files whose text was left unsearched for their size
  json heavy = json::array();   // the sentences of documents too heavy to read
  bool escaped = false;         // a match's path is shown escaped
  std::optional<std::string_view> stopped;
  // Files not searched, by cause, in the order the causes were first met: the walk goes on past
  // the end of its time through what it had listed, so every such file is counted and the first
  // ones named, and a match found beyond one of them is still answered.
  struct Unsearched {
    std::string reason;
    std::size_t count = 0;
    json files = json::array();
  };
  std::vector<Unsearched> unsearched;
  const auto not_searched = [&](std::string_view reason, const Item& item) {
    auto group = std::find_if(unsearched.begin(), unsearched.end(), [&](const Unsearched& u) { return u.reason == reason; });
    if (group == unsearched.end()) group = unsearched.insert(unsearched.end(), Unsearched{std::string(reason)});
    if (++group->count <= kUnsearchedListed) group->files.push_back(args::shown_path(item.full));
  };
  const std::string time_reason = out_of_time_reason(budget);
  auto root_fd = open_walked_folder(*path);
  if (!root_fd) return std::unexpected(root_fd.error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } root_closer{*root_fd};
  {
    SearchWalk walk(filters, path->native(), *root_fd);
    // Depth first over the listed folders, each entry in its folder's order.
    struct Place {
      Folder* folder;
      std::size_t next;
    };
    std::vector<Place> stack{{&walk.root(), 0}};
    std::size_t taken = 0;
    walk.wait_listed(walk.root());
    while (!stack.empty() && stopped != "limit") {
      Place& at = stack.back();
      if (at.next >= at.folder->items.size()) {
        // Everything of it is taken back: nothing works on it any more.
        at.folder->items.clear();
        stack.pop_back();
        continue;
      }
      Item& item = at.folder->items[at.next++];
      if (++taken == 1024) {
        walk.taken_back(std::exchange(taken, 0));
      }
      switch (item.kind) {
        case Item::Kind::skipped:
          skipped.insert(item.name);
          break;
        case Item::Kind::time:
          stopped = "time";
          break;
        case Item::Kind::folder:
          walk.wait_listed(*item.folder);
          stack.push_back({item.folder.get(), 0});
          break;
        case Item::Kind::file: {
          walk.wait_checked(item);
          const auto outcome = item.outcome.load();
          if (outcome == Item::Outcome::unreached) {
            stopped = "time";
            not_searched(time_reason, item);
          } else if (outcome == Item::Outcome::unread) {
            not_searched(item.snippet, item);
          } else if (outcome == Item::Outcome::too_large) {
            ++too_large;
          } else if (outcome == Item::Outcome::refused) {
            if (heavy.size() < kHeavyListed) heavy.push_back(std::move(item.snippet));
          } else if (outcome == Item::Outcome::yes) {
            json match = json::object();
            // Names are shown as list_directory shows them, in the form the tools take back.
            match["name"] = args::shown_path(std::string_view(item.rel).substr(item.rel.rfind('/') + 1));
            match["path"] = args::shown_path(item.full);
            if (args::path_needs_escape(item.full)) {
              match["escaped"] = true;
              escaped = true;
            }
            match["size"] = std::move(item.size);
            match["modified"] = std::move(item.modified);
            if (!content_needle.empty()) {
              match["matched_by"] = "content";
              match["snippet"] = std::move(item.snippet);
            }
            matches.push_back(std::move(match));
            if (matches.size() >= kSearchCap) stopped = "limit";
          }
          break;
        }
      }
    }
    walk.stop();
  }

  json out = json::object();
  out["root"] = args::shown_path(path->native());
  out["pattern"] = pattern;
  out["count"] = matches.size();
  out["matches"] = std::move(matches);
  // A search that could not look into every file it met is not a complete answer, whatever the
  // count of its matches.
  out["truncated"] = stopped.has_value() || !unsearched.empty();
  if (stopped) out["stopped_by"] = std::string(*stopped);
  if (!skipped.empty()) out["skipped_dirs"] = json(std::vector<std::string>(skipped.begin(), skipped.end()));
  // Without it an answer of no matches would read as "the text is nowhere" for a log too big to read.
  if (too_large > 0) out["skipped_large_files"] = too_large;
  // Each says which file and why: a document that took its reader past a limit is not a document
  // without the text.
  if (!heavy.empty()) out["skipped_heavy_files"] = std::move(heavy);
  if (!unsearched.empty()) {
    json groups = json::array();
    for (auto& u : unsearched) groups.push_back({{"reason", u.reason}, {"count", u.count}, {"files", std::move(u.files)}});
    out["not_searched"] = std::move(groups);
  }
  if (!content_needle.empty()) out["searched_content"] = true;
  if (escaped) out["names_note"] = kEscapedNamesNote;
  return out;
}

namespace test_hooks {
void set_search_budget(std::optional<std::chrono::milliseconds> budget) {
  search_budget_hook() = budget ? std::max<std::int64_t>(budget->count(), 1) : 0;
}
}  // namespace test_hooks

ToolResult search_files(const json& args) {
  const std::string kept = kept_path(args);
  auto result = with_deadline(kSearchWaitSeconds, [copy = args] {
    if (!copy.is_object()) return search_files_now(json::object());
    return search_files_now(copy);
  });
  if (result) return std::move(*result);
  return json{{"count", 0}, {"matches", json::array()}, {"note", kSearchTimeoutNote}, {"path", kept}, {"stopped_by", "time"}};
}

}  // namespace velora_tools::filesystem
