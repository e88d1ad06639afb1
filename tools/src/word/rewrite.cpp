// Run-aware rewriting of a main document in one pass: a paragraph is buffered as the byte range it
// was read from, its text gathered from its text pieces, and only a paragraph that changes is
// spliced; everything else is copied exactly as it stood. A paragraph reaches to its own end tag:
// one holding others (the paragraphs of a text box) is followed by an insert as a whole, and is
// deleted, with its boxes, by its own text; a box's paragraph is deleted on its own by its text.

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "velora_tools/docx_tools.hpp"
#include "word/body_walk.hpp"
#include "word/text.hpp"
#include "word/xml_scan.hpp"

namespace velora_tools::docx_tools {

namespace {

struct Range {
  std::size_t begin = 0, end = 0;
};

struct TextStart {
  Range raw;
  bool has_space = false;
};

// The bytes escape_text looks at: the ones it escapes, and the first bytes of the characters XML
// cannot hold (C0 controls, U+FFFE and U+FFFF).
constexpr std::array<bool, 256> kSpecialBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n';
  for (const unsigned char c : {'&', '<', '>', '\'', '"'}) t[c] = true;
  t[0xEF] = true;
  return t;
}();

// Whether `t` holds a byte kSpecialBytes marks. Most replaced texts hold none, so it is told eight
// bytes at a time (a byte below 0x20, or one of & < > ' " 0xEF, in a word), byte by byte only in a
// word that may hold one.
bool holds_special(std::string_view t) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  const auto has = [](std::uint64_t x, unsigned char c) {
    const std::uint64_t y = x ^ (kOnes * c);
    return ((y - kOnes) & ~y & kHighs) != 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= t.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, t.data() + i, 8);
    const bool maybe = ((x - kOnes * 0x20) & ~x & kHighs) != 0 || has(x, '&') || has(x, '<') || has(x, '>') ||
                       has(x, '\'') || has(x, '"') || has(x, 0xEF);
    if (!maybe) continue;
    for (std::size_t k = i; k < i + 8; ++k)
      if (kSpecialBytes[static_cast<unsigned char>(t[k])]) return true;
  }
  for (; i < t.size(); ++i)
    if (kSpecialBytes[static_cast<unsigned char>(t[i])]) return true;
  return false;
}

std::string escape_text(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 16);
  std::size_t run = 0;  // the start of the bytes not yet copied
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (!kSpecialBytes[c]) continue;
    const char* with = nullptr;
    std::size_t skip = 0;
    switch (c) {
      case '&': with = "&amp;"; break;
      case '<': with = "&lt;"; break;
      case '>': with = "&gt;"; break;
      case '\'': with = "&apos;"; break;
      case '"': with = "&quot;"; break;
      case '\r': with = "&#13;"; break;
      default:
        skip = text::xml_forbidden_at(t, i);
        if (skip == 0) continue;
    }
    out.append(t, run, i - run);
    if (with) out += with;
    else i += skip - 1;
    run = i + 1;
  }
  out.append(t, run);
  return out;
}

// A match: the bytes [begin, end) of the text it covers.
struct Match {
  std::size_t begin, end;
};

std::vector<Match> exact_matches(const std::string& t, const std::string& find) {
  std::vector<Match> out;
  for (std::size_t hit = text::find_bytes(t, find); hit != std::string::npos; hit = text::find_bytes(t, find, hit + find.size()))
    out.push_back({hit, hit + find.size()});
  return out;
}

// Where each letter of `t` starts, as text::to_u32 reads the letters, with the end last.
std::vector<std::size_t> letter_starts(std::string_view t) {
  std::vector<std::size_t> at;
  at.reserve(t.size() + 1);
  for (std::size_t i = 0; i < t.size();) {
    at.push_back(i);
    const auto c = static_cast<unsigned char>(t[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > t.size()) n = 1;
    i += n;
  }
  at.push_back(t.size());
  return at;
}

std::vector<Match> caseless_matches(const std::string& t, const std::string& find) {
  const std::u32string c = text::to_u32(t);
  std::u32string l = text::to_u32(core_text::lower(t));
  const std::u32string f = text::to_u32(core_text::lower(find));
  // Where each letter's lower form starts in `l`. Some letters lower to two (U+0130 "İ" to "i" and
  // a combining dot), so a text holding one is lowered letter by letter to keep the places.
  std::vector<std::size_t> at(c.size() + 1);
  if (l.size() == c.size()) {
    for (std::size_t i = 0; i <= c.size(); ++i) at[i] = i;
  } else {
    l.clear();
    std::string one;
    for (std::size_t i = 0; i < c.size(); ++i) {
      at[i] = l.size();
      one.clear();
      core_text::append_utf8(one, c[i]);
      l += text::to_u32(core_text::lower(one));
    }
    at[c.size()] = l.size();
  }
  const std::vector<std::size_t> bytes = letter_starts(t);
  std::vector<Match> out;
  for (std::size_t i = 0; i < c.size();) {
    std::size_t end = i;
    if (!f.empty() && l.compare(at[i], f.size(), f) == 0) {
      // The match must end where a letter ends, never inside a letter's lower form.
      while (end < c.size() && at[end] < at[i] + f.size()) ++end;
    }
    if (end > i && at[end] == at[i] + f.size()) {
      out.push_back({bytes[i], bytes[end]});
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

// Runs of exactly n underscores, each standing alone between other characters.
std::vector<Match> underscore_line_matches(std::string_view t, std::size_t n) {
  std::vector<Match> out;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '_') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && t[j] == '_') ++j;
    if (j - i == n) out.push_back({i, j});
    i = j;
  }
  return out;
}

// A paragraph's text with, for every byte, the text piece it stands in: a replacement goes to the
// piece the first byte it covers stood in, and the other pieces a match covers give up their share,
// so every untouched word stays in its own run with that run's formatting. Each byte is also marked
// as the document's or a replacement's, so a find text is not taken for one left in the document
// when it is only part of what replaced it («Партнёры» → «Партнёры-1»). Bytes are kept as runs of
// one piece and one mark, and copied a run at a time.
struct OwnedText {
  // kOwn (the document's), kWritten (a replacement's), or kOwnAfterCut (the document's, right
  // after a text a replacement removed).
  enum : unsigned char { kOwn, kWritten, kOwnAfterCut };
  struct Run {
    std::size_t end;  // the run covers the bytes from the previous run's end to here
    std::uint32_t piece;
    unsigned char made;
  };
  std::string text;
  std::vector<Run> runs;

  void add_run(std::vector<Run>& to, std::size_t len, std::uint32_t piece, unsigned char made) const {
    if (len == 0) return;
    const std::size_t end = (to.empty() ? 0 : to.back().end) + len;
    if (!to.empty() && to.back().piece == piece && to.back().made == made) to.back().end = end;
    else to.push_back({end, piece, made});
  }

  // Answers how many of the matches changed the text: a match that already holds `with` (a name
  // replaced by itself, or by its own case where the case is ignored) keeps its bytes in the pieces
  // they stood in, marked as the replacement's, so it moves no text between runs.
  std::size_t replace(const std::vector<Match>& matches, const std::string& with) {
    std::string out;
    std::vector<Run> next;
    out.reserve(text.size() + matches.size() * with.size());
    next.reserve(runs.size() + 2 * matches.size() + 1);
    std::size_t r = 0;  // the run holding the next byte looked at
    // The bytes [from, to) as they were, the first one marked as standing after a removed text, or
    // all of them marked `as` when given.
    const auto keep = [&](std::size_t from, std::size_t to, bool after_cut, std::optional<unsigned char> as) {
      if (from >= to) return;
      out.append(text, from, to - from);
      while (runs[r].end <= from) ++r;
      for (std::size_t at = from; at < to;) {
        const Run& run = runs[r];
        const std::size_t stop = std::min(run.end, to);
        if (after_cut && at == from) {
          add_run(next, 1, run.piece, kOwnAfterCut);
          add_run(next, stop - at - 1, run.piece, run.made);
        } else {
          add_run(next, stop - at, run.piece, as.value_or(run.made));
        }
        at = stop;
        if (run.end <= to) ++r;
      }
    };
    std::size_t at = 0, changed = 0;
    bool cut = false;  // a removed text stands before the next byte kept
    for (const Match& m : matches) {
      keep(at, m.begin, cut, std::nullopt);
      if (std::string_view(text).substr(m.begin, m.end - m.begin) == with) {
        keep(m.begin, m.end, false, kWritten);
        cut = false;
      } else {
        while (runs[r].end <= m.begin) ++r;
        out += with;
        add_run(next, with.size(), runs[r].piece, kWritten);
        cut = with.empty();
        ++changed;
      }
      at = m.end;
    }
    keep(at, text.size(), cut, std::nullopt);
    text = std::move(out);
    runs = std::move(next);
    return changed;
  }
};

// Stands where a replacement's text is when the result is read for find texts left in it: no
// find text (valid UTF-8) holds this byte, so none is found in or across a replacement's text.
constexpr char kWrittenByReplacement = '\xFF';

// The texts parse_blocks would read from the finished document, worked out from the events of the
// one pass (with the new texts of changed paragraphs, inserted and appended paragraphs fed in at
// their places) by the same walk, kept only as far as needed to tell which replacement texts are
// still in them: each paragraph outside tables, each table cell.
class Presence : public walk::BlockWalk {
 public:
  // `lead`: a reading of the same events made first; only the texts it found are looked for.
  explicit Presence(const std::vector<Replacement>& replacements, const Presence* lead = nullptr)
      : found(replacements.size(), false), replacements_(replacements), lead_(lead) {}
  std::vector<bool> found;

 protected:
  void paragraph_block(Paragraph&& p) override { look_in(p.text); }
  void table_block(Table&& t) override {
    for (const auto& row : t.rows)
      for (const auto& cell : row) look_in(cell);
  }

 private:
  void look_in(std::string_view block) {
    for (std::size_t i = 0; i < replacements_.size(); ++i) {
      if (found[i] || replacements_[i].find.empty() || (lead_ && !lead_->found[i])) continue;
      if (text::find_bytes(block, replacements_[i].find) != std::string::npos) found[i] = true;
    }
  }

  const std::vector<Replacement>& replacements_;
  const Presence* lead_;
};

// The result read twice: as it is, and with each replacement's text (and the place of each text
// a replacement removed) as one kWrittenByReplacement. A find text met in the first only is one met
// in what replaced it, not one the edit left in the document. The second reading holds no text the
// first lacks, so it looks only for what the first found: after a replacement made everywhere, for
// nothing.
class Readings {
 public:
  explicit Readings(const std::vector<Replacement>& replacements) : as_is(replacements), left(replacements, &as_is) {}
  Readings(const Readings&) = delete;
  Readings& operator=(const Readings&) = delete;
  Presence as_is, left;

  bool clean() const { return as_is.clean(); }
  void start(walk::Tag tag, bool empty) {
    as_is.start(tag, empty);
    left.start(tag, empty);
  }
  void end(walk::Tag tag, bool was_empty) {
    as_is.end(tag, was_empty);
    left.end(tag, was_empty);
  }
  void text(std::string_view chars) { text(chars, chars); }
  void character(std::string_view chars) { character(chars, chars); }
  // A changed piece: its new text, and what of it the edit left.
  void text(std::string_view now, std::string_view kept) {
    as_is.text(now);
    left.text(kept);
  }
  void character(std::string_view now, std::string_view kept) {
    as_is.character(now);
    left.character(kept);
  }
  void add(const Readings& other) {
    for (std::size_t i = 0; i < as_is.found.size(); ++i) {
      if (other.as_is.found[i]) as_is.found[i] = true;
      if (other.left.found[i]) left.found[i] = true;
    }
  }
};

// A piece of XML we made (inserted or appended paragraphs), read into the readings.
class FeedPresence : public xml::Handler {
 public:
  explicit FeedPresence(Readings& into) : into_(into) {}
  void start(std::string_view name, const xml::Attrs& attrs, std::size_t, std::size_t, bool empty) override {
    const walk::Tag tag = walk::tag_of(name, attrs);
    if (tag == walk::Tag::character) {
      if (auto c = text::run_character(name, attrs)) into_.character(*c);
    } else if (tag != walk::Tag::other) {
      into_.start(tag, empty);
    }
  }
  void end(std::string_view name, std::size_t, std::size_t length) override {
    const walk::Tag tag = walk::tag_of(name, xml::Attrs{});
    if (tag != walk::Tag::other && tag != walk::Tag::character) into_.end(tag, length == 0);
  }
  void text(std::string_view chars, std::size_t, std::size_t, bool) override { into_.text(chars); }

 private:
  Readings& into_;
};

void feed(Readings& into, std::string_view made_xml) {
  FeedPresence reader(into);
  std::string wrapped;
  wrapped.reserve(made_xml.size() + 7);
  wrapped.append("<x>").append(made_xml).append("</x>");
  (void)xml::scan(wrapped, reader);
}

// The text a reader gets back from escape_text's output: the characters XML cannot hold left out.
std::string visible_text(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (const std::size_t skip = text::xml_forbidden_at(t, i)) {
      i += skip - 1;
      continue;
    }
    out += t[i];
  }
  return out;
}

class Rewriter : public xml::Handler {
 public:
  Rewriter(std::string_view in, const EditPlan& plan) : in_(in), plan_(plan) {
    out.xml.reserve(in.size() + plan.appended.size() + 1024);
    out.replaced_by.assign(plan.replacements.size(), 0);
    out.same_by.assign(plan.replacements.size(), 0);
    out.deleted_by.assign(plan.deletes.size(), 0);
    out.inserted_by.assign(plan.inserts.size(), 0);
    out.replaced_in_deleted.assign(plan.replacements.size(), false);
    out.anchored_in_deleted.assign(plan.inserts.size(), false);
    pending_by_.assign(plan.replacements.size(), Met{});
    inner_deleted_by_.assign(plan.deletes.size(), 0);
    // Only a replacement's text needs the reader of the result.
    for (const auto& r : plan.replacements) {
      if (r.find.empty()) continue;
      presence_.emplace(plan.replacements);
      break;
    }
  }
  Rewritten out;

  void finish() {
    out.xml.append(in_.substr(copied_));
    // Where the appended content goes, as BodyEnd would find it in the result: before the body's
    // last own section properties, else before its end.
    const std::optional<std::size_t> at = sect_pr_ ? sect_pr_ : body_end_;
    const bool clean = sect_pr_ ? sect_pr_clean_ : body_end_clean_;
    if (!plan_.appended.empty() && placed_ && at) {
      out.xml.insert(*at, std::string(table_gap(std::string_view(out.xml).substr(0, *at), plan_.appended)) + plan_.appended);
      out.appended = true;
    }
    if (presence_) {
      if (!plan_.appended.empty()) {
        Readings appended(plan_.replacements);
        feed(appended, plan_.appended);
        presence_->add(appended);
      }
      out.left = presence_->left.found;
      if (placed_ && (plan_.appended.empty() || (out.appended && clean))) out.still_found = std::move(presence_->as_is.found);
    }
  }

  void start(std::string_view name, const xml::Attrs& attrs, std::size_t begin, std::size_t length,
             bool empty) override {
    body_start(name, begin);
    const walk::Tag tag = walk::tag_of(name, attrs);
    vis_.start(tag, empty);
    // A no-break hyphen or a symbol is a character of the paragraph's text: a match may cover it.
    std::optional<std::string> character;
    if (tag == walk::Tag::character) character = text::run_character(name, attrs);
    rewrite_start(tag, begin, length, empty);
    if (!plan_.deletes.empty() && in_para()) box_content_start(name, tag, empty);
    if (character && empty && in_para() && shown_here() && !top().in_t) element_piece(*character, begin, length);
    if (presence_) {
      if (character) {
        if (in_para()) {
          events_.push_back({Event::character, walk::Tag::other, false, arena_.size(), character->size(), begin});
          arena_.append(*character);
        } else {
          presence_->character(*character);
        }
        return;
      }
      // A paragraph's style tells nothing of its text.
      if (tag == walk::Tag::other || tag == walk::Tag::character || tag == walk::Tag::pstyle) return;
      if (in_para()) events_.push_back({Event::start, tag, empty, 0, 0, begin});
      else presence_->start(tag, empty);
    }
  }

  void end(std::string_view name, std::size_t begin, std::size_t length) override {
    body_end(name, begin, length);
    const walk::Tag tag = walk::tag_of(name, xml::Attrs{});
    vis_.end(tag, length == 0);
    if (presence_ && tag != walk::Tag::other && tag != walk::Tag::character && tag != walk::Tag::pstyle) {
      if (in_para()) events_.push_back({Event::end, tag, length == 0, 0, 0, begin});
      else presence_->end(tag, length == 0);
    }
    if (!plan_.deletes.empty() && in_para() && length > 0) box_content_end(name, begin);
    rewrite_end(tag, begin, length);
  }

  void text(std::string_view chars, std::size_t begin, std::size_t length, bool cdata) override {
    if (presence_) {
      if (in_para()) {
        events_.push_back({Event::text, walk::Tag::other, false, arena_.size(), chars.size(), begin});
        arena_.append(chars);
      } else {
        presence_->text(chars);
      }
    }
    rewrite_text(chars, begin, length, cdata);
  }

  void other() override { piece_open_ = false; }

 private:
  // A replacement's matches: those that changed the text, and those that held its very text.
  struct Met {
    std::uint64_t changed = 0, same = 0;
  };
  // A text box's content being read: its own element depth, its blocks, and its paragraphs deleted.
  struct BoxContent {
    int level;
    std::uint32_t blocks = 0, deleted = 0;
  };
  struct Para {
    std::size_t begin = 0;
    int level = 0;  // its element depth
    // Where its share of what the outermost paragraph collects begins, and the replacements met
    // before it: what goes if it is deleted.
    std::size_t all_from = 0, events_from = 0, arena_from = 0;
    std::vector<Met> pending_at_open;
    std::uint64_t replacements_at_open = 0;
    std::uint64_t shown_at_open = 0, deleted_at_open = 0;
    bool in_t = false;
    // The paragraph stands in an alternative no reader takes (the VML copy of a text box): it is
    // rewritten as its visible twin is, so the two stay alike, but counts nothing.
    bool fallback = false;
    std::vector<Range> pieces;
    std::vector<std::size_t> piece_sizes;  // each piece's characters in `text`, in bytes
    std::vector<std::size_t> piece_t;  // the text element (in t_starts) each piece stands in
    std::vector<TextStart> t_starts;
    std::string text;  // its own, a text box's paragraphs apart
  };
  struct Edit {
    Range range;
    std::string with;
  };
  struct Changed {
    Range range;
    std::string text;
    std::string left;  // the text with what replacements wrote as kWrittenByReplacement
    bool first;
  };
  bool in_para() const { return open_paras_ > 0; }
  Para& top() { return paras_[open_paras_ - 1]; }
  // Text here is the innermost open paragraph's own as a reader shows it: not deleted, moved away
  // or a field's instructions, and in the alternative that paragraph stands in.
  bool shown_here() { return !vis_.hidden() && top().fallback == vis_.skipping(); }

  // BodyEnd's rules, on the result's offsets: body-level places are outside any paragraph, where
  // everything from copied_ on is still to be copied as it stands.
  void body_start(std::string_view name, std::size_t begin) {
    ++body_depth_now_;
    if (name == "w:body" && body_depth_ < 0) {
      body_depth_ = body_depth_now_;
      if (in_para()) placed_ = false;
    } else if (name == "w:sectPr" && body_depth_ >= 0 && body_depth_now_ == body_depth_ + 1 && !body_end_) {
      if (in_para()) placed_ = false;
      sect_pr_ = out.xml.size() + (begin - copied_);
      sect_pr_clean_ = !presence_ || presence_->clean();
    }
  }
  void body_end(std::string_view name, std::size_t begin, std::size_t length) {
    if (name == "w:body" && body_depth_now_ == body_depth_ && length > 0 && !body_end_) {
      if (in_para()) placed_ = false;
      body_end_ = out.xml.size() + (begin - copied_);
      body_end_clean_ = !presence_ || presence_->clean();
    }
    --body_depth_now_;
  }

  void rewrite_start(walk::Tag tag, std::size_t begin, std::size_t length, bool empty) {
    piece_open_ = false;
    const bool root = depth_ == 0;
    if (!empty) ++depth_;
    if (tag == walk::Tag::tbl) {
      if (!empty) ++tbl_depth_;
      return;
    }
    if (tag == walk::Tag::p) {
      // A paragraph as the root element is no document's body: deleting it would leave no document.
      if (empty || (root && !in_para())) return;
      if (!in_para()) {
        events_.clear();
        arena_.clear();
        edits_.clear();
        changed_.clear();
        pending_replacements_ = 0;
        std::fill(pending_by_.begin(), pending_by_.end(), Met{});
        nested_seen_ = false;
        inner_shown_ = inner_deleted_ = 0;
        std::fill(inner_deleted_by_.begin(), inner_deleted_by_.end(), 0);
        boxes_.clear();
      } else if (!nested_seen_) {
        nested_seen_ = true;
        all_text_ = paras_[0].text;
      }
      // The paragraph around a text box goes on after it: its text before and after the box is
      // one text, replaced as one.
      if (open_paras_ == paras_.size()) paras_.emplace_back();
      Para& p = paras_[open_paras_];
      if (open_paras_ > 0) {
        // What a box's paragraph takes with it when it is deleted.
        p.all_from = all_text_.size();
        p.events_from = events_.size();
        p.arena_from = arena_.size();
        p.pending_at_open = pending_by_;
        p.replacements_at_open = pending_replacements_;
        p.shown_at_open = inner_shown_;
        p.deleted_at_open = inner_deleted_;
      }
      ++open_paras_;
      p.begin = begin;
      p.level = depth_;
      p.in_t = false;
      p.fallback = vis_.skipping();
      p.pieces.clear();
      p.piece_sizes.clear();
      p.piece_t.clear();
      p.t_starts.clear();
      p.text.clear();
      return;
    }
    if (!in_para()) return;
    if (tag == walk::Tag::t && !empty && shown_here()) {
      Para& p = top();
      p.in_t = true;
      const std::string_view raw = in_.substr(begin, length);
      p.t_starts.push_back({{begin, begin + length}, has_xml_space(raw)});
    }
  }

  void rewrite_end(walk::Tag tag, std::size_t begin, std::size_t length) {
    piece_open_ = false;
    if (length == 0) return;  // the end of an empty-element tag
    if (depth_ > 0) --depth_;
    if (tag == walk::Tag::tbl) {
      if (tbl_depth_ > 0) --tbl_depth_;
      return;
    }
    if (!in_para()) return;
    if (tag == walk::Tag::t) {
      top().in_t = false;
    } else if (tag == walk::Tag::p) {
      // The XML reader pairs tags, so this end is the innermost open paragraph's own.
      close_paragraph(begin + length);
    }
  }

  void rewrite_text(std::string_view chars, std::size_t begin, std::size_t length, bool cdata) {
    if (!in_para() || !top().in_t || cdata || !shown_here()) {
      piece_open_ = false;
      return;
    }
    Para& p = top();
    if (piece_open_ && !p.pieces.empty() && p.pieces.back().end == begin) {
      p.pieces.back().end = begin + length;
      p.piece_sizes.back() += chars.size();
    } else {
      p.pieces.push_back({begin, begin + length});
      p.piece_sizes.push_back(chars.size());
      p.piece_t.push_back(p.t_starts.empty() ? SIZE_MAX : p.t_starts.size() - 1);
      piece_open_ = true;
    }
    p.text.append(chars);
    if (nested_seen_ && !p.fallback) all_text_.append(chars);
  }

  // An element standing for one character, as a piece of its own: a replacement that changes it
  // puts a text element in its place, or removes it.
  static constexpr std::size_t kElementPiece = SIZE_MAX - 1;
  void element_piece(const std::string& character, std::size_t begin, std::size_t length) {
    Para& p = top();
    p.pieces.push_back({begin, begin + length});
    p.piece_sizes.push_back(character.size());
    p.piece_t.push_back(kElementPiece);
    p.text.append(character);
    if (nested_seen_ && !p.fallback) all_text_.append(character);
  }

  static bool has_xml_space(std::string_view raw) {
    // The attribute's name in the tag (not inside a value): a blank before it and "=" after it.
    for (std::size_t at = raw.find("xml:space"); at != std::string_view::npos; at = raw.find("xml:space", at + 1)) {
      if (at == 0) continue;
      const char before = raw[at - 1];
      if (before != ' ' && before != '\t' && before != '\n' && before != '\r') continue;
      std::size_t after = at + 9;
      while (after < raw.size() && (raw[after] == ' ' || raw[after] == '\t' || raw[after] == '\n' || raw[after] == '\r')) ++after;
      if (after < raw.size() && raw[after] == '=') return true;
    }
    return false;
  }

  // A paragraph's own text is replaced in its own text pieces (a text box's paragraphs in theirs),
  // and a box's paragraph is deleted by its own text, as readers show it: a paragraph of its own;
  // the splices wait for the outermost paragraph, which alone is followed by inserts.
  void close_paragraph(std::size_t para_end) {
    Para& p = top();
    if (open_paras_ > 1) {
      if (!p.fallback && tbl_depth_ == 0) ++inner_shown_;
      if (delete_box_paragraph(p, para_end)) {
        --open_paras_;
        return;
      }
    }
    settle(p);
    if (--open_paras_ == 0) finish_paragraph(para_end);
  }

  // A text box's paragraph (outside tables) whose own text holds a delete text goes, with what it
  // holds, and the paragraph the box stands in keeps its own runs. Its copy in a fallback goes
  // where its visible twin went.
  bool delete_box_paragraph(const Para& p, std::size_t para_end) {
    if (plan_.deletes.empty() || tbl_depth_ != 0) return false;
    const std::string lower = core_text::lower(p.text);
    bool matched = false;
    for (std::size_t k = 0; k < plan_.deletes.size(); ++k) {
      const auto& d = plan_.deletes[k];
      if (d.empty() || lower.find(core_text::lower(d)) == std::string::npos) continue;
      if (p.fallback && inner_deleted_by_[k] == 0) continue;
      matched = true;
      if (!p.fallback) ++inner_deleted_by_[k];
    }
    if (!matched) return false;
    if (!p.fallback) {
      // It and every paragraph of the boxes it holds, whether deleted before it or not.
      inner_deleted_ = p.deleted_at_open + (inner_shown_ - p.shown_at_open);
      for (std::size_t k = 0; k < pending_by_.size(); ++k) {
        if (pending_by_[k].changed + pending_by_[k].same > p.pending_at_open[k].changed + p.pending_at_open[k].same)
          out.replaced_in_deleted[k] = true;
      }
      if (!plan_.inserts.empty()) {
        const std::string gone = core_text::lower(std::string_view(all_text_).substr(p.all_from));
        for (std::size_t k = 0; k < plan_.inserts.size(); ++k) {
          const auto& anchor = plan_.inserts[k].first;
          if (!anchor.empty() && gone.find(core_text::lower(anchor)) != std::string::npos) out.anchored_in_deleted[k] = true;
        }
      }
      all_text_.resize(p.all_from);
    }
    pending_by_ = p.pending_at_open;
    pending_replacements_ = p.replacements_at_open;
    // Everything recorded from its start on is its own or of the paragraphs inside it.
    std::erase_if(edits_, [&](const Edit& e) { return e.range.begin >= p.begin; });
    std::erase_if(changed_, [&](const Changed& c) { return c.range.begin >= p.begin; });
    events_.resize(p.events_from);
    arena_.resize(p.arena_from);
    edits_.push_back({{p.begin, para_end}, std::string()});
    if (!boxes_.empty() && p.level == boxes_.back().level + 1) ++boxes_.back().deleted;
    return true;
  }

  // A box's content must hold a paragraph: one whose every paragraph went gets an empty one.
  void box_content_start(std::string_view name, walk::Tag tag, bool empty) {
    const int level = empty ? depth_ + 1 : depth_;
    if (!boxes_.empty() && level == boxes_.back().level + 1 &&
        (tag == walk::Tag::p || tag == walk::Tag::tbl || name == "w:sdt" || name == "w:customXml"))
      ++boxes_.back().blocks;
    if (!empty && name == "w:txbxContent") boxes_.push_back({depth_});
  }
  void box_content_end(std::string_view name, std::size_t begin) {
    if (boxes_.empty() || boxes_.back().level != depth_ || name != "w:txbxContent") return;
    if (boxes_.back().deleted > 0 && boxes_.back().deleted == boxes_.back().blocks) edits_.push_back({{begin, begin}, "<w:p/>"});
    boxes_.pop_back();
  }

  // Replacements in a paragraph's own text. A paragraph of a fallback follows its visible twin: it is
  // rewritten only where the paragraph it stands in met a replacement already (in the box's drawing,
  // which comes first).
  void settle(Para& p) {
    if (p.pieces.empty() || (p.fallback && pending_replacements_ == 0)) return;
    std::uint64_t count = 0, same = 0;
    OwnedText t{p.text, {}};
    t.runs.reserve(p.piece_sizes.size());
    for (std::size_t i = 0; i < p.piece_sizes.size(); ++i)
      t.add_run(t.runs, p.piece_sizes[i], static_cast<std::uint32_t>(i), OwnedText::kOwn);
    for (std::size_t k = 0; k < plan_.replacements.size(); ++k) {
      const auto& r = plan_.replacements[k];
      if (r.find.empty()) continue;
      std::vector<Match> matches;
      if (r.ignore_case) matches = caseless_matches(t.text, r.find);
      else if (r.find.find_first_not_of('_') == std::string::npos)
        matches = underscore_line_matches(t.text, text::to_u32(r.find).size());
      else matches = exact_matches(t.text, r.find);
      if (matches.empty()) continue;
      const std::size_t changed = t.replace(matches, r.replace);
      count += changed;
      same += matches.size() - changed;
      if (!p.fallback) {
        pending_by_[k].changed += changed;
        pending_by_[k].same += matches.size() - changed;
      }
    }
    if (count == 0 && same == 0) return;
    if (!p.fallback) pending_replacements_ += count;
    // Each piece holds what it kept and what it took; only a piece whose text changed is written
    // anew, and its text element without xml:space gains it so the new text's blanks stay
    // significant. Every other piece, its run and its formatting stay as they were read.
    std::vector<std::string> now(p.pieces.size());
    // What the reader of the result is given for each piece: its text with each replacement's
    // text as one kWrittenByReplacement.
    std::vector<std::string> left(p.pieces.size());
    std::size_t from = 0;
    for (const OwnedText::Run& run : t.runs) {
      const std::size_t len = run.end - from;
      now[run.piece].append(t.text, from, len);
      std::string& l = left[run.piece];
      if (run.made == OwnedText::kOwn) {
        l.append(t.text, from, len);
      } else if (run.made == OwnedText::kOwnAfterCut) {
        for (std::size_t b = from; b < run.end; ++b) {
          l += kWrittenByReplacement;
          l += t.text[b];
        }
      } else {
        l += kWrittenByReplacement;
      }
      from = run.end;
    }
    std::vector<bool> spaced(p.t_starts.size(), false);
    from = 0;
    for (std::size_t i = 0; i < p.pieces.size(); ++i) {
      const std::string_view was = std::string_view(p.text).substr(from, p.piece_sizes[i]);
      from += p.piece_sizes[i];
      const bool same = now[i] == was;
      // A replacement by the same text changes no byte, but its text is still the replacement's.
      if (same && left[i] == was) continue;
      // What the edit left holds no byte its new text lacks (but the mark): one look tells both.
      const bool plain = !holds_special(now[i]);
      if (!same) splice(p, i, now[i], plain, spaced);
      if (presence_) {
        if (plain) changed_.push_back({p.pieces[i], std::move(now[i]), std::move(left[i]), true});
        else changed_.push_back({p.pieces[i], visible_text(now[i]), visible_text(left[i]), true});
      }
    }
  }

  // The piece `i` of `p` written with its new text `now` (`plain`: nothing in it to escape).
  void splice(const Para& p, std::size_t i, const std::string& now, bool plain, std::vector<bool>& spaced) {
    const std::size_t e = p.piece_t[i];
    std::string escaped = plain ? now : escape_text(now);
    if (e == kElementPiece) {
      edits_.push_back({p.pieces[i], now.empty() ? std::string() : "<w:t xml:space=\"preserve\">" + escaped + "</w:t>"});
      return;
    }
    edits_.push_back({p.pieces[i], std::move(escaped)});
    if (e == SIZE_MAX || spaced[e] || p.t_starts[e].has_space) return;
    spaced[e] = true;
    std::string_view tag = in_.substr(p.t_starts[e].raw.begin, p.t_starts[e].raw.end - p.t_starts[e].raw.begin);
    std::string rewritten(tag.substr(0, tag.size() - 1));
    while (!rewritten.empty() && (rewritten.back() == ' ' || rewritten.back() == '\t' || rewritten.back() == '\n' ||
                                  rewritten.back() == '\r'))
      rewritten.pop_back();
    rewritten += " xml:space=\"preserve\">";
    edits_.push_back({p.t_starts[e].raw, std::move(rewritten)});
  }

  void finish_paragraph(std::size_t para_end) {
    const std::size_t para_begin = paras_[0].begin;
    out.xml.append(in_.substr(copied_, para_begin - copied_));
    copied_ = para_end;
    const std::string& all = nested_seen_ ? all_text_ : paras_[0].text;
    const std::string lower = (plan_.deletes.empty() && plan_.inserts.empty()) ? std::string() : core_text::lower(all);
    if (tbl_depth_ == 0) {
      // Deleted by its own text; the boxes it holds go with it.
      const std::string own = nested_seen_ && !plan_.deletes.empty() ? core_text::lower(paras_[0].text) : std::string();
      const std::string& deletable = nested_seen_ ? own : lower;
      bool deleted = false;
      for (std::size_t k = 0; k < plan_.deletes.size(); ++k) {
        const auto& d = plan_.deletes[k];
        if (d.empty() || deletable.find(core_text::lower(d)) == std::string::npos) continue;
        ++out.deleted_by[k];
        deleted = true;
      }
      if (deleted) {
        out.paragraphs_deleted += 1 + inner_shown_;
        for (std::size_t k = 0; k < plan_.deletes.size(); ++k) out.deleted_by[k] += inner_deleted_by_[k];
        for (std::size_t k = 0; k < pending_by_.size(); ++k)
          if (pending_by_[k].changed + pending_by_[k].same > 0) out.replaced_in_deleted[k] = true;
        for (std::size_t k = 0; k < plan_.inserts.size(); ++k) {
          const auto& anchor = plan_.inserts[k].first;
          if (!anchor.empty() && lower.find(core_text::lower(anchor)) != std::string::npos) out.anchored_in_deleted[k] = true;
        }
        return;  // nothing of it reaches the result, nor the reader of the result
      }
    }

    out.paragraphs_deleted += inner_deleted_;
    for (std::size_t k = 0; k < plan_.deletes.size(); ++k) out.deleted_by[k] += inner_deleted_by_[k];
    out.replacements_made += pending_replacements_;
    for (std::size_t k = 0; k < pending_by_.size(); ++k) {
      out.replaced_by[k] += pending_by_[k].changed;
      out.same_by[k] += pending_by_[k].same;
    }
    if (presence_) replay();
    if (edits_.empty()) {
      out.xml.append(in_.substr(para_begin, para_end - para_begin));
    } else {
      std::sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) { return a.range.begin < b.range.begin; });
      std::size_t at = para_begin;
      for (const auto& e : edits_) {
        out.xml.append(in_.substr(at, e.range.begin - at));
        out.xml += e.with;
        at = e.range.end;
      }
      out.xml.append(in_.substr(at, para_end - at));
    }

    for (std::size_t k = 0; k < plan_.inserts.size(); ++k) {
      const auto& [anchor, xml] = plan_.inserts[k];
      if (anchor.empty()) continue;
      if (lower.find(core_text::lower(anchor)) != std::string::npos) {
        out.xml += xml;
        ++out.paragraphs_inserted;
        ++out.inserted_by[k];
        if (presence_) feed(*presence_, xml);
      }
    }
  }

  // The paragraph's events as the result will give them: a changed paragraph's first text piece
  // holds the whole new text, its other pieces are empty; everything else is as it was read.
  void replay() {
    if (changed_.size() > 1)
      std::sort(changed_.begin(), changed_.end(), [](const Changed& a, const Changed& b) { return a.range.begin < b.range.begin; });
    std::size_t piece = 0;
    for (const Event& e : events_) {
      if (e.kind == Event::start) {
        presence_->start(e.tag, e.flag);
      } else if (e.kind == Event::end) {
        presence_->end(e.tag, e.flag);
      } else {
        const bool element = e.kind == Event::character;
        while (piece < changed_.size() && changed_[piece].range.end <= e.begin) ++piece;
        if (piece < changed_.size() && changed_[piece].range.begin <= e.begin) {
          if (changed_[piece].first) {
            if (element) presence_->character(changed_[piece].text, changed_[piece].left);
            else presence_->text(changed_[piece].text, changed_[piece].left);
          }
          changed_[piece].first = false;  // a piece read as several texts gives its new text once
          continue;
        }
        if (element) presence_->character(std::string_view(arena_).substr(e.at, e.size));
        else presence_->text(std::string_view(arena_).substr(e.at, e.size));
      }
    }
  }

  struct Event {
    enum Kind : unsigned char { start, end, text, character } kind;  // character: an element's, out of w:t
    walk::Tag tag;
    bool flag;  // start: written empty; end: of an empty-element tag
    std::size_t at, size;  // text: its characters in arena_
    std::size_t begin;
  };

  std::string_view in_;
  const EditPlan& plan_;
  std::size_t copied_ = 0;
  bool piece_open_ = false;
  walk::Visibility vis_;
  int tbl_depth_ = 0;
  int depth_ = 0;
  // The open paragraphs, outermost first (entries past open_paras_ kept for their capacity), and
  // what the outermost one collects: its whole text, held paragraphs' included, once it holds one;
  // the splices and replacements of every paragraph in it.
  std::vector<Para> paras_;
  std::size_t open_paras_ = 0;
  bool nested_seen_ = false;
  std::string all_text_;
  std::vector<Edit> edits_;
  std::vector<Changed> changed_;
  std::uint64_t pending_replacements_ = 0;
  std::vector<Met> pending_by_;  // each replacement's matches in the open paragraph
  // The open paragraph's boxes: their paragraphs read (outside tables and fallbacks), those deleted
  // by their own text (in all, and by each delete text), and the box contents open around here.
  std::uint64_t inner_shown_ = 0, inner_deleted_ = 0;
  std::vector<std::uint64_t> inner_deleted_by_;
  std::vector<BoxContent> boxes_;
  // The reader of the result, and the open paragraph's events held until it is settled.
  std::optional<Readings> presence_;
  std::vector<Event> events_;
  std::string arena_;
  // Where appended content goes: BodyEnd's state.
  bool placed_ = true;  // false: the result must be read again to place and check (see above)
  int body_depth_now_ = 0;
  int body_depth_ = -1;
  std::optional<std::size_t> sect_pr_, body_end_;
  bool sect_pr_clean_ = false, body_end_clean_ = false;
};

}  // namespace

std::pair<std::string, std::uint64_t> replace_underscore_lines(std::string_view t, std::size_t n,
                                                               std::string_view replacement) {
  std::string out;
  std::uint64_t count = 0;
  std::size_t run = 0;
  const auto flush = [&] {
    if (run == n) {
      out += replacement;
      ++count;
    } else {
      out.append(run, '_');
    }
    run = 0;
  };
  for (char c : t) {
    if (c == '_') {
      ++run;
      continue;
    }
    if (run) flush();
    out += c;
  }
  if (run) flush();
  return {out, count};
}

std::expected<Rewritten, std::string> rewrite_document(std::string_view document_xml, const EditPlan& plan) {
  Rewriter rewriter(document_xml, plan);
  if (auto ok = xml::scan(document_xml, rewriter, /*refuse_doctype=*/true); !ok)
    return std::unexpected(fmt::format("XML документа повреждён: {}", ok.error()));
  rewriter.finish();
  return std::move(rewriter.out);
}

}  // namespace velora_tools::docx_tools
