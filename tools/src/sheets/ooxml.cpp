// Office Open XML workbooks (xlsx, xlsm, xlam): the package is read with libzip and every part is
// streamed through expat, so a worksheet is never held whole as text.

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "sheets/package.hpp"
#include "sheets/xstring.hpp"

namespace velora_tools::sheets {

namespace {

bool xml_true(const char* v) { return v && (std::string_view(v) == "1" || std::string_view(v) == "true"); }

std::optional<double> parse_double(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_u32(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Relationships of one part: Id -> (resolved target, type).
struct Relationship {
  std::string target;
  std::string type;
};

struct RelsHandler : XmlHandler {
  std::string source;
  std::map<std::string, Relationship> rels;
  void start(std::string_view name, const XmlAttrs& a) override {
    if (local_name(name) != "Relationship") return;
    const char* id = a.get("Id");
    const char* target = a.get("Target");
    const char* type = a.get("Type");
    const char* mode = a.get("TargetMode");
    if (!id || !target || (mode && std::string_view(mode) == "External")) return;
    rels[id] = Relationship{resolve_part(source, target), type ? type : ""};
  }
  void end(std::string_view) override {}
};

std::string rels_part_of(std::string_view part) {
  auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
  return fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
}

bool type_is(const std::string& type, std::string_view suffix) {
  return type.size() >= suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct WorkbookHandler : XmlHandler {
  std::vector<std::pair<std::string, std::string>> sheets;  // name, r:id
  bool date1904 = false;
  bool full_calc_on_load = false;
  void start(std::string_view name, const XmlAttrs& a) override {
    auto local = local_name(name);
    if (local == "sheet") {
      const char* n = a.get("name");
      const char* id = a.local("id");
      if (n && id) sheets.emplace_back(n, id);
    } else if (local == "workbookPr") {
      date1904 = xml_true(a.get("date1904"));
    } else if (local == "calcPr") {
      full_calc_on_load = xml_true(a.get("fullCalcOnLoad"));
    }
  }
  void end(std::string_view) override {}
};

// The bounds of a workbook's table of shared strings: the part, its strings and their texts. Nothing
// a sheet can show needs more strings than a sheet read whole may have cells.
constexpr std::uint64_t kMaxSharedPartBytes = 512ull << 20;
constexpr std::uint64_t kMaxSharedStrings = kSheetCellLimit;
constexpr std::uint64_t kMaxSharedTextBytes = 128ull << 20;

// The shared strings, held in pages of text with the end of each string: millions of short strings
// cost their texts and four bytes each, and no page is copied as the table grows.
class SharedStrings {
 public:
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t page = static_cast<std::size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), i) - firsts_.begin()) - 1;
    const std::uint32_t begin = i == firsts_[page] ? 0 : ends_[i - 1];
    return std::string_view(pages_[page]).substr(begin, ends_[i] - begin);
  }
  void reserve(std::size_t count) { ends_.reserve(count); }
  void push(std::string_view text) {
    if (pages_.empty() || pages_.back().size() + text.size() > std::max<std::size_t>(kPage, pages_.back().capacity())) {
      pages_.emplace_back().reserve(std::max(kPage, text.size()));
      firsts_.push_back(ends_.size());
    }
    pages_.back().append(text);
    ends_.push_back(static_cast<std::uint32_t>(pages_.back().size()));
  }

 private:
  static constexpr std::size_t kPage = 1 << 20;
  std::deque<std::string> pages_;
  std::vector<std::size_t> firsts_;  // the first string of each page
  std::vector<std::uint32_t> ends_;  // where each string ends in its page
};

struct SharedStringsHandler : XmlHandler {
  SharedStrings strings;
  // Only these strings (numbers in ascending order) are kept when given; all are counted.
  const std::vector<std::uint32_t>* wanted = nullptr;
  std::uint64_t seen = 0;
  bool keep = true;
  std::string current;
  std::uint64_t text_bytes = 0;
  std::optional<std::string> refusal;
  int phonetic = 0;
  bool in_si = false, in_t = false;
  void start(std::string_view name, const XmlAttrs& a) override {
    auto local = local_name(name);
    if (local == "si") {
      in_si = true;
      keep = !wanted || (strings.size() < wanted->size() && (*wanted)[strings.size()] == seen);
      current.clear();
    } else if (local == "t") {
      in_t = true;
    } else if (local == "rPh") {
      ++phonetic;
    } else if (local == "sst") {
      // The count the writer declares refuses a table too large before it is read, and saves
      // growing one that is not; a count that lies is caught as the strings come.
      if (auto count = parse_u32(a.get("uniqueCount"))) {
        if (*count > kMaxSharedStrings) return refuse(fmt::format("больше {} строк", kMaxSharedStrings));
        strings.reserve(wanted ? wanted->size() : *count);
      }
    }
  }
  void end(std::string_view name) override {
    auto local = local_name(name);
    if (local == "si") {
      if (seen >= kMaxSharedStrings) return refuse(fmt::format("больше {} строк", kMaxSharedStrings));
      ++seen;
      if (keep && current.find("_x") != std::string::npos) strings.push(unescaped_xstring(current));
      else if (keep) strings.push(current);
      current.clear();
      in_si = false;
    } else if (local == "t") {
      in_t = false;
    } else if (local == "rPh") {
      --phonetic;
    }
  }
  void text(std::string_view chars) override {
    if (!in_si || !in_t || phonetic != 0 || refusal) return;
    text_bytes += chars.size();
    if (text_bytes > kMaxSharedTextBytes) return refuse(fmt::format("больше {} МБ текста", kMaxSharedTextBytes >> 20));
    if (keep) current.append(chars);
  }
  void refuse(std::string what) {
    refusal = std::move(what);
    stop = true;
  }
};

struct StylesHandler : XmlHandler {
  std::unordered_map<std::uint32_t, DateStyle> custom_is_date;
  std::vector<DateStyle> xf_is_date;
  int in_cell_xfs = 0;
  void start(std::string_view name, const XmlAttrs& a) override {
    auto local = local_name(name);
    if (local == "numFmt") {
      auto id = parse_u32(a.get("numFmtId"));
      const char* code = a.get("formatCode");
      if (id && code) custom_is_date[*id] = date_style_of_code(code);
    } else if (local == "cellXfs") {
      ++in_cell_xfs;
    } else if (local == "xf" && in_cell_xfs > 0) {
      auto id = parse_u32(a.get("numFmtId")).value_or(0);
      auto it = custom_is_date.find(id);
      xf_is_date.push_back(it != custom_is_date.end() ? it->second : builtin_date_style(id));
    }
  }
  void end(std::string_view name) override {
    if (local_name(name) == "cellXfs") --in_cell_xfs;
  }
};

class OoxmlWorkbook;

// Where a sheet's markup stands as far as cell values go: the cell's place and type and which of its
// elements are open. The whole read and the quick count of the rest both move it, so they always
// agree on where each value lies. Attribute texts with a null data() are absent.
struct CellCursor {
  enum class T { Number, Shared, Str, Inline, Bool, Error, Date };
  // The local names that move the cursor; everything else leaves it where it is.
  enum class Name : std::uint8_t { other, c, row, v, f, is, t, rPh };
  static Name name_of(std::string_view local) {
    switch (local.size()) {
      case 1:
        switch (local[0]) {
          case 'c': return Name::c;
          case 'v': return Name::v;
          case 'f': return Name::f;
          case 't': return Name::t;
          default: return Name::other;
        }
      case 2:
        return local[0] == 'i' && local[1] == 's' ? Name::is : Name::other;
      case 3:
        if (local[0] == 'r' && local[1] == 'o' && local[2] == 'w') return Name::row;
        if (local[0] == 'r' && local[1] == 'P' && local[2] == 'h') return Name::rPh;
        return Name::other;
      default:
        return Name::other;
    }
  }
  static T type_of(std::string_view t) {
    if (!t.data()) return T::Number;  // no t: a number
    if (t.size() == 1) {
      switch (t[0]) {
        case 's': return T::Shared;
        case 'b': return T::Bool;
        case 'e': return T::Error;
        case 'd': return T::Date;
        default: return T::Number;
      }
    }
    if (t == "str") return T::Str;
    if (t == "inlineStr") return T::Inline;
    return T::Number;
  }

  std::int64_t row = -1;
  std::int64_t col = -1;
  T type = T::Number;
  bool in_cell = false, in_v = false, in_is = false, in_t = false;
  // The cell holds a formula: it is a cell of the sheet even when no result is stored beside it (a
  // book whose results were dropped or never computed), and then reads as one without a value.
  bool formula = false;
  int phonetic = 0;

  // True when the element opens a cell.
  bool start(std::string_view local, std::string_view r, std::string_view t) { return start(name_of(local), r, t); }
  bool start(Name name, std::string_view r, std::string_view t) {
    switch (name) {
      case Name::c: {
        in_cell = true;
        formula = false;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> ref = r.data() ? parse_ref0(r) : std::nullopt;
        if (ref) {
          row = ref->first;
          col = ref->second;
        } else {
          if (row < 0) row = 0;
          ++col;
        }
        type = type_of(t);
        return true;
      }
      case Name::row: {
        std::uint32_t number = 0;
        bool ok = r.data() && !r.empty();
        if (ok) {
          auto [ptr, ec] = std::from_chars(r.data(), r.data() + r.size(), number);
          ok = ec == std::errc() && ptr == r.data() + r.size();
        }
        row = ok && number > 0 ? static_cast<std::int64_t>(number) - 1 : row + 1;
        col = -1;
        return false;
      }
      case Name::v:
        if (in_cell) in_v = true;
        return false;
      case Name::f:
        if (in_cell) formula = true;
        return false;
      case Name::is:
        if (in_cell) in_is = true;
        return false;
      case Name::t:
        if (in_is) in_t = true;
        return false;
      case Name::rPh:
        if (in_is) ++phonetic;
        return false;
      case Name::other:
        return false;
    }
    return false;
  }

  // True when the element closes a cell.
  bool end(std::string_view local) { return end(name_of(local)); }
  bool end(Name name) {
    switch (name) {
      case Name::v: in_v = false; return false;
      case Name::t: in_t = false; return false;
      case Name::rPh: --phonetic; return false;
      case Name::is: in_is = false; return false;
      case Name::c:
        if (!in_cell) return false;
        in_cell = false;
        return true;
      default: return false;
    }
  }

  // Whether the place can hold a cell at all.
  bool in_range() const { return row >= 0 && col >= 0 && row <= 0xFFFFFFFFll && col <= 0xFFFFFFFFll; }
};

std::string_view attr(const XmlAttrs& a, const char* name) {
  const char* v = a.get(name);
  return v ? std::string_view(v) : std::string_view();
}

struct SheetValuesHandler : XmlHandler {
  const SharedStrings* shared = nullptr;
  // A cell of a shared string gives its number as an integer (a kind the format's cells never
  // are), for the text to be put in once the strings wanted are read.
  bool defer_shared = false;
  std::uint64_t deferred_count = UINT64_MAX;  // the table's strings, when known
  const std::vector<DateStyle>* xf_is_date = nullptr;
  bool date1904 = false;
  const CellSink* sink = nullptr;
  const SharedTextSink* shared_sink = nullptr;
  const FormulaPlaceSink* formula_cells = nullptr;
  // A cell holding a formula was met.
  bool formula_met = false;

  using T = CellCursor::T;
  CellCursor at;
  std::uint32_t style = 0;
  std::string value;
  std::string inline_text;

  void start(std::string_view name, const XmlAttrs& a) override {
    if (at.start(local_name(name), attr(a, "r"), attr(a, "t"))) {
      value.clear();
      inline_text.clear();
      style = parse_u32(a.get("s")).value_or(0);
    }
  }

  void end(std::string_view name) override {
    if (at.end(local_name(name))) emit();
  }

  void text(std::string_view chars) override {
    if (at.in_v) value.append(chars);
    else if (at.in_t && at.phonetic == 0) inline_text.append(chars);
  }

  void emit() {
    if (!at.in_range()) return;
    const auto row = static_cast<std::uint32_t>(at.row), col = static_cast<std::uint32_t>(at.col);
    if (at.formula) {
      formula_met = true;
      if (formula_cells) (*formula_cells)(row, col, date_styled());
    }
    if (at.type == T::Shared && shared_sink) {
      if (auto index = shared_index()) {
        (*shared_sink)(row, col, *index, (*shared)[*index]);
        return;
      }
    }
    Data data;
    if (!stored_value(data) && !at.formula) return;
    (*sink)(row, col, std::move(data));
  }

  DateStyle date_styled() const {
    return xf_is_date && style < xf_is_date->size() ? (*xf_is_date)[style] : DateStyle::none;
  }

  std::optional<std::uint32_t> shared_index() const {
    auto index = parse_u32(value.c_str());
    if (!index || !shared || *index >= shared->size()) return std::nullopt;
    return index;
  }

  // The value the cell stores into `data`; false when it stores none.
  bool stored_value(Data& data) {
    switch (at.type) {
      case T::Shared: {
        if (defer_shared) {
          auto index = parse_u32(value.c_str());
          if (!index || *index >= deferred_count) return false;
          data = static_cast<std::int64_t>(*index);
          return true;
        }
        auto index = shared_index();
        if (!index) return false;
        data = std::string((*shared)[*index]);
        return true;
      }
      case T::Str:
        if (value.empty()) return false;
        data = unescaped_xstring(value);
        return true;
      case T::Inline:
        data = unescaped_xstring(inline_text);
        return true;
      case T::Bool:
        if (value.empty()) return false;
        data = value == "1" || value == "true";
        return true;
      case T::Error: {
        if (value.empty()) return false;
        auto kind = error_kind_from_code(value);
        if (kind) data = *kind;
        else data = std::move(value);
        return true;
      }
      case T::Date:
        if (value.empty()) return false;
        data = IsoDateTime{std::move(value)};
        return true;
      case T::Number: {
        if (value.empty()) return false;
        auto number = parse_double(value);
        if (!number) data = std::move(value);
        else if (const DateStyle dated = date_styled(); dated != DateStyle::none)
          data = SerialDateTime{*number, date1904, dated == DateStyle::time_of_day};
        else data = *number;
        return true;
      }
    }
    return false;
  }
};

// The values handler with the elements open around it, for the read of a window of rows.
struct WindowHandler : XmlHandler {
  SheetValuesHandler values;
  std::vector<std::string> open;  // qualified names, outermost first
  void start(std::string_view name, const XmlAttrs& a) override {
    open.emplace_back(name);
    values.start(name, a);
  }
  void end(std::string_view name) override {
    if (!open.empty()) open.pop_back();
    values.end(name);
  }
  void text(std::string_view chars) override { values.text(chars); }
};

// Counts where the values of the rest of a sheet lie without building them: the values handler's
// state machine over a quick scan of the XML. It takes only plain, well-formed markup (no comments,
// processing instructions, CDATA, character references or names outside ASCII) and gives up on
// anything else, so whatever it accepts, expat would read to the same events; whatever it refuses
// is read again whole by expat, which answers exactly as before (the same values or the same error).
// Every byte is still looked at, but a cell costs a few comparisons: element names are told apart
// by their length and letters, the open elements are kept in place without strings, and runs of
// plain text are passed over eight bytes at a time.
class TailCounter {
 public:
  // `formulas_end_it`: a formula met ends the count (the sheet is then read whole).
  TailCounter(const SheetValuesHandler& from, const std::vector<std::string>& open, std::size_t shared_count,
              SheetExtent& extent, std::int64_t last_row, bool formulas_end_it)
      : shared_count_(shared_count), extent_(extent), last_row_(last_row), formulas_end_it_(formulas_end_it) {
    for (const auto& name : open) push(name);
    at_ = from.at;
    has_value_ = !from.value.empty();
    index_ok_ = false;
  }

  // False: give up (the sheet is read whole instead).
  bool feed(const char* data, std::size_t size) {
    if (failed_) return false;
    if (carry_.empty()) {
      const std::size_t used = scan(data, size);
      if (failed_) return false;
      carry_.assign(data + used, size - used);
    } else {
      carry_.append(data, size);
      const std::size_t used = scan(carry_.data(), carry_.size());
      if (failed_) return false;
      carry_.erase(0, used);
    }
    // One piece of markup larger than this is no sheet we count quickly.
    if (carry_.size() > (1u << 20)) failed_ = true;
    return !failed_;
  }

  bool finish() const { return !failed_ && carry_.empty() && depth_ == 0; }
  // One past the largest shared string number of the cells counted.
  std::uint64_t shared_end() const { return shared_end_; }

 private:
  using T = CellCursor::T;
  using Name = CellCursor::Name;

  // Classes of ASCII bytes: the start of a name, the rest of a name, white space, plain character
  // data and plain attribute text (nothing that needs a second look).
  enum : unsigned char { kNameStart = 1, kName = 2, kSpace = 4, kText = 8, kAttr = 16 };
  static constexpr std::array<unsigned char, 256> kClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) {
      if (c != '<' && c != '&' && c != ']') t[c] |= kText;
      if (c != '<' && c != '&' && c != '"' && c != '\'') t[c] |= kAttr;
    }
    for (int c = 'a'; c <= 'z'; ++c) t[c] |= kNameStart | kName, t[c - 32] |= kNameStart | kName;
    for (int c = '0'; c <= '9'; ++c) t[c] |= kName;
    t['_'] |= kNameStart | kName;
    t[':'] |= kNameStart | kName;
    t['-'] |= kName;
    t['.'] |= kName;
    for (int c : {' ', '\t', '\n', '\r'}) t[c] |= kSpace;
    return t;
  }();
  static bool is(unsigned char c, unsigned char cls) { return kClass[c] & cls; }
  static bool space(unsigned char c) { return kClass[c] & kSpace; }

  // Eight bytes of plain character data at once: all of them printable ASCII and none of < & ].
  static bool plain8(const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const auto has = [&](unsigned char b) {
      const std::uint64_t y = x ^ (ones * b);
      return (y - ones) & ~y & highs;
    };
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    return ((x & highs) | below_space | has('<') | has('&') | has(']')) == 0;
  }

  // Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80) that XML allows; 0 when it is
  // not one, SIZE_MAX when it runs past the end.
  static std::size_t utf8_length(const unsigned char* p, std::size_t left) {
    const unsigned char c = p[0];
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else return 0;
    if (left < n) return SIZE_MAX;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
      if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return 0;  // U+FFFE, U+FFFF
    return n;
  }

  // One of the five predefined entities at p ('&' first); its length, 0 when it is another, SIZE_MAX
  // when it may run past the end.
  static std::size_t entity_length(const char* p, std::size_t left, char& decoded) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    const std::string_view here(p, std::min<std::size_t>(left, 6));
    for (const auto& [text, c] : kEntities) {
      if (here.starts_with(text)) {
        decoded = c;
        return text.size();
      }
    }
    for (const auto& entity : kEntities)
      if (here.size() < entity.first.size() && entity.first.starts_with(here)) return SIZE_MAX;
    return 0;
  }

  static bool same(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  // The cursor's name for a qualified element name (its part after a prefix).
  static Name name_of(const char* p, std::size_t n) {
    std::size_t from = n;
    while (from > 0 && p[from - 1] != ':') --from;
    return CellCursor::name_of(std::string_view(p + from, n - from));
  }

  // The elements open around the scan, innermost last, each kept as written; a sheet nested deeper
  // or with longer names is read whole.
  static constexpr std::size_t kNameMax = 54, kDepthMax = 64;
  struct Open {
    Name name;
    std::uint8_t size;
    char text[kNameMax];
  };

  bool push(const char* name, std::size_t size) {
    if (size > kNameMax || depth_ == kDepthMax) {
      failed_ = true;
      return false;
    }
    Open& o = open_[depth_++];
    o.name = name_of(name, size);
    o.size = static_cast<std::uint8_t>(size);
    std::memcpy(o.text, name, size);
    return true;
  }
  void push(std::string_view qualified) { push(qualified.data(), qualified.size()); }

  // Processes the complete pieces of [p, p + n); answers how much was used.
  std::size_t scan(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && !failed_) {
      if (p[i] == '<') {
        const std::size_t used = markup(p + i, n - i);
        if (used == 0) return i;  // unfinished
        i += used;
        continue;
      }
      // Character data up to the next '<'; after the document's element only white space.
      std::size_t j = i;
      if (depth_ == 0) {
        while (j < n && space(static_cast<unsigned char>(p[j]))) ++j;
        if (j < n && p[j] != '<') return fail();
        i = j;
        continue;
      }
      while (j < n) {
        const auto c = static_cast<unsigned char>(p[j]);
        if (is(c, kText)) {
          if (at_.in_v) {
            digit(static_cast<char>(c));
            ++j;
          } else {
            ++j;
            while (j + 8 <= n && plain8(p + j)) j += 8;
            while (j < n && is(static_cast<unsigned char>(p[j]), kText)) ++j;
          }
        } else if (c == '<') {
          break;
        } else if (c >= 0xC2 && c <= 0xDF) {
          // Two bytes (Cyrillic, most of Latin-1): the common case, checked here.
          if (j + 1 >= n) return j;
          if ((static_cast<unsigned char>(p[j + 1]) & 0xC0) != 0x80) return fail();
          digit(' ');
          j += 2;
        } else if (c == '\t' || c == '\n' || c == '\r') {
          digit(' ');
          ++j;
        } else if (c == '&') {
          char decoded = 0;
          const std::size_t len = entity_length(p + j, n - j, decoded);
          if (len == SIZE_MAX) return j;
          if (len == 0) return fail();
          digit(decoded);
          j += len;
        } else if (c == ']') {
          if (n - j < 3) return j;
          if (p[j + 1] == ']' && p[j + 2] == '>') return fail();
          digit(']');
          ++j;
        } else if (c >= 0x80) {
          const std::size_t len = utf8_length(reinterpret_cast<const unsigned char*>(p + j), n - j);
          if (len == SIZE_MAX) return j;
          if (len == 0) return fail();
          digit(' ');
          j += len;
        } else {
          return fail();
        }
      }
      i = j;
    }
    return i;
  }

  std::size_t fail() {
    failed_ = true;
    return 0;
  }

  // Character data as the values handler sees it: only what stands inside <v> matters here.
  void digit(char c) {
    if (!at_.in_v) return;
    if (!has_value_) {
      has_value_ = true;
      index_ok_ = true;
      index_ = 0;
    }
    if (c < '0' || c > '9') {
      index_ok_ = false;
      return;
    }
    index_ = index_ * 10 + static_cast<std::uint64_t>(c - '0');
    if (index_ > 0xFFFFFFFFull) index_ok_ = false, index_ = 0x100000000ull;
  }

  // The start tags most cells are made of, as spreadsheet programs write them: <v>, <t>, <is>, and
  // <c> with double-quoted r, s and t, each at most once, one blank before each. The general way
  // below reads them to the same moves; anything else (or a tag not whole yet) is left to it: 0.
  std::size_t quick_start(const char* p, std::size_t n) {
    if (depth_ == kDepthMax) return 0;
    if (n >= 3 && p[2] == '>' && (p[1] == 'v' || p[1] == 't')) {
      const Name name = p[1] == 'v' ? Name::v : Name::t;
      start(name, {}, {});
      open_plain(name, p + 1, 1);
      return 3;
    }
    if (n >= 4 && p[1] == 'i' && p[2] == 's' && p[3] == '>') {
      start(Name::is, {}, {});
      open_plain(Name::is, p + 1, 2);
      return 4;
    }
    if (n < 3 || p[1] != 'c' || p[2] != ' ') return 0;
    std::string_view r, t;
    bool seen_r = false, seen_s = false, seen_t = false;
    std::size_t k = 2;
    for (;;) {
      if (k >= n) return 0;
      if (p[k] == '>' || p[k] == '/') break;
      if (p[k] != ' ' || k + 4 > n) return 0;
      const char a = p[k + 1];
      if (p[k + 2] != '=' || p[k + 3] != '"') return 0;
      bool& seen = a == 'r' ? seen_r : a == 's' ? seen_s : seen_t;
      if ((a != 'r' && a != 's' && a != 't') || seen) return 0;
      seen = true;
      k += 4;
      const std::size_t value_at = k;
      while (k < n && is(static_cast<unsigned char>(p[k]), kAttr)) ++k;
      if (k >= n || p[k] != '"') return 0;
      if (a == 'r') r = std::string_view(p + value_at, k - value_at);
      else if (a == 't') t = std::string_view(p + value_at, k - value_at);
      ++k;
    }
    const bool empty = p[k] == '/';
    if (empty && (k + 1 >= n || p[k + 1] != '>')) return 0;
    start(Name::c, r, t);
    if (empty) end(Name::c);
    else open_plain(Name::c, p + 1, 1);
    return k + (empty ? 2 : 1);
  }

  void open_plain(Name name, const char* text, std::size_t size) {
    Open& o = open_[depth_++];
    o.name = name;
    o.size = static_cast<std::uint8_t>(size);
    for (std::size_t i = 0; i < size; ++i) o.text[i] = text[i];
  }

  // One piece of markup starting with '<': its length, 0 when it is unfinished (or refused).
  std::size_t markup(const char* p, std::size_t n) {
    if (n < 2) return 0;
    if (depth_ == 0) return fail();
    if (p[1] == '/') {
      // Most often the name of the element open, as written, and '>' right after it.
      const Open& open = open_[depth_ - 1];
      if (n > 2u + open.size && p[2 + open.size] == '>' && same(open.text, p + 2, open.size)) {
        --depth_;
        end(open.name);
        return 3u + open.size;
      }
      std::size_t k = 2;
      if (k >= n) return 0;
      if (!is(static_cast<unsigned char>(p[k]), kNameStart)) return fail();
      while (k < n && is(static_cast<unsigned char>(p[k]), kName)) ++k;
      const std::size_t size = k - 2;
      while (k < n && space(static_cast<unsigned char>(p[k]))) ++k;
      if (k >= n) return 0;
      if (p[k] != '>') return fail();
      const Open& top = open_[depth_ - 1];
      if (top.size != size || !same(top.text, p + 2, size)) return fail();
      --depth_;
      end(top.name);
      return k + 1;
    }
    if (const std::size_t used = quick_start(p, n)) return used;
    if (!is(static_cast<unsigned char>(p[1]), kNameStart)) return fail();
    std::size_t k = 1;
    while (k < n && is(static_cast<unsigned char>(p[k]), kName)) ++k;
    if (k >= n) return 0;
    const char* name = p + 1;
    const std::size_t name_size = k - 1;
    std::string_view r, t;
    struct Seen {
      const char* at;
      std::size_t size;
    } names[16];
    std::size_t count = 0;
    for (;;) {
      const std::size_t before = k;
      while (k < n && space(static_cast<unsigned char>(p[k]))) ++k;
      if (k >= n) return 0;
      if (p[k] == '>' || p[k] == '/') {
        const bool empty = p[k] == '/';
        if (empty) {
          if (k + 1 >= n) return 0;
          if (p[k + 1] != '>') return fail();
          ++k;
        }
        if (name_size > kNameMax || depth_ == kDepthMax) return fail();
        const Name local = name_of(name, name_size);
        start(local, r, t);
        if (empty) {
          end(local);
        } else {
          Open& o = open_[depth_++];
          o.name = local;
          o.size = static_cast<std::uint8_t>(name_size);
          std::memcpy(o.text, name, name_size);
        }
        return k + 1;
      }
      if (k == before || !is(static_cast<unsigned char>(p[k]), kNameStart)) return fail();
      const std::size_t name_at = k;
      while (k < n && is(static_cast<unsigned char>(p[k]), kName)) ++k;
      const char* attribute = p + name_at;
      const std::size_t attribute_size = k - name_at;
      while (k < n && space(static_cast<unsigned char>(p[k]))) ++k;
      if (k >= n) return 0;
      if (p[k] != '=') return fail();
      ++k;
      while (k < n && space(static_cast<unsigned char>(p[k]))) ++k;
      if (k >= n) return 0;
      const char quote = p[k];
      if (quote != '"' && quote != '\'') return fail();
      const std::size_t value_at = ++k;
      bool plain = true;  // no entity and no white space: read as written
      for (;;) {
        while (k < n && is(static_cast<unsigned char>(p[k]), kAttr)) ++k;
        if (k >= n) return 0;
        const auto c = static_cast<unsigned char>(p[k]);
        if (c == static_cast<unsigned char>(quote)) break;
        if (c == '"' || c == '\'') {
          ++k;  // the other quote
          continue;
        }
        if (c == '<') return fail();
        if (c == '&') {
          char decoded = 0;
          const std::size_t len = entity_length(p + k, n - k, decoded);
          if (len == SIZE_MAX) return 0;
          if (len == 0) return fail();
          plain = false;
          k += len;
        } else if (c >= 0x80) {
          const std::size_t len = utf8_length(reinterpret_cast<const unsigned char*>(p + k), n - k);
          if (len == SIZE_MAX) return 0;
          if (len == 0) return fail();
          k += len;
        } else if (c < 0x20) {
          if (c != '\t' && c != '\n' && c != '\r') return fail();
          plain = false;
          ++k;
        } else {
          ++k;
        }
      }
      const std::string_view value(p + value_at, k - value_at);
      ++k;
      // A repeated attribute is an error of the document.
      if (count == std::size(names)) return fail();
      for (std::size_t a = 0; a < count; ++a)
        if (names[a].size == attribute_size && same(names[a].at, attribute, attribute_size)) return fail();
      names[count++] = Seen{attribute, attribute_size};
      if (attribute_size == 1 && (attribute[0] == 'r' || attribute[0] == 't')) {
        if (!plain) return fail();
        (attribute[0] == 'r' ? r : t) = value;
      }
    }
  }

  // The cursor's moves, for counting.
  void start(Name local, std::string_view r, std::string_view t) {
    if (at_.start(local, r, t)) {
      has_value_ = false;
      index_ok_ = false;
    }
  }

  void end(Name local) {
    if (at_.end(local)) emit();
  }

  void emit() {
    if (!at_.in_range()) return;
    bool value;
    switch (at_.type) {
      case T::Shared:
        value = has_value_ && index_ok_ && index_ < shared_count_;
        if (value) shared_end_ = std::max(shared_end_, index_ + 1);
        break;
      case T::Inline: value = true; break;
      default: value = has_value_; break;
    }
    if (!(value || at_.formula) || at_.row >= kSheetRowLimit || at_.col >= kSheetColLimit) return;
    if (at_.formula && formulas_end_it_) {
      failed_ = true;
      return;
    }
    if (at_.row < last_row_) {
      failed_ = true;  // rows out of order: only the whole read sorts them
      return;
    }
    last_row_ = at_.row;
    const auto row = static_cast<std::uint32_t>(at_.row), col = static_cast<std::uint32_t>(at_.col);
    if (!extent_.any) {
      extent_ = SheetExtent{true, row, row, col, col};
      return;
    }
    extent_.last_row = row;
    extent_.first_col = std::min(extent_.first_col, col);
    extent_.last_col = std::max(extent_.last_col, col);
  }

  Open open_[kDepthMax];
  std::size_t depth_ = 0;
  std::size_t shared_count_;
  SheetExtent& extent_;
  std::int64_t last_row_;
  std::string carry_;
  bool failed_ = false;

  CellCursor at_;
  bool has_value_ = false, index_ok_ = false;
  std::uint64_t index_ = 0;
  std::uint64_t shared_end_ = 0;
  bool formulas_end_it_;
};

// The count of the rest on a thread of its own while the caller goes on inflating the part: the
// two take about as long each, so the first page costs about one of them instead of both. Chunks
// are copied (the inflater reuses its buffer) and a few at most wait; once the count gives up, the
// next chunk offered is refused, which ends the inflating too. Without a thread the caller counts.
class TailCounting {
 public:
  template <class... Args>
  explicit TailCounting(Args&&... args) : counter_(std::forward<Args>(args)...) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~TailCounting() { close(true); }
  TailCounting(const TailCounting&) = delete;
  TailCounting& operator=(const TailCounting&) = delete;

  // False: give up (the sheet is read whole instead).
  bool feed(const char* data, std::size_t size) {
    if (!thread_.joinable()) return counter_.feed(data, size);
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kAhead || failed_; });
    if (failed_) return false;
    std::string chunk;
    if (!spare_.empty()) {
      chunk = std::move(spare_.back());
      spare_.pop_back();
    }
    chunk.assign(data, size);
    queue_.push_back(std::move(chunk));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // After the last chunk: whether everything offered was counted to a sound end.
  bool finish() {
    close(false);
    return !failed_ && counter_.finish();
  }
  std::uint64_t shared_end() const { return counter_.shared_end(); }

 private:
  static constexpr std::size_t kAhead = 8;

  void close(bool abandon) {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (abandon) queue_.clear();
    }
    ready_.notify_one();
    thread_.join();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;
      std::string chunk = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      room_.notify_one();
      const bool ok = counter_.feed(chunk.data(), chunk.size());
      lock.lock();
      spare_.push_back(std::move(chunk));
      if (!ok) {
        failed_ = true;
        queue_.clear();
        room_.notify_one();
        return;
      }
    }
  }

  TailCounter counter_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_, spare_;
  bool closed_ = false, failed_ = false;
  std::thread thread_;
};

// "A1" or "A1:C3" as a region, 0-based.
std::optional<MergedRegion> region_of(std::string_view text) {
  auto colon = text.find(':');
  auto first = parse_ref0(text.substr(0, colon));
  auto last = colon == std::string_view::npos ? first : parse_ref0(text.substr(colon + 1));
  if (!first || !last) return std::nullopt;
  return MergedRegion{std::min(first->first, last->first), std::min(first->second, last->second),
                      std::max(first->first, last->first), std::max(first->second, last->second)};
}

struct SheetFormulasHandler : XmlHandler {
  const FormulaSink* sink = nullptr;
  const std::function<void(const MergedRegion&)>* filled = nullptr;
  std::int64_t row = -1, col = -1;
  bool in_cell = false, in_f = false;
  std::string formula;
  std::string shared_index;
  bool shared = false;
  std::unordered_map<std::string, std::tuple<std::string, std::int64_t, std::int64_t>> masters;

  void start(std::string_view name, const XmlAttrs& a) override {
    auto local = local_name(name);
    if (local == "row") {
      auto r = parse_u32(a.get("r"));
      row = r && *r > 0 ? static_cast<std::int64_t>(*r) - 1 : row + 1;
      col = -1;
    } else if (local == "c") {
      in_cell = true;
      const char* r = a.get("r");
      auto ref = r ? parse_ref0(r) : std::nullopt;
      if (ref) {
        row = ref->first;
        col = ref->second;
      } else {
        if (row < 0) row = 0;
        ++col;
      }
    } else if (in_cell && local == "f") {
      in_f = true;
      formula.clear();
      const char* t = a.get("t");
      shared = t && std::string_view(t) == "shared";
      const char* si = a.get("si");
      shared_index = si ? si : "";
      const char* ref = a.get("ref");
      if (filled && t && ref && (std::string_view(t) == "array" || std::string_view(t) == "dataTable"))
        if (auto region = region_of(ref)) (*filled)(*region);
    }
  }
  void end(std::string_view name) override {
    auto local = local_name(name);
    if (local == "f" && in_f) {
      in_f = false;
      if (row < 0 || col < 0) return;
      std::string text;
      if (shared && !shared_index.empty()) {
        if (!formula.empty()) {
          masters[shared_index] = {formula, row, col};
          text = formula;
        } else {
          auto it = masters.find(shared_index);
          if (it == masters.end()) return;
          auto& [master, mrow, mcol] = it->second;
          text = shift_formula(master, row - mrow, col - mcol);
        }
      } else {
        text = formula;
      }
      if (!text.empty()) (*sink)(static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col), std::move(text));
    } else if (local == "c") {
      in_cell = false;
    }
  }
  void text(std::string_view chars) override {
    if (in_f) formula.append(chars);
  }
};

struct MergeHandler : XmlHandler {
  std::vector<MergedRegion> regions;
  void start(std::string_view name, const XmlAttrs& a) override {
    if (local_name(name) != "mergeCell") return;
    const char* ref = a.get("ref");
    if (!ref) return;
    if (auto region = region_of(ref)) regions.push_back(*region);
  }
  void end(std::string_view) override {}
};

// Hands every event of one parse to each of several handlers.
struct TeeHandler : XmlHandler {
  std::vector<XmlHandler*> handlers;
  const TagSink* tags = nullptr;
  // Beside the values: the formulas handler, taken in at the sheet's first formula and placed in the
  // cell the values handler stands in (the two follow rows and cells alike), so a sheet without a
  // formula costs it nothing.
  SheetFormulasHandler* formulas_from_first = nullptr;
  const SheetValuesHandler* values = nullptr;
  void start(std::string_view name, const XmlAttrs& a) override {
    if (formulas_from_first && values->at.in_cell && local_name(name) == "f") {
      formulas_from_first->row = values->at.row;
      formulas_from_first->col = values->at.col;
      formulas_from_first->in_cell = true;
      handlers.push_back(formulas_from_first);
      formulas_from_first = nullptr;
    }
    for (auto* h : handlers) h->start(name, a);
    if (tags) (*tags)(name, a.items);
  }
  void end(std::string_view name) override {
    for (auto* h : handlers) h->end(name);
  }
  void text(std::string_view chars) override {
    for (auto* h : handlers) h->text(chars);
  }
};

class OoxmlWorkbook final : public WorkbookImpl {
 public:
  zip::Package package;
  std::vector<std::string> names;
  std::vector<std::string> parts;  // the sheet part of each name; empty when unresolved
  std::string shared_part, styles_part;
  bool date1904 = false;
  bool full_calc_on_load = false;
  bool loaded = false, styles_loaded = false;
  SharedStrings shared;
  std::vector<DateStyle> xf_is_date;

  explicit OoxmlWorkbook(zip::Package p) : package(std::move(p)) {}

  Format format() const override { return Format::Xlsx; }
  const std::vector<std::string>& sheet_names() const override { return names; }
  Calculation calculation() const override { return Calculation{full_calc_on_load, date1904}; }

  std::expected<void, std::string> load_common() {
    if (loaded) return {};
    if (auto strings = load_shared(nullptr); !strings) return std::unexpected(strings.error());
    else shared = std::move(strings->strings);
    if (auto styles = load_styles(); !styles) return styles;
    loaded = true;
    return {};
  }

  // The table of shared strings, all of them or only those `wanted`; the handler answers how many
  // there are and the strings kept.
  std::expected<SharedStringsHandler, std::string> load_shared(const std::vector<std::uint32_t>* wanted) {
    SharedStringsHandler h;
    h.wanted = wanted;
    if (shared_part.empty() || !package.has(shared_part)) return h;
    if (auto r = parse_xml_entry(package, shared_part, h, kMaxSharedPartBytes); !r) return std::unexpected(r.error());
    if (h.refusal) return std::unexpected(fmt::format("таблица строк книги ({}) {}", shared_part, *h.refusal));
    return h;
  }

  std::expected<void, std::string> load_styles() {
    if (styles_loaded) return {};
    if (!styles_part.empty() && package.has(styles_part)) {
      StylesHandler h;
      auto r = parse_xml_entry(package, styles_part, h);
      if (!r) return r;
      xf_is_date = std::move(h.xf_is_date);
    }
    styles_loaded = true;
    return {};
  }

  std::expected<void, std::string> check_part(std::size_t sheet) const {
    if (parts[sheet].empty() || !package.has(parts[sheet]))
      return std::unexpected(fmt::format("часть листа «{}» не найдена в книге", names[sheet]));
    return {};
  }

  std::expected<void, std::string> read_values(std::size_t sheet, const CellSink& sink) override {
    if (auto ok = check_part(sheet); !ok) return ok;
    if (auto ok = load_common(); !ok) return ok;
    SheetValuesHandler h;
    h.shared = &shared;
    h.xf_is_date = &xf_is_date;
    h.date1904 = date1904;
    h.sink = &sink;
    return parse_xml_entry(package, parts[sheet], h);
  }

  std::expected<void, std::string> read_formulas(std::size_t sheet, const FormulaSink& sink) override {
    if (auto ok = check_part(sheet); !ok) return ok;
    SheetFormulasHandler h;
    h.sink = &sink;
    return parse_xml_entry(package, parts[sheet], h);
  }

  std::expected<void, std::string> read_pass(std::size_t sheet, const SheetPass& pass) override {
    if (auto ok = check_part(sheet); !ok) return ok;
    TeeHandler tee;
    tee.tags = pass.tags;
    SheetValuesHandler values;
    if (pass.values) {
      if (auto ok = load_common(); !ok) return ok;
      values.shared = &shared;
      values.xf_is_date = &xf_is_date;
      values.date1904 = date1904;
      values.sink = pass.values;
      values.shared_sink = pass.shared_texts;
      values.formula_cells = pass.formula_cells;
      tee.handlers.push_back(&values);
    }
    SheetFormulasHandler formulas;
    if (pass.formulas) {
      formulas.sink = pass.formulas;
      formulas.filled = pass.filled_ranges;
      if (pass.values) {
        tee.formulas_from_first = &formulas;
        tee.values = &values;
      } else {
        tee.handlers.push_back(&formulas);
      }
    }
    MergeHandler merges;
    if (pass.merged) tee.handlers.push_back(&merges);
    auto parsed = parse_xml_entry(package, parts[sheet], tee);
    if (!parsed) return parsed;
    if (pass.merged) *pass.merged = std::move(merges.regions);
    return {};
  }

  // The window's cells wait for the strings they show: only those are read from the table, which
  // may hold millions the page never shows. The table's size is known only then: a book whose cells
  // name strings past its end (damaged) is walked again knowing it, so those cells count as none.
  bool read_window(std::size_t sheet, const RowWindowFn& choose, const CellSink& sink, SheetExtent& extent) override {
    if (!check_part(sheet) || !load_styles()) return false;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, Data>> cells;
    std::uint64_t shown_end = 0;  // one past the largest string number shown
    if (!walk_window(sheet, choose, extent, UINT64_MAX, cells, shown_end)) return false;
    std::vector<std::uint32_t> wanted;
    for (const auto& [row, col, data] : cells)
      if (const auto* index = std::get_if<std::int64_t>(&data)) wanted.push_back(static_cast<std::uint32_t>(*index));
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::optional<SharedStringsHandler> table;
    if (shown_end > 0) {
      auto loaded_table = load_shared(&wanted);
      if (!loaded_table) return false;
      table.emplace(std::move(*loaded_table));
      if (table->seen < shown_end) {
        cells.clear();
        if (!walk_window(sheet, choose, extent, table->seen, cells, shown_end)) return false;
      }
    }
    for (auto& [row, col, data] : cells) {
      if (const auto* index = std::get_if<std::int64_t>(&data)) {
        const auto at = std::lower_bound(wanted.begin(), wanted.end(), static_cast<std::uint32_t>(*index)) - wanted.begin();
        data = std::string(table->strings[static_cast<std::size_t>(at)]);
      }
      sink(row, col, std::move(data));
    }
    return true;
  }

  // One walk of the window and count of the rest, the window's cells kept with their string numbers.
  bool walk_window(std::size_t sheet, const RowWindowFn& choose, SheetExtent& extent, std::uint64_t strings,
                   std::vector<std::tuple<std::uint32_t, std::uint32_t, Data>>& cells, std::uint64_t& shown_end) {
    const CellSink kept = [&](std::uint32_t row, std::uint32_t col, Data&& data) {
      if (const auto* index = std::get_if<std::int64_t>(&data))
        shown_end = std::max(shown_end, static_cast<std::uint64_t>(*index) + 1);
      cells.emplace_back(row, col, std::move(data));
    };
    RowWindowWalk walk(choose, kept, extent);
    WindowHandler h;
    // Past the window the rest is only counted; out of order, the sheet is read whole. So it is at
    // the first formula of a book calculated on load, whose value may need any cell of the book.
    const CellSink window = [&](std::uint32_t row, std::uint32_t col, Data&& data) {
      if ((full_calc_on_load && h.values.formula_met) || !walk.take(row, col, std::move(data))) h.stop = true;
    };
    h.values.defer_shared = true;
    h.values.deferred_count = strings;
    h.values.xf_is_date = &xf_is_date;
    h.values.date1904 = date1904;
    h.values.sink = &window;
    std::optional<TailCounting> tail;
    auto parsed = parse_xml_entry_then(package, parts[sheet], h, [&](const char* data, std::size_t size) {
      if (walk.unordered || h.saw_doctype || (full_calc_on_load && h.values.formula_met)) return false;
      if (!tail)
        tail.emplace(h.values, h.open, strings == UINT64_MAX ? SIZE_MAX : strings, extent, walk.last_row, full_calc_on_load);
      return tail->feed(data, size);
    });
    if (!parsed || walk.unordered) return false;
    // A formula's value in a book to be calculated on load may depend on any cell of the book.
    if (full_calc_on_load && h.values.formula_met) return false;
    if (!h.stop) return true;
    if (!tail || !tail->finish()) return false;
    shown_end = std::max(shown_end, tail->shared_end());
    return true;
  }

  std::expected<std::vector<MergedRegion>, std::string> merged_regions(std::size_t sheet) override {
    if (auto ok = check_part(sheet); !ok) return std::unexpected(ok.error());
    MergeHandler h;
    auto r = parse_xml_entry(package, parts[sheet], h);
    if (!r) return std::unexpected(r.error());
    return std::move(h.regions);
  }
};

}  // namespace

std::expected<std::unique_ptr<WorkbookImpl>, std::string> open_ooxml(const std::filesystem::path& path) {
  auto package = zip::Package::open(path);
  if (!package) return std::unexpected(package.error());
  // The workbook part is the package's office document; xl/workbook.xml when the package does not say.
  std::string workbook_part = "xl/workbook.xml";
  {
    RelsHandler root;
    root.source = "";
    if (package->has("_rels/.rels") && parse_xml_entry(*package, "_rels/.rels", root)) {
      for (auto& [id, rel] : root.rels)
        if (type_is(rel.type, "/officeDocument")) workbook_part = rel.target;
    }
  }
  if (workbook_part.size() >= 4 && workbook_part.compare(workbook_part.size() - 4, 4, ".bin") == 0)
    return std::unexpected("это двоичная книга xlsb, а не xlsx");
  if (!package->has(workbook_part)) return std::unexpected("это не книга Office Open XML: нет части xl/workbook.xml");

  auto book = std::make_unique<OoxmlWorkbook>(std::move(*package));
  RelsHandler rels;
  rels.source = workbook_part;
  if (book->package.has(rels_part_of(workbook_part))) {
    if (auto r = parse_xml_entry(book->package, rels_part_of(workbook_part), rels); !r) return std::unexpected(r.error());
  }
  for (auto& [id, rel] : rels.rels) {
    if (type_is(rel.type, "/sharedStrings")) book->shared_part = rel.target;
    else if (type_is(rel.type, "/styles")) book->styles_part = rel.target;
  }
  if (book->shared_part.empty() && book->package.has("xl/sharedStrings.xml")) book->shared_part = "xl/sharedStrings.xml";
  if (book->styles_part.empty() && book->package.has("xl/styles.xml")) book->styles_part = "xl/styles.xml";

  WorkbookHandler wb;
  if (auto r = parse_xml_entry(book->package, workbook_part, wb); !r) return std::unexpected(r.error());
  book->date1904 = wb.date1904;
  book->full_calc_on_load = wb.full_calc_on_load;
  for (auto& [name, id] : wb.sheets) {
    book->names.push_back(name);
    auto it = rels.rels.find(id);
    book->parts.push_back(it == rels.rels.end() ? std::string() : it->second.target);
  }
  return std::unique_ptr<WorkbookImpl>(std::move(book));
}

}  // namespace velora_tools::sheets
