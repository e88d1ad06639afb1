#include "word/body_walk.hpp"

#include <cstring>

#include <fmt/format.h>

#include "runtime/core_text.hpp"
#include "word/text.hpp"

namespace velora_tools::docx_tools::walk {

namespace {

// Whether the name is `word`, compared where it stands: this runs for every element of a body.
template <std::size_t N>
[[gnu::always_inline]] inline bool is(std::string_view name, const char (&word)[N]) {
  return name.size() == N - 1 && std::memcmp(name.data(), word, N - 1) == 0;
}

}  // namespace

Tag tag_of(std::string_view name, const xml::Attrs& attrs) {
  if (name.size() >= 3 && name[0] == 'w' && name[1] == ':') {
    const std::string_view n(name.data() + 2, name.size() - 2);
    switch (n[0]) {
      case 'p':
        if (is(n, "p")) return Tag::p;
        if (is(n, "pPr")) return Tag::ppr;
        if (is(n, "pStyle")) return Tag::pstyle;
        break;
      case 't':
        if (is(n, "t")) return Tag::t;
        if (is(n, "tbl")) return Tag::tbl;
        if (is(n, "tr")) return Tag::tr;
        if (is(n, "tc")) return Tag::tc;
        if (is(n, "tab")) return Tag::tab;
        break;
      case 'd':
        if (is(n, "del")) return Tag::del;
        break;
      case 'm':
        if (is(n, "moveFrom")) return Tag::move_from;
        break;
      case 'n':
        if (is(n, "noBreakHyphen")) return Tag::character;
        break;
      case 's':
        if (is(n, "sym")) return Tag::character;
        break;
      case 'i':
        if (is(n, "ins")) return Tag::ins;
        break;
      case 'b':
        if (is(n, "br")) return Tag::br;
        break;
      case 'c':
        if (is(n, "cr")) return Tag::br;
        break;
      case 'f':
        if (is(n, "fldChar")) {
          const auto type = attrs.find("w:fldCharType");
          if (!type) break;
          if (*type == "begin") return Tag::field_begin;
          if (*type == "separate") return Tag::field_separate;
          if (*type == "end") return Tag::field_end;
        }
        break;
      default: break;
    }
    return Tag::other;
  }
  if (name.size() > 3 && name[0] == 'm' && name[1] == 'c' && name[2] == ':') {
    const std::string_view n(name.data() + 3, name.size() - 3);
    if (is(n, "AlternateContent")) return Tag::alternate;
    if (is(n, "Choice")) return Tag::choice;
    if (is(n, "Fallback")) return Tag::fallback;
  }
  return Tag::other;
}

bool Visibility::start(Tag tag, bool empty) {
  if (skip_ > 0) {
    if (tag == skip_tag_ && !empty) ++skip_;
    return false;
  }
  switch (tag) {
    case Tag::del:
    case Tag::move_from:
      if (!empty) ++removed_;
      break;
    // A field's characters are empty elements, or hold the data of a form field: each counts where
    // it starts.
    case Tag::field_begin:
      fields_.push_back(true);
      ++instructions_;
      break;
    case Tag::field_separate:
      if (!fields_.empty() && fields_.back()) {
        fields_.back() = false;
        --instructions_;
      }
      break;
    case Tag::field_end:
      if (!fields_.empty()) {
        if (fields_.back()) --instructions_;
        fields_.pop_back();
      }
      break;
    case Tag::alternate:
      if (!empty) alternates_.push_back(false);
      break;
    // The first branch is the one read (Word's DrawingML, where the fallback is the same content
    // in VML); a branch after it is not.
    case Tag::choice:
    case Tag::fallback:
      if (alternates_.empty()) break;
      if (alternates_.back()) {
        if (!empty) {
          skip_tag_ = tag;
          skip_ = 1;
        }
        return false;
      }
      alternates_.back() = true;
      break;
    default: break;
  }
  return true;
}

bool Visibility::end(Tag tag, bool was_empty) {
  if (skip_ > 0) {
    if (tag == skip_tag_ && !was_empty) --skip_;
    return false;
  }
  switch (tag) {
    case Tag::del:
    case Tag::move_from:
      if (!was_empty && removed_ > 0) --removed_;
      break;
    case Tag::alternate:
      if (!was_empty && !alternates_.empty()) alternates_.pop_back();
      break;
    default: break;
  }
  return true;
}

std::string cut_mark(std::size_t kept, std::uint64_t all) {
  return fmt::format(" … [обрезано: показаны первые {} символов из {}]", kept, all);
}

// ---- a cell's text ----

void CellText::reset() {
  any_ = joined_ = false;
  held_.clear();
  kept_.clear();
  chars_ = 0;
}

void CellText::paragraph_starts(BlockSink& sink) {
  if (joined_) feed("\n", sink);
}

void CellText::feed(std::string_view s, BlockSink& sink) {
  std::size_t run = 0;  // the start of characters not yet handed on
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = core_text::ws_length_at(s, i);
    const bool ws = len > 0;
    if (!ws) len = 1;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
      i += len;
      continue;
    }
    if (ws) {
      out(s.substr(run, i - run), sink);
      if (any_) hold(s.substr(i, len));
      run = i + len;
    } else if (!held_.empty()) {
      out(s.substr(run, i - run), sink);
      std::string spaces;
      for (const auto& [c, n] : held_) {
        for (std::uint64_t k = 0; k < n; ++k) {
          spaces += c;
          if (spaces.size() >= 65536) {
            out(spaces, sink);
            spaces.clear();
          }
        }
      }
      out(spaces, sink);
      held_.clear();
      run = i;
    }
    if (!ws) any_ = true;
    i += len;
  }
  out(s.substr(run), sink);
}

std::string CellText::kept() const {
  return chars_ > kParagraphChars ? kept_ + cut_mark(kParagraphChars, chars_) : kept_;
}

void CellText::hold(std::string_view c) {
  if (!held_.empty() && held_.back().first == c) ++held_.back().second;
  else held_.emplace_back(std::string(c), 1);
}

void CellText::out(std::string_view s, BlockSink& sink) {
  if (s.empty()) return;
  sink.text(s);
  if (!keep) return;
  if (chars_ < kParagraphChars) kept_.append(first_chars(s, kParagraphChars - chars_));
  chars_ += chars_in(s);
}

// ---- the walk ----

namespace {

// A text box's content is read after its paragraph, so it is held until then: within these bounds
// (a box of a few hundred words is a few kilobytes). A box past them, or one nested deeper than
// boxes go, is read where it stands instead, the paragraph around it ended before it and read on
// after it as a paragraph of its own, so nothing is held that the document did not bound.
constexpr std::size_t kMaxHeldBytes = 4u << 20;
constexpr std::uint64_t kMaxHeldElements = 1u << 18;
constexpr unsigned kMaxBoxLevels = 8;

}  // namespace

void BlockWalk::start(Tag tag, bool empty, const std::optional<std::string>& style) {
  if (recording_ > 0) {
    if (!recording_vis_.start(tag, empty)) return;
    if (tag == recording_tag_ && !empty) ++recording_;
    hold(Held::start, tag, empty, style ? std::string_view(*style) : std::string_view());
    if (style) held_.events.back().has_style = true;
    if (over_budget()) let_go_of_held();
    return;
  }
  if (!vis_.start(tag, empty)) return;
  if ((tag == Tag::p || tag == Tag::tbl) && !empty && open_) {
    // A block inside a paragraph: the content of a text box (or a frame, or a shape), read once the
    // paragraph it stands in has ended.
    if (level_ < kMaxBoxLevels) {
      if (held_.events.empty()) held_.level = level_ + 1;
      recording_from_ = held_.events.size();
      recording_ = 1;
      recording_tag_ = tag;
      recording_vis_ = Visibility{};
      // Read later, the box no longer stands where a deletion or a field's instructions hid it.
      recording_hidden_ = vis_.hidden() || hidden_ > 0;
      if (recording_hidden_) hold(Held::hide, Tag::other, false);
      hold(Held::start, tag, empty);
      if (over_budget()) let_go_of_held();
      return;
    }
    split_paragraph(false);
  }
  dispatch_start(tag, empty, style);
}

void BlockWalk::end(Tag tag, bool was_empty) {
  if (recording_ > 0) {
    if (!recording_vis_.end(tag, was_empty)) return;
    hold(Held::end, tag, was_empty);
    if (tag == recording_tag_ && !was_empty && --recording_ == 0) {
      if (recording_hidden_) hold(Held::unhide, Tag::other, false);
    } else if (over_budget()) {
      let_go_of_held();
    }
    return;
  }
  if (!vis_.end(tag, was_empty)) return;
  dispatch_end(tag, was_empty);
}

void BlockWalk::text(std::string_view chars) {
  if (recording_ > 0) {
    if (recording_vis_.skipping()) return;
    hold(Held::text, Tag::other, false, chars);
    if (over_budget()) let_go_of_held();
    return;
  }
  if (vis_.skipping()) return;
  if (counting() && in_t_) add(chars);
}

void BlockWalk::character(std::string_view chars) {
  if (recording_ > 0) {
    if (recording_vis_.skipping()) return;
    hold(Held::character, Tag::other, false, chars);
    if (over_budget()) let_go_of_held();
    return;
  }
  if (vis_.skipping()) return;
  if (counting() && !in_t_) add(chars);
}

bool BlockWalk::clean() const {
  return !open_ && !in_t_ && tbl_depth_ == 0 && ppr_depth_ == 0 && vis_.clean() && hidden_ == 0 && recording_ == 0 &&
         held_.events.empty() && splits_.empty();
}

void BlockWalk::hold(Held::Kind kind, Tag tag, bool flag, std::string_view bytes) {
  Held e{kind, tag, flag, false, 0, 0};
  if (!bytes.empty()) {
    e.at = static_cast<std::uint32_t>(held_.text.size());
    e.size = static_cast<std::uint32_t>(bytes.size());
    held_.text.append(bytes);
  }
  if (kind == Held::start || kind == Held::end) ++held_.elements;
  held_.events.push_back(e);
}

bool BlockWalk::over_budget() const { return held_.text.size() > kMaxHeldBytes || held_.elements > kMaxHeldElements; }

// The box being held grew past the bounds: the paragraph ends where the box begins, the boxes held
// before it are read, then what was held of it, and the rest of it as it comes.
void BlockWalk::let_go_of_held() {
  recording_ = 0;
  Held split{Held::split, Tag::other, recording_hidden_, false, 0, 0};
  if (open_->style) {
    split.has_style = true;
    split.at = static_cast<std::uint32_t>(held_.text.size());
    split.size = static_cast<std::uint32_t>(open_->style->size());
    held_.text.append(*open_->style);
  }
  held_.events.insert(held_.events.begin() + static_cast<std::ptrdiff_t>(recording_from_), split);
  close_paragraph();
}

// A block that cannot be held (boxes nested deeper than they go): the paragraph ends before it,
// with the boxes it held, and reads on after it.
void BlockWalk::split_paragraph(bool unhide) {
  std::optional<std::string> style = open_ ? open_->style : std::nullopt;
  close_paragraph();
  splits_.push_back({block_depth_, std::move(style), unhide});
}

void BlockWalk::read_held(HeldList list) {
  // Held content nests no deeper than kMaxBoxLevels, and so do these calls.
  const unsigned outer = level_;
  level_ = list.level;
  for (const Held& e : list.events) {
    const std::string_view bytes = std::string_view(list.text).substr(e.at, e.size);
    switch (e.kind) {
      case Held::start:
        if (e.has_style) start(e.tag, e.flag, std::string(bytes));
        else start(e.tag, e.flag);
        break;
      case Held::end: end(e.tag, e.flag); break;
      case Held::text: text(bytes); break;
      case Held::character: character(bytes); break;
      case Held::hide: ++hidden_; break;
      case Held::unhide:
        if (hidden_ > 0) --hidden_;
        break;
      case Held::split:
        splits_.push_back({block_depth_, e.has_style ? std::optional<std::string>(bytes) : std::nullopt, e.flag});
        break;
    }
  }
  level_ = outer;
}

void BlockWalk::dispatch_start(Tag tag, bool empty, const std::optional<std::string>& style) {
  switch (tag) {
    case Tag::p:
      // An empty paragraph holds no text, also where a text box puts one inside another paragraph.
      if (empty) return;
      ++block_depth_;
      open_paragraph(std::nullopt);
      break;
    case Tag::t:
      if (!empty) in_t_ = true;
      break;
    case Tag::tbl:
      if (empty) return;
      ++block_depth_;
      if (tbl_depth_ == 0) {
        rows_.clear();
        rows_total_ = 0;
      }
      ++tbl_depth_;
      break;
    case Tag::tr:
      if (tbl_depth_ == 1 && !empty) {
        row_.clear();
        row_cells_ = 0;
      }
      break;
    case Tag::tc:
      if (tbl_depth_ == 1 && !empty) {
        cell_.clear();
        if (sink) {
          if (row_cells_ > 0) sink->text(" | ");
          in_cell_ = true;
          cell_text_.reset();
        }
      }
      break;
    // An empty mark in a paragraph mark's run properties records that the paragraph's end was
    // inserted, deleted or moved; the change itself is the run marked around its text, counted once.
    case Tag::del:
      if (!empty) ++body.deletions;
      break;
    case Tag::move_from:
      if (!empty) ++body.moves;
      break;
    case Tag::ins:
      if (!empty) ++body.insertions;
      break;
    case Tag::ppr:
      if (!empty) ++ppr_depth_;
      break;
    case Tag::pstyle:
      if (open_) open_->style = style;
      break;
    case Tag::tab:
      // Tab stops of the paragraph's properties are no text.
      if (empty && counting() && ppr_depth_ == 0) add("\t");
      break;
    case Tag::br:
      if (empty && counting()) add("\n");
      break;
    default: break;
  }
}

void BlockWalk::dispatch_end(Tag tag, bool was_empty) {
  switch (tag) {
    case Tag::t: in_t_ = false; break;
    case Tag::p:
      if (was_empty) return;
      --block_depth_;
      close_paragraph();
      break;
    case Tag::tc:
      if (tbl_depth_ == 1 && !was_empty) {
        if (sink) {
          if (!only_text_) row_.push_back(cell_text_.kept());
          in_cell_ = false;
          ++row_cells_;
        } else {
          row_.push_back(text::trimmed(cell_));
        }
      }
      break;
    case Tag::tr:
      if (tbl_depth_ == 1 && !was_empty) {
        ++rows_total_;
        if (sink) sink->text("\n");
        if (!sink || (!only_text_ && rows_.size() < kTableRowsKept)) rows_.push_back(std::move(row_));
        row_.clear();
      }
      break;
    case Tag::tbl:
      if (was_empty) return;
      --block_depth_;
      if (tbl_depth_ > 1) {
        --tbl_depth_;
      } else {
        if (sink) {
          if (!only_text_) sink->table(Table{std::move(rows_)}, rows_total_);
        } else {
          table_block(Table{std::move(rows_)});
        }
        rows_.clear();
        tbl_depth_ = 0;
      }
      break;
    case Tag::ppr:
      if (!was_empty && ppr_depth_ > 0) --ppr_depth_;
      break;
    default: return;
  }
  if ((tag == Tag::p || tag == Tag::tbl) && !splits_.empty() && splits_.back().depth == block_depth_) {
    // The block a paragraph was ended at is over: the paragraph reads on.
    const Split split = std::move(splits_.back());
    splits_.pop_back();
    if (split.unhide && hidden_ > 0) --hidden_;
    open_paragraph(split.style);
  }
}

void BlockWalk::open_paragraph(std::optional<std::string> style) {
  paragraph_chars_ = 0;
  counted_ = false;
  handed_on_ = false;
  open_ = Paragraph{std::move(style), {}};
}

void BlockWalk::close_paragraph() {
  if (!open_) return;
  if (sink) {
    end_streamed_paragraph();
  } else if (tbl_depth_ == 0) {
    paragraph_block(std::move(*open_));
  } else {
    if (!cell_.empty()) cell_ += '\n';
    cell_ += open_->text;
  }
  open_.reset();
  // The boxes it held follow it.
  if (!held_.events.empty()) {
    HeldList boxes = std::move(held_);
    held_ = HeldList{};
    read_held(std::move(boxes));
  }
}

// Text of the open paragraph. A streaming read keeps its first kParagraphChars characters, and
// hands its text on when it ends, or at once from the moment it grows longer than that; one that
// wants the text alone hands each piece on as it comes and keeps none.
void BlockWalk::add(std::string_view chars) {
  if (only_text_) {
    if (!handed_on_) {
      handed_on_ = true;
      paragraph_starts();
    }
    hand_on(chars);
    return;
  }
  // A paragraph of no more bytes than kParagraphChars is kept whole: its characters are counted only
  // once it grows past that.
  if (!sink || (!counted_ && open_->text.size() + chars.size() <= kParagraphChars)) {
    open_->text.append(chars);
    return;
  }
  if (!counted_) {
    counted_ = true;
    paragraph_chars_ = chars_in(open_->text);
  }
  const std::uint64_t before = paragraph_chars_;
  paragraph_chars_ += chars_in(chars);
  std::string_view kept;
  if (before < kParagraphChars) {
    kept = first_chars(chars, kParagraphChars - before);
    open_->text.append(kept);
  }
  if (handed_on_) {
    hand_on(chars);
  } else if (paragraph_chars_ > kParagraphChars) {
    handed_on_ = true;
    paragraph_starts();
    hand_on(open_->text);
    hand_on(chars.substr(kept.size()));
  }
}

void BlockWalk::paragraph_starts() {
  if (tbl_depth_ > 0 && in_cell_) cell_text_.paragraph_starts(*sink);
}

// Paragraph text where the reading order puts it: the text outside tables, or the cell it is in.
void BlockWalk::hand_on(std::string_view chars) {
  if (tbl_depth_ == 0) sink->text(chars);
  else if (in_cell_) cell_text_.feed(chars, *sink);
}

void BlockWalk::end_streamed_paragraph() {
  // Text read is text handed on (only the text wanted), or kept from its first character on.
  const bool had_text = only_text_ ? handed_on_ : !open_->text.empty();
  if (!handed_on_) {
    paragraph_starts();
    hand_on(open_->text);
  }
  if (tbl_depth_ > 0) {
    if (in_cell_) cell_text_.paragraph_ends(had_text);
    return;
  }
  sink->text("\n");
  if (only_text_) return;
  if (paragraph_chars_ > kParagraphChars) open_->text += cut_mark(kParagraphChars, paragraph_chars_);
  sink->paragraph(std::move(*open_));
}

// ---- fed by the XML reader ----

void BodyReader::start(std::string_view name, const xml::Attrs& attrs, std::size_t, std::size_t, bool empty) {
  const Tag tag = tag_of(name, attrs);
  // A field character is told by its type, which its end does not name: its end is no field's.
  const bool field = tag == Tag::field_begin || tag == Tag::field_separate || tag == Tag::field_end;
  open_.push_back(field ? Tag::other : tag);
  if (tag == Tag::character) {
    if (auto c = text::run_character(name, attrs)) walk_.character(*c);
    return;
  }
  if (tag == Tag::other) return;
  if (tag == Tag::pstyle && walk_.wants_style()) walk_.start(tag, empty, attrs.get("w:val"));
  else walk_.start(tag, empty);
}

void BodyReader::end(std::string_view, std::size_t, std::size_t length) {
  if (open_.empty()) return;
  const Tag tag = open_.back();
  open_.pop_back();
  if (tag != Tag::other && tag != Tag::character) walk_.end(tag, length == 0);
}

}  // namespace velora_tools::docx_tools::walk
