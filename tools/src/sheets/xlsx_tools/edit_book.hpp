#pragma once
// The pieces xlsx_edit's files share: the workbook held part by part (EditWorkbook::Impl), the
// worksheet an operation edits, the style table, and what each file offers the others. Everything
// lives in edit_detail, not in per-file anonymous namespaces: the library is compiled in batches of
// files, where two files' private helpers of one name would meet.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "files/filetools_common.hpp"
#include "sheets/package.hpp"
#include "sheets/xlsx_tools/text_util.hpp"
#include "velora_base/text.hpp"
#include "velora_base/try.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/guarded.hpp"
#include "velora_tools/sheets/edit.hpp"
#include "velora_tools/sheets/formula.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "velora_tools/zip_package.hpp"

namespace velora_tools::xlsx_tools {

using nlohmann::json;

namespace edit_detail {

constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxCols = 16'384;
constexpr const char* kWorksheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr const char* kWorksheetRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";

// Children of <worksheet> in the order the file format requires.
inline const std::vector<std::string_view> kSheetOrder = {
    "sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData", "sheetCalcPr", "sheetProtection",
    "protectedRanges", "scenarios", "autoFilter", "sortState", "dataConsolidate", "customSheetViews", "mergeCells",
    "phoneticPr", "conditionalFormatting", "dataValidations", "hyperlinks", "printOptions", "pageMargins",
    "pageSetup", "headerFooter", "rowBreaks", "colBreaks", "customProperties", "cellWatches", "ignoredErrors",
    "smartTags", "drawing", "legacyDrawing", "legacyDrawingHF", "drawingHF", "picture", "oleObjects", "controls",
    "webPublishItems", "tableParts", "extLst"};
inline const std::vector<std::string_view> kFontOrder = {
    "b", "i", "strike", "condense", "extend", "outline", "shadow", "u", "vertAlign", "sz", "color", "name", "family",
    "charset", "scheme"};
inline const std::vector<std::string_view> kStyleOrder = {
    "numFmts", "fonts", "fills", "borders", "cellStyleXfs", "cellXfs", "cellStyles", "dxfs", "tableStyles", "colors", "extLst"};
inline const std::vector<std::string_view> kWorkbookOrder = {
    "fileVersion", "fileSharing", "workbookPr", "workbookProtection", "bookViews", "sheets", "functionGroups",
    "externalReferences", "definedNames", "calcPr", "oleSize", "customWorkbookViews", "pivotCaches", "smartTagPr",
    "smartTagTypes", "webPublishing", "fileRecoveryPr", "webPublishObjects", "extLst"};

// ---- XML (edit_cells.cpp) ----------------------------------------------------------------------

// The child called `name`, made (when `create`) in the place `order` gives it among its siblings.
pugi::xml_node child_in_order(pugi::xml_node parent, std::string_view name, const std::vector<std::string_view>& order,
                              bool create = true);
pugi::xml_node local_child(pugi::xml_node parent, std::string_view local);
std::uint32_t attr_u32(pugi::xml_node n, const char* name, std::uint32_t fallback = 0);
// The list's "count" set to the number of its `child` elements.
void set_count(pugi::xml_node list, const char* child);
void set_attr(pugi::xml_node n, const char* name, const char* value);

// Bytes of a stored part, from an offset.
struct Cut {
  std::uint64_t offset = 0, length = 0;
};

// The rows of a streamed sheet an edit holds: rows `first` to `last`, stored from byte `begin` to
// `end` of the part (from the first row at or after `first` to the first after `last`); rows
// written without a number count on from `before`, the last row above them.
struct RowSpan {
  static constexpr std::uint64_t kUnset = UINT64_MAX;
  std::uint32_t first = 0, last = 0;
  std::uint64_t begin = kUnset, end = kUnset;
  std::uint32_t before = 0;
  bool begin_set() const { return begin != kUnset; }
  bool end_set() const { return end != kUnset; }
};

// One formula cell as a sheet stores it. A shared formula's other cells name their group (`group`)
// and carry no text of their own; an array formula (or a data table) fills `fills`.
struct FormulaSeen {
  enum class Kind : std::uint8_t { plain, shared, array, data_table };
  std::uint32_t row = 0, col = 0;
  Kind kind = Kind::plain;
  bool always = false;  // ca="1": calculated on every recalculation
  bool has_result = false;
  std::uint32_t group = UINT32_MAX;
  std::optional<EditRange> fills;
  std::string text;
  // Where its stored result is in the part: the bytes that dropping it takes away.
  std::uint32_t first_cut = 0, cuts = 0;
  Cut element;  // the <f> element itself
};

// A sheet kept as stored and written back from its stored bytes: without a tree at all (only its
// formulas read, so that their results can be dropped), or with a tree of everything but the rows
// no operation touches (`rows`), which the edit works on as on a whole sheet.
struct StreamedSheet {
  std::uint64_t size = 0;                      // bytes of the stored part
  std::uint64_t content_begin = 0, content_end = 0;  // the rows of <sheetData>
  std::uint32_t highest_with_cells = 0;
  bool has_tree = false;
  std::vector<RowSpan> rows;                   // the rows in the tree, in order
  // The head, each span's rows and the tail as the tree wrote them when loaded: what still reads
  // the same is written as stored.
  std::string head_as_loaded, tail_as_loaded;
  std::vector<std::string> rows_as_loaded;
  std::vector<FormulaSeen> formulas;           // of the rows outside the tree
  std::vector<FormulaSeen> filled;             // cells array formulas fill, whichever rows hold the formulas
  std::map<std::uint32_t, FormulaSeen> shared_firsts;  // each shared formula's first cell outside the tree
  std::vector<Cut> cut_list;                   // their stored results, by FormulaSeen::first_cut
  std::vector<std::pair<std::uint64_t, std::uint32_t>> unnumbered;  // rows stored without a number: where, which
  std::vector<Cut> dropped;                    // results to leave out when written
  std::vector<std::pair<Cut, std::string>> rewritten;  // formula elements outside the tree written anew
};

struct Rect {
  std::uint32_t top, left, bottom, right;
  bool holds(std::uint32_t row, std::uint32_t col) const { return row >= top && row <= bottom && col >= left && col <= right; }
};

// The cells an array formula (or a data table) fills, by its range; an end the range leaves open
// runs to the sheet's edge.
inline Rect filled_area(const EditRange& r) {
  const std::uint32_t top = r.start_row.value_or(1), left = r.start_col.value_or(1);
  const std::uint32_t bottom = r.end_row.value_or(r.start_row ? top : kMaxRows);
  const std::uint32_t right = r.end_col.value_or(r.start_col ? left : kMaxCols);
  return Rect{std::min(top, bottom), std::min(left, right), std::max(top, bottom), std::max(left, right)};
}

// An array formula or a data table: one formula whose results its whole range holds.
struct ArrayArea {
  Rect area;
  bool data_table = false;
};

struct Part {
  std::string text;  // the part as read: the tree's names and values point into it
  pugi::xml_document doc;
  bool dirty = false;
  std::unique_ptr<StreamedSheet> streamed;
  // The sheet's array formulas and data tables, which are written only whole: found on its first
  // write, and again once its rows or columns moved.
  std::optional<std::vector<ArrayArea>> arrays;
};

inline std::string number_shortest(double x) { return fmt::format("{}", x); }

// A tree written straight into the text the package takes: a string stream would hold up to twice
// the part while it grows, and then a copy of it.
struct TextSink final : std::streambuf {
  std::string text;
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    text.append(data, static_cast<std::size_t>(size));
    return size;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) text.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
};

}  // namespace edit_detail

struct EditWorkbook::Impl {
  zip::Package package;
  std::map<std::string, std::unique_ptr<edit_detail::Part>> parts;
  std::string workbook_part;
  std::string rels_part;
  std::vector<std::string> new_parts;  // parts that the package does not hold yet
  std::vector<std::string> removed_parts;  // stored names of entries the written package leaves out
  bool cells_removed = false;  // shared strings may have lost their last cell
  bool results_stale = false;  // rows, columns or sheets changed: no stored formula result holds
  bool calculated_on_load = false;  // as opened: the stored results were no values already
  bool formula_replaced = false;  // a formula cell got a value: the calculation chain lists it still
  // The cells operations wrote (part, row, column): the formulas that read them no longer hold.
  struct Written {
    std::string part;
    std::uint32_t row, col;
  };
  std::vector<Written> written;
  // Shared formulas whose text was written over with the cell holding it, as they were: the group's
  // other cells, which hold no text of their own, need it from another (pass_on_shared_formulas).
  struct LostText {
    std::string part;
    std::uint32_t group, row, col;
    std::string text;
  };
  std::vector<LostText> lost_texts;
  // Sheets streamed instead of held whole: every operation of the call only touches the rows it
  // names, so only those rows are loaded (part -> rows; a row range up to the last sheet row from 0
  // stands for the rows under the last row with cells, which appended rows take).
  bool streaming = false;
  std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint32_t>>> wanted_rows;

  struct Sheet {
    std::string name;
    std::string part;
  };

  explicit Impl(zip::Package p) : package(std::move(p)) {}

  // The part under the name the package stores it by: part names are compared without regard to
  // case, and a relationship may spell one otherwise than its entry (the edited part must replace
  // that entry, not stand beside it).
  std::string stored_name(const std::string& name) const {
    if (std::find(new_parts.begin(), new_parts.end(), name) != new_parts.end()) return name;
    return package.find(name).value_or(name);
  }

  std::expected<edit_detail::Part*, std::string> load(const std::string& wanted) {
    auto it = parts.find(wanted);
    if (it != parts.end()) return it->second.get();
    const std::string name = stored_name(wanted);
    if (name != wanted)
      if (it = parts.find(name); it != parts.end()) return it->second.get();
    auto text = package.read(name);
    if (!text) return std::unexpected(fmt::format("часть {} не прочитана: {}", name, text.error()));
    auto part = std::make_unique<edit_detail::Part>();
    // Parsed where it was read: a sheet of a hundred megabytes is not held twice.
    part->text = std::move(*text);
    auto ok = part->doc.load_buffer_inplace(part->text.data(), part->text.size(),
                                            pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata);
    if (!ok) return std::unexpected(fmt::format("часть {} — не XML: {}", name, ok.description()));
    edit_detail::Part* raw = part.get();
    parts.emplace(name, std::move(part));
    return raw;
  }
  edit_detail::Part& get(const std::string& name) {
    auto p = load(name);
    if (!p) throw std::runtime_error(p.error());
    return **p;
  }

  // A sheet part for an operation: streamed with only its wanted rows when the call streams (and
  // the sheet can be), else whole.
  std::expected<edit_detail::Part*, std::string> load_sheet(const std::string& name);

  pugi::xml_node workbook() { return get(workbook_part).doc.document_element(); }
  pugi::xml_node rels() { return get(rels_part).doc.document_element(); }

  std::string rid_attr_name() {
    for (auto s : workbook().child("sheets").children("sheet"))
      for (auto a : s.attributes()) {
        std::string_view n = a.name();
        if (n.size() > 3 && n.ends_with(":id")) return std::string(n);
      }
    return "r:id";
  }

  std::string target_of(const std::string& rid) {
    for (auto r : rels().children("Relationship"))
      if (rid == r.attribute("Id").value()) {
        return stored_name(sheets::resolve_part(workbook_part, r.attribute("Target").value()));
      }
    return {};
  }

  std::vector<Sheet> sheets() {
    std::vector<Sheet> out;
    const std::string rid = rid_attr_name();
    for (auto s : workbook().child("sheets").children("sheet"))
      out.push_back({s.attribute("name").value(), target_of(s.attribute(rid.c_str()).value())});
    return out;
  }

  void mark_full_recalculation() {
    auto calc = edit_detail::child_in_order(workbook(), "calcPr", edit_detail::kWorkbookOrder);
    if (!calc.attribute("fullCalcOnLoad")) calc.append_attribute("fullCalcOnLoad");
    calc.attribute("fullCalcOnLoad").set_value("1");
    parts[workbook_part]->dirty = true;
  }

  std::string styles_part() {
    for (auto r : rels().children("Relationship"))
      if (std::string_view(r.attribute("Type").value()).ends_with("/styles"))
        return target_of(r.attribute("Id").value());
    return {};
  }

  // The part under the name it has in this edit: the stored spelling, or one added by an operation;
  // nothing once it is gone.
  std::optional<std::string> present(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (std::find(new_parts.begin(), new_parts.end(), name) != new_parts.end()) return name;
    auto stored = package.find(name);
    if (!stored || std::find(removed_parts.begin(), removed_parts.end(), *stored) != removed_parts.end())
      return std::nullopt;
    return stored;
  }

  static std::string rels_of(const std::string& part) {
    const auto slash = part.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
    return folder + "_rels/" + part.substr(slash == std::string::npos ? 0 : slash + 1) + ".rels";
  }

  // The parts `part` refers to through its relationships (external targets aside), or nothing when
  // its relationships cannot be read.
  std::optional<std::vector<std::string>> referenced_by(const std::string& part) {
    std::vector<std::string> out;
    auto rels_name = present(rels_of(part));
    if (!rels_name) return out;
    auto loaded = load(*rels_name);
    if (!loaded) return std::nullopt;
    out.push_back(*rels_name);
    for (auto r : (*loaded)->doc.document_element().children("Relationship")) {
      if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
      std::string target = r.attribute("Target").value();
      if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
      if (target.empty()) continue;
      // The package root's relationships ("_rels/.rels", part "") take their targets from the root.
      if (auto found = present(sheets::resolve_part(part, target))) out.push_back(*found);
    }
    return out;
  }

  // Every part reachable from `roots` through relationships, the relationship parts included, or
  // nothing when some relationships on the way cannot be read.
  std::optional<std::set<std::string>> reachable(const std::vector<std::string>& roots) {
    std::vector<std::string> found;
    for (const auto& r : roots)
      if (auto stored = present(r)) found.push_back(*stored);
    return zip::reachable(found, [&](const std::string& part) -> std::optional<std::vector<std::string>> {
      if (part.ends_with(".rels")) return std::vector<std::string>{};
      return referenced_by(part);
    });
  }

  // Leaves the part out of the written package, with its content-type override.
  void drop_part(const std::string& name) {
    parts.erase(name);
    if (auto it = std::find(new_parts.begin(), new_parts.end(), name); it != new_parts.end()) new_parts.erase(it);
    else removed_parts.push_back(name);
    auto& types = get("[Content_Types].xml");
    auto root = types.doc.document_element();
    for (auto o = root.child("Override"); o;) {
      auto next = o.next_sibling("Override");
      std::string_view part_name = o.attribute("PartName").value();
      if (part_name.starts_with('/')) part_name.remove_prefix(1);
      if (velora_base::text::ascii_lower(part_name) == velora_base::text::ascii_lower(name)) {
        root.remove_child(o);
        types.dirty = true;
      }
      o = next;
    }
  }

  // After relationships to `roots` were taken away: the parts reachable from them that nothing left
  // in the package refers to are dropped. Shared parts (styles, a pivot cache, a chart another sheet
  // shows) stay; when any relationships cannot be read, everything stays.
  void drop_unreferenced(const std::vector<std::string>& roots) {
    auto candidates = reachable(roots);
    auto from_root = referenced_by("");
    if (!candidates || !from_root) return;
    auto live = reachable(*from_root);
    if (!live) return;
    for (const auto& part : *candidates)
      if (!live->contains(part) && part != "[Content_Types].xml") drop_part(part);
  }
};

namespace edit_detail {

using Impl = EditWorkbook::Impl;

// The worksheet being edited: its DOM and the workbook it belongs to.
struct SheetRef {
  Impl* book;
  std::string name;
  std::string part_name;
  Part* part;
  pugi::xml_node root() const { return part->doc.document_element(); }
  pugi::xml_node data() const { return child_in_order(root(), "sheetData", kSheetOrder); }
};

// ---- cells and arguments (edit_cells.cpp) ------------------------------------------------------

std::uint32_t cell_column(pugi::xml_node c);
pugi::xml_node cell_node(pugi::xml_node data, std::uint32_t r, std::uint32_t col);
void write_cell(SheetRef& sheet, pugi::xml_node c, const json* value, const json* formula);
// Why a text is no cell address, in words a person can act on.
std::string cyrillic_free_reason(std::string_view raw);
std::expected<Rect, std::string> edit_range(std::string_view text);
std::string range_text(const Rect& r);
// One cell or a range, of at most 50,000 cells.
std::expected<Rect, std::string> range_cells(std::string_view text);
std::expected<std::uint32_t, std::string> index_arg(const json& op, std::uint32_t bound, const char* word);
std::expected<std::uint32_t, std::string> column_at(const json& op);
std::uint32_t count_arg(const json& op, std::uint32_t cap);
std::expected<std::string, std::string> argb(std::string_view raw);
std::expected<std::vector<std::uint32_t>, std::string> column_letters(std::string_view text);
// The operation's sheet ("sheet", else the first), its rows and cells numbered.
std::expected<SheetRef, std::string> sheet_for(Impl& book, const json& op);
// A write of cells from row `top`: row i holds widths[i] cells from column `left`.
struct WriteBlock {
  std::uint32_t top, left;
  std::vector<std::uint32_t> widths;
};
// Before cells are written: an array formula (or a data table) holds its cells' values from its one
// formula, so a write may take its cells only all together, and then replaces it. A write into part
// of one is refused, naming the cell and the range.
std::expected<void, std::string> claim_array_cells(SheetRef& sheet, const WriteBlock& block);
// Before rows or columns are deleted: a block that takes the first row (or column) of an array
// formula or a data table, which holds its formula, but not all of them would leave the rest of its
// cells holding constants. Such a block is refused; one that takes only later rows shrinks it.
std::expected<void, std::string> keep_array_formulas(SheetRef& sheet, Axis axis, std::uint32_t at, std::uint32_t count);
std::expected<std::size_t, std::string> write_rows(SheetRef& sheet, std::uint32_t r0, std::uint32_t c0, const json& rows);
std::uint32_t highest_row(const SheetRef& sheet);
std::uint32_t furthest_at_or_after(const SheetRef& sheet, Axis axis, std::uint32_t at);
inline std::expected<std::string, std::string> required(const json& op, const char* key) {
  return args::string_arg(op, key);
}

// ---- streamed sheets (edit_stream.cpp) ---------------------------------------------------------

// Which operations of the call touch which rows of which sheets, when all of them only touch the
// rows they name; the call then streams its sheets (Impl::streaming).
void plan_streaming(Impl& book, const json& operations);
// The sheet part loaded with only `wanted` rows (pairs of first and last; a range from 0 takes the
// rows under the last row with cells); nothing when it cannot be streamed (it is then loaded
// whole), or the error that ends the operation.
std::expected<std::optional<std::unique_ptr<Part>>, std::string> load_streamed(
    Impl& book, const std::string& name, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& wanted);
// The formulas of a stored sheet, read as it streams past (its cuts kept with them); its elements
// are matched by their local names, whatever prefix the writer gave them.
std::expected<std::unique_ptr<StreamedSheet>, std::string> scan_formulas(Impl& book, const std::string& name);
// The new entry of a streamed part, written as the package is.
zip::NewEntry streamed_entry(Impl& book, const std::string& name, Part& part);

// ---- stored formula results (edit_dependents.cpp) --------------------------------------------

// After the operations: the stored results that no longer hold are dropped (those of the formulas
// reading a written cell, directly or through other formulas; every one when rows, columns or
// sheets moved or the book was to be calculated on load already), and the book is then marked to
// be calculated on load.
void settle_formula_results(Impl& book);

// ---- styles ----------------------------------------------------------------------------------

struct Styles {
  Impl& book;
  std::string part_name;
  Part* part = nullptr;
  std::map<std::string, std::uint32_t> cache;  // (old xf, change) -> new xf

  pugi::xml_node root() { return part->doc.document_element(); }
  pugi::xml_node list(const char* name) { return child_in_order(root(), name, kStyleOrder); }

  static std::expected<Styles, std::string> open(Impl& book) {
    Styles s{book, book.styles_part()};
    if (s.part_name.empty()) return std::unexpected(std::string("в книге нет таблицы стилей"));
    auto p = book.load(s.part_name);
    if (!p) return std::unexpected(p.error());
    s.part = *p;
    return s;
  }

  pugi::xml_node nth(pugi::xml_node list, const char* child, std::uint32_t index) {
    std::uint32_t i = 0;
    for (auto c = list.child(child); c; c = c.next_sibling(child), ++i)
      if (i == index) return c;
    return {};
  }
  std::uint32_t append(pugi::xml_node list, const char* child, pugi::xml_node copy_of) {
    std::uint32_t n = 0;
    for (auto c = list.child(child); c; c = c.next_sibling(child)) ++n;
    if (copy_of) list.append_copy(copy_of);
    else list.append_child(child);
    set_count(list, child);
    part->dirty = true;
    return n;
  }

  // A new cell format copied from `xf`, changed by `change`, shared by every cell with the same
  // old format within one operation.
  template <class F>
  std::uint32_t derive(std::uint32_t xf, const std::string& key, F&& change) {
    const std::string k = std::to_string(xf) + "|" + key;
    if (auto it = cache.find(k); it != cache.end()) return it->second;
    auto xfs = list("cellXfs");
    auto old = nth(xfs, "xf", xf);
    const std::uint32_t made = append(xfs, "xf", old);
    auto node = nth(xfs, "xf", made);
    if (!old) {
      for (const char* a : {"numFmtId", "fontId", "fillId", "borderId", "xfId"}) node.append_attribute(a) = 0;
    }
    change(node);
    cache.emplace(k, made);
    return made;
  }

  std::uint32_t number_format(const std::string& code) {
    auto fmts = list("numFmts");
    std::uint32_t top = 163;
    for (auto f : fmts.children("numFmt")) {
      if (code == f.attribute("formatCode").value()) return attr_u32(f, "numFmtId");
      top = std::max(top, attr_u32(f, "numFmtId"));
    }
    auto f = fmts.append_child("numFmt");
    f.append_attribute("numFmtId") = top + 1;
    f.append_attribute("formatCode") = code.c_str();
    set_count(fmts, "numFmt");
    part->dirty = true;
    return top + 1;
  }
};

void restyle(SheetRef& sheet, const Rect& r, const std::function<std::uint32_t(std::uint32_t)>& derive);

// ---- rows and columns shifted (edit_shift.cpp) -------------------------------------------------

std::uint32_t moved(std::uint32_t v, std::uint32_t at, std::int64_t delta);
std::string shift_range_list(std::string_view list, Axis axis, std::uint32_t at, std::int64_t delta, bool clip);
void prepare_ranges_for_removal(SheetRef& sheet, Axis axis, std::uint32_t at, std::uint32_t count);
const char* relationship_id(pugi::xml_node n);
void shift(SheetRef& sheet, Axis axis, std::uint32_t at, std::int64_t delta);

// ---- formulas (edit_formulas.cpp) --------------------------------------------------------------

// A byte a reference or a name may hold (a sheet name's too).
bool ref_char(char c);
// Where a cell reference ("$B$5") or a whole-column or whole-row one ("B:D", "5:7") that opens at `i`
// ends; npos when none opens there.
std::size_t cell_ref_end(std::string_view s, std::size_t i);
std::size_t line_ref_end(std::string_view s, std::size_t i);
// Copies the formula's string literal opening at `i`; answers where the formula goes on.
std::size_t copy_string_literal(std::string_view f, std::size_t i, std::string& out);

std::string shift_formula(std::string_view f, std::string_view sheet, bool home, Axis axis, std::uint32_t at,
                          std::int64_t delta);
// How a formula names the sheet: bare when it reads as a plain name, else in quotes.
std::string sheet_qualifier(std::string_view name);
void rename_references(Impl& book, const std::string& from, const std::optional<std::string>& to);
void shift_formulas(Impl& book, const std::string& sheet_name, const std::string& sheet_part, Axis axis,
                    std::uint32_t at, std::int64_t delta);
// Once cells were written (before anything moves cells or rewrites formulas, and before saving): a
// shared formula whose text went with the cell that held it passes the text on to the next of its
// cells, row by row, moved to that cell and covering the rest of the group, whose other cells stay
// as stored; when no cell of the rest stands at its top left, each of them gets a formula of its
// own instead.
void pass_on_shared_formulas(Impl& book);
// Before rows or columns of the sheet move: a shared formula is one text read from where the cell
// holding it stands, so once its cells move apart, or the cells they read move past them, the
// others would read other cells. Each cell of such a group gets a formula of its own first: the
// groups of the sheet itself, and those of other sheets that name a sheet.
void ungroup_shared_formulas(Impl& book, const std::string& sheet_part);

// ---- sheets (edit_sheets.cpp) ------------------------------------------------------------------

std::expected<void, std::string> check_sheet_name(Impl& book, const std::string& name, const std::string* current);
std::expected<void, std::string> add_sheet(Impl& book, const std::string& name);
void retitle(Impl& book, const std::string& old_name, const std::optional<std::string>& new_name);
bool delete_sheet(Impl& book, const std::string& name);
void drop_unused_strings(Impl& book);
// The calculation chain taken out of the workbook's relationships: its parts, to be dropped.
std::vector<std::string> unlink_calculation_chain(Impl& book);

// ---- operations (edit_operations.cpp, edit_format_operations.cpp) ------------------------------

// One operation of xlsx_edit: its description line, or an error text. `name` is the operation's
// own, for the handlers that serve several.
using OperationResult = std::expected<std::string, std::string>;
using OperationHandler = OperationResult (*)(Impl& book, const json& op, const std::string& name);

OperationResult set_cell_op(Impl& book, const json& op, const std::string& name);
OperationResult set_range_op(Impl& book, const json& op, const std::string& name);
OperationResult shift_op(Impl& book, const json& op, const std::string& name);
OperationResult add_sheet_op(Impl& book, const json& op, const std::string& name);
OperationResult rename_sheet_op(Impl& book, const json& op, const std::string& name);
OperationResult delete_sheet_op(Impl& book, const json& op, const std::string& name);
// The sheet's hidden filter name set to the range, or taken away (nullptr).
void set_filter_name(SheetRef& sheet, const Rect* r);

OperationResult set_number_format_op(Impl& book, const json& op, const std::string& name);
OperationResult set_style_op(Impl& book, const json& op, const std::string& name);
OperationResult set_column_width_op(Impl& book, const json& op, const std::string& name);
OperationResult range_mark_op(Impl& book, const json& op, const std::string& name);
OperationResult freeze_op(Impl& book, const json& op, const std::string& name);

}  // namespace edit_detail

}  // namespace velora_tools::xlsx_tools
