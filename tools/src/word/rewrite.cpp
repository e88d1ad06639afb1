// Run-aware rewriting of a main document in one pass: a paragraph is buffered as the byte range it
// was read from, its text gathered from its text pieces, and only a paragraph that changes is
// spliced; everything else is copied exactly as it stood.

#include <fmt/format.h>

#include "velora_tools/docx_tools.hpp"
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

std::string escape_text(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (const std::size_t skip = text::xml_forbidden_at(t, i)) {
      i += skip - 1;
      continue;
    }
    const char c = t[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::pair<std::string, std::uint64_t> replace_exact(const std::string& t, const std::string& find,
                                                    const std::string& replace) {
  std::uint64_t n = 0;
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = t.find(find); hit != std::string::npos; hit = t.find(find, at)) {
    out.append(t, at, hit - at);
    out += replace;
    at = hit + find.size();
    ++n;
  }
  if (n == 0) return {t, 0};
  out.append(t, at, std::string::npos);
  return {out, n};
}

std::pair<std::string, std::uint64_t> replace_ignoring_case(const std::string& t, const std::string& find,
                                                            const std::string& replace) {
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
  std::uint64_t n = 0;
  std::string out;
  for (std::size_t i = 0; i < c.size();) {
    std::size_t end = i;
    if (!f.empty() && l.compare(at[i], f.size(), f) == 0) {
      // The match must end where a letter ends, never inside a letter's lower form.
      while (end < c.size() && at[end] < at[i] + f.size()) ++end;
    }
    if (end > i && at[end] == at[i] + f.size()) {
      out += replace;
      ++n;
      i = end;
    } else {
      core_text::append_utf8(out, c[i]);
      ++i;
    }
  }
  return {out, n};
}

class Rewriter : public xml::Handler {
 public:
  Rewriter(std::string_view in, const EditPlan& plan) : in_(in), plan_(plan) { out.xml.reserve(in.size() + 1024); }
  Rewritten out;

  void finish() { out.xml.append(in_.substr(copied_)); }

  void start(std::string_view name, const xml::Attrs&, std::size_t begin, std::size_t length, bool empty) override {
    piece_open_ = false;
    const bool root = depth_ == 0;
    if (!empty) ++depth_;
    if (name == "w:tbl") {
      if (!empty) ++tbl_depth_;
      return;
    }
    if (name == "w:p") {
      // A paragraph as the root element is no document's body: deleting it would leave no document.
      if (!empty && !in_para_ && !root) {
        in_para_ = true;
        para_begin_ = begin;
        pieces_.clear();
        t_starts_.clear();
        text_.clear();
      }
      return;
    }
    if (!in_para_) return;
    if (name == "w:del") {
      if (!empty) ++del_depth_;
    } else if (name == "w:t" && !empty && del_depth_ == 0) {
      in_t_ = true;
      const std::string_view raw = in_.substr(begin, length);
      t_starts_.push_back({{begin, begin + length}, has_xml_space(raw)});
    }
  }

  void end(std::string_view name, std::size_t begin, std::size_t length) override {
    piece_open_ = false;
    if (length == 0) return;  // the end of an empty-element tag
    if (depth_ > 0) --depth_;
    if (name == "w:tbl") {
      if (tbl_depth_ > 0) --tbl_depth_;
      return;
    }
    if (!in_para_) return;
    if (name == "w:del") {
      if (del_depth_ > 0) --del_depth_;
    } else if (name == "w:t") {
      in_t_ = false;
    } else if (name == "w:p") {
      handle_paragraph(begin + length);
    }
  }

  void text(std::string_view chars, std::size_t begin, std::size_t length, bool cdata) override {
    if (!in_para_ || !in_t_ || cdata || del_depth_ != 0) {
      piece_open_ = false;
      return;
    }
    if (piece_open_ && !pieces_.empty() && pieces_.back().end == begin) {
      pieces_.back().end = begin + length;
    } else {
      pieces_.push_back({begin, begin + length});
      piece_open_ = true;
    }
    text_.append(chars);
  }

  void other() override { piece_open_ = false; }

 private:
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

  void handle_paragraph(std::size_t para_end) {
    in_para_ = false;
    in_t_ = false;
    del_depth_ = 0;
    out.xml.append(in_.substr(copied_, para_begin_ - copied_));
    copied_ = para_end;
    const std::string_view raw = in_.substr(para_begin_, para_end - para_begin_);
    const std::string lower = (plan_.deletes.empty() && plan_.inserts.empty()) ? std::string() : core_text::lower(text_);

    if (tbl_depth_ == 0) {
      for (const auto& d : plan_.deletes) {
        if (d.empty()) continue;
        if (lower.find(core_text::lower(d)) != std::string::npos) {
          ++out.paragraphs_deleted;
          return;
        }
      }
    }

    std::uint64_t count = 0;
    std::string t = text_;
    if (!pieces_.empty()) {
      for (const auto& r : plan_.replacements) {
        if (r.find.empty()) continue;
        std::pair<std::string, std::uint64_t> done;
        if (r.ignore_case) done = replace_ignoring_case(t, r.find, r.replace);
        else if (r.find.find_first_not_of('_') == std::string::npos)
          done = replace_underscore_lines(t, text::to_u32(r.find).size(), r.replace);
        else done = replace_exact(t, r.find, r.replace);
        t = std::move(done.first);
        count += done.second;
      }
    }
    if (count == 0) {
      out.xml.append(raw);
    } else {
      out.replacements_made += count;
      // Splice: the first piece gets the whole new text, later pieces become empty, and text
      // elements without xml:space gain it so the new text's blanks stay significant.
      struct Edit {
        Range range;
        std::string with;
      };
      std::vector<Edit> edits;
      for (const auto& s : t_starts_) {
        if (s.has_space) continue;
        std::string_view tag = in_.substr(s.raw.begin, s.raw.end - s.raw.begin);
        std::string rewritten(tag.substr(0, tag.size() - 1));
        while (!rewritten.empty() && (rewritten.back() == ' ' || rewritten.back() == '\t' || rewritten.back() == '\n' ||
                                      rewritten.back() == '\r'))
          rewritten.pop_back();
        rewritten += " xml:space=\"preserve\">";
        edits.push_back({s.raw, std::move(rewritten)});
      }
      for (std::size_t i = 0; i < pieces_.size(); ++i) edits.push_back({pieces_[i], i == 0 ? escape_text(t) : std::string()});
      std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.range.begin < b.range.begin; });
      std::size_t at = para_begin_;
      for (const auto& e : edits) {
        out.xml.append(in_.substr(at, e.range.begin - at));
        out.xml += e.with;
        at = e.range.end;
      }
      out.xml.append(in_.substr(at, para_end - at));
    }

    for (const auto& [anchor, xml] : plan_.inserts) {
      if (anchor.empty()) continue;
      if (lower.find(core_text::lower(anchor)) != std::string::npos) {
        out.xml += xml;
        ++out.paragraphs_inserted;
      }
    }
  }

  std::string_view in_;
  const EditPlan& plan_;
  std::size_t copied_ = 0;
  bool in_para_ = false;
  bool in_t_ = false;
  bool piece_open_ = false;
  int del_depth_ = 0;
  int tbl_depth_ = 0;
  int depth_ = 0;
  std::size_t para_begin_ = 0;
  std::vector<Range> pieces_;
  std::vector<TextStart> t_starts_;
  std::string text_;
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
