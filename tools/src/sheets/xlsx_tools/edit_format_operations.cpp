// xlsx_edit's operations that format: number formats, fonts and fills, column widths, the filter
// and merged ranges, and frozen panes.

#include "sheets/xlsx_tools/edit_book.hpp"

namespace velora_tools::xlsx_tools::edit_detail {

OperationResult set_number_format_op(Impl& book, const json& op, const std::string&) {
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

// set_style: bold, italic, size, colours and wrapping; cells that shared a format share the new one.
OperationResult set_style_op(Impl& book, const json& op, const std::string&) {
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

OperationResult set_column_width_op(Impl& book, const json& op, const std::string&) {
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

// autofilter and merge: a range the sheet marks.
// The hidden name "_xlnm._FilterDatabase" scoped to the sheet names its filter's range: the
// spreadsheet program writes it beside the sheet's autoFilter element, and LibreOffice takes the
// filter from it (without it the filter is lost there). Without `r`, the sheet's name goes.
void set_filter_name(SheetRef& sheet, const Rect* r) {
  Impl& book = *sheet.book;
  const auto list = book.sheets();
  const auto found = std::find_if(list.begin(), list.end(), [&](const Impl::Sheet& s) { return s.name == sheet.name; });
  if (found == list.end()) return;
  const auto index = static_cast<long long>(found - list.begin());
  auto wb = book.workbook();
  auto names = wb.child("definedNames");
  bool changed = false;
  for (auto n = names.child("definedName"); n;) {
    auto next = n.next_sibling("definedName");
    if (std::string_view(n.attribute("name").value()) == "_xlnm._FilterDatabase" && n.attribute("localSheetId") &&
        n.attribute("localSheetId").as_llong(-1) == index) {
      names.remove_child(n);
      changed = true;
    }
    n = next;
  }
  if (r) {
    names = child_in_order(wb, "definedNames", kWorkbookOrder);
    auto n = names.append_child("definedName");
    n.append_attribute("name") = "_xlnm._FilterDatabase";
    n.append_attribute("localSheetId") = index;
    n.append_attribute("hidden") = "1";
    const auto corner = [](std::uint32_t row, std::uint32_t col) {
      return fmt::format("${}${}", column_letter(col - 1), row);
    };
    n.text().set(fmt::format("{}!{}:{}", sheet_qualifier(sheet.name), corner(r->top, r->left), corner(r->bottom, r->right)).c_str());
    changed = true;
  } else if (names && !names.child("definedName")) {
    wb.remove_child(names);
  }
  if (changed) book.parts[book.workbook_part]->dirty = true;
}

OperationResult range_mark_op(Impl& book, const json& op, const std::string& name) {
  VELORA_TRY(text, required(op, "range"));
  VELORA_TRY(rect, edit_range(*text));
  VELORA_TRY(sheet, sheet_for(book, op));
  const std::string ref = range_text(*rect);
  if (name == "autofilter") {
    if (auto old = sheet->root().child("autoFilter")) sheet->root().remove_child(old);
    child_in_order(sheet->root(), "autoFilter", kSheetOrder).append_attribute("ref") = ref.c_str();
    set_filter_name(*sheet, &*rect);
  } else {
    auto merges = child_in_order(sheet->root(), "mergeCells", kSheetOrder);
    merges.append_child("mergeCell").append_attribute("ref") = ref.c_str();
    set_count(merges, "mergeCell");
  }
  sheet->part->dirty = true;
  return fmt::format("{} {}", name, ref);
}

OperationResult freeze_op(Impl& book, const json& op, const std::string&) {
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

}  // namespace velora_tools::xlsx_tools::edit_detail
