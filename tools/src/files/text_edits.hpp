#pragma once
// Exact replacements in a text file of any size: the file is read from its start in pieces, each
// piece goes through the edits in order (each working on what the ones before it made), and what
// comes out goes on to its writer. Nothing holds the whole text: a pass keeps a piece, and per edit
// at most its fragment's length less one byte (the start of an occurrence that the next piece may
// finish), so a log of gigabytes is edited in the memory a page of it takes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora_tools::filetools_detail {

struct TextEdit {
  std::string old_text;  // not empty
  std::string new_text;
  bool all = false;  // every occurrence; otherwise the fragment must occur exactly once
};

// What one reading of the file found.
struct EditPass {
  bool utf8 = true;   // every byte read was UTF-8 (a pass stops at the first that is not)
  bool crlf = false;  // a carriage return followed by a line feed was read
  // Per edit, the non-overlapping occurrences of its fragment, counted from the start of the text it
  // was given. After an edit that occurred more than once without `all`, the edits that follow were
  // given nothing more.
  std::vector<std::uint64_t> counts;
  // The first edit that cannot apply: its fragment found nowhere, or more than once without `all`.
  std::optional<std::size_t> failed(const std::vector<TextEdit>& edits) const;
  // The fragments replaced by all the edits.
  std::uint64_t replaced(const std::vector<TextEdit>& edits) const;
};

// Takes the edited text piece by piece; an error ends the pass with its text.
using TextSink = std::function<std::expected<void, std::string>(std::string_view bytes)>;

// One pass over the file open at `fd`, read from offset 0 to its end (the descriptor's own offset is
// left alone, so passes can follow each other). Without `sink` the edited text is only counted. A
// failed read answers the system's text; a failed sink, its own.
std::expected<EditPass, std::string> edit_through(int fd, const std::vector<TextEdit>& edits, const TextSink* sink);

namespace test_hooks {
// Another size for the pieces a pass reads (0: the usual 1 MiB), so a small text crosses many.
void set_text_piece(std::size_t bytes);
}  // namespace test_hooks

}  // namespace velora_tools::filetools_detail
