// xlsx_edit's worksheet pieces: the XML helpers every operation uses, cells found or made in
// their rows and written, the operations' arguments read, and a range restyled.

#include "sheets/xlsx_tools/edit_book.hpp"
#include "sheets/xstring.hpp"

namespace velora_tools::xlsx_tools::edit_detail {

pugi::xml_node child_in_order(pugi::xml_node parent, std::string_view name, const std::vector<std::string_view>& order,
                              bool create) {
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

std::uint32_t attr_u32(pugi::xml_node n, const char* name, std::uint32_t fallback) {
  auto a = n.attribute(name);
  return a ? a.as_uint(fallback) : fallback;
}

void set_count(pugi::xml_node list, const char* child) {
  std::size_t n = 0;
  for (auto c = list.child(child); c; c = c.next_sibling(child)) ++n;
  if (list.attribute("count")) list.attribute("count").set_value(static_cast<unsigned long long>(n));
  else list.append_attribute("count") = static_cast<unsigned long long>(n);
}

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
  // The cell's metadata tells of the formula that was there (one that spills, as a dynamic array).
  c.remove_attribute("cm");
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
  const auto f = c.child("f");
  if (auto at = parse_cell_ref(c.attribute("r").value())) {
    sheet.book->written.push_back({sheet.part_name, at->first, at->second});
    if (std::string_view(f.attribute("t").value()) == "shared" && f.attribute("si") && *f.text().get())
      sheet.book->lost_texts.push_back({sheet.part_name, f.attribute("si").as_uint(), at->first, at->second, f.text().get()});
  }
  const bool formula_cell = static_cast<bool>(f);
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
  if (formula_cell) sheet.book->formula_replaced = true;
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
    t.text().set(sheets::escaped_xstring(text).c_str());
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
  VELORA_TRY(part, book.load_sheet(chosen->part));
  SheetRef ref{&book, chosen->name, chosen->part, *part};
  number_positions(ref.data());
  return ref;
}

// ---- array formulas ---------------------------------------------------------------------------

std::vector<ArrayArea>& array_areas(SheetRef& sheet) {
  auto& known = sheet.part->arrays;
  if (known) return *known;
  std::vector<ArrayArea> found;
  for (auto row : sheet.data().children("row"))
    for (auto c : row.children("c")) {
      const auto f = c.child("f");
      const std::string_view kind = f.attribute("t").value();
      if (!f || (kind != "array" && kind != "dataTable")) continue;
      if (auto range = EditRange::parse(f.attribute("ref").value())) found.push_back({filled_area(*range), kind == "dataTable"});
    }
  // A streamed sheet's rows outside the tree: their formulas as the sheet streamed past.
  if (const auto& streamed = sheet.part->streamed)
    for (const auto& f : streamed->formulas)
      if (f.fills && (f.kind == FormulaSeen::Kind::array || f.kind == FormulaSeen::Kind::data_table))
        found.push_back({filled_area(*f.fills), f.kind == FormulaSeen::Kind::data_table});
  std::sort(found.begin(), found.end(), [](const ArrayArea& a, const ArrayArea& b) {
    return std::pair(a.area.top, a.area.left) < std::pair(b.area.top, b.area.left);
  });
  known = std::move(found);
  return *known;
}

std::expected<void, std::string> claim_array_cells(SheetRef& sheet, const WriteBlock& block) {
  if (block.widths.empty()) return {};
  auto& areas = array_areas(sheet);
  if (areas.empty()) return {};
  const std::uint64_t bottom = block.top + block.widths.size() - 1;
  const std::uint64_t right = block.left + static_cast<std::uint64_t>(*std::max_element(block.widths.begin(), block.widths.end()));
  // Columns [left, end) of the row are written; whole: all of the area's.
  const auto written_in = [&](std::uint32_t row, const Rect& a, bool& whole) -> bool {
    const std::uint32_t width = row >= block.top && row <= bottom ? block.widths[row - block.top] : 0;
    const std::uint64_t end = static_cast<std::uint64_t>(block.left) + width;
    if (!(width > 0 && block.left <= a.left && end > a.right)) whole = false;
    return width > 0 && block.left <= a.right && end > a.left;
  };
  std::vector<bool> replaced(areas.size(), false);
  for (std::size_t k = 0; k < areas.size(); ++k) {
    const Rect& a = areas[k].area;
    if (a.top > bottom || a.bottom < block.top || a.left >= right || a.right < block.left) continue;
    bool whole = a.top >= block.top && a.bottom <= bottom;
    std::optional<std::uint32_t> first_row;
    const std::uint32_t to = static_cast<std::uint32_t>(std::min<std::uint64_t>(a.bottom, bottom));
    for (std::uint32_t row = std::max(a.top, block.top); row <= to; ++row)
      if (written_in(row, a, whole) && !first_row) first_row = row;
    if (!first_row) continue;
    if (!whole) {
      const std::string cell = cell_text(*first_row, std::max(a.left, block.left)), range = range_text(a);
      if (areas[k].data_table)
        return std::unexpected(fmt::format(
            "Ячейка {} — часть таблицы данных {}: её меняют только целиком — запишите весь диапазон {} или другую ячейку",
            cell, range, range));
      return std::unexpected(fmt::format(
          "Ячейка {} — часть формулы массива {}: её меняют только целиком — запишите весь диапазон {} или другую ячейку",
          cell, range, range));
    }
    replaced[k] = true;
  }
  // Written whole, the formula goes with the cell holding it and every cell takes what was written.
  std::size_t k = 0;
  std::erase_if(areas, [&](const ArrayArea&) { return replaced[k++]; });
  return {};
}

std::expected<void, std::string> keep_array_formulas(SheetRef& sheet, Axis axis, std::uint32_t at, std::uint32_t count) {
  const std::uint64_t last = static_cast<std::uint64_t>(at) + count - 1;
  for (const auto& a : array_areas(sheet)) {
    const bool rows = axis == Axis::Rows;
    const std::uint32_t first = rows ? a.area.top : a.area.left, end = rows ? a.area.bottom : a.area.right;
    if (first < at || first > last || end <= last) continue;
    const std::string range = range_text(a.area);
    const std::string from = rows ? std::to_string(first) : column_letter(first - 1);
    const std::string to = rows ? std::to_string(end) : column_letter(end - 1);
    if (rows && a.data_table)
      return std::unexpected(fmt::format(
          "Удаляемые строки задевают первую строку таблицы данных {}: её меняют только целиком — удалите все её строки, "
          "{}–{}, или оставьте первую", range, from, to));
    if (rows)
      return std::unexpected(fmt::format(
          "Удаляемые строки задевают первую строку формулы массива {}: её меняют только целиком — удалите все её строки, "
          "{}–{}, или оставьте первую", range, from, to));
    if (a.data_table)
      return std::unexpected(fmt::format(
          "Удаляемые колонки задевают первую колонку таблицы данных {}: её меняют только целиком — удалите все её "
          "колонки, {}–{}, или оставьте первую", range, from, to));
    return std::unexpected(fmt::format(
        "Удаляемые колонки задевают первую колонку формулы массива {}: её меняют только целиком — удалите все её "
        "колонки, {}–{}, или оставьте первую", range, from, to));
  }
  return {};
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
  WriteBlock block{r0, c0, {}};
  for (const auto& row : rows) {
    if (!row.is_array()) return std::unexpected(std::string("rows — массив массивов значений"));
    block.widths.push_back(static_cast<std::uint32_t>(row.size()));
  }
  VELORA_TRY(claimed, claim_array_cells(sheet, block));
  std::size_t written = 0;
  const auto data = sheet.data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      auto c = cell_node(data, r0 + static_cast<std::uint32_t>(i), c0 + static_cast<std::uint32_t>(j));
      write_cell(sheet, c, &rows[i][j], nullptr);
      ++written;
    }
  }
  return written;
}

std::uint32_t highest_row(const SheetRef& sheet) {
  // A streamed sheet's rows outside its tree count as stored.
  std::uint32_t top = sheet.part->streamed ? sheet.part->streamed->highest_with_cells : 0;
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

}  // namespace velora_tools::xlsx_tools::edit_detail
