// list_directory and search_files: folder walks that answer in bounded time even when a folder
// (a cloud-storage folder filled on demand, a stalled network mount) blocks.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "files/filetools_common.hpp"
#include "velora_ru_office/dates.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/fileops.hpp"
#include "velora_tools/filesystem.hpp"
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
// Content search: the threads that read files, and how far the walk may run ahead of them.
constexpr unsigned kSearchThreads = 8;
constexpr std::size_t kSearchAhead = 4096;
constexpr std::size_t kSearchRun = 16;

std::string not_found(const std::filesystem::path& path) {
  return fmt::format("Каталог не найден: {}", fd::path_text(path));
}

bool is_directory_followed(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

// Every entry of a folder in the order the file system gives them; nothing when it cannot be read.
std::optional<std::vector<DirEntry>> read_folder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<DirEntry> entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    entries.push_back({std::string(name), type});
  }
  ::closedir(dir);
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
    std::thread([channel, job = std::move(job)]() mutable {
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

ToolResult list_directory_now(const json& args) {
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto path = args::absolute(*raw);
  if (!path) return std::unexpected(path.error());
  if (!is_directory_followed(*path)) return std::unexpected(not_found(*path));
  const auto deadline = Clock::now() + kWalkBudget;

  DIR* dir = ::opendir(path->c_str());
  if (!dir) return std::unexpected(fd::last_os_error());
  const std::string folder = path->native();
  struct Item {
    std::string key;
    json entry;
  };
  std::vector<Item> items;
  std::optional<std::string_view> cut;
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
    const std::string name_text = fd::utf8_lossy(name);
    entry["name"] = name_text;
    entry["path"] = fd::utf8_lossy(join(folder, name));
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry["type"] = S_ISDIR(st.st_mode) ? "directory" : "file";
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
  out["path"] = fd::path_text(*path);
  out["count"] = entries.size();
  out["entries"] = std::move(entries);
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

// The lowered needle's place in a text, as lower(text).find(needle) finds it, for an ASCII needle
// without lowering (or copying) the whole text: the text is lowered a block at a time.
bool ascii_fold_contains(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  constexpr std::size_t kBlock = 64 * 1024;
  char buffer[kBlock];
  const std::size_t overlap = needle.size() - 1;
  if (overlap >= kBlock / 2) return fd::ascii_lower(text).find(needle) != std::string::npos;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = std::min(kBlock, text.size() - start);
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[start + i];
      buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (std::string_view(buffer, n).find(needle) != std::string_view::npos) return true;
    if (start + n >= text.size()) break;
    start += n - overlap;
  }
  return false;
}

// Whether the lowered text holds the (lowered) needle. An ASCII needle is looked for with ASCII
// folding; only two letters outside ASCII lower to ASCII ones (U+0130 to "i" and a combining dot,
// the Kelvin sign U+212A to "k"), so a text without them needs nothing more.
bool folded_contains(std::string_view text, std::string_view needle, bool needle_ascii) {
  if (needle_ascii) {
    if (ascii_fold_contains(text, needle)) return true;
    if (text.find("\xC4\xB0") == std::string_view::npos && text.find("\xE2\x84\xAA") == std::string_view::npos)
      return false;
  }
  return fd::lower(text).find(needle) != std::string::npos;
}

// A file's size and modification time as a match shows them (null where they cannot be read);
// the time in seconds for the date filters.
std::optional<std::int64_t> read_meta(const std::string& full, json& size, json& modified) {
  struct stat st {};
  size = nullptr;
  modified = nullptr;
  if (::lstat(full.c_str(), &st) != 0) return std::nullopt;
  size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return st.st_mtim.tv_sec;
}

// One step of the walk that the answer may show, kept in walk order: a skipped machine folder, or a
// file that passed the name, size and date filters and waits for its content check.
struct WalkStep {
  std::string skipped;  // the folder's name; empty for a file
  std::string name;
  std::string full;
  json size, modified;
  bool meta_later = false;  // size and date not read yet
  // too_large: a plain text file above the cap, whose text was not searched.
  enum class Outcome : std::uint8_t { pending, unreached, no, too_large, yes };
  std::atomic<Outcome> outcome{Outcome::pending};
  std::string snippet;

  // Moves what the walk found into a step already in place (the outcome cannot move).
  void take(WalkStep&& from) {
    skipped = std::move(from.skipped);
    name = std::move(from.name);
    full = std::move(from.full);
    size = std::move(from.size);
    modified = std::move(from.modified);
    meta_later = from.meta_later;
  }
};

// Reads the files of a walk on a few threads while the walk goes on. The walk adds steps in its
// order and takes them back in the same order once checked, so the answer is the one of a walk
// that checks each file as it comes to it. A file whose check starts after the walk's budget ran
// out counts as not reached, as it would in such a walk.
class ContentCheckers {
 public:
  ContentCheckers(std::string_view needle, Clock::time_point deadline) : needle_(needle), deadline_(deadline) {
    needle_ascii_ = std::all_of(needle_.begin(), needle_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    try {
      const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, kSearchThreads);
      for (unsigned t = 0; t < threads; ++t) pool_.emplace_back([this] { work(); });
    } catch (...) {
      stop();
    }
  }
  ~ContentCheckers() { stop(); }
  ContentCheckers(const ContentCheckers&) = delete;
  ContentCheckers& operator=(const ContentCheckers&) = delete;

  void add(WalkStep&& step) {
    const bool threads = !pool_.empty();
    std::unique_lock lock(mutex_);
    WalkStep& added = steps_.emplace_back();
    added.take(std::move(step));
    if (!added.skipped.empty()) {
      added.outcome = WalkStep::Outcome::yes;
    } else if (!threads) {
      lock.unlock();
      check(added);
      return;
    }
    // Readers are woken for a run of steps, not for each one: a wake-up costs more than reading a
    // small file. Readers busy with earlier steps come back for these on their own, and what is
    // left over is handed out by flush() or when the walk waits.
    const bool wake = idle_ > 0 && unclaimed() >= kSearchRun;
    lock.unlock();
    if (wake) more_.notify_one();
  }

  // Wakes a reader for whatever steps wait unclaimed: before the walk reads a folder (which may
  // take long), so no step waits on it.
  void flush() {
    std::unique_lock lock(mutex_);
    const bool wake = idle_ > 0 && unclaimed() > 0;
    lock.unlock();
    if (wake) more_.notify_one();
  }

  // The oldest step once checked, after taking back the one before it when `pop`; nothing when
  // there is none yet. Waits for it when `all`, or when the walk has run too far ahead.
  WalkStep* next(bool pop, bool all) {
    std::unique_lock lock(mutex_);
    if (pop) {
      steps_.pop_front();
      ++base_;
      // A step taken back before any reader came to it (a skipped folder is checked when added)
      // moves the readers' place along; a place behind the queue would name a step no longer there.
      next_ = std::max(next_, base_);
    }
    if (steps_.empty()) return nullptr;
    WalkStep& step = steps_.front();
    if (step.outcome.load() == WalkStep::Outcome::pending) {
      if (!all && steps_.size() <= kSearchAhead) return nullptr;
      if (idle_ > 0 && unclaimed() > 0) more_.notify_all();
      waiting_on_ = &step;
      done_.wait(lock, [&] { return step.outcome.load() != WalkStep::Outcome::pending; });
      waiting_on_ = nullptr;
    }
    return &step;
  }

 private:
  void stop() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    more_.notify_all();
    for (auto& t : pool_) t.join();
    pool_.clear();
  }

  void work() {
    std::vector<WalkStep*> run;
    for (;;) {
      run.clear();
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        more_.wait(lock, [&] { return closing_ || next_ < base_ + steps_.size(); });
        --idle_;
        if (closing_) return;
        // A short run of steps per visit: fewer turns at the lock. Enough left for another run
        // wakes one more reader, which does the same: the readers join in as the queue fills.
        const std::size_t ready = unclaimed();
        const std::size_t take = std::min(ready, kSearchRun);
        for (std::size_t i = 0; i < take; ++i) {
          WalkStep* step = &steps_[next_++ - base_];  // stays in place until it is checked and taken
          if (step->outcome.load() == WalkStep::Outcome::pending) run.push_back(step);
        }
        if (idle_ > 0 && unclaimed() >= kSearchRun) more_.notify_one();
      }
      for (WalkStep* step : run) {
        check(*step);
        // The walk waits only now and then (at its end, or when far ahead), and only for the
        // oldest step: wake it only when that one is done.
        if (waiting_on_.load() == step) {
          { std::lock_guard lock(mutex_); }
          done_.notify_all();
        }
      }
    }
  }

  std::size_t unclaimed() const { return base_ + steps_.size() - next_; }

  void check(WalkStep& step) {
    if (Clock::now() >= deadline_) {
      step.outcome = WalkStep::Outcome::unreached;
      return;
    }
    if (documents::is_plain_text_file(step.full)) {
      check_plain(step);
      return;
    }
    // Document readers keep library state of their own: one document at a time.
    std::unique_lock documents_lock(documents_mutex_);
    auto text = documents::extract_text(step.full);
    if (documents_lock.owns_lock()) documents_lock.unlock();
    if (!text || !*text || !folded_contains(**text, needle_, needle_ascii_)) {
      step.outcome = WalkStep::Outcome::no;
      return;
    }
    step.snippet = snippet_around(**text, needle_);
    step.outcome = WalkStep::Outcome::yes;
  }

  // extract_text's answer for a plain text file, read into this thread's own buffer: most files of
  // a search are small and hold no match, and for them one open, one stat, one read and a close
  // are the whole cost. Valid UTF-8 without a mark is searched where it was read.
  void check_plain(WalkStep& step) {
    thread_local std::unique_ptr<char[]> buffer;
    thread_local std::size_t capacity = 0;
    const auto no = [&] { step.outcome = WalkStep::Outcome::no; };
    // Non-blocking: opening a pipe without a writer would otherwise wait forever.
    const int file = ::open(step.full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file < 0) return no();
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{file};
    struct stat st {};
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return no();
    const auto too_large = [&] { step.outcome = WalkStep::Outcome::too_large; };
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
      decoded = documents::decode_text_bytes(bytes).text;
      text = decoded;
    }
    if (!folded_contains(text, needle_, needle_ascii_)) return no();
    step.snippet = snippet_around(text, needle_);
    step.outcome = WalkStep::Outcome::yes;
  }

  std::string needle_;
  bool needle_ascii_ = true;
  Clock::time_point deadline_;
  std::mutex mutex_, documents_mutex_;
  std::condition_variable more_, done_;
  std::deque<WalkStep> steps_;
  std::size_t base_ = 0;  // the number of steps taken back so far
  std::size_t next_ = 0;  // the next step to check, counted from the first one ever added
  unsigned idle_ = 0;     // readers waiting for steps
  std::atomic<WalkStep*> waiting_on_{nullptr};  // the step the walk waits for
  bool closing_ = false;
  std::vector<std::thread> pool_;
};

ToolResult search_files_now(const json& args) {
  auto raw = args::string_arg(args, "path");
  if (!raw) return std::unexpected(raw.error());
  auto path = args::absolute(*raw);
  if (!path) return std::unexpected(path.error());
  if (!is_directory_followed(*path)) return std::unexpected(not_found(*path));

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
  const bool meta_filters = min_size || max_size || *after || *before;
  const auto deadline = Clock::now() + kWalkBudget;

  json matches = json::array();
  std::set<std::string> skipped;
  std::uint64_t too_large = 0;  // files whose text was left unsearched for their size
  std::optional<std::string_view> stopped;

  // Without a content needle every step is done when added; with one, files are read on a few
  // threads while the walk goes on, and steps are taken back in walk order.
  std::optional<ContentCheckers> checkers;
  if (!content_needle.empty()) checkers.emplace(content_needle, deadline);
  std::deque<WalkStep> plain_steps;
  auto add_step = [&](WalkStep&& step) {
    if (checkers) {
      checkers->add(std::move(step));
      return;
    }
    WalkStep& s = plain_steps.emplace_back();
    s.take(std::move(step));
    s.outcome = WalkStep::Outcome::yes;
  };
  // Takes back the checked steps in order (all of them when `all`). The last step looked at stays
  // in the queue until the next call, which drops it under the same lock as it looks further.
  bool taken = false;
  auto take_back = [&](bool all) {
    for (;;) {
      WalkStep* step = nullptr;
      if (checkers) step = checkers->next(std::exchange(taken, false), all);
      else step = plain_steps.empty() ? nullptr : &plain_steps.front();
      if (!step) return;
      bool halt = false;
      if (!step->skipped.empty()) {
        skipped.insert(step->skipped);
      } else if (step->outcome == WalkStep::Outcome::unreached) {
        stopped = "time";
        halt = true;
      } else if (step->outcome == WalkStep::Outcome::too_large) {
        ++too_large;
      } else if (step->outcome == WalkStep::Outcome::yes) {
        if (step->meta_later) read_meta(step->full, step->size, step->modified);
        json match = json::object();
        match["name"] = std::move(step->name);
        match["path"] = fd::utf8_lossy(step->full);
        match["size"] = std::move(step->size);
        match["modified"] = std::move(step->modified);
        if (checkers) {
          match["matched_by"] = "content";
          match["snippet"] = std::move(step->snippet);
        }
        matches.push_back(std::move(match));
        if (matches.size() >= kSearchCap) {
          stopped = "limit";
          halt = true;
        }
      }
      if (checkers) taken = true;
      else plain_steps.pop_front();
      if (halt) return;
    }
  };

  struct Frame {
    std::string folder;  // full path, as joined from the root
    std::string prefix;  // relative path of the folder with a trailing "/", empty for the root
    std::vector<DirEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  const std::string root = path->native();
  if (auto entries = read_folder(root)) stack.push_back({root, "", std::move(*entries)});

  while (!stack.empty() && !stopped) {
    Frame& frame = stack.back();
    if (frame.next >= frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry entry = std::move(frame.entries[frame.next++]);
    const std::string name_text = fd::utf8_lossy(entry.name);
    if (entry.type == DT_DIR && fileops::is_machine_dir_name(name_text) && pattern.find(name_text) == std::string::npos) {
      add_step(WalkStep{.skipped = name_text});
      take_back(false);
      continue;
    }
    if (Clock::now() >= deadline) {
      stopped = "time";
      break;
    }
    if (entry.type == DT_DIR) {
      // Depth first: the folder's entries come next, before the rest of this one's.
      const std::string full = join(frame.folder, entry.name);
      std::string prefix = frame.prefix + entry.name + "/";
      if (checkers) checkers->flush();
      if (auto entries = read_folder(full)) stack.push_back({full, std::move(prefix), std::move(*entries)});
      continue;
    }
    if (entry.type != DT_REG) continue;

    const std::string relative = fd::utf8_lossy(frame.prefix + entry.name);
    if (!glob->matches(relative)) continue;
    if (!name_needle.empty() && fd::lower(name_text).find(name_needle) == std::string::npos) continue;
    if (extensions) {
      const std::string ext = fd::lower(fd::utf8_lossy(fd::extension_of(entry.name).value_or("")));
      if (!extensions->contains(ext)) continue;
    }
    const std::string full = join(frame.folder, entry.name);
    if (!meta_filters && checkers) {
      // Only a match shows its size and date: most files of a content search never need them.
      add_step(WalkStep{.name = name_text, .full = full, .meta_later = true});
      take_back(false);
      continue;
    }
    json size = nullptr, modified = nullptr;
    const auto mtime = read_meta(full, size, modified);
    if (min_size && !size.is_null() && size.get<std::uint64_t>() < *min_size) continue;
    if (max_size && !size.is_null() && size.get<std::uint64_t>() > *max_size) continue;
    if (*after && (!mtime || *mtime < **after)) continue;
    if (*before && (!mtime || *mtime > **before)) continue;

    add_step(WalkStep{.name = name_text, .full = full, .size = std::move(size), .modified = std::move(modified)});
    take_back(false);
  }
  // A time stop of the walk itself leaves the steps walked before it to be taken back.
  if (!stopped || *stopped == "time") {
    const auto walk_stop = stopped;
    stopped.reset();
    take_back(true);
    if (!stopped) stopped = walk_stop;
  }
  checkers.reset();

  json out = json::object();
  out["root"] = fd::path_text(*path);
  out["pattern"] = pattern;
  out["count"] = matches.size();
  out["matches"] = std::move(matches);
  out["truncated"] = stopped.has_value();
  if (stopped) out["stopped_by"] = std::string(*stopped);
  if (!skipped.empty()) out["skipped_dirs"] = json(std::vector<std::string>(skipped.begin(), skipped.end()));
  // Without it an answer of no matches would read as "the text is nowhere" for a log too big to read.
  if (too_large > 0) out["skipped_large_files"] = too_large;
  if (!content_needle.empty()) out["searched_content"] = true;
  return out;
}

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
