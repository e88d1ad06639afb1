// Reading a Word body into paragraphs and tables, the description read_docx answers, and the
// line comparison of two versions.

#include <unicode/uchar.h>

#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "backup/backup_detail.hpp"
#include "files/filetools_common.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/docx_tools.hpp"
#include "word/body_walk.hpp"
#include "word/package_stream.hpp"
#include "word/text.hpp"
#include "word/xml_scan.hpp"

namespace velora_tools::docx_tools {

using json = nlohmann::json;
namespace fd = velora_tools::filetools_detail;
using walk::chars_in;
using walk::first_chars;

namespace {

// The characters and words of a text read in pieces, with the white space at its two ends apart:
// the counts of the whole text, also where only a part of it is kept.
struct TextCount {
  std::uint64_t chars = 0, words = 0;
  std::uint64_t leading = 0, trailing = 0;  // white space before the first and after the last other character
  bool any = false;                         // a character that is not white space
  bool in_word = false;

  void feed(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      std::size_t len = core_text::ws_length_at(s, i);
      const bool ws = len > 0;
      if (!ws) len = 1;
      if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {  // the rest of a character counted already
        i += len;
        continue;
      }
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
  // The characters of the text trimmed of white space at both ends.
  std::uint64_t trimmed_chars() const { return any ? chars - leading - trailing : 0; }
};

std::string damaged_text(const std::string& why) { return fmt::format("XML документа повреждён: {}", why); }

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
  walk::BlockWalk blocks;
  walk::BodyReader reader(blocks);
  if (auto ok = xml::scan(document_xml, reader); !ok)
    return std::unexpected(damaged_text(ok.error()));
  return std::move(blocks.body);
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

namespace {

// The blanks and placeholders of a text read in pieces, by the rules of find_placeholders: the
// text is scanned as far as it can be told (a placeholder looks at most 60 characters ahead, and a
// run of underscores reaching the end of what was read may go on), the rest kept for the next
// piece, so a document's whole text is searched without being held.
class PlaceholderScan {
 public:
  void feed(std::string_view utf8) {
    // The rest of a character cut at the end of the piece before.
    std::size_t i = 0;
    if (!carry_.empty()) {
      while (i < utf8.size() && carry_.size() < 4 && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80)
        carry_ += utf8[i++];
      text::append_u32(t_, carry_);
      carry_.clear();
    }
    // A character cut at the end of this piece waits for the rest of it.
    std::size_t whole = utf8.size();
    for (std::size_t back = 0; back < 3 && i + back < utf8.size(); ++back) {
      const auto c = static_cast<unsigned char>(utf8[utf8.size() - 1 - back]);
      if ((c & 0xC0) == 0x80) continue;
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > back + 1) whole = utf8.size() - 1 - back;
      break;
    }
    text::append_u32(t_, utf8.substr(i, whole - i));
    carry_.assign(utf8.substr(whole));
    scan(false);
  }
  std::vector<std::string> finish() {
    text::append_u32(t_, carry_);
    carry_.clear();
    scan(true);
    return std::move(found_);
  }

 private:
  // The most a placeholder's search reads beyond its opener's first character, and one more.
  static constexpr std::size_t kLookahead = 64;

  void add(std::string s) {
    if (seen_.insert(s).second) found_.push_back(std::move(s));
  }
  void end_run() {
    if (underscores_ >= 3) add(std::string(underscores_, '_'));
    underscores_ = 0;
  }

  void scan(bool final) {
    const std::u32string& t = t_;
    std::size_t j = 0;
    if (underscores_ > 0) {  // a run of underscores from the piece before
      while (j < t.size() && t[j] == U'_') ++j;
      underscores_ += j;
      if (j == t.size() && !final) {
        t_.clear();
        return;
      }
      end_run();
    }
    while (j < t.size()) {
      const char32_t c = t[j];
      if (c == U'_') {
        std::size_t k = j;
        while (k < t.size() && t[k] == U'_') ++k;
        underscores_ = k - j;
        j = k;
        if (k == t.size() && !final) break;
        end_run();
        continue;
      }
      std::size_t opener = 0, limit = 0;
      std::u32string_view closer;
      if (c == U'<' || c == U'[' || c == U'{') {
        if (!final && t.size() - j < kLookahead) break;  // told by what comes next
      }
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
      if (ok) add(text::to_utf8(w));
      j = stop;
    }
    if (final) end_run();
    t_.erase(0, std::min(j, t_.size()));
  }

  std::u32string t_;             // text read and not yet scanned past
  std::string carry_;            // the start of a character cut at the end of the last piece
  std::size_t underscores_ = 0;  // a run of underscores reaching the end of what was scanned
  std::vector<std::string> found_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

std::vector<std::string> find_placeholders(std::string_view plain) {
  PlaceholderScan scan;
  scan.feed(plain);
  return scan.finish();
}

namespace {

// The answer of read_docx, built block by block as the body is read. The document's text (white
// space trimmed at its two ends) is counted and searched for placeholders whole, and kTextChars
// characters of it are kept from the offset asked for: where more follows, a mark names the
// document's length and the offset a further call reads on from, so a long document is read in
// pieces. The paragraph list holds the first 400 paragraphs, the table list the first 20 tables.
constexpr std::size_t kTextChars = 100'000;

class Describer : public walk::BlockSink {
 public:
  Describer(const std::map<std::string, std::string>& styles, std::uint64_t offset) : styles_(styles), offset_(offset) {}

  void text(std::string_view piece) override {
    placeholders_.feed(piece);
    shown(piece);
  }

  // The text as given, counted and kept from the offset asked for.
  void shown(std::string_view piece) {
    count_.feed(piece);
    if (!started_) {
      // White space before the text's first other character is no part of it.
      std::size_t i = 0;
      while (i < piece.size()) {
        const std::size_t len = core_text::ws_length_at(piece, i);
        if (len == 0) break;
        i += len;
      }
      piece.remove_prefix(i);
      if (piece.empty()) return;
      started_ = true;
    }
    const std::uint64_t n = chars_in(piece);
    const std::uint64_t end = offset_ + kTextChars;
    if (at_ + n > offset_ && at_ < end) {
      const std::uint64_t skip = offset_ > at_ ? offset_ - at_ : 0;
      const std::uint64_t take = std::min(at_ + n, end) - (at_ + skip);
      std::string_view rest = piece.substr(first_chars(piece, static_cast<std::size_t>(skip)).size());
      window_.append(first_chars(rest, static_cast<std::size_t>(take)));
    }
    at_ += n;
  }

  void paragraph(Paragraph&& p) override {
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

  void table(Table&& kept, std::uint64_t rows_total) override {
    if (tables_.size() < 20) tables_.push_back({{"index", table_count_}, {"rows_total", rows_total}, {"rows", kept.rows}});
    ++table_count_;
  }

  json finish(const Package& package, const Body& counts, const std::filesystem::path& path) {
    // The notes follow the body as a reader finds them at the foot of the page and the end of the
    // document, numbered in their order. They are no part of the body that the edit rewrites, so
    // their blanks are not offered to fill.
    notes(package.footnotes, "Сноски:");
    notes(package.endnotes, "Концевые сноски:");
    // The counts are the whole document's, also when its text is given in pieces.
    const std::uint64_t characters = count_.trimmed_chars();
    const std::uint64_t words = count_.words;
    const std::uint64_t from = std::min(offset_, characters);
    const std::uint64_t to = std::min(from + kTextChars, characters);
    // The window may reach into the white space after the text's last other character.
    std::string t(first_chars(window_, static_cast<std::size_t>(to - from)));
    if (to < characters) {
      t += from == 0 ? fmt::format("\n… [текст обрезан: показаны первые {} символов из {}; продолжение — read_docx "
                                   "с offset {}]",
                                   to, characters, to)
                     : fmt::format("\n… [текст обрезан: показаны символы с {} по {} из {}; продолжение — read_docx "
                                   "с offset {}]",
                                   from, to, characters, to);
    }
    json out = json::object();
    out["characters"] = characters;
    out["comments"] = package.comments;
    out["endnotes"] = package.endnotes.size();
    out["footnotes"] = package.footnotes.size();
    out["headings"] = std::move(headings_);
    out["paragraphs"] = std::move(paragraphs_);
    out["paragraphs_total"] = paragraph_count_;
    out["path"] = fd::path_text(path);
    out["placeholders"] = placeholders_.finish();
    out["tables"] = std::move(tables_);
    out["tables_total"] = table_count_;
    out["text"] = std::move(t);
    out["tracked_changes"] = {{"deletions", counts.deletions}, {"insertions", counts.insertions}, {"moves", counts.moves}};
    out["words"] = words;
    return out;
  }

 private:
  static constexpr std::size_t kListed = 1000;

  void notes(const std::vector<std::string>& texts, std::string_view title) {
    if (texts.empty()) return;
    std::string tail = fmt::format("\n{}\n", title);
    for (std::size_t i = 0; i < texts.size(); ++i)
      tail += texts[i].empty() ? fmt::format("[{}]\n", i + 1) : fmt::format("[{}] {}\n", i + 1, texts[i]);
    shown(tail);
  }

  const std::map<std::string, std::string>& styles_;
  const std::uint64_t offset_;  // in characters of the trimmed text
  TextCount count_;
  PlaceholderScan placeholders_;
  bool started_ = false;  // the text's first character that is not white space was read
  std::uint64_t at_ = 0;  // characters of the text read so far, from that one on
  std::string window_;    // the text's characters from offset_ on, at most kTextChars of them
  json headings_ = json::array(), paragraphs_ = json::array(), tables_ = json::array();
  std::uint64_t paragraph_count_ = 0, table_count_ = 0;
};

}  // namespace

std::expected<json, std::string> describe(const Package& package, const std::filesystem::path& path) {
  Describer describer(package.styles, 0);
  walk::BlockWalk blocks;
  blocks.sink = &describer;
  walk::BodyReader reader(blocks);
  if (auto ok = xml::scan(package.document_xml, reader); !ok)
    return std::unexpected(damaged_text(ok.error()));
  return describer.finish(package, blocks.body, path);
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
  // "offset": where in the text to start, in characters, as the mark of a cut text names it; a
  // value that is no integer of 0 or more counts as none.
  std::uint64_t offset = 0;
  if (const json* o = args::member(args, "offset")) {
    if (o->is_number_unsigned()) offset = o->get<std::uint64_t>();
    else if (o->is_number_integer() && o->get<std::int64_t>() >= 0) offset = static_cast<std::uint64_t>(o->get<std::int64_t>());
  }
  Describer describer(styles, offset);
  walk::BlockWalk blocks;
  blocks.sink = &describer;
  walk::BodyReader reader(blocks);
  auto package = load_package_streamed(*path, reader, styles);
  if (!package) return std::unexpected(package.error());
  return describer.finish(*package, blocks.body, *path);
}

std::expected<std::string, std::string> document_text(std::string_view document_xml) {
  walk::TextReading reading;
  if (auto ok = xml::scan(document_xml, reading.reader); !ok) return std::unexpected(damaged_text(ok.error()));
  return std::move(reading.out);
}

std::expected<std::optional<std::string>, std::string> document_text(std::size_t size, const DocumentFill& fill) {
  walk::TextReading reading;
  auto read = xml::scan_in_place(size, fill, reading.reader);
  if (!read) return std::unexpected(damaged_text(read.error()));
  if (!*read) return std::nullopt;
  return std::move(reading.out);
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
