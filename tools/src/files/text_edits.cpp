// edit_file's passes over a file, piece by piece.

#include "files/text_edits.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "files/filetools_common.hpp"
#include "velora_base/text.hpp"

namespace velora_tools::filetools_detail {

namespace {

constexpr std::size_t kTextPiece = 1 << 20;
std::atomic<std::size_t> g_text_piece{0};  // a test's own size, 0 for the usual
std::atomic<std::uint64_t> g_search_steps{0};
constexpr std::uint64_t kResultRatio = 100;
constexpr std::uint64_t kResultFloor = 64u << 20;
std::atomic<std::uint64_t> g_result_floor{0};  // a test's own, 0 for the usual

// The call's stop, looked at once per piece's worth of text that flows through a pass: a replacement
// that multiplies the text is stopped within it as well as a long read.
class Pace {
 public:
  explicit Pace(const cancel::CancelGuardPtr& stop) : stop_(stop) {}
  // Counts `bytes` handled; true once the call is stopped.
  bool step(std::size_t bytes) {
    if (stopped_) return true;
    since_look_ += bytes;
    if (since_look_ >= kTextPiece) look();
    return stopped_;
  }
  bool look() {
    since_look_ = 0;
    if (!stopped_) stopped_ = cancel::stopped(stop_);
    return stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  const cancel::CancelGuardPtr& stop_;
  std::size_t since_look_ = 0;
  bool stopped_ = false;
};

// Where one edit's text goes: the next edit, or the writer.
class TextTaker {
 public:
  virtual ~TextTaker() = default;
  virtual void take(std::string_view bytes) = 0;
  virtual void end() = 0;
};

// The writer's end of a pass: pieces gathered into blocks, so a text of many small replacements is
// not written a few bytes at a time. Counts the text's bytes, written or not.
class TextOutput final : public TextTaker {
 public:
  TextOutput(const TextSink* sink, Pace& pace) : sink_(sink), pace_(pace) {
    if (sink_) block_.reserve(kTextPiece);
  }
  void take(std::string_view bytes) override {
    bytes_ += bytes.size();
    if (pace_.step(bytes.size()) || !sink_ || error_) return;
    if (block_.size() + bytes.size() > kTextPiece) flush();
    if (bytes.size() >= kTextPiece) {
      give(bytes);
      return;
    }
    block_.append(bytes);
  }
  void end() override {
    if (!pace_.stopped()) flush();
  }
  const std::optional<std::string>& error() const { return error_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void flush() {
    if (!block_.empty()) give(block_);
    block_.clear();
  }
  void give(std::string_view bytes) {
    if (error_ || bytes.empty()) return;
    if (auto given = (*sink_)(bytes); !given) error_ = std::move(given.error());
  }
  const TextSink* sink_;
  Pace& pace_;
  std::string block_;
  std::optional<std::string> error_;
  std::uint64_t bytes_ = 0;
};

// For each length q of a fragment's start, the longest proper start of it that also ends it: where
// a search that matched q bytes goes on when the next one differs (Knuth, Morris and Pratt).
std::vector<std::size_t> borders_of(std::string_view old) {
  std::vector<std::size_t> border(old.size(), 0);
  for (std::size_t i = 1, k = 0; i < old.size(); ++i) {
    while (k > 0 && old[i] != old[k]) k = border[k - 1];
    if (old[i] == old[k]) ++k;
    border[i] = k;
  }
  return border;
}

// The place in a fragment whose byte a search skips ahead to: the one least common in a text, so
// the skips are long (in Cyrillic a letter's second byte, not the lead byte nearly every letter
// shares; a digit or a capital rather than a space or a small Latin letter).
std::size_t anchor_of(std::string_view old) {
  const auto rarity = [](unsigned char c) {
    if (c == ' ' || c == 0xD0 || c == 0xD1) return 0;
    if (c >= 'a' && c <= 'z') return 1;
    if (c >= 0x80 && c < 0xC0) return 3;
    return 2;
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < old.size(); ++i)
    if (rarity(static_cast<unsigned char>(old[i])) > rarity(static_cast<unsigned char>(old[best]))) best = i;
  return best;
}

// One edit over the text streaming past. The search never looks back: it keeps how much of the
// fragment the last bytes matched (those bytes are the fragment's own start, so they need no buffer
// of their own), and every byte is looked at a bounded number of times, whatever the fragment and
// the text: the time is linear in the text's length. With nothing matched it skips to the next
// place the fragment's anchor byte could stand (no occurrence begins before that). Everything
// before a possible occurrence goes on at once.
class EditStage final : public TextTaker {
 public:
  EditStage(const TextEdit& edit, TextTaker& next, std::uint64_t& count, Pace& pace)
      : edit_(edit),
        old_(edit.old_text),
        border_(borders_of(old_)),
        anchor_(anchor_of(old_)),
        next_(next),
        count_(count),
        pace_(pace) {}

  void take(std::string_view bytes) override {
    if (pace_.step(bytes.size())) return;
    // Offsets in this piece; the `matched_` bytes before it that match the fragment's start lie at
    // [-matched_, 0), and `from` is the first byte not yet handed on.
    const auto carried = static_cast<std::ptrdiff_t>(matched_);
    std::ptrdiff_t from = -carried;
    const auto hand_on = [&](std::ptrdiff_t a, std::ptrdiff_t b) {
      if (silent_ || a >= b) return;
      if (a < 0) {
        const std::ptrdiff_t upto = std::min<std::ptrdiff_t>(b, 0);
        next_.take(old_.substr(static_cast<std::size_t>(carried + a), static_cast<std::size_t>(upto - a)));
        a = upto;
      }
      if (a < b) next_.take(bytes.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a)));
    };
    const char* const data = bytes.data();
    const std::size_t n = bytes.size(), m = old_.size();
    std::size_t q = matched_;
    std::uint64_t steps = 0;
    const std::size_t p = anchor_;
    for (std::size_t i = 0; i < n; ++i) {
      if (q == 0 && i + p < n) {
        // Nothing matched: an occurrence begins no sooner than the anchor byte's next place, found at
        // the library's pace; none found, only the last bytes may begin one that the next piece ends.
        const void* hit = std::memchr(data + i + p, old_[p], n - i - p);
        const std::size_t h = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : n;
        steps += h - (i + p) + (hit ? 1 : 0);
        i = h - p;
        if (i >= n) break;
      }
      const char c = data[i];
      for (++steps; q > 0 && old_[q] != c; ++steps) q = border_[q - 1];
      if (old_[q] == c) ++q;
      if (q < m) continue;
      const auto end = static_cast<std::ptrdiff_t>(i + 1);
      ++count_;
      // A second occurrence without `all` fails the edit: it is still counted to the end, for the
      // answer's number, but nothing after it matters to anyone.
      if (!edit_.all && count_ > 1) silent_ = true;
      if (!silent_) {
        hand_on(from, end - static_cast<std::ptrdiff_t>(m));
        next_.take(edit_.all || count_ == 1 ? std::string_view(edit_.new_text) : old_);
      }
      from = end;
      q = 0;
    }
    matched_ = q;
    hand_on(from, static_cast<std::ptrdiff_t>(n - q));
    g_search_steps.fetch_add(steps, std::memory_order_relaxed);
  }

  void end() override {
    if (pace_.stopped()) return;
    if (!silent_) next_.take(old_.substr(0, matched_));
    matched_ = 0;
    next_.end();
  }

 private:
  const TextEdit& edit_;
  const std::string_view old_;
  const std::vector<std::size_t> border_;
  const std::size_t anchor_;
  TextTaker& next_;
  std::uint64_t& count_;
  Pace& pace_;
  std::size_t matched_ = 0;  // how many bytes of the fragment's start the text so far ends with
  bool silent_ = false;
};

}  // namespace

std::optional<std::size_t> EditPass::failed(const std::vector<TextEdit>& edits) const {
  for (std::size_t i = 0; i < edits.size() && i < counts.size(); ++i)
    if (counts[i] == 0 || (counts[i] > 1 && !edits[i].all)) return i;
  return std::nullopt;
}

std::uint64_t EditPass::replaced(const std::vector<TextEdit>& edits) const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < edits.size() && i < counts.size(); ++i) total += edits[i].all ? counts[i] : 1;
  return total;
}

std::expected<EditPass, std::string> edit_through(int fd, const std::vector<TextEdit>& edits, const TextSink* sink,
                                                  const cancel::CancelGuardPtr& stop) {
  EditPass pass;
  pass.counts.assign(edits.size(), 0);
  Pace pace(stop);
  const auto stopped = [] { return std::unexpected(std::string(cancel::kStoppedText)); };
  TextOutput output(sink, pace);
  // Built from the last edit to the first, each handing on to the one after it.
  std::vector<std::unique_ptr<EditStage>> stages(edits.size());
  TextTaker* next = &output;
  for (std::size_t i = edits.size(); i-- > 0;) {
    stages[i] = std::make_unique<EditStage>(edits[i], *next, pass.counts[i], pace);
    next = stages[i].get();
  }
  TextTaker& first = *next;

  // A character cut by the end of one read is checked whole with the next: its first bytes stay at
  // the front of the buffer (already handed to the edits) while the rest is read in behind them.
  const std::size_t piece = g_text_piece.load() > 0 ? g_text_piece.load() : kTextPiece;
  std::string buffer(piece + 4, '\0');
  std::size_t carried = 0;
  char last = '\0';
  for (off_t offset = 0;;) {
    if (pace.look()) return stopped();
    const ssize_t n = ::pread(fd, buffer.data() + carried, piece, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) {
      if (carried > 0) pass.utf8 = false;
      break;
    }
    offset += n;
    const std::string_view fresh(buffer.data() + carried, static_cast<std::size_t>(n));
    const std::string_view whole(buffer.data(), carried + fresh.size());
    const std::size_t complete = velora_base::text::complete_utf8_prefix(whole);
    if (!velora_base::text::is_valid_utf8(whole.substr(0, complete))) {
      pass.utf8 = false;
      return pass;
    }
    if ((last == '\r' && fresh.front() == '\n') || fresh.find("\r\n") != std::string_view::npos) pass.crlf = true;
    last = fresh.back();
    first.take(fresh);
    carried = whole.size() - complete;
    std::memmove(buffer.data(), buffer.data() + complete, carried);
  }
  if (!pass.utf8) return pass;
  first.end();
  if (pace.stopped()) return stopped();
  if (output.error()) return std::unexpected(*output.error());
  pass.bytes = output.bytes();
  return pass;
}

std::uint64_t result_bound(std::uint64_t source_bytes) {
  const std::uint64_t floor = g_result_floor.load() > 0 ? g_result_floor.load() : kResultFloor;
  if (source_bytes > UINT64_MAX / kResultRatio) return UINT64_MAX;
  return std::max(source_bytes * kResultRatio, floor);
}

std::optional<std::uint64_t> room_in(const std::filesystem::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

namespace test_hooks {
void set_result_floor(std::uint64_t bytes) { g_result_floor = bytes; }
void set_text_piece(std::size_t bytes) { g_text_piece = bytes; }
std::uint64_t search_steps() { return g_search_steps.load(); }
}  // namespace test_hooks

}  // namespace velora_tools::filetools_detail
