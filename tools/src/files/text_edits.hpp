#pragma once
// Exact replacements in a text file of any size: the file is read from its start in pieces, each
// piece goes through the edits in order (each working on what the ones before it made), and what
// comes out goes on to its writer. Nothing holds the whole text: a pass keeps a piece, and per edit
// only how much of its fragment the text so far ends with, so a log of gigabytes is edited in the
// memory a page of it takes. Each fragment is searched in time linear in the text's length, however
// much of the fragment the text repeats.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora_tools/cancel.hpp"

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
  // The length of the text the edits made, counted whether it was written or not (a pass cut short by
  // bytes that are no UTF-8 leaves it 0).
  std::uint64_t bytes = 0;
  // The first edit that cannot apply: its fragment found nowhere, or more than once without `all`.
  std::optional<std::size_t> failed(const std::vector<TextEdit>& edits) const;
  // The fragments replaced by all the edits.
  std::uint64_t replaced(const std::vector<TextEdit>& edits) const;
};

// Takes the edited text piece by piece; an error ends the pass with its text.
using TextSink = std::function<std::expected<void, std::string>(std::string_view bytes)>;

// One pass over the file open at `fd`, read from offset 0 to its end (the descriptor's own offset is
// left alone, so passes can follow each other). Without `sink` the edited text is only counted. A
// failed read answers the system's text; a failed sink, its own. A stop of `stop`'s call (without
// one, of the call this thread runs for) ends the pass between pieces, and within one that the edits
// multiply, with cancel::kStoppedText.
std::expected<EditPass, std::string> edit_through(int fd, const std::vector<TextEdit>& edits, const TextSink* sink,
                                                  const cancel::CancelGuardPtr& stop = nullptr);

// The largest text an edit may make of a file of `source_bytes`: a hundred times the file, and never
// less than 64 MiB, so that only a replacement gone wrong (a frequent short text by a long one) is
// refused, never a file that grows by an ordinary edit.
std::uint64_t result_bound(std::uint64_t source_bytes);
// The room a write into `folder` has on its volume (what a writer without privileges may use), or
// nothing when the system cannot tell.
std::optional<std::uint64_t> room_in(const std::filesystem::path& folder);

namespace test_hooks {
// Another floor for result_bound (0: the usual 64 MiB), so a small file crosses it.
void set_result_floor(std::uint64_t bytes);
// Another size for the pieces a pass reads (0: the usual 1 MiB), so a small text crosses many.
void set_text_piece(std::size_t bytes);
// How many bytes of text the fragment searches of this process have looked at so far, each look
// counted (a byte compared with the fragment twice counts twice).
std::uint64_t search_steps();
}  // namespace test_hooks

}  // namespace velora_tools::filetools_detail
