// Reading a Word body into paragraphs and tables, the description read_docx answers, and the
// line comparison of two versions.

#include <unicode/uchar.h>

#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "backup/backup_detail.hpp"
#include "files/filetools_common.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/docx_tools.hpp"
#include "word/package_stream.hpp"
#include "word/text.hpp"
#include "word/xml_scan.hpp"

namespace velora_tools::docx_tools {

using json = nlohmann::json;
namespace fd = velora_tools::filetools_detail;

namespace {

// The characters and words of a text read in pieces, with the white space at its two ends apart:
// the counts of the whole text, also where only its start is kept.
struct TextCount {
  std::uint64_t chars = 0, words = 0;
  std::uint64_t leading = 0, trailing = 0;  // white space before the first and after the last other character
  bool any = false;                         // a character that is not white space
  bool starts_word = false, in_word = false;

  void feed(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      std::size_t len = 0;
      const bool ws = core_text::is_ws_at(s, i, &len) && len > 0;
      if (!ws) len = 1;
      if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {  // the rest of a character counted already
        i += len;
        continue;
      }
      if (chars == 0) starts_word = !ws;
      ++chars;
      if (ws) {
        in_word = false;
        ++trailing;
        if (!any) ++leading;
      } else {
        if (!in_word) ++words;
        in_word = any = true;
        trailing = 0;
      }
      i += len;
    }
  }
  // `b` read right after this text.
  void append(const TextCount& b) {
    if (b.chars == 0) return;
    if (chars == 0) starts_word = b.starts_word;
    if (!b.any) {
      trailing += b.chars;
      if (!any) leading += b.chars;
      in_word = false;
    } else {
      words += b.words - (in_word && b.starts_word ? 1 : 0);
      if (!any) leading += b.leading;
      trailing = b.trailing;
      any = true;
      in_word = b.in_word;
    }
    chars += b.chars;
  }
  // The characters of the text trimmed of white space at both ends.
  std::uint64_t trimmed_chars() const { return any ? chars - leading - trailing : 0; }
};

// Where a streaming read hands the blocks as they end, instead of keeping them all.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  // `whole`: the counts of the paragraph's whole text, of which `p` may hold only the start.
  virtual void paragraph(Paragraph&& p, const TextCount& whole) = 0;
  // A row of a top-level table, as it ends (the rows of one table come before its end).
  virtual void row(const std::vector<std::string>& cells) = 0;
  // The table's first rows as kept, and how many it had.
  virtual void table(Table&& kept, std::uint64_t rows_total) = 0;
};

// What a reader keeps of one paragraph or table cell; the rest is counted and marked.
constexpr std::size_t kParagraphChars = 10'000;
constexpr std::size_t kTableRowsKept = 200;

std::size_t chars_in(std::string_view s) {
  std::size_t n = 0;
  for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// `s` cut to at most `n` whole characters.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == 0) break;
      --n;
    }
  }
  return s.substr(0, i);
}

std::string cut_mark(std::size_t kept, std::uint64_t all) {
  return fmt::format(" … [обрезано: показаны первые {} символов из {}]", kept, all);
}

class BodyReader : public xml::Handler {
 public:
  Body body;
  BlockSink* sink = nullptr;  // set: blocks go there, and paragraphs and cells are kept only in part
  std::uint64_t paragraph_chars = 0;  // every character of the open paragraph, kept or not
  TextCount paragraph_count;          // and its words
  std::uint64_t rows_total = 0;
  std::optional<Paragraph> open;
  bool in_t = false;
  int del_depth = 0;
  int tbl_depth = 0;
  int ppr_depth = 0;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;

  bool counting() const { return open && del_depth == 0; }

  void start(std::string_view name, const xml::Attrs& attrs, std::size_t, std::size_t, bool empty) override {
    if (name == "w:p") {
      // An empty paragraph holds no text, also where a text box puts one inside another paragraph:
      // the paragraph around it goes on.
      if (empty) return;
      paragraph_chars = 0;
      paragraph_count = {};
      open = Paragraph{};
    } else if (name == "w:t") {
      if (!empty) in_t = true;
    } else if (name == "w:tbl") {
      if (empty) return;
      if (tbl_depth == 0) {
        rows.clear();
        rows_total = 0;
      }
      ++tbl_depth;
    } else if (name == "w:tr") {
      if (tbl_depth == 1 && !empty) row.clear();
    } else if (name == "w:tc") {
      if (tbl_depth == 1 && !empty) cell.clear();
    } else if (name == "w:del") {
      // An empty mark in a paragraph mark's run properties records that the paragraph's end was
      // inserted or deleted; the change itself is the run marked around its text, counted once.
      if (empty) return;
      ++body.deletions;
      ++del_depth;
    } else if (name == "w:ins") {
      if (!empty) ++body.insertions;
    } else if (name == "w:pPr") {
      if (!empty) ++ppr_depth;
    } else if (name == "w:pStyle") {
      if (open) open->style = attrs.get("w:val");
    } else if (name == "w:tab") {
      // Tab stops of the paragraph's properties are no text.
      if (empty && counting() && ppr_depth == 0) add("\t");
    } else if (name == "w:br" || name == "w:cr") {
      if (empty && counting()) add("\n");
    } else if (counting() && !in_t) {
      if (auto c = text::run_character(name, attrs)) add(*c);
    }
  }

  void end(std::string_view name, std::size_t, std::size_t length) override {
    const bool was_empty = length == 0;
    if (name == "w:t") {
      in_t = false;
    } else if (name == "w:p") {
      if (was_empty || !open) return;
      if (sink && paragraph_chars > kParagraphChars) open->text += cut_mark(kParagraphChars, paragraph_chars);
      if (tbl_depth == 0) {
        if (sink) sink->paragraph(std::move(*open), paragraph_count);
        else body.blocks.emplace_back(std::move(*open));
      } else if (!sink || chars_in(cell) < kParagraphChars) {
        // A cell of many paragraphs is bounded as one paragraph is.
        if (!cell.empty()) cell += '\n';
        cell += open->text;
      }
      open.reset();
    } else if (name == "w:tc") {
      if (tbl_depth == 1 && !was_empty) row.push_back(text::trimmed(cell));
    } else if (name == "w:tr") {
      if (tbl_depth == 1 && !was_empty) {
        ++rows_total;
        if (sink) sink->row(row);
        if (!sink || rows.size() < kTableRowsKept) rows.push_back(std::move(row));
        row.clear();
      }
    } else if (name == "w:tbl") {
      if (was_empty) return;
      if (tbl_depth > 1) {
        --tbl_depth;
      } else {
        if (sink) sink->table(Table{std::move(rows)}, rows_total);
        else body.blocks.emplace_back(Table{std::move(rows)});
        rows.clear();
        tbl_depth = 0;
      }
    } else if (name == "w:del") {
      if (!was_empty && del_depth > 0) --del_depth;
    } else if (name == "w:pPr") {
      if (!was_empty && ppr_depth > 0) --ppr_depth;
    }
  }

  void text(std::string_view chars, std::size_t, std::size_t, bool) override {
    if (counting() && in_t) add(chars);
  }

 private:
  // Text of the open paragraph; a streaming read keeps its first kParagraphChars characters.
  void add(std::string_view chars) {
    if (!sink) {
      open->text.append(chars);
      return;
    }
    const std::uint64_t before = paragraph_chars;
    paragraph_chars += chars_in(chars);
    paragraph_count.feed(chars);
    if (before < kParagraphChars) open->text.append(first_chars(chars, kParagraphChars - before));
  }
};

bool lower_starts(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::optional<unsigned> small_number(std::string_view s) {
  s = core_text::trim_ws(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size() || value > 255) return std::nullopt;
  return value;
}

}  // namespace

std::expected<Body, std::string> parse_blocks(std::string_view document_xml) {
  BodyReader reader;
  if (auto ok = xml::scan(document_xml, reader); !ok)
    return std::unexpected(fmt::format("XML документа повреждён: {}", ok.error()));
  return std::move(reader.body);
}

std::optional<unsigned> heading_level(const std::string& style_id, const std::map<std::string, std::string>& styles) {
  auto it = styles.find(style_id);
  const std::string name = core_text::lower(it != styles.end() ? it->second : style_id);
  if (name == "title" || name == "название") return 0u;
  for (std::string_view prefix : {std::string_view("heading"), std::string_view("заголовок")}) {
    if (lower_starts(name, prefix)) {
      if (auto n = small_number(std::string_view(name).substr(prefix.size()))) return n;
    }
  }
  if (style_id.size() == 1 && style_id[0] >= '0' && style_id[0] <= '9') return static_cast<unsigned>(style_id[0] - '0');
  return std::nullopt;
}

std::vector<std::string> find_placeholders(std::string_view plain) {
  const std::u32string t = text::to_u32(plain);
  std::vector<std::string> found;
  const auto add = [&](std::u32string_view w) {
    std::string s = text::to_utf8(w);
    for (const auto& f : found)
      if (f == s) return;
    found.push_back(std::move(s));
  };
  std::size_t j = 0;
  while (j < t.size()) {
    const char32_t c = t[j];
    if (c == U'_') {
      std::size_t k = j;
      while (k < t.size() && t[k] == U'_') ++k;
      if (k - j >= 3) add(std::u32string_view(t).substr(j, k - j));
      j = k;
      continue;
    }
    std::size_t opener = 0, limit = 0;
    std::u32string_view closer;
    if (c == U'<') opener = 1, closer = U">", limit = 40;
    else if (c == U'[') opener = 1, closer = U"]", limit = 40;
    else if (c == U'{' && j + 1 < t.size() && t[j + 1] == U'{') opener = 2, closer = U"}}", limit = 60;
    if (opener == 0) {
      ++j;
      continue;
    }
    std::optional<std::size_t> close_at;
    for (std::size_t g = 0; g <= limit - opener; ++g) {
      const std::size_t at = j + opener + g;
      if (at >= t.size() || t[at] == U'\n') break;
      if (std::u32string_view(t).substr(at, closer.size()) == closer) {
        close_at = at;
        break;
      }
    }
    if (!close_at) {
      ++j;
      continue;
    }
    const std::size_t stop = *close_at + closer.size();
    const std::u32string_view w = std::u32string_view(t).substr(j, stop - j);
    std::u32string_view inner = w;
    const auto bracket = [](char32_t ch) { return ch == U'<' || ch == U'>' || ch == U'[' || ch == U']' || ch == U'{' || ch == U'}'; };
    while (!inner.empty() && bracket(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && bracket(inner.back())) inner.remove_suffix(1);
    const std::string inner_text = text::to_utf8(inner);
    bool ok = !core_text::trim_ws(inner_text).empty();
    bool letter = false, marked = false;
    for (char32_t ch : inner) {
      if (u_isalpha(static_cast<UChar32>(ch))) letter = true;
      if ((ch >= 0x400 && ch <= 0x4FF) || (ch >= U'A' && ch <= U'Z') || ch == U' ' ||
          (ch >= 0xC0 && u_isupper(static_cast<UChar32>(ch))))
        marked = true;
    }
    ok = ok && letter;
    if (ok && c == U'<') ok = !(inner.size() > 0 && inner.front() == U'/') && marked;
    if (ok) add(w);
    j = stop;
  }
  return found;
}

namespace {

// The answer of read_docx, built block by block as the body is read: the joined text is kept up to
// kTextChars characters, with a mark the model can read where it stops; the paragraph list holds
// the first 400 paragraphs, the table list the first 20 tables.
constexpr std::size_t kTextChars = 100'000;

class Describer : public BlockSink {
 public:
  explicit Describer(const std::map<std::string, std::string>& styles) : styles_(styles) {}

  void paragraph(Paragraph&& p, const TextCount& whole) override {
    add_plain(p.text, &whole);
    add_plain("\n");
    if (p.style && headings_.size() < kListed) {
      if (auto level = heading_level(*p.style, styles_)) {
        const std::string t = text::trimmed(p.text);
        if (!t.empty()) headings_.push_back({{"level", *level}, {"text", t}});
      }
    }
    if (paragraphs_.size() < 400) {
      json style = nullptr;
      if (p.style) {
        auto it = styles_.find(*p.style);
        style = it != styles_.end() ? it->second : *p.style;
      }
      paragraphs_.push_back({{"index", paragraph_count_}, {"style", style}, {"text", std::move(p.text)}});
    }
    ++paragraph_count_;
  }

  void row(const std::vector<std::string>& cells) override {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) add_plain(" | ");
      add_plain(cells[i]);
    }
    add_plain("\n");
  }

  void table(Table&& kept, std::uint64_t rows_total) override {
    if (tables_.size() < 20) tables_.push_back({{"index", table_count_}, {"rows_total", rows_total}, {"rows", kept.rows}});
    ++table_count_;
  }

  json finish(const Package& package, const Body& counts, const std::filesystem::path& path) {
    std::string t = text::trimmed(plain_);
    // The counts are the whole document's, also when its text is cut.
    const std::uint64_t characters = count_.trimmed_chars();
    const std::uint64_t words = count_.words;
    auto placeholders = find_placeholders(t);
    if (cut_) t += fmt::format("\n… [текст обрезан: показаны первые {} символов из {}]", kTextChars, plain_chars_);
    json out = json::object();
    out["characters"] = characters;
    out["comments"] = package.comments;
    out["headings"] = std::move(headings_);
    out["paragraphs"] = std::move(paragraphs_);
    out["paragraphs_total"] = paragraph_count_;
    out["path"] = fd::path_text(path);
    out["placeholders"] = std::move(placeholders);
    out["tables"] = std::move(tables_);
    out["tables_total"] = table_count_;
    out["text"] = std::move(t);
    out["tracked_changes"] = {{"deletions", counts.deletions}, {"insertions", counts.insertions}};
    out["words"] = words;
    return out;
  }

 private:
  static constexpr std::size_t kListed = 1000;

  // `whole`: the counts of the text `piece` is the start of.
  void add_plain(std::string_view piece, const TextCount* whole = nullptr) {
    if (whole) {
      count_.append(*whole);
    } else {
      TextCount c;
      c.feed(piece);
      count_.append(c);
    }
    const std::size_t n = chars_in(piece);
    if (plain_chars_ < kTextChars) plain_.append(first_chars(piece, kTextChars - plain_chars_));
    plain_chars_ += n;
    cut_ = cut_ || plain_chars_ > kTextChars;
  }

  const std::map<std::string, std::string>& styles_;
  std::string plain_;
  std::uint64_t plain_chars_ = 0;
  TextCount count_;
  bool cut_ = false;
  json headings_ = json::array(), paragraphs_ = json::array(), tables_ = json::array();
  std::uint64_t paragraph_count_ = 0, table_count_ = 0;
};

}  // namespace

std::expected<json, std::string> describe(const Package& package, const std::filesystem::path& path) {
  Describer describer(package.styles);
  BodyReader reader;
  reader.sink = &describer;
  if (auto ok = xml::scan(package.document_xml, reader); !ok)
    return std::unexpected(fmt::format("XML документа повреждён: {}", ok.error()));
  return describer.finish(package, reader.body, path);
}

std::expected<json, std::string> read_docx(const json& args) {
  auto given = args::string_arg(args, "path");
  if (!given) return std::unexpected(given.error());
  auto path = args::absolute(*given);
  if (!path) return std::unexpected(path.error());
  // The main document is read as it inflates: a small file whose part unpacks to hundreds of
  // megabytes costs time, not memory. The styles are read before it, into the map the describer
  // names heading levels by.
  std::map<std::string, std::string> styles;
  Describer describer(styles);
  BodyReader reader;
  reader.sink = &describer;
  auto package = load_package_streamed(*path, reader, styles);
  if (!package) return std::unexpected(package.error());
  return describer.finish(*package, reader.body, *path);
}

std::expected<std::vector<std::string>, std::string> flatten_for_compare(std::string_view document_xml) {
  auto body = parse_blocks(document_xml);
  if (!body) return std::unexpected(body.error());
  std::vector<std::string> lines;
  for (const auto& block : body->blocks) {
    if (const auto* table = std::get_if<Table>(&block)) {
      for (const auto& r : table->rows) {
        std::string line;
        for (std::size_t i = 0; i < r.size(); ++i) {
          if (i) line += " | ";
          line += text::normalise_space(r[i]);
        }
        lines.push_back(std::move(line));
      }
    } else {
      std::string line = text::normalise_space(std::get<Paragraph>(block).text);
      if (!line.empty()) lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::expected<json, std::string> docx_compare(const json& args) {
  auto from_arg = args::string_arg(args, "from");
  if (!from_arg) return std::unexpected(from_arg.error());
  auto from = args::absolute(*from_arg);
  if (!from) return std::unexpected(from.error());
  auto to_arg = args::string_arg(args, "to");
  if (!to_arg) return std::unexpected(to_arg.error());
  auto to = args::absolute(*to_arg);
  if (!to) return std::unexpected(to.error());
  std::vector<std::string> lines[2];
  const std::filesystem::path* paths[2] = {&*from, &*to};
  for (int k = 0; k < 2; ++k) {
    auto package = load_package(*paths[k]);
    if (!package) return std::unexpected(package.error());
    auto flat = flatten_for_compare(package->document_xml);
    if (!flat) return std::unexpected(flat.error());
    lines[k] = std::move(*flat);
  }
  // Lines become ids, so the diff compares whole lines only.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::uint32_t> seq[2];
  for (int k = 0; k < 2; ++k)
    for (const auto& line : lines[k]) seq[k].push_back(ids.emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
  std::vector<char> removed, added;
  backup::detail::diff_sequences(seq[0], seq[1], removed, added, UINT64_MAX);

  constexpr std::size_t kListed = 300;
  json changes = json::array();
  std::uint64_t n_added = 0, n_changed = 0, n_removed = 0, n_unchanged = 0;
  const auto push = [&](json entry) {
    if (changes.size() < kListed) changes.push_back(std::move(entry));
  };
  std::size_t i = 0, j = 0;
  const std::size_t n = lines[0].size(), m = lines[1].size();
  while (i < n || j < m) {
    if (i < n && j < m && !removed[i] && !added[j]) {
      ++n_unchanged, ++i, ++j;
      continue;
    }
    std::size_t di = i, dj = j;
    while (di < n && removed[di]) ++di;
    while (dj < m && added[dj]) ++dj;
    if (di == i && dj == j) {  // cannot happen with a consistent script; keep the walk moving
      if (i < n) ++i;
      if (j < m) ++j;
      continue;
    }
    const std::size_t k = di - i, l = dj - j, pairs = std::min(k, l);
    for (std::size_t p = 0; p < pairs; ++p) {
      ++n_changed;
      push({{"kind", "changed"}, {"index_from", i + p}, {"index_to", j + p}, {"old", lines[0][i + p]}, {"new", lines[1][j + p]}});
    }
    for (std::size_t p = pairs; p < k; ++p) {
      ++n_removed;
      push({{"kind", "removed"}, {"index_from", i + p}, {"old", lines[0][i + p]}});
    }
    for (std::size_t p = pairs; p < l; ++p) {
      ++n_added;
      push({{"kind", "added"}, {"index_to", j + p}, {"new", lines[1][j + p]}});
    }
    i = di, j = dj;
  }
  const std::uint64_t total = n_added + n_changed + n_removed;
  json out = json::object();
  out["changes"] = std::move(changes);
  out["changes_listed_all"] = total <= kListed;
  out["from"] = fd::path_text(*from);
  out["identical"] = total == 0;
  out["summary"] = {{"added", n_added}, {"changed", n_changed}, {"removed", n_removed}, {"unchanged", n_unchanged}};
  out["to"] = fd::path_text(*to);
  return out;
}

}  // namespace velora_tools::docx_tools
