#pragma once
// A streaming XML reader over a text in memory (expat underneath) that hands every event its
// decoded content together with the byte range it was read from, so a pass can write untouched
// stretches back exactly as they stood.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velora_tools::docx_tools::xml {

// An attribute list as expat gives it: name, value, name, value, ..., nullptr (values resolved).
struct Attrs {
  const char** items = nullptr;
  std::optional<std::string> get(std::string_view name) const;
  // The same without a copy: valid while the event it came with is handled.
  std::optional<std::string_view> find(std::string_view name) const;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // `empty`: the tag was written as <name .../>; its end event follows with an empty range.
  virtual void start(std::string_view name, const Attrs& attrs, std::size_t begin, std::size_t length, bool empty) {
    (void)name, (void)attrs, (void)begin, (void)length, (void)empty;
  }
  virtual void end(std::string_view name, std::size_t begin, std::size_t length) {
    (void)name, (void)begin, (void)length;
  }
  // Character data with references resolved; CDATA content comes with `cdata` set.
  virtual void text(std::string_view chars, std::size_t begin, std::size_t length, bool cdata) {
    (void)chars, (void)begin, (void)length, (void)cdata;
  }
  // A comment, processing instruction or CDATA boundary: something that separates text pieces.
  virtual void other() {}
};

// Parses the whole text; a syntax error gives expat's text with the line and column. With
// `refuse_doctype` a document type declaration is an error: Office parts never hold one, and the
// entities it may declare expand to events whose byte range is the reference, not their content, so
// a pass that writes ranges back would splice in the wrong place.
std::expected<void, std::string> scan(std::string_view text, Handler& handler, bool refuse_doctype = false);

// The same events over a text written straight into the reader's own buffer, read in one piece: no
// copy of it is made beside the reader's, and the reader keeps no count of lines as it goes (it does
// after every piece but the last, for an error's place). `fill` is given room for `size` bytes and
// answers how many it wrote, or nothing to read none (its caller knows why): the answer is then false.
using Fill = std::function<std::optional<std::size_t>(char* room)>;
std::expected<bool, std::string> scan_in_place(std::size_t size, const Fill& fill, Handler& handler);

// A token (a tag with its attributes) longer than this is refused by the streaming scanner.
inline constexpr std::uint64_t kMaxTokenBytes = 16ull << 20;

// The same events over a text that arrives in pieces (a part inflated chunk by chunk), so a part
// far larger than what it says is never held whole. Ranges count from the start of the whole text.
class StreamScanner {
 public:
  explicit StreamScanner(Handler& handler);
  ~StreamScanner();
  StreamScanner(const StreamScanner&) = delete;
  StreamScanner& operator=(const StreamScanner&) = delete;
  // `last`: the piece ends the text. After an error nothing more is read.
  std::expected<void, std::string> feed(std::string_view piece, bool last = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora_tools::docx_tools::xml
