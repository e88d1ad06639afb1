// edit_file's passes over a file, piece by piece.

#include "files/text_edits.hpp"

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

// Where one edit's text goes: the next edit, or the writer.
class TextTaker {
 public:
  virtual ~TextTaker() = default;
  virtual void take(std::string_view bytes) = 0;
  virtual void end() = 0;
};

// The writer's end of a pass: pieces gathered into blocks, so a text of many small replacements is
// not written a few bytes at a time.
class TextOutput final : public TextTaker {
 public:
  explicit TextOutput(const TextSink* sink) : sink_(sink) {
    if (sink_) block_.reserve(kTextPiece);
  }
  void take(std::string_view bytes) override {
    if (!sink_ || error_) return;
    if (block_.size() + bytes.size() > kTextPiece) flush();
    if (bytes.size() >= kTextPiece) {
      give(bytes);
      return;
    }
    block_.append(bytes);
  }
  void end() override { flush(); }
  const std::optional<std::string>& error() const { return error_; }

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
  std::string block_;
  std::optional<std::string> error_;
};

// One edit over the text streaming past: the bytes that cannot begin an occurrence any more go on
// at once, the last len(old) - 1 wait for the next piece.
class EditStage final : public TextTaker {
 public:
  EditStage(const TextEdit& edit, TextTaker& next, std::uint64_t& count) : edit_(edit), next_(next), count_(count) {}

  void take(std::string_view bytes) override {
    pending_.append(bytes);
    const std::string_view text(pending_);
    const std::string_view old(edit_.old_text);
    std::size_t start = 0;  // the first byte not yet handed on
    for (auto hit = text.find(old); hit != std::string_view::npos; hit = text.find(old, start)) {
      ++count_;
      // A second occurrence without `all` fails the edit: it is still counted to the end, for the
      // answer's number, but nothing after it matters to anyone.
      if (!edit_.all && count_ > 1) silent_ = true;
      if (!silent_) {
        next_.take(text.substr(start, hit - start));
        next_.take(edit_.all || count_ == 1 ? std::string_view(edit_.new_text) : old);
      }
      start = hit + old.size();
    }
    const std::size_t keep = old.size() - 1;
    const std::size_t settled = std::max(start, text.size() > keep ? text.size() - keep : std::size_t{0});
    if (!silent_) next_.take(text.substr(start, settled - start));
    pending_.erase(0, settled);
  }

  void end() override {
    if (!silent_) next_.take(pending_);
    pending_.clear();
    next_.end();
  }

 private:
  const TextEdit& edit_;
  TextTaker& next_;
  std::uint64_t& count_;
  std::string pending_;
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

std::expected<EditPass, std::string> edit_through(int fd, const std::vector<TextEdit>& edits, const TextSink* sink) {
  EditPass pass;
  pass.counts.assign(edits.size(), 0);
  TextOutput output(sink);
  // Built from the last edit to the first, each handing on to the one after it.
  std::vector<std::unique_ptr<EditStage>> stages(edits.size());
  TextTaker* next = &output;
  for (std::size_t i = edits.size(); i-- > 0;) {
    stages[i] = std::make_unique<EditStage>(edits[i], *next, pass.counts[i]);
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
  if (output.error()) return std::unexpected(*output.error());
  return pass;
}

namespace test_hooks {
void set_text_piece(std::size_t bytes) { g_text_piece = bytes; }
}  // namespace test_hooks

}  // namespace velora_tools::filetools_detail
