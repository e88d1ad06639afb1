#pragma once
// The one walk of a Word body that every reader of its text follows (read_docx, docx_compare,
// docx_edit's reading of what it wrote, the content search): what a reader shows and how it falls
// into paragraphs and tables. It takes the body's elements as tags, so a pass that already reads
// the XML for its own ends (the rewriter) feeds it the same events without reading them again.
//
// What is shown: the text of w:t and the characters of tabs, breaks and symbol elements, except
// what a tracked deletion or move took away and a field's instructions at any nesting depth (only
// the outermost field's result shows), and of alternative content only the first branch (Word's
// DrawingML text box, not the VML copy of it beside). A paragraph holding a text box keeps its own
// text, before and after the box, as one paragraph; the box's paragraphs and tables follow it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora_tools/docx_tools.hpp"
#include "word/xml_scan.hpp"

namespace velora_tools::docx_tools::walk {

enum class Tag : unsigned char {
  p, t, tbl, tr, tc, del, move_from, ins, ppr, pstyle, tab, br,
  alternate, choice, fallback,
  field_begin, field_separate, field_end,
  character,  // an element standing for a character (a symbol, a no-break hyphen): text::run_character
  other
};

// By the qualified name as written (as everywhere in the Word tools); a field character by its type.
Tag tag_of(std::string_view name, const xml::Attrs& attrs);

// Which text is shown, from the elements read so far. Every start and end goes through it.
class Visibility {
 public:
  // False inside an alternative that is not taken (a fallback after a choice, a second choice),
  // its own start and end included: that content is not read.
  bool start(Tag tag, bool empty);
  bool end(Tag tag, bool was_empty);
  bool skipping() const { return skip_ > 0; }
  // Text standing here is not shown: taken away by a tracked deletion or move, or a field's
  // instructions.
  bool hidden() const { return removed_ > 0 || instructions_ > 0; }
  // Nothing open that would hide what comes next.
  bool clean() const { return removed_ == 0 && instructions_ == 0 && skip_ == 0; }

 private:
  int removed_ = 0;
  int instructions_ = 0;       // open fields still in their instructions
  std::vector<bool> fields_;   // the open fields, innermost last: true while in their instructions
  std::vector<bool> alternates_;  // the open alternative content elements: whether a branch was taken
  unsigned skip_ = 0;          // nesting of the skipped branch's own tag, 0 when nothing is skipped
  Tag skip_tag_ = Tag::other;
};

// Where a streaming read hands the document as it is read, instead of keeping it all.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  // The plain text in reading order, piece by piece as it is read: each paragraph's text and a line
  // feed, each table row's cells (trimmed) joined by " | " and a line feed.
  virtual void text(std::string_view piece) = 0;
  // A paragraph outside tables as it ends, its text cut to kParagraphChars characters (marked where
  // cut): what the list of paragraphs shows.
  virtual void paragraph(Paragraph&& p) { (void)p; }
  // The table's first rows as kept (each cell cut as a paragraph is), and how many it had.
  virtual void table(Table&& kept, std::uint64_t rows_total) { (void)kept, (void)rows_total; }
};

// What a streaming reader keeps of one paragraph or table cell; the rest is counted and marked.
inline constexpr std::size_t kParagraphChars = 10'000;
inline constexpr std::size_t kTableRowsKept = 200;

std::string cut_mark(std::size_t kept, std::uint64_t all);

inline std::size_t chars_in(std::string_view s) {
  std::size_t n = 0;
  for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// `s` cut to at most `n` whole characters.
inline std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == 0) break;
      --n;
    }
  }
  return s.substr(0, i);
}

// A table cell's text as it is read: the texts of its paragraphs joined by line feeds, white space
// at its two ends left out (the white space met after the last other character is held back, as a
// run of each character, until more text shows it inside), handed on as it comes; the first
// kParagraphChars characters are kept for the list of tables (unless `keep` is off: only the text is
// wanted).
class CellText {
 public:
  bool keep = true;
  void reset();
  // Before a paragraph's text: the line feed between it and the one before.
  void paragraph_starts(BlockSink& sink);
  void paragraph_ends(bool had_text) { joined_ = joined_ || had_text; }
  void feed(std::string_view s, BlockSink& sink);
  // The cell as the list of tables shows it.
  std::string kept() const;

 private:
  void hold(std::string_view c);
  void out(std::string_view s, BlockSink& sink);
  bool any_ = false;     // a character that is not white space was handed on
  bool joined_ = false;  // a paragraph with text came before: the next one starts after a line feed
  std::vector<std::pair<std::string, std::uint64_t>> held_;
  std::string kept_;
  std::uint64_t chars_ = 0;
};

// The body as blocks, from its elements in document order. Without a sink each block is handed on
// whole (kept in `body` unless a reader takes it otherwise); with one, the text goes there as it is
// read and paragraphs and cells are kept only in part, or not at all with `text_only`: then the
// sink gets its text alone, each piece as it is read, and nothing of a paragraph or table is held
// (the content search's reading).
class BlockWalk {
 public:
  virtual ~BlockWalk() = default;
  Body body;  // the counters always; the blocks when they are kept
  BlockSink* sink = nullptr;
  void text_only() {
    only_text_ = true;
    cell_text_.keep = false;
  }
  // Whether a paragraph style's id is read: kept with the paragraph, or held with a box's content,
  // whose bytes bound what may be held (the same with the text alone, so its text reads the same).
  bool wants_style() const { return !only_text_ || recording_ > 0; }

  // `style`: a paragraph style's id (Tag::pstyle), when it names one.
  void start(Tag tag, bool empty, const std::optional<std::string>& style = std::nullopt);
  void end(Tag tag, bool was_empty);
  // Character data; counted inside w:t only.
  void text(std::string_view chars);
  // The character an element stands for (a symbol, a no-break hyphen), outside w:t.
  void character(std::string_view chars);
  // Nothing is open: content read from here on reads as it would in a fresh walk.
  bool clean() const;

 protected:
  virtual void paragraph_block(Paragraph&& p) { body.blocks.emplace_back(std::move(p)); }
  virtual void table_block(Table&& t) { body.blocks.emplace_back(std::move(t)); }

 private:
  // An element event held back: the content of a text box, read after the paragraph it stands in.
  struct Held {
    // split: where a box too large to hold begins, the paragraph around it ends (its style in the
    // bytes, `flag` when the box's content was hidden).
    enum Kind : unsigned char { start, end, text, character, hide, unhide, split } kind;
    Tag tag;
    bool flag;                       // start: written empty; end: of an empty-element tag
    bool has_style;
    std::uint32_t at = 0, size = 0;  // text, character, a style: its bytes in the list's text
  };
  struct HeldList {
    std::vector<Held> events;
    std::string text;
    unsigned level = 0;    // how many boxes deep its content stands
    std::uint64_t elements = 0;
  };
  // A paragraph ended early at a block standing in it that could not be held back: where that
  // block ends, the rest of the paragraph reads on as a paragraph of its own.
  struct Split {
    int depth;  // block_depth_ outside the block
    std::optional<std::string> style;
    bool unhide;  // the held events hid the block's content: shown again at its end
  };

  void dispatch_start(Tag tag, bool empty, const std::optional<std::string>& style);
  void dispatch_end(Tag tag, bool was_empty);
  void hold(Held::Kind kind, Tag tag, bool flag, std::string_view bytes = {});
  bool over_budget() const;
  void let_go_of_held();
  void split_paragraph(bool unhide);
  void read_held(HeldList list);

  void open_paragraph(std::optional<std::string> style);
  void close_paragraph();
  bool counting() const { return open_ && !vis_.hidden() && hidden_ == 0; }
  void add(std::string_view chars);
  void paragraph_starts();
  void hand_on(std::string_view chars);
  void end_streamed_paragraph();

  Visibility vis_;
  int hidden_ = 0;  // held content read where what hid it (a deletion, a field's instructions) is gone
  // Recording the content of a box: the nesting of the recorded block's own tag, its tag, and what
  // decides which of its alternatives are read (apart from the walk's own, which reads it later).
  unsigned recording_ = 0;
  Tag recording_tag_ = Tag::p;
  bool recording_hidden_ = false;
  Visibility recording_vis_;
  std::size_t recording_from_ = 0;  // where in held_ the box being recorded begins
  HeldList held_;                   // the open paragraph's boxes
  unsigned level_ = 0;              // how many boxes deep the content being read stands
  std::vector<Split> splits_;
  int block_depth_ = 0;  // open w:p and w:tbl elements

  bool only_text_ = false;
  std::optional<Paragraph> open_;
  std::uint64_t paragraph_chars_ = 0;  // every character of the open paragraph, kept or not, once counted
  bool counted_ = false;
  bool handed_on_ = false;             // the open paragraph's text went to the sink already (all of it
                                       // as it comes when only the text is wanted)
  bool in_t_ = false;
  int tbl_depth_ = 0;
  int ppr_depth_ = 0;
  std::uint64_t rows_total_ = 0;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> row_;
  std::string cell_;
  bool in_cell_ = false;       // a cell of a top-level table is open (streaming)
  std::size_t row_cells_ = 0;  // cells of the current row handed on (streaming)
  CellText cell_text_;
};

// A BlockWalk fed by the XML reader.
class BodyReader : public xml::Handler {
 public:
  explicit BodyReader(BlockWalk& walk) : walk_(walk) {}
  void start(std::string_view name, const xml::Attrs& attrs, std::size_t, std::size_t, bool empty) override;
  void end(std::string_view name, std::size_t, std::size_t length) override;
  void text(std::string_view chars, std::size_t, std::size_t, bool) override { walk_.text(chars); }

 private:
  BlockWalk& walk_;
  // The tags of the open elements, innermost last: an end is told by its start (the reader pairs
  // them), not by its name read again.
  std::vector<Tag> open_;
};

// The text alone, as it is read from the XML: nothing of a paragraph or table is kept beside it.
struct TextReading : BlockSink {
  std::string out;
  BlockWalk blocks;
  BodyReader reader{blocks};
  TextReading() {
    blocks.sink = this;
    blocks.text_only();
  }
  TextReading(const TextReading&) = delete;
  TextReading& operator=(const TextReading&) = delete;
  void text(std::string_view piece) override { out.append(piece); }
};

}  // namespace velora_tools::docx_tools::walk
