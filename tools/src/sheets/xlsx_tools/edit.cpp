// xlsx_edit: the workbook's XML parts are loaded on demand into DOM trees, the operations change
// them, and only the changed parts are written back into a copy of the package; everything else
// (charts, images, pivot tables, data validations of other sheets, ...) is copied as stored, and
// what only deleted content used is left out of it.

#include "velora_tools/sheets/edit.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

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
#include "velora_tools/sheets/formula.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "velora_tools/zip_package.hpp"

namespace velora_tools::xlsx_tools {

using nlohmann::json;

namespace {

constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxCols = 16'384;
constexpr const char* kWorksheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr const char* kWorksheetRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr const char* kAddressHint =
    "Проверь адреса: колонки — латинские буквы A…XFD, строки — от 1, диапазоны — вида B2:D10";
constexpr const char* kRowColumnHint =
    "Скорее всего, на удаляемые ячейки ссылаются формулы, имена или условное форматирование либо в формулах есть "
    "ссылки на целые строки и колонки (B:B, 2:2) — библиотека правки не умеет их пересчитать. Посмотри формулы "
    "(read_xlsx с formulas=true), перепиши такие ссылки через set_cell на обычные диапазоны (B2:B100) или очисти их "
    "и повтори; либо собери новую книгу create_xlsx из прочитанных данных";

// Children of <worksheet> in the order the file format requires.
const std::vector<std::string_view> kSheetOrder = {
    "sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData", "sheetCalcPr", "sheetProtection",
    "protectedRanges", "scenarios", "autoFilter", "sortState", "dataConsolidate", "customSheetViews", "mergeCells",
    "phoneticPr", "conditionalFormatting", "dataValidations", "hyperlinks", "printOptions", "pageMargins",
    "pageSetup", "headerFooter", "rowBreaks", "colBreaks", "customProperties", "cellWatches", "ignoredErrors",
    "smartTags", "drawing", "legacyDrawing", "legacyDrawingHF", "drawingHF", "picture", "oleObjects", "controls",
    "webPublishItems", "tableParts", "extLst"};
const std::vector<std::string_view> kFontOrder = {"b", "i", "strike", "condense", "extend", "outline", "shadow", "u",
                                                  "vertAlign", "sz", "color", "name", "family", "charset", "scheme"};
const std::vector<std::string_view> kStyleOrder = {"numFmts", "fonts", "fills", "borders", "cellStyleXfs", "cellXfs",
                                                   "cellStyles", "dxfs", "tableStyles", "colors", "extLst"};
const std::vector<std::string_view> kWorkbookOrder = {
    "fileVersion", "fileSharing", "workbookPr", "workbookProtection", "bookViews", "sheets", "functionGroups",
    "externalReferences", "definedNames", "calcPr", "oleSize", "customWorkbookViews", "pivotCaches", "smartTagPr",
    "smartTagTypes", "webPublishing", "fileRecoveryPr", "webPublishObjects", "extLst"};

pugi::xml_node child_in_order(pugi::xml_node parent, std::string_view name, const std::vector<std::string_view>& order,
                              bool create = true) {
  if (auto found = parent.child(std::string(name).c_str())) return found;
  if (!create) return {};
  const auto rank = [&](std::string_view n) {
    auto it = std::find(order.begin(), order.end(), n);
    return it == order.end() ? order.size() : static_cast<std::size_t>(it - order.begin());
  };
  const std::size_t mine = rank(name);
  for (auto c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && rank(c.name()) > mine) return parent.insert_child_before(std::string(name).c_str(), c);
  return parent.append_child(std::string(name).c_str());
}

pugi::xml_node local_child(pugi::xml_node parent, std::string_view local) {
  for (auto c : parent.children())
    if (c.type() == pugi::node_element && sheets::local_name(c.name()) == local) return c;
  return {};
}

std::uint32_t attr_u32(pugi::xml_node n, const char* name, std::uint32_t fallback = 0) {
  auto a = n.attribute(name);
  return a ? a.as_uint(fallback) : fallback;
}

void set_count(pugi::xml_node list, const char* child) {
  std::size_t n = 0;
  for (auto c = list.child(child); c; c = c.next_sibling(child)) ++n;
  if (list.attribute("count")) list.attribute("count").set_value(static_cast<unsigned long long>(n));
  else list.append_attribute("count") = static_cast<unsigned long long>(n);
}

struct Part {
  pugi::xml_document doc;
  bool dirty = false;
};

std::string number_shortest(double x) { return fmt::format("{}", x); }

struct Rect {
  std::uint32_t top, left, bottom, right;
};

}  // namespace

struct EditWorkbook::Impl {
  zip::Package package;
  std::map<std::string, std::unique_ptr<Part>> parts;
  std::string workbook_part;
  std::string rels_part;
  std::vector<std::string> new_parts;  // parts that the package does not hold yet
  std::vector<std::string> removed_parts;  // stored names of entries the written package leaves out
  bool cells_removed = false;  // shared strings may have lost their last cell

  struct Sheet {
    std::string name;
    std::string part;
  };

  explicit Impl(zip::Package p) : package(std::move(p)) {}

  std::expected<Part*, std::string> load(const std::string& name) {
    auto it = parts.find(name);
    if (it != parts.end()) return it->second.get();
    auto text = package.read(name);
    if (!text) return std::unexpected(fmt::format("часть {} не прочитана: {}", name, text.error()));
    auto part = std::make_unique<Part>();
    auto ok = part->doc.load_buffer(text->data(), text->size(),
                                    pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata);
    if (!ok) return std::unexpected(fmt::format("часть {} — не XML: {}", name, ok.description()));
    Part* raw = part.get();
    parts.emplace(name, std::move(part));
    return raw;
  }
  Part& get(const std::string& name) {
    auto p = load(name);
    if (!p) throw std::runtime_error(p.error());
    return **p;
  }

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
        std::string t = r.attribute("Target").value();
        if (!t.empty() && t.front() == '/') return t.substr(1);
        const auto slash = workbook_part.rfind('/');
        std::string base = slash == std::string::npos ? "" : workbook_part.substr(0, slash + 1);
        while (t.starts_with("../")) {
          t = t.substr(3);
          base = base.empty() ? "" : base.substr(0, base.rfind('/', base.size() - 2) + 1);
        }
        return base + t;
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
    auto calc = child_in_order(workbook(), "calcPr", kWorkbookOrder);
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

namespace {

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

// Rows and cells without "r" get one, so every later lookup can rely on it.
void number_positions(pugi::xml_node data) {
  std::uint32_t row_no = 0;
  for (auto row : data.children("row")) {
    row_no = row.attribute("r") ? row.attribute("r").as_uint() : row_no + 1;
    if (!row.attribute("r")) row.append_attribute("r") = row_no;
    std::uint32_t col = 0;
    for (auto c : row.children("c")) {
      if (auto ref = c.attribute("r")) {
        auto p = parse_cell_ref(ref.value());
        col = p ? p->second : col + 1;
      } else {
        ++col;
        c.append_attribute("r") = cell_text(row_no, col).c_str();
      }
    }
  }
}

std::uint32_t cell_column(pugi::xml_node c) {
  auto p = parse_cell_ref(c.attribute("r").value());
  return p ? p->second : 0;
}

pugi::xml_node row_node(pugi::xml_node data, std::uint32_t r) {
  pugi::xml_node before;
  for (auto row = data.last_child(); row; row = row.previous_sibling()) {
    if (std::string_view(row.name()) != "row") continue;
    const auto n = row.attribute("r").as_uint();
    if (n == r) return row;
    if (n < r) {
      auto made = data.insert_child_after("row", row);
      made.append_attribute("r") = r;
      return made;
    }
    before = row;
  }
  auto made = before ? data.insert_child_before("row", before) : data.append_child("row");
  made.append_attribute("r") = r;
  return made;
}

pugi::xml_node cell_node(pugi::xml_node data, std::uint32_t r, std::uint32_t col) {
  auto row = row_node(data, r);
  pugi::xml_node before;
  for (auto c = row.last_child(); c; c = c.previous_sibling()) {
    if (std::string_view(c.name()) != "c") continue;
    const auto n = cell_column(c);
    if (n == col) return c;
    if (n < col) {
      auto made = row.insert_child_after("c", c);
      made.append_attribute("r") = cell_text(r, col).c_str();
      return made;
    }
    before = c;
  }
  auto made = before ? row.insert_child_before("c", before) : row.append_child("c");
  made.append_attribute("r") = cell_text(r, col).c_str();
  return made;
}

void clear_content(pugi::xml_node c) {
  while (auto f = c.child("f")) c.remove_child(f);
  while (auto v = c.child("v")) c.remove_child(v);
  while (auto is = c.child("is")) c.remove_child(is);
  c.remove_attribute("t");
}

void set_formula(SheetRef& sheet, pugi::xml_node c, std::string_view text) {
  // The old cached value would be shown by readers that do not recalculate: drop it and have the
  // workbook recalculated on load instead.
  clear_content(c);
  c.append_child("f").text().set(with_file_prefixes(normalize_formula(text)).c_str());
  sheet.book->mark_full_recalculation();
}

void write_cell(SheetRef& sheet, pugi::xml_node c, const json* value, const json* formula) {
  sheet.part->dirty = true;
  if (formula && formula->is_string() && !detail::is_blank(formula->get_ref<const std::string&>())) {
    set_formula(sheet, c, formula->get_ref<const std::string&>());
    return;
  }
  if (value && value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    // "=" followed only by blanks is text, not an empty formula.
    if (s.size() >= 2 && s.front() == '=' && !detail::is_blank(std::string_view(s).substr(1))) {
      set_formula(sheet, c, s);
      return;
    }
  }
  clear_content(c);
  if (!value || value->is_null()) return;
  if (value->is_boolean()) {
    c.append_attribute("t") = "b";
    c.append_child("v").text().set(value->get<bool>() ? "1" : "0");
  } else if (value->is_number()) {
    c.append_child("v").text().set(number_shortest(value->get<double>()).c_str());
  } else {
    const std::string text = value->is_string() ? value->get<std::string>() : value->dump(-1, ' ', false, json::error_handler_t::replace);
    c.append_attribute("t") = "inlineStr";
    auto t = c.append_child("is").append_child("t");
    t.append_attribute("xml:space") = "preserve";
    t.text().set(text.c_str());
  }
}

// ---- argument readers ------------------------------------------------------------------------

std::string cyrillic_free_reason(std::string_view raw) {
  std::string s(detail::trim_unicode(raw));
  s.erase(std::remove(s.begin(), s.end(), '$'), s.end());
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xD0 || b0 == 0xD1 || b0 == 0xD2 || b0 == 0xD3) {
      (void)b1;
      return "буква колонки написана кириллицей — нужна латинская (A, B, C…), например B2";
    }
  }
  const auto digit = s.find_first_of("0123456789");
  if (digit == std::string::npos) return "нет номера строки — нужен вид B2";
  if (digit == 0) return "нет буквы колонки — нужен вид B2; колонки задаются буквами, A — первая";
  if (digit >= 4) return "колонки идут от A до XFD";
  if (s.find_first_not_of("0123456789", digit) != std::string::npos)
    return "это не одна ячейка — нужен вид B2 (диапазон пишется в range как B2:D10)";
  if (s.find_first_not_of('0', digit) == std::string::npos) return "строки нумеруются с 1 (строка 1 — первая)";
  return "нужен вид B2 — латинская буква колонки (A…XFD, A — первая) и номер строки от 1";
}

std::expected<Rect, std::string> edit_range(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(fmt::format("Диапазон «{}» не распознан: нужен вид B2:D10 — две ячейки через двоеточие", text));
  VELORA_TRY(a, edit_cell(text.substr(0, colon)));
  VELORA_TRY(b, edit_cell(text.substr(colon + 1)));
  return Rect{std::min(a->row, b->row), std::min(a->column, b->column), std::max(a->row, b->row),
              std::max(a->column, b->column)};
}

std::string range_text(const Rect& r) { return cell_text(r.top, r.left) + ":" + cell_text(r.bottom, r.right); }

std::expected<Rect, std::string> range_cells(std::string_view text) {
  Rect r;
  if (text.find(':') != std::string_view::npos) {
    VELORA_TRY(rect, edit_range(text));
    r = *rect;
  } else {
    VELORA_TRY(c, edit_cell(text));
    r = Rect{c->row, c->column, c->row, c->column};
  }
  const std::uint64_t count = static_cast<std::uint64_t>(r.bottom - r.top + 1) * (r.right - r.left + 1);
  if (count > 50'000) return std::unexpected(fmt::format("Диапазон {} слишком велик ({} ячеек, потолок {})", text, count, 50000));
  return r;
}

std::optional<std::int64_t> signed_decimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
}

std::expected<std::uint32_t, std::string> index_arg(const json& op, std::uint32_t bound, const char* word) {
  std::optional<std::int64_t> v;
  const json* at = op.contains("at") ? &op["at"] : nullptr;
  if (at) {
    if (at->is_number_unsigned()) v = static_cast<std::int64_t>(std::min<std::uint64_t>(at->get<std::uint64_t>(), INT64_MAX));
    else if (at->is_number_integer()) v = at->get<std::int64_t>();
    else if (at->is_number_float()) {
      const double d = at->get<double>();
      if (std::isfinite(d) && d == std::trunc(d))
        v = d >= 9.2e18 ? INT64_MAX : (d <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(d));
    } else if (at->is_string()) {
      v = signed_decimal(detail::trim_unicode(at->get_ref<const std::string&>()));
    }
  }
  if (v && *v >= 1 && *v <= bound) return static_cast<std::uint32_t>(*v);
  if (v && *v > bound) return std::unexpected(fmt::format("at = {}: на листе Excel всего {} — {} дальше нет", *v, bound, word));
  if (v) return std::unexpected(fmt::format("at = {}: {} нумеруются с 1 (первая — 1), а не с 0", *v, word));
  return std::unexpected(fmt::format("Нужен номер at — целое число от 1 ({}); пришло: {}", word,
                                     at ? at->dump(-1, ' ', false, json::error_handler_t::replace) : "ничего"));
}

std::expected<std::uint32_t, std::string> column_at(const json& op) {
  if (!op.contains("at")) return std::unexpected(std::string("Нужна колонка at: буква («E») или номер (от 1, A = 1)"));
  const json& at = op["at"];
  if (!at.is_string() || signed_decimal(detail::trim_unicode(at.get_ref<const std::string&>())))
    return index_arg(op, kMaxCols, "колонки");
  return column_number(at.get_ref<const std::string&>());
}

std::uint32_t count_arg(const json& op, std::uint32_t cap) {
  if (!op.contains("count")) return 1;
  const json& c = op["count"];
  std::optional<std::uint64_t> v;
  if (c.is_number_unsigned()) v = c.get<std::uint64_t>();
  else if (c.is_number_integer() && c.get<std::int64_t>() >= 0) v = static_cast<std::uint64_t>(c.get<std::int64_t>());
  if (!v) return 1;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*v, 1, cap));
}

std::expected<std::string, std::string> argb(std::string_view raw) {
  std::string s(detail::trim_unicode(raw));
  while (!s.empty() && s.front() == '#') s.erase(0, 1);
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (s.size() == 6) return "FF" + s;
  if (s.size() == 8) return s;
  return std::unexpected(fmt::format("Цвет «{}» — в виде #RRGGBB", raw));
}

std::expected<std::vector<std::uint32_t>, std::string> column_letters(std::string_view text) {
  const auto colon = text.find(':');
  VELORA_TRY(a, column_number(text.substr(0, colon)));
  std::uint32_t b = *a;
  if (colon != std::string_view::npos) {
    VELORA_TRY(second, column_number(text.substr(colon + 1)));
    b = *second;
  }
  std::vector<std::uint32_t> out;
  for (std::uint32_t c = std::min(*a, b); c <= std::max(*a, b); ++c) out.push_back(c);
  return out;
}

std::expected<SheetRef, std::string> sheet_for(Impl& book, const json& op) {
  auto list = book.sheets();
  const json* s = op.contains("sheet") ? &op["sheet"] : nullptr;
  const Impl::Sheet* chosen = nullptr;
  if (s && s->is_string() && !detail::is_blank(s->get_ref<const std::string&>())) {
    for (const auto& sh : list)
      if (sh.name == s->get_ref<const std::string&>()) {
        chosen = &sh;
        break;
      }
    if (!chosen) return std::unexpected(fmt::format("Лист «{}» не найден", s->get<std::string>()));
  } else {
    if (list.empty()) return std::unexpected(std::string("В книге нет листов"));
    chosen = &list.front();
  }
  VELORA_TRY(part, book.load(chosen->part));
  SheetRef ref{&book, chosen->name, chosen->part, *part};
  number_positions(ref.data());
  return ref;
}

std::expected<std::size_t, std::string> write_rows(SheetRef& sheet, std::uint32_t r0, std::uint32_t c0, const json& rows) {
  std::size_t width = 0;
  for (const auto& row : rows)
    if (row.is_array()) width = std::max(width, row.size());
  if (static_cast<std::uint64_t>(c0) + std::max<std::size_t>(width, 1) - 1 > kMaxCols)
    return std::unexpected(fmt::format(
        "Строки не помещаются в лист: начиная с колонки {} в них {} значений, а последняя колонка Excel — XFD",
        column_letter(c0 - 1), width));
  if (static_cast<std::uint64_t>(r0) + std::max<std::size_t>(rows.size(), 1) - 1 > kMaxRows)
    return std::unexpected(fmt::format("Строки не помещаются в лист: со строки {} их {}, а последняя строка Excel — {}",
                                       r0, rows.size(), kMaxRows));
  std::size_t written = 0;
  const auto data = sheet.data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].is_array()) return std::unexpected(std::string("rows — массив массивов значений"));
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      auto c = cell_node(data, r0 + static_cast<std::uint32_t>(i), c0 + static_cast<std::uint32_t>(j));
      write_cell(sheet, c, &rows[i][j], nullptr);
      ++written;
    }
  }
  return written;
}

std::uint32_t highest_row(const SheetRef& sheet) {
  std::uint32_t top = 0;
  for (auto row : sheet.data().children("row"))
    if (row.child("c")) top = std::max(top, row.attribute("r").as_uint());
  return top;
}

// The last row (or column) at or after `at` that an insertion before `at` moves: a row element
// counts even without cells (it carries a height or a style); 0 when nothing moves.
std::uint32_t furthest_at_or_after(const SheetRef& sheet, Axis axis, std::uint32_t at) {
  std::uint32_t last = 0;
  for (auto row : sheet.data().children("row")) {
    if (axis == Axis::Rows) {
      const std::uint32_t r = row.attribute("r").as_uint();
      if (r >= at) last = std::max(last, r);
      continue;
    }
    for (auto c : row.children("c")) {
      const std::uint32_t col = cell_column(c);
      if (col >= at) last = std::max(last, col);
    }
  }
  return last;
}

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
    VELORA_TRY(p, book.load(s.part_name));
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

void set_attr(pugi::xml_node n, const char* name, const char* value) {
  if (!n.attribute(name)) n.append_attribute(name);
  n.attribute(name).set_value(value);
}

void restyle(SheetRef& sheet, const Rect& r, const std::function<std::uint32_t(std::uint32_t)>& derive) {
  const auto data = sheet.data();
  for (std::uint32_t row = r.top; row <= r.bottom; ++row)
    for (std::uint32_t col = r.left; col <= r.right; ++col) {
      auto c = cell_node(data, row, col);
      const std::uint32_t old = attr_u32(c, "s");
      set_attr(c, "s", std::to_string(derive(old)).c_str());
    }
  sheet.part->dirty = true;
}

// ---- shifting rows and columns ---------------------------------------------------------------

// v moved by an insertion (delta > 0 at `at`) or a removal of the block [at, at - delta - 1].
std::uint32_t moved(std::uint32_t v, std::uint32_t at, std::int64_t delta) {
  if (delta > 0) return v >= at ? static_cast<std::uint32_t>(v + delta) : v;
  const std::uint64_t last = static_cast<std::uint64_t>(at) - delta - 1;
  return v > last ? static_cast<std::uint32_t>(v + delta) : v;
}

// The words of a space-separated range list passed through `visit`, rejoined; a word it answers
// nothing for is dropped.
template <class Visit>
std::string map_range_list(std::string_view list, Visit visit) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto space = list.find(' ', pos);
    auto piece = list.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
    pos = space == std::string_view::npos ? list.size() + 1 : space + 1;
    if (piece.empty()) continue;
    std::optional<std::string> word = visit(piece);
    if (word) out += (out.empty() ? "" : " ") + *word;
  }
  return out;
}

std::string shift_range_list(std::string_view list, Axis axis, std::uint32_t at, std::int64_t delta, bool clip) {
  return map_range_list(list, [&](std::string_view piece) -> std::optional<std::string> {
    auto r = EditRange::parse(piece);
    if (!r) return std::string(piece);
    if (clip && delta < 0 && !clamp_range(*r, axis, at, static_cast<std::uint32_t>(-delta))) return std::nullopt;
    auto& s = axis == Axis::Rows ? r->start_row : r->start_col;
    auto& e = axis == Axis::Rows ? r->end_row : r->end_col;
    if (s) s = moved(*s, at, delta);
    if (e) e = moved(*e, at, delta);
    return r->text();
  });
}

// Clips the ranges the sheet keeps outside its cells so neither end lies inside the removed block;
// ranges wholly inside it go.
void prepare_ranges_for_removal(SheetRef& sheet, Axis axis, std::uint32_t at, std::uint32_t count) {
  auto root = sheet.root();
  auto clip_attr = [&](pugi::xml_node n, const char* attr) {
    auto r = EditRange::parse(n.attribute(attr).value());
    if (!r) return true;
    if (!clamp_range(*r, axis, at, count)) return false;
    n.attribute(attr).set_value(r->text().c_str());
    return true;
  };
  if (auto af = root.child("autoFilter"); af && !clip_attr(af, "ref")) root.remove_child(af);
  if (auto merges = root.child("mergeCells")) {
    for (auto m = merges.child("mergeCell"); m;) {
      auto next = m.next_sibling("mergeCell");
      if (!clip_attr(m, "ref")) merges.remove_child(m);
      m = next;
    }
    set_count(merges, "mergeCell");
    if (!merges.child("mergeCell")) root.remove_child(merges);
  }
  for (auto cf = root.child("conditionalFormatting"); cf;) {
    auto next = cf.next_sibling("conditionalFormatting");
    const std::string kept =
        map_range_list(cf.attribute("sqref").value(), [&](std::string_view piece) -> std::optional<std::string> {
          auto r = EditRange::parse(piece);
          if (!r) return std::string(piece);
          if (!clamp_range(*r, axis, at, count)) return std::nullopt;
          return r->text();
        });
    if (kept.empty()) root.remove_child(cf);
    else cf.attribute("sqref").set_value(kept.c_str());
    cf = next;
  }
  auto wb = sheet.book->workbook();
  if (auto names = wb.child("definedNames")) {
    for (auto n = names.child("definedName"); n;) {
      auto next = n.next_sibling("definedName");
      auto address = clamp_defined_name(n.text().get(), sheet.name, axis, at, count);
      if (!address) names.remove_child(n);
      else n.text().set(address->c_str());
      n = next;
    }
    if (!names.child("definedName")) wb.remove_child(names);
    sheet.book->parts[sheet.book->workbook_part]->dirty = true;
  }
  sheet.part->dirty = true;
}

// The sheet's relationships of a kind (its type ends with `kind`), with the parts they lead to.
std::vector<std::pair<pugi::xml_node, std::string>> relations(SheetRef& sheet, std::string_view kind) {
  std::vector<std::pair<pugi::xml_node, std::string>> out;
  auto name = sheet.book->present(Impl::rels_of(sheet.part_name));
  if (!name) return out;
  auto rels = sheet.book->load(*name);
  if (!rels) return out;
  for (auto r : (*rels)->doc.document_element().children("Relationship"))
    if (std::string_view(r.attribute("Type").value()).ends_with(kind))
      out.emplace_back(r, std::string_view(r.attribute("TargetMode").value()) == "External"
                              ? std::string()
                              : sheets::resolve_part(sheet.part_name, r.attribute("Target").value()));
  return out;
}

// Takes the sheet's relationship with this id away, and with it what only it led to.
void unrelate(SheetRef& sheet, std::string_view id) {
  auto name = sheet.book->present(Impl::rels_of(sheet.part_name));
  if (!name || id.empty()) return;
  Part& rels = sheet.book->get(*name);
  auto root = rels.doc.document_element();
  for (auto r : root.children("Relationship"))
    if (id == r.attribute("Id").value()) {
      std::string target;
      if (std::string_view(r.attribute("TargetMode").value()) != "External")
        target = sheets::resolve_part(sheet.part_name, r.attribute("Target").value());
      root.remove_child(r);
      rels.dirty = true;
      if (!target.empty()) sheet.book->drop_unreferenced({target});
      return;
    }
}

const char* relationship_id(pugi::xml_node n) {
  for (auto a : n.attributes())
    if (std::string_view(a.name()).ends_with(":id")) return a.value();
  return "";
}

std::string shift_formula(std::string_view f, std::string_view sheet, bool home, Axis axis, std::uint32_t at,
                          std::int64_t delta);

// A table's list of columns follows columns inserted or deleted inside it (`lo`..`hi`, its columns
// before the change): a new column gets a name no other column has, written into its header cell
// too, as office programs require the two to agree; deleted ones leave the list. A list that does
// not match its range is left as it is.
void fit_table_columns(SheetRef& sheet, pugi::xml_node table, std::uint32_t header_row, std::uint32_t lo,
                       std::uint32_t hi, std::uint32_t at, std::int64_t delta) {
  auto columns = table.child("tableColumns");
  std::vector<pugi::xml_node> list;
  for (auto c : columns.children("tableColumn")) list.push_back(c);
  if (!columns || list.size() != static_cast<std::size_t>(hi - lo + 1)) return;
  if (delta > 0) {
    if (at <= lo || at > hi) return;
    std::uint32_t next_id = 0;
    std::set<std::string> names;
    for (auto c : list) {
      next_id = std::max(next_id, c.attribute("id").as_uint());
      names.insert(detail::unicode_lower(c.attribute("name").value()));
    }
    const bool header = table.attribute("headerRowCount").as_uint(1) != 0;
    for (std::int64_t k = 0; k < delta; ++k) {
      std::string name;
      for (unsigned n = 1;; ++n) {
        name = "Столбец" + std::to_string(n);
        if (names.insert(detail::unicode_lower(name)).second) break;
      }
      auto made = columns.insert_child_before("tableColumn", list[at - lo]);
      made.append_attribute("id") = ++next_id;
      made.append_attribute("name") = name.c_str();
      if (header) {
        const json text = name;
        write_cell(sheet, cell_node(sheet.data(), header_row, static_cast<std::uint32_t>(at + k)), &text, nullptr);
      }
    }
  } else {
    const std::uint64_t last = static_cast<std::uint64_t>(at) - delta - 1;
    for (std::uint32_t col = lo; col <= hi; ++col)
      if (col >= at && col <= last) columns.remove_child(list[col - lo]);
  }
  set_count(columns, "tableColumn");
}

// An autofilter numbers its filtered columns from its own first column: when columns are inserted or
// removed, each filter stays with its column, and the filter of a removed column goes with it.
// Called before the filter's range itself moves.
void renumber_filter_columns(pugi::xml_node filter, std::uint32_t at, std::int64_t delta) {
  auto range = filter ? EditRange::parse(filter.attribute("ref").value()) : std::nullopt;
  if (!range || !range->start_col || !filter.child("filterColumn")) return;
  const std::uint64_t last = delta < 0 ? static_cast<std::uint64_t>(at) - delta - 1 : 0;
  const auto removed = [&](std::uint32_t v) { return delta < 0 && v >= at && v <= last; };
  const std::uint32_t start = *range->start_col;
  const std::uint32_t new_start = removed(start) ? at : moved(start, at, delta);
  for (auto fc = filter.child("filterColumn"); fc;) {
    auto next = fc.next_sibling("filterColumn");
    const std::uint32_t col = start + fc.attribute("colId").as_uint();
    if (removed(col)) filter.remove_child(fc);
    else fc.attribute("colId").set_value(moved(col, at, delta) - new_start);
    fc = next;
  }
}

// Takes anchors out of a drawing, and with them the drawing's relationships (a picture's media, a
// chart and its parts) that no anchor left there uses, and the parts nothing else refers to.
void drop_anchors(Impl& book, const std::string& drawing_name, Part& drawing, const std::vector<pugi::xml_node>& anchors) {
  const auto ids_in = [](pugi::xml_node top, std::set<std::string>& ids) {
    std::vector<pugi::xml_node> todo = {top};
    while (!todo.empty()) {
      auto n = todo.back();
      todo.pop_back();
      for (auto a : n.attributes()) {
        const std::string_view name = a.name();
        if (name.find(':') != std::string_view::npos &&
            (name.ends_with(":id") || name.ends_with(":embed") || name.ends_with(":link") || name.ends_with(":dm") ||
             name.ends_with(":lo") || name.ends_with(":qs") || name.ends_with(":cs")))
          ids.insert(a.value());
      }
      for (auto c : n.children())
        if (c.type() == pugi::node_element) todo.push_back(c);
    }
  };
  std::set<std::string> dropped;
  auto top = drawing.doc.document_element();
  for (auto a : anchors) {
    ids_in(a, dropped);
    top.remove_child(a);
  }
  drawing.dirty = true;
  std::set<std::string> kept;
  ids_in(top, kept);
  auto rels_name = book.present(Impl::rels_of(drawing_name));
  if (!rels_name) return;
  Part& rels = book.get(*rels_name);
  std::vector<std::string> targets;
  auto root = rels.doc.document_element();
  for (auto r = root.child("Relationship"); r;) {
    auto next = r.next_sibling("Relationship");
    const std::string id = r.attribute("Id").value();
    if (dropped.contains(id) && !kept.contains(id)) {
      if (std::string_view(r.attribute("TargetMode").value()) != "External")
        targets.push_back(sheets::resolve_part(drawing_name, r.attribute("Target").value()));
      root.remove_child(r);
      rels.dirty = true;
    }
    r = next;
  }
  if (!targets.empty()) book.drop_unreferenced(targets);
}

// What the sheet keeps about its cells outside the sheet part follows an insertion or a removal:
// comments and their note shapes move with their cells, and those on removed cells go; tables move,
// are clipped below their header, or go when all their rows or columns were removed; hyperlinks of
// removed cells go with their addresses. Nothing of what was removed stays in the package.
void shift_attached(SheetRef& sheet, Axis axis, std::uint32_t at, std::int64_t delta) {
  auto root = sheet.root();
  const std::uint64_t last = delta < 0 ? static_cast<std::uint64_t>(at) - delta - 1 : 0;
  const auto removed = [&](std::uint32_t v) { return delta < 0 && v >= at && v <= last; };

  if (auto links = root.child("hyperlinks")) {
    for (auto h = links.child("hyperlink"); h;) {
      auto next = h.next_sibling("hyperlink");
      if (std::string_view(h.attribute("ref").value()).empty()) {
        const std::string id = relationship_id(h);
        links.remove_child(h);
        bool shared = false;
        for (auto other : links.children("hyperlink")) shared = shared || id == relationship_id(other);
        if (!shared) unrelate(sheet, id);
      }
      h = next;
    }
    if (!links.child("hyperlink")) root.remove_child(links);
  }

  // Comments: the text by cell in the comments part, the note's shape (0-based row and column) in
  // the legacy drawing.
  for (auto& [rel, part_name] : relations(sheet, "/comments")) {
    auto comments = sheet.book->load(part_name);
    if (!comments) continue;
    auto list = (*comments)->doc.document_element().child("commentList");
    for (auto c = list.child("comment"); c;) {
      auto next = c.next_sibling("comment");
      if (auto ref = parse_cell_ref(c.attribute("ref").value())) {
        const std::uint32_t v = axis == Axis::Rows ? ref->first : ref->second;
        if (removed(v)) {
          list.remove_child(c);
        } else {
          const std::uint32_t row = axis == Axis::Rows ? moved(ref->first, at, delta) : ref->first;
          const std::uint32_t col = axis == Axis::Columns ? moved(ref->second, at, delta) : ref->second;
          c.attribute("ref").set_value(cell_text(row, col).c_str());
        }
      }
      c = next;
    }
    (*comments)->dirty = true;
    if (!list.child("comment")) unrelate(sheet, rel.attribute("Id").value());
  }
  for (auto& [rel, part_name] : relations(sheet, "/vmlDrawing")) {
    auto vml = sheet.book->load(part_name);
    if (!vml) continue;  // a drawing that does not read as XML stays as it is
    auto top = (*vml)->doc.document_element();
    bool shapes_left = false;
    for (auto shape = top.first_child(); shape;) {
      auto next = shape.next_sibling();
      if (sheets::local_name(shape.name()) != "shape") {
        shape = next;
        continue;
      }
      auto data = local_child(shape, "ClientData");
      auto row = local_child(data, "Row"), col = local_child(data, "Column");
      if (std::string_view(data.attribute("ObjectType").value()) != "Note" || !row || !col) {
        shapes_left = true;
        shape = next;
        continue;
      }
      auto index = axis == Axis::Rows ? row : col;
      const std::uint32_t v = index.text().as_uint() + 1;
      if (removed(v)) {
        top.remove_child(shape);
      } else {
        const std::int64_t by = static_cast<std::int64_t>(moved(v, at, delta)) - v;
        index.text().set(static_cast<unsigned long long>(v - 1 + by));
        // The box's anchor: left column, offset, top row, offset, right column, offset, bottom row, offset.
        if (auto anchor = local_child(data, "Anchor"); anchor && by != 0) {
          std::vector<long long> n;
          std::stringstream in(anchor.text().get());
          for (std::string item; std::getline(in, item, ',');) n.push_back(std::atoll(item.c_str()));
          if (n.size() == 8) {
            for (std::size_t k : axis == Axis::Rows ? std::vector<std::size_t>{2, 6} : std::vector<std::size_t>{0, 4})
              n[k] = std::max<long long>(0, n[k] + by);
            std::string text;
            for (std::size_t k = 0; k < n.size(); ++k) text += (k ? ", " : "") + std::to_string(n[k]);
            anchor.text().set(text.c_str());
          }
        }
        shapes_left = true;
      }
      shape = next;
    }
    (*vml)->dirty = true;
    if (!shapes_left && std::string_view(rel.attribute("Id").value()) == relationship_id(root.child("legacyDrawing"))) {
      const std::string id = rel.attribute("Id").value();
      root.remove_child(root.child("legacyDrawing"));
      unrelate(sheet, id);
    }
  }

  // Tables: a table whose rows or columns were all removed goes; one below or right of the block
  // moves; one whose header survives is clipped.
  if (auto parts = root.child("tableParts")) {
    for (auto tp = parts.child("tablePart"); tp;) {
      auto next = tp.next_sibling("tablePart");
      const std::string id = relationship_id(tp);
      std::string table_name;
      for (auto& [rel, name] : relations(sheet, "/table"))
        if (id == rel.attribute("Id").value()) table_name = name;
      auto table = table_name.empty() ? std::expected<Part*, std::string>(std::unexpected(std::string()))
                                      : sheet.book->load(table_name);
      auto range = table ? EditRange::parse((*table)->doc.document_element().attribute("ref").value()) : std::nullopt;
      if (!range || !range->start_row || !range->end_row || !range->start_col || !range->end_col) {
        tp = next;
        continue;
      }
      const std::uint32_t lo = axis == Axis::Rows ? *range->start_row : *range->start_col;
      const std::uint32_t hi = axis == Axis::Rows ? *range->end_row : *range->end_col;
      const bool all_gone = delta < 0 && lo >= at && hi <= last;
      const bool untouched_or_moved = delta > 0 ? (lo >= at || hi < at) : (hi < at || lo > last);
      const bool header_kept = axis == Axis::Rows && !removed(lo);
      if (all_gone) {
        parts.remove_child(tp);
        unrelate(sheet, id);
      } else if (untouched_or_moved || header_kept || axis == Axis::Columns) {
        auto t = (*table)->doc.document_element();
        if (axis == Axis::Columns && !untouched_or_moved) {
          fit_table_columns(sheet, t, *range->start_row, lo, hi, at, delta);
          renumber_filter_columns(t.child("autoFilter"), at, delta);
        }
        const auto follow = [&](pugi::xml_node n) {
          if (n && n.attribute("ref"))
            n.attribute("ref").set_value(shift_range_list(n.attribute("ref").value(), axis, at, delta, true).c_str());
        };
        follow(t);
        follow(t.child("autoFilter"));
        follow(t.child("sortState"));
        (*table)->dirty = true;
      }
      tp = next;
    }
    set_count(parts, "tablePart");
    if (!parts.child("tablePart")) root.remove_child(parts);
  }

  // Pictures, charts and shapes anchored to cells move with them; one set to move and size with
  // its cells also grows or shrinks with rows and columns inserted or removed inside it. A corner
  // that lay in removed cells comes to rest at the first cell after them. Absolute ones stay.
  const char* index_name = axis == Axis::Rows ? "row" : "col";
  const char* offset_name = axis == Axis::Rows ? "rowOff" : "colOff";
  for (auto& [rel, part_name] : relations(sheet, "/drawing")) {
    auto drawing = sheet.book->load(part_name);
    if (!drawing) continue;  // a drawing that does not read as XML stays as it is
    std::vector<pugi::xml_node> gone;
    for (auto anchor : (*drawing)->doc.document_element().children()) {
      const auto kind = sheets::local_name(anchor.name());
      const std::string_view edit_as = anchor.attribute("editAs").value();
      if ((kind != "twoCellAnchor" && kind != "oneCellAnchor") || edit_as == "absolute") continue;
      // One that sizes with its cells and lay wholly in the removed ones goes with them (a far
      // corner at the very start of a cell ends the object in the cell before).
      if (delta < 0 && kind == "twoCellAnchor" && edit_as != "oneCell") {
        auto from = local_child(local_child(anchor, "from"), index_name);
        auto to_place = local_child(anchor, "to");
        auto to = local_child(to_place, index_name);
        if (from && to) {
          const std::uint32_t first = from.text().as_uint() + 1;
          std::uint32_t end = to.text().as_uint() + 1;
          if (end > first && local_child(to_place, offset_name).text().as_llong() == 0) --end;
          if (removed(first) && removed(end)) {
            gone.push_back(anchor);
            continue;
          }
        }
      }
      std::optional<std::int64_t> by_from;  // how far the top left corner went
      for (const char* corner : {"from", "to"}) {
        auto place = local_child(anchor, corner);
        auto index = local_child(place, index_name);
        if (!index) continue;
        const std::uint32_t v = index.text().as_uint() + 1;
        std::int64_t now = removed(v) ? at : moved(v, at, delta);
        // One that moves without being sized keeps its extent: its far corner goes as far as the near one.
        if (by_from && edit_as == "oneCell") now = static_cast<std::int64_t>(v) + *by_from;
        if (!by_from) by_from = now - static_cast<std::int64_t>(v);
        if (now == static_cast<std::int64_t>(v)) continue;
        index.text().set(static_cast<unsigned long long>(std::max<std::int64_t>(now, 1) - 1));
        if (removed(v) && !(std::string_view(corner) == "to" && edit_as == "oneCell"))
          local_child(place, offset_name).text().set(0);
        (*drawing)->dirty = true;
      }
    }
    if (!gone.empty()) drop_anchors(*sheet.book, part_name, **drawing, gone);
  }

  // Chart series read their values and labels from ranges: those on this sheet follow the cells.
  auto listed = sheet.book->package.entries();
  if (!listed) return;
  for (const auto& e : *listed) {
    const std::string lower = velora_base::text::ascii_lower(e.name);
    if (!lower.starts_with("xl/charts/chart") || !lower.ends_with(".xml") || !sheet.book->present(e.name)) continue;
    auto chart = sheet.book->load(e.name);
    if (!chart) continue;
    std::vector<pugi::xml_node> todo = {(*chart)->doc.document_element()};
    while (!todo.empty()) {
      auto n = todo.back();
      todo.pop_back();
      if (sheets::local_name(n.name()) == "f") {
        const std::string before = n.text().get();
        const std::string after = shift_formula(before, sheet.name, false, axis, at, delta);
        if (after != before) {
          n.text().set(after.c_str());
          (*chart)->dirty = true;
        }
        continue;
      }
      for (auto c : n.children())
        if (c.type() == pugi::node_element) todo.push_back(c);
    }
  }
}

// The editor's own shift after an insertion or a removal: cells, and every range it knows of.
void shift(SheetRef& sheet, Axis axis, std::uint32_t at, std::int64_t delta) {
  auto data = sheet.data();
  const std::uint64_t last = delta < 0 ? static_cast<std::uint64_t>(at) - delta - 1 : 0;
  auto in_block = [&](std::uint32_t v) { return delta < 0 && v >= at && v <= last; };
  for (auto row = data.child("row"); row;) {
    auto next = row.next_sibling("row");
    const std::uint32_t r = row.attribute("r").as_uint();
    if (axis == Axis::Rows) {
      if (in_block(r)) {
        data.remove_child(row);
      } else {
        const std::uint32_t nr = moved(r, at, delta);
        row.attribute("r").set_value(nr);
        for (auto c : row.children("c")) c.attribute("r").set_value(cell_text(nr, cell_column(c)).c_str());
      }
    } else {
      for (auto c = row.child("c"); c;) {
        auto cn = c.next_sibling("c");
        const std::uint32_t col = cell_column(c);
        if (in_block(col)) row.remove_child(c);
        else c.attribute("r").set_value(cell_text(r, moved(col, at, delta)).c_str());
        c = cn;
      }
      row.remove_attribute("spans");
    }
    row = next;
  }
  auto root = sheet.root();
  auto fix = [&](pugi::xml_node n, const char* attr) {
    if (n && n.attribute(attr))
      n.attribute(attr).set_value(shift_range_list(n.attribute(attr).value(), axis, at, delta, true).c_str());
  };
  fix(root.child("dimension"), "ref");
  if (axis == Axis::Columns) renumber_filter_columns(root.child("autoFilter"), at, delta);
  fix(root.child("autoFilter"), "ref");
  for (auto m : root.child("mergeCells").children("mergeCell")) fix(m, "ref");
  for (auto cf : root.children("conditionalFormatting")) fix(cf, "sqref");
  if (auto dvs = root.child("dataValidations")) {
    for (auto dv = dvs.child("dataValidation"); dv;) {
      auto next = dv.next_sibling("dataValidation");
      fix(dv, "sqref");
      if (std::string_view(dv.attribute("sqref").value()).empty()) dvs.remove_child(dv);
      dv = next;
    }
    set_count(dvs, "dataValidation");
  }
  for (auto h : root.child("hyperlinks").children("hyperlink")) fix(h, "ref");
  if (axis == Axis::Columns) {
    for (auto col = root.child("cols").child("col"); col;) {
      auto next = col.next_sibling("col");
      std::uint32_t lo = attr_u32(col, "min"), hi = attr_u32(col, "max");
      EditRange r;
      r.start_col = lo;
      r.end_col = hi;
      if (delta < 0 && !clamp_range(r, Axis::Columns, at, static_cast<std::uint32_t>(-delta))) {
        root.child("cols").remove_child(col);
      } else {
        col.attribute("min").set_value(moved(*r.start_col, at, delta));
        col.attribute("max").set_value(std::min<std::uint32_t>(moved(*r.end_col, at, delta), kMaxCols));
      }
      col = next;
    }
  }
  shift_attached(sheet, axis, at, delta);
  // Defined names pointing into this sheet move with it.
  auto wb = sheet.book->workbook();
  for (auto n : wb.child("definedNames").children("definedName")) {
    std::string text = n.text().get();
    const auto bang = text.rfind('!');
    if (bang == std::string::npos) continue;
    std::string sheet_part = text.substr(0, bang);
    std::string bare = sheet_part;
    std::erase(bare, '\'');
    if (bare != sheet.name) continue;
    auto r = EditRange::parse(std::string_view(text).substr(bang + 1));
    if (!r) continue;
    auto& s = axis == Axis::Rows ? r->start_row : r->start_col;
    auto& e = axis == Axis::Rows ? r->end_row : r->end_col;
    if (s) s = moved(*s, at, delta);
    if (e) e = moved(*e, at, delta);
    n.text().set((sheet_part + "!" + r->text()).c_str());
    sheet.book->parts[sheet.book->workbook_part]->dirty = true;
  }
  sheet.part->dirty = true;
}


// ---- formulas that follow shifted cells -------------------------------------------------------

bool ref_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80; }

// One cell reference "$B$5" at `i`: its end, or npos.
std::size_t cell_ref_end(std::string_view s, std::size_t i) {
  std::size_t j = i;
  if (j < s.size() && s[j] == '$') ++j;
  const std::size_t letters = j;
  while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
  if (j == letters || j - letters > 3) return std::string_view::npos;
  if (j < s.size() && s[j] == '$') ++j;
  const std::size_t digits = j;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
  if (j == digits) return std::string_view::npos;
  if (j < s.size() && (ref_char(s[j]) || s[j] == '(' || s[j] == '!')) return std::string_view::npos;
  return j;
}

// Where a whole-column ("B:D", "$B:$B") or whole-row ("5:7") reference opening at `i` ends; npos
// when none opens there.
std::size_t line_ref_end(std::string_view s, std::size_t i) {
  const auto end_of = [&](std::size_t j, bool letters) -> std::size_t {
    if (j < s.size() && s[j] == '$') ++j;
    const std::size_t start = j;
    while (j < s.size() && (letters ? std::isalpha(static_cast<unsigned char>(s[j]))
                                    : std::isdigit(static_cast<unsigned char>(s[j]))))
      ++j;
    if (j == start || j - start > (letters ? 3u : 7u)) return std::string_view::npos;
    return j;
  };
  for (const bool letters : {true, false}) {
    const std::size_t first = end_of(i, letters);
    if (first == std::string_view::npos || first >= s.size() || s[first] != ':') continue;
    const std::size_t second = end_of(first + 1, letters);
    if (second == std::string_view::npos) continue;
    if (second < s.size() && (ref_char(s[second]) || s[second] == '(' || s[second] == '!')) continue;
    return second;
  }
  return std::string_view::npos;
}

// Copies the formula's string literal opening at `i` as it stands (an unclosed one to the end);
// answers where the formula goes on.
std::size_t copy_string_literal(std::string_view f, std::size_t i, std::string& out) {
  const auto close = f.find('"', i + 1);
  const std::size_t end = close == std::string_view::npos ? f.size() : close + 1;
  out.append(f.substr(i, end - i));
  return end;
}

// The formula with its references into `sheet` moved by an insertion (delta > 0) or a removal;
// a reference wholly inside a removed block becomes #REF!. Whole rows and columns are left alone.
std::string shift_formula(std::string_view f, std::string_view sheet, bool home, Axis axis, std::uint32_t at,
                          std::int64_t delta) {
  std::string out;
  std::size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    if (c == '"') {
      i = copy_string_literal(f, i, out);
      continue;
    }
    const bool boundary = i == 0 || !ref_char(f[i - 1]);
    if (!boundary && c != '$') {
      out += c;
      ++i;
      continue;
    }
    // An optional sheet part.
    std::size_t start = i;
    std::string named;
    bool has_sheet = false;
    if (c == '\'') {
      std::size_t j = i + 1;
      while (j < f.size()) {
        if (f[j] == '\'' && j + 1 < f.size() && f[j + 1] == '\'') { named += '\''; j += 2; continue; }
        if (f[j] == '\'') break;
        named += f[j++];
      }
      if (j + 1 < f.size() && f[j] == '\'' && f[j + 1] == '!') { has_sheet = true; i = j + 2; }
    } else if (boundary) {
      std::size_t j = i;
      while (j < f.size() && ref_char(f[j])) ++j;
      if (j > i && j < f.size() && f[j] == '!') { named = std::string(f.substr(i, j - i)); has_sheet = true; i = j + 1; }
    }
    std::size_t first_end = cell_ref_end(f, i);
    // Whole rows and columns ("5:7", "B:B") move with their cells too.
    const bool line = first_end == std::string_view::npos && (first_end = line_ref_end(f, i)) != std::string_view::npos;
    if (first_end == std::string_view::npos) {
      if (has_sheet) { out.append(f.substr(start, i - start)); continue; }
      out += c;
      ++i;
      continue;
    }
    std::size_t end = first_end;
    if (!line && end < f.size() && f[end] == ':') {
      const std::size_t second = cell_ref_end(f, end + 1);
      if (second != std::string_view::npos) end = second;
    }
    const std::string_view ref = f.substr(i, end - i);
    out.append(f.substr(start, i - start));
    const bool applies = has_sheet ? named == sheet : home;
    auto range = EditRange::parse(ref);
    if (!applies || !range) {
      out.append(ref);
    } else {
      if (!line && !range->end_col) { range->end_col = range->start_col; range->end_row = range->start_row; range->lock_end_col = range->lock_start_col; range->lock_end_row = range->lock_start_row; }
      const bool single = ref.find(':') == std::string_view::npos;
      const bool across = axis == Axis::Rows ? !range->start_row || !range->end_row : !range->start_col || !range->end_col;
      if (across) {
        out.append(ref);  // whole columns when rows move, whole rows when columns move
      } else if (delta < 0 && !clamp_range(*range, axis, at, static_cast<std::uint32_t>(-delta))) {
        out += "#REF!";
      } else {
        auto& s0 = axis == Axis::Rows ? range->start_row : range->start_col;
        auto& e0 = axis == Axis::Rows ? range->end_row : range->end_col;
        s0 = moved(*s0, at, delta);
        e0 = moved(*e0, at, delta);
        if (single) { range->end_col.reset(); range->end_row.reset(); }
        out += range->text();
      }
    }
    i = end;
  }
  return out;
}

// How a formula names the sheet: bare when it reads as a plain name, else in quotes.
std::string sheet_qualifier(std::string_view name) {
  const bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name.front())) &&
                     std::all_of(name.begin(), name.end(), ref_char) && !parse_cell_ref(name);
  if (plain) return std::string(name);
  std::string quoted = "'";
  for (char ch : name) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  return quoted + "'";
}

// The formula with its references to the sheet `from` (quoted or bare, before "!") naming `to`;
// without `to` (the sheet was deleted) each such reference, address and all, becomes #REF!.
std::string rename_in_formula(std::string_view f, std::string_view from, const std::optional<std::string>& to) {
  std::string out;
  std::size_t i = 0;
  // The qualifier [i, bang) names `from`: write what replaces it and the address after it.
  const auto replace = [&](std::size_t bang) {
    if (to) {
      out += sheet_qualifier(*to);
      i = bang;
      return;
    }
    std::size_t j = bang + 1;
    while (j < f.size() && (std::isalnum(static_cast<unsigned char>(f[j])) || f[j] == '$' || f[j] == ':')) ++j;
    out += "#REF!";
    i = j;
  };
  while (i < f.size()) {
    const char c = f[i];
    if (c == '"') {
      i = copy_string_literal(f, i, out);
      continue;
    }
    // After "]" the name is a sheet of another workbook ("[1]Лист1!A1").
    const bool boundary = i == 0 || (!ref_char(f[i - 1]) && f[i - 1] != ']');
    if (c == '\'' && boundary) {
      std::string named;
      std::size_t j = i + 1;
      while (j < f.size()) {
        if (f[j] == '\'' && j + 1 < f.size() && f[j + 1] == '\'') { named += '\''; j += 2; continue; }
        if (f[j] == '\'') break;
        named += f[j++];
      }
      if (j + 1 < f.size() && f[j] == '\'' && f[j + 1] == '!' && named == from) {
        replace(j + 1);
        continue;
      }
      const std::size_t end = std::min(j + 1, f.size());
      out.append(f.substr(i, end - i));
      i = end;
      continue;
    }
    if (boundary && ref_char(c)) {
      std::size_t j = i;
      while (j < f.size() && ref_char(f[j])) ++j;
      if (j < f.size() && f[j] == '!' && f.substr(i, j - i) == from) {
        replace(j);
        continue;
      }
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// After a rename (`to`) or a deletion of the sheet `from`: formulas of every sheet, the defined
// names and the conditional formats and validations follow the new name, or read #REF! for a
// deleted sheet as the spreadsheet program shows them, so nothing points at a sheet that is gone.
// A formula cell that changed loses its cached value: it was computed from the deleted sheet.
void rename_references(Impl& book, const std::string& from, const std::optional<std::string>& to) {
  bool formulas_changed = false;
  const auto fix = [&](pugi::xml_node n, Part* part) {
    const std::string before = n.text().get();
    if (before.find('!') == std::string::npos) return false;
    const std::string after = rename_in_formula(before, from, to);
    if (after == before) return false;
    n.text().set(after.c_str());
    part->dirty = true;
    return true;
  };
  for (const auto& s : book.sheets()) {
    if (!book.present(s.part)) continue;
    auto part = book.load(s.part);
    if (!part) continue;
    auto root = (*part)->doc.document_element();
    const auto forget_value = [](pugi::xml_node c) {
      while (auto v = c.child("v")) c.remove_child(v);
      c.remove_attribute("t");
    };
    std::set<std::string> shared;  // shared formulas whose master changed: their cells too
    for (auto row : root.child("sheetData").children("row"))
      for (auto c : row.children("c"))
        if (auto f = c.child("f"); f && fix(f, *part) && !to) {
          forget_value(c);
          if (std::string_view(f.attribute("t").value()) == "shared") shared.insert(f.attribute("si").value());
          formulas_changed = true;
        }
    if (!shared.empty())
      for (auto row : root.child("sheetData").children("row"))
        for (auto c : row.children("c"))
          if (auto f = c.child("f"); f && std::string_view(f.attribute("t").value()) == "shared" &&
                                     shared.contains(f.attribute("si").value()))
            forget_value(c);
    for (auto cf : root.children("conditionalFormatting"))
      for (auto rule : cf.children("cfRule"))
        for (auto f : rule.children("formula")) fix(f, *part);
    for (auto dv : root.child("dataValidations").children("dataValidation")) {
      fix(dv.child("formula1"), *part);
      fix(dv.child("formula2"), *part);
    }
  }
  for (auto n : book.workbook().child("definedNames").children("definedName"))
    fix(n, book.parts[book.workbook_part].get());
  if (formulas_changed) book.mark_full_recalculation();
  // A renamed sheet's charts and pivot caches keep reading it. A chart elsewhere that read a deleted
  // sheet reads #REF! there and loses the values it kept from it: the user deleted that data.
  auto listed = book.package.entries();
  if (!listed) return;
  for (const auto& e : *listed) {
    const std::string lower = velora_base::text::ascii_lower(e.name);
    const bool chart = lower.starts_with("xl/charts/chart") && lower.ends_with(".xml");
    const bool cache = lower.starts_with("xl/pivotcache/pivotcachedefinition") && lower.ends_with(".xml");
    if ((!chart && !cache) || !book.present(e.name)) continue;
    auto part = book.load(e.name);
    if (!part) continue;
    std::vector<pugi::xml_node> todo = {(*part)->doc.document_element()}, stale;
    while (!todo.empty()) {
      auto n = todo.back();
      todo.pop_back();
      if (chart && sheets::local_name(n.name()) == "f" && fix(n, *part) && !to)
        for (auto kept : n.parent().children())
          if (sheets::local_name(kept.name()).ends_with("Cache")) stale.push_back(kept);
      if (cache && to && sheets::local_name(n.name()) == "worksheetSource" && from == n.attribute("sheet").value()) {
        n.attribute("sheet").set_value(to->c_str());
        (*part)->dirty = true;
      }
      for (auto c : n.children())
        if (c.type() == pugi::node_element) todo.push_back(c);
    }
    for (auto n : stale) n.parent().remove_child(n);
  }
}

void shift_formulas(Impl& book, const std::string& sheet_name, const std::string& sheet_part, Axis axis,
                    std::uint32_t at, std::int64_t delta) {
  for (const auto& s : book.sheets()) {
    auto part = book.load(s.part);
    if (!part) continue;
    const bool home = s.part == sheet_part;
    bool changed = false;
    for (auto row : (*part)->doc.document_element().child("sheetData").children("row"))
      for (auto c : row.children("c"))
        if (auto fn = c.child("f")) {
          const std::string before = fn.text().get();
          const std::string after = shift_formula(before, sheet_name, home, axis, at, delta);
          if (after != before) { fn.text().set(after.c_str()); changed = true; }
          if (home && fn.attribute("ref")) {
            const std::string r = shift_range_list(fn.attribute("ref").value(), axis, at, delta, true);
            if (r != fn.attribute("ref").value()) { fn.attribute("ref").set_value(r.c_str()); changed = true; }
          }
        }
    if (changed) {
      (*part)->dirty = true;
      book.mark_full_recalculation();
    }
  }
}

// ---- sheets ----------------------------------------------------------------------------------

// The names spreadsheet programs refuse (they call such a file damaged), in the words create_xlsx
// answers with for the same names. `current`: the sheet being renamed, which may keep its name
// in another case.
std::expected<void, std::string> check_sheet_name(Impl& book, const std::string& name, const std::string* current) {
  std::size_t characters = 0;
  for (const unsigned char c : name) characters += (c & 0xC0) != 0x80;
  if (characters > 31) return std::unexpected(std::string("Worksheet name exceeds Excel's limit of 31 characters."));
  if (name.find_first_of("[]:*?/\\") != std::string::npos)
    return std::unexpected(std::string("Worksheet name cannot contain invalid characters: '[ ] : * ? / \\'"));
  if (!name.empty() && (name.front() == '\'' || name.back() == '\''))
    return std::unexpected(std::string("Worksheet name cannot start or end with an apostrophe."));
  const std::string folded = detail::unicode_lower(name);
  for (const auto& s : book.sheets()) {
    if (current && s.name == *current) continue;
    if (detail::unicode_lower(s.name) == folded) return std::unexpected(std::string("Worksheet name is already in use."));
  }
  return {};
}

std::expected<void, std::string> add_sheet(Impl& book, const std::string& name) {
  if (auto fit = check_sheet_name(book, name, nullptr); !fit) return fit;
  std::string part;
  for (int n = 1;; ++n) {
    part = fmt::format("xl/worksheets/sheet{}.xml", n);
    if (!book.package.find(part) && !book.parts.contains(part)) break;
  }
  auto doc = std::make_unique<Part>();
  doc->doc.load_string(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheetData/></worksheet>",
      pugi::parse_default | pugi::parse_declaration);
  doc->dirty = true;
  book.parts.emplace(part, std::move(doc));
  book.new_parts.push_back(part);

  auto rels = book.rels();
  std::string rid;
  for (int n = 1;; ++n) {
    rid = fmt::format("rId{}", n);
    bool used = false;
    for (auto r : rels.children("Relationship")) used = used || rid == r.attribute("Id").value();
    if (!used) break;
  }
  auto rel = rels.append_child("Relationship");
  rel.append_attribute("Id") = rid.c_str();
  rel.append_attribute("Type") = kWorksheetRel;
  const auto slash = book.workbook_part.rfind('/');
  const std::string base = slash == std::string::npos ? "" : book.workbook_part.substr(0, slash + 1);
  rel.append_attribute("Target") = (part.starts_with(base) ? part.substr(base.size()) : "/" + part).c_str();
  book.parts[book.rels_part]->dirty = true;

  auto& types = book.get("[Content_Types].xml");
  auto o = types.doc.document_element().append_child("Override");
  o.append_attribute("PartName") = ("/" + part).c_str();
  o.append_attribute("ContentType") = kWorksheetType;
  types.dirty = true;

  auto wb = book.workbook();
  const std::string rid_name = book.rid_attr_name();
  if (rid_name == "r:id" && !wb.attribute("xmlns:r"))
    wb.append_attribute("xmlns:r") = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  auto sheets = child_in_order(wb, "sheets", kWorkbookOrder);
  std::uint32_t id = 0;
  for (auto s : sheets.children("sheet")) id = std::max(id, attr_u32(s, "sheetId"));
  auto s = sheets.append_child("sheet");
  s.append_attribute("name") = name.c_str();
  s.append_attribute("sheetId") = id + 1;
  s.append_attribute(rid_name.c_str()) = rid.c_str();
  book.parts[book.workbook_part]->dirty = true;
  return {};
}

// The document properties list the sheet names, and the names of ranges scoped to a sheet
// ("Лист1!Print_Area"), as titles grouped under headings with counts. A deleted sheet's titles go
// (a heading left with none goes too), a renamed sheet's follow the new name. Properties that do not
// add up are left as they are.
void retitle(Impl& book, const std::string& old_name, const std::optional<std::string>& new_name) {
  auto root_rels = book.present("_rels/.rels");
  if (!root_rels) return;
  auto rels = book.load(*root_rels);
  if (!rels) return;
  std::optional<std::string> app;
  for (auto r : (*rels)->doc.document_element().children("Relationship"))
    if (std::string_view(r.attribute("Type").value()).ends_with("/extended-properties"))
      app = book.present(sheets::resolve_part("", r.attribute("Target").value()));
  if (!app) return;
  auto part = book.load(*app);
  if (!part) return;
  auto props = (*part)->doc.document_element();
  auto titles = local_child(local_child(props, "TitlesOfParts"), "vector");
  auto pairs = local_child(local_child(props, "HeadingPairs"), "vector");
  if (!titles || !pairs) return;
  struct Group {
    pugi::xml_node heading, counted, count;
    long long n;
  };
  std::vector<Group> groups;
  std::vector<pugi::xml_node> variants;
  for (auto c : pairs.children())
    if (c.type() == pugi::node_element) variants.push_back(c);
  if (variants.size() % 2 != 0) return;
  long long total = 0;
  for (std::size_t i = 0; i < variants.size(); i += 2) {
    auto count = local_child(variants[i + 1], "i4");
    if (!count) return;
    groups.push_back({variants[i], variants[i + 1], count, count.text().as_llong(-1)});
    if (groups.back().n < 0) return;
    total += groups.back().n;
  }
  std::vector<pugi::xml_node> items;
  for (auto c : titles.children())
    if (c.type() == pugi::node_element) items.push_back(c);
  if (total != static_cast<long long>(items.size())) return;

  const auto quoted = [](const std::string& n) {
    std::string q = "'";
    for (char ch : n) q += ch == '\'' ? std::string("''") : std::string(1, ch);
    return q + "'";
  };
  const auto needs_quotes = [](const std::string& n) {
    return std::any_of(n.begin(), n.end(), [](char ch) {
      const auto u = static_cast<unsigned char>(ch);
      return u < 0x80 && !std::isalnum(u) && ch != '_' && ch != '.';
    });
  };
  bool changed = false;
  std::size_t at = 0;
  for (auto& group : groups) {
    const long long n = group.n;
    for (long long k = 0; k < n; ++k) {
      auto item = items[at++];
      const std::string text = item.text().get();
      std::string rest;
      bool mine = text == old_name;
      for (const std::string& prefix : {old_name + "!", quoted(old_name) + "!"})
        if (!mine && text.starts_with(prefix)) {
          mine = true;
          rest = text.substr(prefix.size() - 1);
        }
      if (!mine) continue;
      changed = true;
      if (new_name) {
        item.text().set(rest.empty() ? new_name->c_str()
                                     : ((needs_quotes(*new_name) ? quoted(*new_name) : *new_name) + rest).c_str());
      } else {
        titles.remove_child(item);
        --group.n;
      }
    }
  }
  if (!changed) return;
  std::size_t left = 0, kept_variants = 0;
  for (auto& group : groups) {
    if (group.n == 0 && !new_name) {
      pairs.remove_child(group.heading);
      pairs.remove_child(group.counted);
      continue;
    }
    group.count.text().set(group.n);
    left += static_cast<std::size_t>(group.n);
    kept_variants += 2;
  }
  if (auto size = titles.attribute("size")) size.set_value(static_cast<unsigned long long>(left));
  if (auto size = pairs.attribute("size")) size.set_value(static_cast<unsigned long long>(kept_variants));
  (*part)->dirty = true;
}

// A pivot cache the workbook lists but no pivot table left in the package reads from (its tables
// went with a deleted sheet) leaves the package with its records: it holds a copy of the data.
// One a pivot table elsewhere still reads stays, as that table works from it.
void drop_unused_pivot_caches(Impl& book) {
  auto wb = book.workbook();
  auto caches = wb.child("pivotCaches");
  if (!caches) return;
  auto listed = book.package.entries();
  if (!listed) return;
  std::set<std::string> used;
  for (const auto& e : *listed) {
    const std::string lower = velora_base::text::ascii_lower(e.name);
    if (!lower.starts_with("xl/pivottables/") || !lower.ends_with(".xml") || !book.present(e.name)) continue;
    auto related = book.referenced_by(e.name);
    if (!related) return;  // relationships that cannot be read: everything stays
    used.insert(related->begin(), related->end());
  }
  const std::string rid_name = book.rid_attr_name();
  std::vector<std::string> gone;
  auto rels = book.rels();
  for (auto c = caches.child("pivotCache"); c;) {
    auto next = c.next_sibling("pivotCache");
    const std::string rid = relationship_id(c);
    const std::string target = book.target_of(rid);
    auto stored = book.present(target);
    if (!target.empty() && (!stored || !used.contains(*stored))) {
      caches.remove_child(c);
      for (auto r = rels.child("Relationship"); r; r = r.next_sibling("Relationship"))
        if (rid == r.attribute("Id").value()) {
          rels.remove_child(r);
          break;
        }
      book.parts[book.rels_part]->dirty = true;
      book.parts[book.workbook_part]->dirty = true;
      if (stored) gone.push_back(*stored);
    }
    c = next;
  }
  if (!caches.child("pivotCache")) wb.remove_child(caches);
  if (!gone.empty()) book.drop_unreferenced(gone);
}

bool delete_sheet(Impl& book, const std::string& name) {
  auto wb = book.workbook();
  auto sheets = wb.child("sheets");
  const std::string rid_name = book.rid_attr_name();
  bool removed = false;
  int index = 0;
  std::vector<std::string> gone;  // the removed sheets' parts
  for (auto s = sheets.child("sheet"); s;) {
    auto next = s.next_sibling("sheet");
    if (name == s.attribute("name").value()) {
      const std::string rid = s.attribute(rid_name.c_str()).value();
      gone.push_back(book.target_of(rid));
      sheets.remove_child(s);
      removed = true;
      // Its relationship and the names scoped to it go; the part itself is left out when saving.
      auto rels = book.rels();
      for (auto r = rels.child("Relationship"); r; r = r.next_sibling("Relationship"))
        if (rid == r.attribute("Id").value()) {
          rels.remove_child(r);
          break;
        }
      book.parts[book.rels_part]->dirty = true;
      for (auto n = wb.child("definedNames").child("definedName"); n;) {
        auto nn = n.next_sibling("definedName");
        if (auto local = n.attribute("localSheetId")) {
          const int l = local.as_int();
          if (l == index) wb.child("definedNames").remove_child(n);
          else if (l > index) local.set_value(l - 1);
        }
        n = nn;
      }
    } else {
      ++index;
    }
    s = next;
  }
  if (removed) {
    if (auto names = wb.child("definedNames"); names && !names.child("definedName")) wb.remove_child(names);
    for (auto v : wb.child("bookViews").children("workbookView")) {
      v.remove_attribute("activeTab");
      v.remove_attribute("firstSheet");
    }
    book.parts[book.workbook_part]->dirty = true;
    // The calculation chain lists the removed sheet's formula cells by sheet id; a stale chain is a
    // damaged file to the spreadsheet program, and it rebuilds a missing one by itself.
    auto rels = book.rels();
    for (auto r = rels.child("Relationship"); r;) {
      auto next = r.next_sibling("Relationship");
      if (std::string_view(r.attribute("Type").value()).ends_with("/calcChain")) {
        gone.push_back(book.target_of(r.attribute("Id").value()));
        rels.remove_child(r);
      }
      r = next;
    }
    // The user deleted the sheet's data: nothing of it may travel on inside the file, neither the
    // sheet's part nor the comments, drawings, tables and settings only it referred to.
    book.drop_unreferenced(gone);
    drop_unused_pivot_caches(book);
    rename_references(book, name, std::nullopt);
    retitle(book, name, std::nullopt);
    book.cells_removed = true;
  }
  return removed;
}

// Shared strings no cell uses any more (their cells were deleted with a sheet, rows or columns) are
// taken out of the string table and the remaining cells renumbered, so a deleted value does not
// travel on inside the file. The table is left as it is when something could refer to it in a way
// not looked at here (revision logs, external links), or when a sheet or an index cannot be read.
void drop_unused_strings(Impl& book) {
  std::string table_name;
  for (auto r : book.rels().children("Relationship")) {
    const std::string_view type = r.attribute("Type").value();
    if (type.ends_with("/revisionHeaders") || type.ends_with("/externalLink")) return;
    if (type.ends_with("/sharedStrings")) table_name = book.target_of(r.attribute("Id").value());
  }
  auto stored = book.present(table_name);
  if (!stored) return;
  auto table_part = book.load(*stored);
  if (!table_part) return;
  auto table = (*table_part)->doc.document_element();
  std::vector<pugi::xml_node> items;
  for (auto si : table.children("si")) items.push_back(si);

  struct Use {
    pugi::xml_node value;
    std::size_t index;
    Part* part;
  };
  std::vector<Use> uses;
  std::vector<bool> used(items.size(), false);
  for (const auto& sheet : book.sheets()) {
    if (!book.present(sheet.part)) continue;
    auto part = book.load(sheet.part);
    if (!part) return;
    for (auto row : (*part)->doc.document_element().child("sheetData").children("row"))
      for (auto c : row.children("c")) {
        if (std::string_view(c.attribute("t").value()) != "s") continue;
        auto v = c.child("v");
        if (!v) continue;
        std::string_view digits = v.text().get();
        while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
        while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
        std::size_t index = 0;
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
        for (char d : digits) index = index * 10 + static_cast<std::size_t>(d - '0');
        if (index >= items.size()) return;
        used[index] = true;
        uses.push_back({v, index, *part});
      }
  }
  if (std::all_of(used.begin(), used.end(), [](bool u) { return u; })) return;
  std::vector<std::size_t> renumbered(items.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (used[i]) renumbered[i] = next++;
    else table.remove_child(items[i]);
  }
  for (const auto& use : uses)
    if (renumbered[use.index] != use.index) {
      use.value.text().set(static_cast<unsigned long long>(renumbered[use.index]));
      use.part->dirty = true;
    }
  if (auto unique = table.attribute("uniqueCount")) unique.set_value(static_cast<unsigned long long>(next));
  if (auto count = table.attribute("count")) count.set_value(static_cast<unsigned long long>(uses.size()));
  (*table_part)->dirty = true;
}

std::expected<std::string, std::string> required(const json& op, const char* key) { return args::string_arg(op, key); }

}  // namespace

// ---- public pieces -------------------------------------------------------------------------------

std::expected<EditCell, std::string> edit_cell(std::string_view text) {
  if (auto p = parse_cell_ref(text)) {
    if (p->second > kMaxCols)
      return std::unexpected(fmt::format("Ячейка «{}» за пределами листа Excel: последняя колонка — XFD", text));
    if (p->first > kMaxRows)
      return std::unexpected(fmt::format("Ячейка «{}» за пределами листа Excel: последняя строка — {}", text, kMaxRows));
    return EditCell{p->first, p->second};
  }
  return std::unexpected(fmt::format("Ячейка «{}» не распознана: {}", text, cyrillic_free_reason(text)));
}

EditWorkbook::EditWorkbook() = default;
EditWorkbook::~EditWorkbook() = default;

std::expected<std::unique_ptr<EditWorkbook>, std::string> EditWorkbook::open(const std::string& path) {
  VELORA_TRY(package, zip::Package::open(path));
  std::unique_ptr<EditWorkbook> book(new EditWorkbook());
  book->impl_ = std::make_unique<Impl>(std::move(*package));
  Impl& impl = *book->impl_;
  impl.workbook_part = "xl/workbook.xml";
  if (auto root_rels = impl.load("_rels/.rels")) {
    for (auto r : (*root_rels)->doc.document_element().children("Relationship"))
      if (std::string_view(r.attribute("Type").value()).ends_with("/officeDocument")) {
        std::string t = r.attribute("Target").value();
        impl.workbook_part = t.starts_with("/") ? t.substr(1) : t;
      }
  }
  if (auto stored = impl.package.find(impl.workbook_part)) impl.workbook_part = *stored;
  else return std::unexpected(std::string("в пакете нет книги xl/workbook.xml — это не книга xlsx"));
  const auto slash = impl.workbook_part.rfind('/');
  impl.rels_part = (slash == std::string::npos ? "" : impl.workbook_part.substr(0, slash + 1)) + "_rels/" +
                   impl.workbook_part.substr(slash + 1) + ".rels";
  for (const std::string& needed : {impl.workbook_part, impl.rels_part, std::string("[Content_Types].xml")})
    if (auto p = impl.load(needed); !p) return std::unexpected(p.error());
  if (std::string_view(impl.workbook().name()) != "workbook")
    return std::unexpected(std::string("главная часть пакета — не книга xlsx"));
  return book;
}

std::vector<std::string> EditWorkbook::sheet_names() const {
  std::vector<std::string> out;
  for (const auto& s : impl_->sheets()) out.push_back(s.name);
  return out;
}

std::expected<void, std::string> EditWorkbook::save(const std::string& source, const std::string& target) {
  if (impl_->cells_removed) drop_unused_strings(*impl_);
  std::vector<zip::NewEntry> changes;
  for (auto& [name, part] : impl_->parts) {
    if (!part->dirty) continue;
    std::ostringstream out;
    part->doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    changes.push_back({name, out.str()});
  }
  return zip::rewrite(source, target, changes, impl_->removed_parts);
}

std::expected<std::string, std::string> apply_operation(EditWorkbook& workbook, const json& op) {
  Impl& book = workbook.impl();
  if (!op.is_object() || !op.contains("op") || !op["op"].is_string())
    return std::unexpected(std::string("У операции нет поля op"));
  const std::string name = op["op"].get<std::string>();

  if (name == "set_cell") {
    VELORA_TRY(text, required(op, "cell"));
    VELORA_TRY(cell, edit_cell(*text));
    VELORA_TRY(sheet, sheet_for(book, op));
    const json* value = op.contains("value") ? &op["value"] : nullptr;
    const json* formula = op.contains("formula") ? &op["formula"] : nullptr;
    write_cell(*sheet, cell_node(sheet->data(), cell->row, cell->column), value, formula);
    return "set_cell " + cell_text(cell->row, cell->column);
  }
  if (name == "set_range" || name == "append_rows") {
    const bool append = name == "append_rows";
    std::string start;
    EditCell at{1, 1};
    if (!append) {
      VELORA_TRY(text, required(op, "start"));
      VELORA_TRY(cell, edit_cell(*text));
      start = *text;
      at = *cell;
    }
    if (!op.contains("rows") || !op["rows"].is_array())
      return std::unexpected(fmt::format("{}: нужен массив rows", name));
    if (append && op.contains("start_column") && op["start_column"].is_string()) {
      VELORA_TRY(c, column_number(op["start_column"].get_ref<const std::string&>()));
      at.column = *c;
    }
    VELORA_TRY(sheet, sheet_for(book, op));
    if (append) at.row = highest_row(*sheet) + 1;
    VELORA_TRY(written, write_rows(*sheet, at.row, at.column, op["rows"]));
    if (append) return fmt::format("append_rows: {} строк со строки {} ({} ячеек)", op["rows"].size(), at.row, *written);
    return fmt::format("set_range от {}: {} ячеек", start, *written);
  }
  if (name == "insert_rows" || name == "delete_rows" || name == "insert_columns" || name == "delete_columns") {
    const bool rows = name.ends_with("rows");
    const bool remove = name.starts_with("delete");
    VELORA_TRY(at, rows ? index_arg(op, kMaxRows, "строки") : column_at(op));
    const std::uint32_t count = count_arg(op, rows ? 10'000 : 1'000);
    VELORA_TRY(sheet, sheet_for(book, op));
    const Axis axis = rows ? Axis::Rows : Axis::Columns;
    if (!remove) {
      // Cells pushed past the sheet's last row or column make a file spreadsheet programs call
      // damaged (and drop those cells): refuse, as writing rows beyond the edge is refused.
      const std::uint32_t last = furthest_at_or_after(*sheet, axis, *at);
      if (last != 0 && static_cast<std::uint64_t>(last) + count > (rows ? kMaxRows : kMaxCols)) {
        if (rows)
          return std::unexpected(fmt::format(
              "Строки не помещаются в лист: занятая строка {} сдвинется на {}, а последняя строка Excel — {}", last,
              count, kMaxRows));
        return std::unexpected(fmt::format(
            "Колонки не помещаются в лист: занятая колонка {} сдвинется на {}, а последняя колонка Excel — XFD",
            column_letter(last - 1), count));
      }
    }
    if (remove) {
      prepare_ranges_for_removal(*sheet, axis, *at, count);
      book.cells_removed = true;
    }
    const std::int64_t delta = remove ? -static_cast<std::int64_t>(count) : count;
    shift(*sheet, axis, *at, delta);
    shift_formulas(book, sheet->name, sheet->part_name, axis, *at, delta);
    if (name == "insert_rows") return fmt::format("insert_rows: {} строк перед строкой {}", count, *at);
    if (name == "delete_rows") return fmt::format("delete_rows: {} строк со строки {}", count, *at);
    if (name == "insert_columns") return fmt::format("insert_columns: {} колонок перед колонкой {}", count, column_letter(*at - 1));
    return fmt::format("delete_columns: {} колонок с колонки {}", count, column_letter(*at - 1));
  }
  if (name == "set_number_format") {
    VELORA_TRY(range, required(op, "range"));
    VELORA_TRY(format, required(op, "format"));
    VELORA_TRY(rect, range_cells(*range));
    VELORA_TRY(sheet, sheet_for(book, op));
    VELORA_TRY(styles, Styles::open(book));
    const std::uint32_t id = styles->number_format(*format);
    restyle(*sheet, *rect, [&](std::uint32_t xf) {
      return styles->derive(xf, "fmt", [&](pugi::xml_node n) {
        set_attr(n, "numFmtId", std::to_string(id).c_str());
        set_attr(n, "applyNumberFormat", "1");
      });
    });
    return fmt::format("set_number_format {} → {}", *range, *format);
  }
  if (name == "set_style") {
    VELORA_TRY(range, required(op, "range"));
    VELORA_TRY(rect, range_cells(*range));
    auto flag = [&](const char* key) -> std::optional<bool> {
      if (op.contains(key) && op[key].is_boolean()) return op[key].get<bool>();
      return std::nullopt;
    };
    const auto bold = flag("bold"), italic = flag("italic"), wrap = flag("wrap");
    std::optional<double> size;
    if (op.contains("size") && op["size"].is_number()) size = op["size"].get<double>();
    std::optional<std::string> fill, font_color;
    if (op.contains("fill") && op["fill"].is_string()) {
      VELORA_TRY(c, argb(op["fill"].get_ref<const std::string&>()));
      fill = *c;
    }
    if (op.contains("font_color") && op["font_color"].is_string()) {
      VELORA_TRY(c, argb(op["font_color"].get_ref<const std::string&>()));
      font_color = *c;
    }
    VELORA_TRY(sheet, sheet_for(book, op));
    VELORA_TRY(styles, Styles::open(book));
    const bool font_change = bold || italic || size || font_color;
    std::map<std::uint32_t, std::uint32_t> new_font, new_fill;
    restyle(*sheet, *rect, [&](std::uint32_t xf) {
      return styles->derive(xf, "style", [&](pugi::xml_node n) {
        if (font_change) {
          const std::uint32_t old = attr_u32(n, "fontId");
          auto it = new_font.find(old);
          if (it == new_font.end()) {
            auto fonts = styles->list("fonts");
            auto base = styles->nth(fonts, "font", old);
            const std::uint32_t made = styles->append(fonts, "font", base);
            auto font = styles->nth(fonts, "font", made);
            if (!base) {
              child_in_order(font, "sz", kFontOrder).append_attribute("val") = 11;
              child_in_order(font, "name", kFontOrder).append_attribute("val") = "Calibri";
            }
            auto toggle = [&](const char* tag, std::optional<bool> on) {
              if (!on) return;
              if (*on) set_attr(child_in_order(font, tag, kFontOrder), "val", "1");
              else if (auto t = font.child(tag)) font.remove_child(t);
            };
            toggle("b", bold);
            toggle("i", italic);
            if (size) set_attr(child_in_order(font, "sz", kFontOrder), "val", number_shortest(*size).c_str());
            if (font_color) {
              auto color = child_in_order(font, "color", kFontOrder);
              while (color.first_attribute()) color.remove_attribute(color.first_attribute());
              color.append_attribute("rgb") = font_color->c_str();
            }
            it = new_font.emplace(old, made).first;
          }
          set_attr(n, "fontId", std::to_string(it->second).c_str());
          set_attr(n, "applyFont", "1");
        }
        if (fill) {
          const std::uint32_t old = attr_u32(n, "fillId");
          auto it = new_fill.find(old);
          if (it == new_fill.end()) {
            auto fills = styles->list("fills");
            const std::uint32_t made = styles->append(fills, "fill", {});
            auto p = styles->nth(fills, "fill", made).append_child("patternFill");
            p.append_attribute("patternType") = "solid";
            p.append_child("fgColor").append_attribute("rgb") = fill->c_str();
            p.append_child("bgColor").append_attribute("indexed") = 64;
            it = new_fill.emplace(old, made).first;
          }
          set_attr(n, "fillId", std::to_string(it->second).c_str());
          set_attr(n, "applyFill", "1");
        }
        if (wrap) {
          auto al = n.child("alignment") ? n.child("alignment") : n.prepend_child("alignment");
          set_attr(al, "wrapText", *wrap ? "1" : "0");
          set_attr(n, "applyAlignment", "1");
        }
      });
    });
    return fmt::format("set_style {}", *range);
  }
  if (name == "set_column_width") {
    VELORA_TRY(column, required(op, "column"));
    if (!op.contains("width") || !op["width"].is_number() || !(op["width"].get<double>() > 0))
      return std::unexpected(std::string("Нужна ширина width > 0"));
    const double width = op["width"].get<double>();
    VELORA_TRY(columns, column_letters(*column));
    VELORA_TRY(sheet, sheet_for(book, op));
    auto cols = child_in_order(sheet->root(), "cols", kSheetOrder);
    for (std::uint32_t c : *columns) {
      pugi::xml_node hit, before;
      for (auto col : cols.children("col")) {
        if (attr_u32(col, "min") <= c && c <= attr_u32(col, "max")) hit = col;
        if (!before && attr_u32(col, "min") > c) before = col;
      }
      if (hit) {
        const std::uint32_t lo = attr_u32(hit, "min"), hi = attr_u32(hit, "max");
        if (lo < c) {
          auto left = cols.insert_copy_before(hit, hit);
          left.attribute("max").set_value(c - 1);
        }
        if (hi > c) {
          auto right = cols.insert_copy_after(hit, hit);
          right.attribute("min").set_value(c + 1);
        }
        hit.attribute("min").set_value(c);
        hit.attribute("max").set_value(c);
      } else {
        hit = before ? cols.insert_child_before("col", before) : cols.append_child("col");
        hit.append_attribute("min") = c;
        hit.append_attribute("max") = c;
      }
      set_attr(hit, "width", number_shortest(width).c_str());
      set_attr(hit, "customWidth", "1");
    }
    sheet->part->dirty = true;
    return fmt::format("set_column_width {} = {}", *column, number_shortest(width));
  }
  if (name == "autofilter" || name == "merge") {
    VELORA_TRY(text, required(op, "range"));
    VELORA_TRY(rect, edit_range(*text));
    VELORA_TRY(sheet, sheet_for(book, op));
    const std::string ref = range_text(*rect);
    if (name == "autofilter") {
      if (auto old = sheet->root().child("autoFilter")) sheet->root().remove_child(old);
      child_in_order(sheet->root(), "autoFilter", kSheetOrder).append_attribute("ref") = ref.c_str();
    } else {
      auto merges = child_in_order(sheet->root(), "mergeCells", kSheetOrder);
      merges.append_child("mergeCell").append_attribute("ref") = ref.c_str();
      set_count(merges, "mergeCell");
    }
    sheet->part->dirty = true;
    return fmt::format("{} {}", name, ref);
  }
  if (name == "freeze") {
    auto count = [&](const char* key, std::uint32_t fallback) -> std::uint32_t {
      if (!op.contains(key)) return fallback;
      const json& v = op[key];
      if (v.is_number_unsigned()) return static_cast<std::uint32_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1000));
      if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(std::min<std::int64_t>(v.get<std::int64_t>(), 1000));
      return fallback;
    };
    const std::uint32_t rows = count("rows", 1), cols = count("cols", 0);
    VELORA_TRY(sheet, sheet_for(book, op));
    auto views = child_in_order(sheet->root(), "sheetViews", kSheetOrder);
    auto view = views.child("sheetView");
    if (!view) {
      view = views.append_child("sheetView");
      view.append_attribute("workbookViewId") = 0;
    }
    if (auto old = view.child("pane")) view.remove_child(old);
    while (auto sel = view.child("selection")) view.remove_child(sel);
    if (rows > 0 || cols > 0) {
      const char* active = rows > 0 && cols > 0 ? "bottomRight" : (rows > 0 ? "bottomLeft" : "topRight");
      auto pane = view.prepend_child("pane");
      if (cols > 0) pane.append_attribute("xSplit") = cols;
      if (rows > 0) pane.append_attribute("ySplit") = rows;
      pane.append_attribute("topLeftCell") = cell_text(rows + 1, cols + 1).c_str();
      pane.append_attribute("activePane") = active;
      pane.append_attribute("state") = "frozen";
      view.insert_child_after("selection", pane).append_attribute("pane") = active;
    }
    sheet->part->dirty = true;
    return fmt::format("freeze: {} строк, {} колонок", rows, cols);
  }
  if (name == "add_sheet") {
    VELORA_TRY(title, required(op, "name"));
    if (auto added = add_sheet(book, *title); !added)
      return std::unexpected(fmt::format("Лист «{}» не добавлен: {}", *title, added.error()));
    return "add_sheet " + *title;
  }
  if (name == "rename_sheet") {
    VELORA_TRY(title, required(op, "name"));
    VELORA_TRY(sheet, sheet_for(book, op));
    if (auto fit = check_sheet_name(book, *title, &sheet->name); !fit)
      return std::unexpected(fmt::format("Лист «{}» не переименован: {}", sheet->name, fit.error()));
    for (auto s : book.workbook().child("sheets").children("sheet"))
      if (sheet->name == s.attribute("name").value()) {
        s.attribute("name").set_value(title->c_str());
        break;
      }
    book.parts[book.workbook_part]->dirty = true;
    rename_references(book, sheet->name, *title);
    retitle(book, sheet->name, *title);
    return fmt::format("rename_sheet {} → {}", sheet->name, *title);
  }
  if (name == "delete_sheet") {
    VELORA_TRY(title, required(op, "sheet"));
    // A workbook without sheets is a damaged file to every spreadsheet program.
    const auto list = book.sheets();
    if (!list.empty() && std::all_of(list.begin(), list.end(), [&](const auto& s) { return s.name == *title; }))
      return std::unexpected(fmt::format("Лист «{}» не удалён: в книге должен остаться хотя бы один лист", *title));
    if (!delete_sheet(book, *title)) return std::unexpected(fmt::format("Лист «{}» не найден", *title));
    return "delete_sheet " + *title;
  }
  return std::unexpected(fmt::format(
      "Операция «{}» неизвестна: set_cell, set_range, append_rows, insert_rows, delete_rows, insert_columns, "
      "delete_columns, set_number_format, set_style, set_column_width, autofilter, freeze, add_sheet, rename_sheet, "
      "delete_sheet, merge",
      name));
}

// ---- the tool --------------------------------------------------------------------------------

std::expected<dispatch::FileChange, std::string> xlsx_edit(const json& args) {
  VELORA_TRY(text, args::string_arg(args, "path"));
  VELORA_TRY(path, args::absolute(*text));
  const std::string shown = detail::path_text(path->string());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return std::unexpected(fmt::format("Книга не найдена: {}", shown));
  if (!args.contains("operations") || !args["operations"].is_array() || args["operations"].empty())
    return std::unexpected(std::string("Нужен непустой массив operations"));
  std::optional<std::filesystem::path> output;
  if (args.contains("output") && args["output"].is_string() && !detail::is_blank(args["output"].get_ref<const std::string&>())) {
    VELORA_TRY(o, args::absolute(args["output"].get_ref<const std::string&>()));
    output = *o;
  }

  std::unique_ptr<EditWorkbook> book;
  try {
    auto opened = EditWorkbook::open(path->string());
    if (!opened)
      return std::unexpected(fmt::format("Не удалось открыть книгу {} для правки: {}. Если файл открыт в Excel — закройте его",
                                         shown, opened.error()));
    book = std::move(*opened);
  } catch (...) {
    return std::unexpected(fmt::format("Книгу {} не удалось разобрать для правки ({}); файл не изменён", shown,
                                       velora_tools::detail::current_exception_text()));
  }

  json applied = json::array();
  std::size_t number = 0;
  for (const auto& op : args["operations"]) {
    ++number;
    const std::string op_name = op.is_object() && op.contains("op") && op["op"].is_string() ? op["op"].get<std::string>() : "?";
    std::expected<std::string, std::string> line;
    try {
      line = apply_operation(*book, op);
    } catch (...) {
      const bool rows_cols = op_name == "delete_rows" || op_name == "insert_rows" || op_name == "delete_columns" ||
                             op_name == "insert_columns";
      line = std::unexpected(fmt::format("{} сорвалась внутри библиотеки xlsx ({}); книга не сохранена, файл не изменён. {}",
                                         op_name, velora_tools::detail::current_exception_text(),
                                         rows_cols ? kRowColumnHint : kAddressHint));
    }
    if (!line) return std::unexpected(fmt::format("Операция {}: {}", number, line.error()));
    applied.push_back(*line);
  }

  const std::filesystem::path target = output.value_or(*path);
  if (auto parent = args::ensure_parent(target); !parent) return std::unexpected(parent.error());
  // The new package is complete on disk, beside the target, before the old file is handed to the
  // backup store; only then is it renamed into place.
  const auto save = [&](const std::filesystem::path& staged) -> std::expected<void, std::string> {
    try {
      if (auto saved = book->save(path->string(), staged.string()); !saved)
        return std::unexpected(fmt::format("Не удалось сохранить книгу: {}", saved.error()));
    } catch (...) {
      return std::unexpected(fmt::format("Не удалось сохранить книгу: библиотека xlsx сорвалась на записи ({}); файл не изменён. {}",
                                         velora_tools::detail::current_exception_text(), kAddressHint));
    }
    return {};
  };
  auto backup_id = filetools_detail::replace_file_named(target, "xlsx_edit", save);
  if (!backup_id) {
    const std::string& why = backup_id.error();
    // A failure of the system gets the tool's lead-in; refusals and the store's texts stand as they are.
    if (why.starts_with("Не удалось сохранить книгу") || why.find(" (os error ") == std::string::npos)
      return std::unexpected(why);
    return std::unexpected(fmt::format("Не удалось сохранить книгу: {}", why));
  }
  json data = json::object();
  data["applied"] = std::move(applied);
  data["sheets"] = book->sheet_names();
  data["source"] = shown;
  book.reset();

  dispatch::FileChange change;
  change.path = detail::path_text(target.string());
  change.backup_id = *backup_id;
  change.result = std::move(data);
  return change;
}

}  // namespace velora_tools::xlsx_tools
