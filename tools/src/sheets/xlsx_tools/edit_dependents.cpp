// xlsx_edit's stored formula results after an edit: a result holds while nothing the formula reads
// was written, directly or through the formulas it reads. Those that no longer hold are dropped and
// the book is marked to be calculated on load; every other one is kept, and a book whose results
// all hold is left unmarked, so its readers go on showing what the office program stored. Where a
// formula's reading cannot be told (a volatile function, a reference it computes, an unknown name,
// a table's columns, a reference across sheets), it is taken to read everything.

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "sheets/package.hpp"
#include "sheets/xlsx_tools/edit_book.hpp"

namespace velora_tools::xlsx_tools::edit_detail {

namespace bgi = boost::geometry::index;
using AreaPoint = boost::geometry::model::point<std::int32_t, 3, boost::geometry::cs::cartesian>;  // sheet, row, column
using AreaBox = boost::geometry::model::box<AreaPoint>;
using AreaEntry = std::pair<AreaBox, std::uint32_t>;  // an area a formula reads, and the formula

struct ReadArea {
  std::uint32_t sheet, top, left, bottom, right;
};

AreaBox area_box(const ReadArea& a) {
  return AreaBox(AreaPoint(static_cast<std::int32_t>(a.sheet), static_cast<std::int32_t>(a.top), static_cast<std::int32_t>(a.left)),
             AreaPoint(static_cast<std::int32_t>(a.sheet), static_cast<std::int32_t>(a.bottom), static_cast<std::int32_t>(a.right)));
}

// Functions whose result does not follow from the cells they are given: they read cells they work
// out themselves, the file, the clock or chance.
constexpr std::string_view kReadsUnknown[] = {"NOW",    "TODAY",    "RAND", "RANDBETWEEN", "RANDARRAY",
                                              "OFFSET", "INDIRECT", "CELL", "INFO",        "GETPIVOTDATA",
                                              "RTD",    "CUBEVALUE", "CUBEMEMBER", "CUBESET", "CUBERANKEDMEMBER",
                                              "CUBEMEMBERPROPERTY", "CUBEKPIMEMBER", "CUBESETCOUNT"};

struct NameDef {
  std::string key;                      // lower case
  std::optional<std::uint32_t> sheet;  // the sheet it is kept with
  std::string text;
};

// What a formula reads, as areas of the book's sheets.
class FormulaReferences {
 public:
  explicit FormulaReferences(Impl& book) {
    for (const auto& s : book.sheets()) sheets_.push_back(velora_base::text::lower(s.name));
    for (auto n : book.workbook().child("definedNames").children("definedName")) {
      NameDef name{velora_base::text::lower(n.attribute("name").value()), std::nullopt, n.text().get()};
      if (auto id = n.attribute("localSheetId")) name.sheet = id.as_uint();
      names_.push_back(std::move(name));
    }
  }
  std::size_t sheet_count() const { return sheets_.size(); }
  std::optional<std::uint32_t> sheet_named(std::string_view name) const {
    const std::string key = velora_base::text::lower(name);
    for (std::size_t i = 0; i < sheets_.size(); ++i)
      if (sheets_[i] == key) return static_cast<std::uint32_t>(i);
    return std::nullopt;
  }

  // The areas the formula of a cell of `home` reads, appended to `out`; false when it cannot be told.
  bool read(std::string_view f, std::uint32_t home, std::vector<ReadArea>& out) const { return read(f, home, false, 0, out); }

 private:
  bool read(std::string_view f, std::uint32_t home, bool in_name, int depth, std::vector<ReadArea>& out) const {
    std::size_t i = 0;
    while (i < f.size()) {
      const char c = f[i];
      if (c == '"') {
        std::string skipped;
        i = copy_string_literal(f, i, skipped);
        continue;
      }
      if (c == '#') {  // an error value: #REF!, #N/A, #DIV/0!
        ++i;
        while (i < f.size() && (std::isalnum(static_cast<unsigned char>(f[i])) || f[i] == '/' || f[i] == '!' || f[i] == '?' || f[i] == '_'))
          ++i;
        continue;
      }
      if (c == '[') {  // another workbook's number: what follows is of that book
        const auto close = f.find(']', i);
        if (close == std::string_view::npos) return false;
        i = close + 1;
        if (!skip_qualified(f, i)) return false;
        continue;
      }
      const bool boundary = i == 0 || !ref_char(f[i - 1]);
      if (c == '\'') {
        std::string named;
        std::size_t j = i + 1;
        while (j < f.size()) {
          if (f[j] == '\'' && j + 1 < f.size() && f[j + 1] == '\'') {
            named += '\'';
            j += 2;
            continue;
          }
          if (f[j] == '\'') break;
          named += f[j++];
        }
        if (j + 1 >= f.size() || f[j + 1] != '!') return false;
        i = j + 2;
        if (named.starts_with('[')) {  // '[1]Лист'!A1: another workbook
          std::size_t k = i;
          if (!skip_reference(f, k)) return false;
          i = k;
          continue;
        }
        if (!qualified(named, f, i, depth, out)) return false;
        continue;
      }
      if (boundary && (ref_char(c) || c == '$')) {
        std::size_t j = i;
        while (j < f.size() && ref_char(f[j])) ++j;
        if (j > i && j < f.size() && f[j] == '!') {
          const std::string named(f.substr(i, j - i));
          i = j + 1;
          if (!qualified(named, f, i, depth, out)) return false;
          continue;
        }
        if (j > i && j < f.size() && f[j] == ':') {  // Лист1:Лист3!A1 reads sheets between two
          std::size_t k = j + 1;
          while (k < f.size() && ref_char(f[k])) ++k;
          if (k < f.size() && f[k] == '!') return false;
        }
        if (auto end = reference(f, i, in_name ? std::nullopt : std::optional(home), in_name, out)) {
          if (*end == SIZE_MAX) return false;
          i = *end;
          continue;
        }
        if (j == i) {  // a "$" before no reference
          ++i;
          continue;
        }
        const std::string_view word = f.substr(i, j - i);
        i = j;
        if (std::isdigit(static_cast<unsigned char>(word.front())) || word.front() == '.') continue;  // a number
        if (i < f.size() && f[i] == '(') {
          if (!plain_function(word)) return false;
          continue;
        }
        if (i < f.size() && f[i] == '[') return false;  // a table's columns
        const std::string lowered = velora_base::text::ascii_lower(word);
        if (lowered == "true" || lowered == "false") continue;
        if (!name(word, home, std::nullopt, depth, out)) return false;
        continue;
      }
      if (c == ':') return false;  // a range between things that are no plain references
      ++i;
    }
    return true;
  }

  // After "Лист!": the reference, or the name kept with that sheet.
  bool qualified(const std::string& sheet_name, std::string_view f, std::size_t& i, int depth,
                 std::vector<ReadArea>& out) const {
    if (sheet_name.find(':') != std::string::npos) return false;  // several sheets
    auto sheet = sheet_named(sheet_name);
    if (i < f.size() && f[i] == '#') return true;  // Лист!#REF!
    if (!sheet) return false;
    if (auto end = reference(f, i, *sheet, depth > 0, out)) {
      if (*end == SIZE_MAX) return false;
      i = *end;
      return true;
    }
    std::size_t j = i;
    while (j < f.size() && ref_char(f[j])) ++j;
    if (j == i) return false;
    const std::string_view word = f.substr(i, j - i);
    i = j;
    return name(word, *sheet, sheet, depth, out);
  }

  // Past the reference (or name) of another workbook after its sheet's "!".
  static bool skip_qualified(std::string_view f, std::size_t& i) {
    std::size_t j = i;
    while (j < f.size() && ref_char(f[j])) ++j;
    if (j < f.size() && f[j] == '!') {
      i = j + 1;
      return skip_reference(f, i);
    }
    i = j;  // a name of the other workbook
    return true;
  }
  static bool skip_reference(std::string_view f, std::size_t& i) {
    std::size_t end = cell_ref_end(f, i);
    if (end == std::string_view::npos) end = line_ref_end(f, i);
    if (end == std::string_view::npos) {
      while (i < f.size() && ref_char(f[i])) ++i;
      return true;
    }
    if (end < f.size() && f[end] == ':') {
      const std::size_t second = cell_ref_end(f, end + 1);
      if (second != std::string_view::npos) end = second;
    }
    i = end;
    return true;
  }

  // A reference at `i` into `sheet` (none: a name's reference without a sheet, which reads where it
  // is used): where it ends, SIZE_MAX when what it reads cannot be told, nothing when none is there.
  // In a name (`fixed`) a reference without "$" moves with the cell that uses the name.
  static std::optional<std::size_t> reference(std::string_view f, std::size_t i, std::optional<std::uint32_t> sheet,
                                              bool fixed, std::vector<ReadArea>& out) {
    std::size_t end = cell_ref_end(f, i);
    const bool line = end == std::string_view::npos && (end = line_ref_end(f, i)) != std::string_view::npos;
    if (end == std::string_view::npos) return std::nullopt;
    if (!line && end < f.size() && f[end] == ':') {
      const std::size_t second = cell_ref_end(f, end + 1);
      if (second == std::string_view::npos) return SIZE_MAX;  // A1:INDEX(…) and the like
      end = second;
    }
    if (end < f.size() && f[end] == ':') return SIZE_MAX;  // A1:B2:C3
    auto range = EditRange::parse(f.substr(i, end - i));
    if (!range || !sheet) return SIZE_MAX;
    if (fixed && ((range->start_row && !range->lock_start_row) || (range->start_col && !range->lock_start_col) ||
                  (range->end_row && !range->lock_end_row) || (range->end_col && !range->lock_end_col)))
      return SIZE_MAX;
    const auto clip = [](std::optional<std::uint32_t> v, std::uint32_t fallback, std::uint32_t top) {
      return std::clamp<std::uint32_t>(v.value_or(fallback), 1, top);
    };
    ReadArea a{*sheet, 0, 0, 0, 0};
    if (range->start_row && range->start_col && !range->end_row && !range->end_col) {
      a.top = a.bottom = clip(range->start_row, 1, kMaxRows);
      a.left = a.right = clip(range->start_col, 1, kMaxCols);
    } else {
      const std::uint32_t r1 = clip(range->start_row, 1, kMaxRows), r2 = clip(range->end_row, kMaxRows, kMaxRows);
      const std::uint32_t c1 = clip(range->start_col, 1, kMaxCols), c2 = clip(range->end_col, kMaxCols, kMaxCols);
      a.top = std::min(r1, r2);
      a.bottom = std::max(r1, r2);
      a.left = std::min(c1, c2);
      a.right = std::max(c1, c2);
      if (!range->start_row) a.top = 1, a.bottom = kMaxRows;
      if (!range->start_col) a.left = 1, a.right = kMaxCols;
    }
    out.push_back(a);
    return end;
  }

  static bool plain_function(std::string_view word) {
    std::string upper(word);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper.starts_with("_XLL.")) return false;  // an add-in's: it may read anything
    for (const char* prefix : {"_XLFN._XLWS.", "_XLFN.", "_XLWS."})
      if (upper.starts_with(prefix)) upper.erase(0, std::strlen(prefix));
    return std::find(std::begin(kReadsUnknown), std::end(kReadsUnknown), upper) == std::end(kReadsUnknown);
  }

  // A defined name used at `home` (`scope`: the sheet it was named after, "Лист!Имя"): what it reads.
  bool name(std::string_view word, std::uint32_t home, std::optional<std::uint32_t> scope, int depth,
            std::vector<ReadArea>& out) const {
    if (depth >= 8) return false;
    const std::string key = velora_base::text::lower(word);
    const NameDef* found = nullptr;
    for (const auto& n : names_) {
      if (n.key != key) continue;
      if (n.sheet == (scope ? scope : std::optional(home))) {
        found = &n;
        break;
      }
      if (!scope && !n.sheet && !found) found = &n;
    }
    if (!found) return false;
    return read(found->text, home, true, depth + 1, out);
  }

  std::vector<std::string> sheets_;
  std::vector<NameDef> names_;
};

// One formula of the book as the analysis sees it: what it fills, what it reads, and where its
// stored result is (a cell of a tree, or cuts of a streamed part).
struct FormulaNode {
  ReadArea at;
  bool unknown = false;
  std::uint32_t first_area = 0, areas = 0;
  Part* part = nullptr;
  pugi::xml_node cell;
  const FormulaSeen* seen = nullptr;
  std::vector<pugi::xml_node> filled_cells;
  std::vector<const FormulaSeen*> filled_seen;
};

class DependentsAnalysis {
 public:
  DependentsAnalysis(Impl& book, bool everything) : book_(book), refs_(book), everything_(everything) {}

  void collect() {
    const auto list = book_.sheets();
    for (std::size_t s = 0; s < list.size(); ++s) sheet_of_part_.emplace(list[s].part, static_cast<std::uint32_t>(s));
    for (std::size_t s = 0; s < list.size(); ++s) {
      const auto name = book_.present(list[s].part);
      if (!name) continue;
      auto it = book_.parts.find(*name);
      if (it == book_.parts.end()) {
        auto scanned = scan_formulas(book_, *name);
        if (!scanned) {
          unread_ = true;
          continue;
        }
        if ((*scanned)->formulas.empty()) continue;
        auto part = std::make_unique<Part>();
        part->streamed = std::move(*scanned);
        it = book_.parts.emplace(*name, std::move(part)).first;
      }
      Part& part = *it->second;
      masters_.clear();
      const auto sheet = static_cast<std::uint32_t>(s);
      if (part.streamed)
        for (const auto& [group, first] : part.streamed->shared_firsts) masters_.emplace(group, Master{first.row, first.col, first.text});
      arrays_.clear();
      if (!part.streamed || part.streamed->has_tree) from_tree(part, sheet);
      if (part.streamed) from_scan(part, sheet);
      link_filled(part, sheet);
    }
  }

  // The formulas whose results no longer hold.
  std::vector<std::uint32_t> affected() {
    std::vector<std::uint32_t> out;
    if (everything_) {
      for (std::uint32_t n = 0; n < nodes_.size(); ++n) out.push_back(n);
      return out;
    }
    std::vector<AreaEntry> entries;
    for (std::uint32_t n = 0; n < nodes_.size(); ++n)
      for (std::uint32_t k = 0; k < nodes_[n].areas; ++k) entries.emplace_back(area_box(areas_[nodes_[n].first_area + k]), n);
    bgi::rtree<AreaEntry, bgi::rstar<16>> tree(entries.begin(), entries.end());
    std::vector<bool> taken(nodes_.size(), false);
    std::vector<ReadArea> dirty;
    const auto take = [&](std::uint32_t n) {
      if (taken[n]) return;
      taken[n] = true;
      out.push_back(n);
      // Its areas are of no more use: a formula is found once, however many written cells it reads.
      for (std::uint32_t k = 0; k < nodes_[n].areas; ++k) tree.remove(AreaEntry(area_box(areas_[nodes_[n].first_area + k]), n));
      dirty.push_back(nodes_[n].at);
    };
    for (const auto& w : book_.written)
      if (auto it = sheet_of_part_.find(w.part); it != sheet_of_part_.end())
        dirty.push_back(ReadArea{it->second, w.row, w.col, w.row, w.col});
    if (!dirty.empty())
      for (std::uint32_t n = 0; n < nodes_.size(); ++n)
        if (nodes_[n].unknown) take(n);
    std::vector<AreaEntry> hits;
    while (!dirty.empty()) {
      const ReadArea a = dirty.back();
      dirty.pop_back();
      hits.clear();
      tree.query(bgi::intersects(area_box(a)), std::back_inserter(hits));
      for (const auto& h : hits) take(h.second);
    }
    return out;
  }

  // Drops the results; true when any was stored.
  bool drop(const std::vector<std::uint32_t>& which) {
    bool dropped = false;
    for (const std::uint32_t n : which) {
      FormulaNode& node = nodes_[n];
      if (node.seen) dropped = cut(*node.part, *node.seen) || dropped;
      if (node.cell) dropped = forget(*node.part, node.cell) || dropped;
      for (auto c : node.filled_cells) dropped = forget(*node.part, c) || dropped;
      for (const auto* f : node.filled_seen) dropped = cut(*node.part, *f) || dropped;
    }
    return dropped;
  }

  // A sheet whose formulas could not be read: what it keeps cannot be told.
  bool unread() const { return unread_; }

 private:
  struct Master {
    std::uint32_t row, col;
    std::string text;
  };

  static bool forget(Part& part, pugi::xml_node c) {
    bool had = false;
    while (auto v = c.child("v")) {
      c.remove_child(v);
      had = true;
    }
    if (had) {
      c.remove_attribute("t");
      part.dirty = true;
    }
    return had;
  }
  static bool cut(Part& part, const FormulaSeen& f) {
    if (!f.has_result) return false;
    auto& s = *part.streamed;
    for (std::uint32_t k = 0; k < f.cuts; ++k) s.dropped.push_back(s.cut_list[f.first_cut + k]);
    return f.cuts > 0;
  }

  std::uint32_t add(std::uint32_t sheet, std::uint32_t row, std::uint32_t col, const std::optional<EditRange>& fills,
                    std::string_view text, bool always) {
    FormulaNode node;
    node.at = ReadArea{sheet, row, col, row, col};
    if (fills && fills->start_row && fills->start_col) {
      node.at.top = std::min(row, *fills->start_row);
      node.at.left = std::min(col, *fills->start_col);
      node.at.bottom = std::max(row, fills->end_row.value_or(*fills->start_row));
      node.at.right = std::max(col, fills->end_col.value_or(*fills->start_col));
    }
    if (!everything_) {
      node.first_area = static_cast<std::uint32_t>(areas_.size());
      node.unknown = always || text.empty() || !refs_.read(text, sheet, areas_);
      if (node.unknown) areas_.resize(node.first_area);
      node.areas = static_cast<std::uint32_t>(areas_.size() - node.first_area);
    }
    nodes_.push_back(std::move(node));
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  std::string text_of(FormulaSeen::Kind kind, std::uint32_t group, std::string_view own, std::uint32_t row,
                      std::uint32_t col) const {
    if (kind != FormulaSeen::Kind::shared || !own.empty()) return std::string(own);
    auto m = masters_.find(group);
    if (m == masters_.end()) return {};
    return sheets::shift_formula(m->second.text, static_cast<std::int64_t>(row) - m->second.row,
                                 static_cast<std::int64_t>(col) - m->second.col);
  }

  void from_tree(Part& part, std::uint32_t sheet) {
    auto data = part.doc.document_element().child("sheetData");
    struct Cell {
      pugi::xml_node c;
      std::uint32_t row, col;
    };
    std::vector<Cell> cells;
    for (auto row : data.children("row"))
      for (auto c : row.children("c"))
        if (auto f = c.child("f")) {
          auto at = parse_cell_ref(c.attribute("r").value());
          if (!at) continue;
          cells.push_back({c, at->first, at->second});
          if (std::string_view(f.attribute("t").value()) == "shared" && f.attribute("si") && *f.text().get())
            masters_[f.attribute("si").as_uint()] = Master{at->first, at->second, f.text().get()};
        }
    for (const auto& cell : cells) {
      auto f = cell.c.child("f");
      const std::string_view t = f.attribute("t").value();
      const auto kind = t == "shared" ? FormulaSeen::Kind::shared
                        : t == "array" || t == "dataTable" ? FormulaSeen::Kind::array
                                                           : FormulaSeen::Kind::plain;
      std::optional<EditRange> fills;
      if (kind == FormulaSeen::Kind::array && f.attribute("ref")) fills = EditRange::parse(f.attribute("ref").value());
      const std::string text = text_of(kind, f.attribute("si").as_uint(), f.text().get(), cell.row, cell.col);
      const bool always = f.attribute("ca").as_bool() || t == "dataTable";
      const std::uint32_t n = add(sheet, cell.row, cell.col, fills, text, always);
      nodes_[n].part = &part;
      nodes_[n].cell = cell.c;
      if (fills) add_array(sheet, *fills, n);
    }
  }

  void from_scan(Part& part, std::uint32_t sheet) {
    const StreamedSheet& s = *part.streamed;
    for (std::size_t k = 0; k < s.formulas.size(); ++k) {
      const FormulaSeen& f = s.formulas[k];
      const std::string text = text_of(f.kind, f.group, f.text, f.row, f.col);
      const bool always = f.always || f.kind == FormulaSeen::Kind::data_table;
      const auto fills = f.kind == FormulaSeen::Kind::array || f.kind == FormulaSeen::Kind::data_table ? f.fills : std::nullopt;
      const std::uint32_t n = add(sheet, f.row, f.col, fills, text, always);
      nodes_[n].part = &part;
      nodes_[n].seen = &f;
      if (fills) add_array(sheet, *fills, n);
    }
  }

  void add_array(std::uint32_t sheet, const EditRange& fills, std::uint32_t node) {
    const Rect a = filled_area(fills);
    arrays_.emplace_back(area_box(ReadArea{sheet, a.top, a.left, a.bottom, a.right}), node);
  }

  // The cells an array formula (or a data table) fills hold its results without a formula of their
  // own; of a streamed sheet, some may be in its tree and others outside it, whichever holds the
  // formula.
  void link_filled(Part& part, std::uint32_t sheet) {
    if (arrays_.empty()) return;
    const bgi::rtree<AreaEntry, bgi::rstar<16>> areas(arrays_.begin(), arrays_.end());
    std::vector<AreaEntry> hit;
    const auto array_at = [&](std::uint32_t row, std::uint32_t col) -> std::optional<std::uint32_t> {
      hit.clear();
      areas.query(bgi::intersects(area_box(ReadArea{sheet, row, col, row, col})), std::back_inserter(hit));
      if (hit.empty()) return std::nullopt;
      return hit.front().second;
    };
    if (!part.streamed || part.streamed->has_tree)
      for (auto row : part.doc.document_element().child("sheetData").children("row"))
        for (auto c : row.children("c")) {
          if (c.child("f") || !c.child("v")) continue;
          const auto at = parse_cell_ref(c.attribute("r").value());
          if (!at) continue;
          if (auto n = array_at(at->first, at->second)) nodes_[*n].filled_cells.push_back(c);
        }
    if (part.streamed)
      for (const auto& filled : part.streamed->filled)
        if (auto n = array_at(filled.row, filled.col)) nodes_[*n].filled_seen.push_back(&filled);
  }

  Impl& book_;
  FormulaReferences refs_;
  bool everything_;
  bool unread_ = false;
  std::vector<FormulaNode> nodes_;
  std::vector<ReadArea> areas_;
  std::map<std::uint32_t, Master> masters_;
  std::vector<AreaEntry> arrays_;  // of the sheet being collected: what each array formula fills
  std::map<std::string, std::uint32_t> sheet_of_part_;
};

void settle_formula_results(Impl& book) {
  // In a book to be calculated on load the stored results were no values before the edit either.
  const bool everything = book.results_stale || (!book.written.empty() && book.calculated_on_load);
  if (!everything && book.written.empty()) return;
  DependentsAnalysis analysis(book, everything);
  analysis.collect();
  const bool dropped = analysis.drop(analysis.affected());
  if (dropped || (analysis.unread() && !book.written.empty())) book.mark_full_recalculation();
}

}  // namespace velora_tools::xlsx_tools::edit_detail
