// xlsx_edit's formulas that follow the cells: references shifted with inserted or deleted rows and
// columns, and sheet names rewritten when a sheet is renamed or deleted.

#include "sheets/xlsx_tools/edit_book.hpp"

namespace velora_tools::xlsx_tools::edit_detail {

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

// ---- shared formulas -------------------------------------------------------------------------

// A cell of a shared formula holding no text of its own: in the tree, or stored outside it.
struct SharedMember {
  std::uint32_t row, col;
  pugi::xml_node f;
  FormulaSeen* seen = nullptr;
};

// The member given its own formula `text`: as the cell holding the group's text (`ref`, the range
// the group covers), or as a plain formula of its own.
void give_shared_text(SharedMember& m, const std::string& text, const std::optional<std::string>& ref,
                      std::uint32_t group, StreamedSheet* streamed) {
  if (m.f) {
    if (ref) {
      auto range = m.f.attribute("ref");
      if (!range) range = m.f.insert_attribute_after("ref", m.f.attribute("t"));
      range.set_value(ref->c_str());
    } else {
      m.f.remove_attribute("t");
      m.f.remove_attribute("ref");
      m.f.remove_attribute("si");
    }
    m.f.text().set(text.c_str());
    return;
  }
  FormulaSeen& seen = *m.seen;
  if (seen.element.length == 0) throw std::runtime_error("не найдено место формулы в листе");
  pugi::xml_document made;
  auto f = made.append_child("f");
  if (ref) {
    f.append_attribute("t") = "shared";
    f.append_attribute("ref") = ref->c_str();
    f.append_attribute("si") = group;
  }
  if (seen.always) f.append_attribute("ca") = "1";
  f.text().set(text.c_str());
  TextSink into;
  std::ostream out(&into);
  f.print(out, "", pugi::format_raw, pugi::encoding_utf8);
  streamed->rewritten.emplace_back(seen.element, std::move(into.text));
  seen.text = text;
  if (ref) {
    streamed->shared_firsts[group] = seen;
  } else {
    seen.kind = FormulaSeen::Kind::plain;
    seen.group = UINT32_MAX;
  }
}

// The groups of one sheet part that lost their text (by group).
void pass_on_shared_texts(Part& part, const std::map<std::uint32_t, Impl::LostText>& groups) {
  std::map<std::uint32_t, std::vector<SharedMember>> members;
  std::set<std::uint32_t> served;  // groups a cell still holds the text of
  for (auto row : part.doc.document_element().child("sheetData").children("row"))
    for (auto c : row.children("c")) {
      auto f = c.child("f");
      if (std::string_view(f.attribute("t").value()) != "shared" || !f.attribute("si")) continue;
      const std::uint32_t group = f.attribute("si").as_uint();
      if (!groups.contains(group)) continue;
      if (*f.text().get()) served.insert(group);
      else if (auto at = parse_cell_ref(c.attribute("r").value())) members[group].push_back({at->first, at->second, f});
    }
  StreamedSheet* streamed = part.streamed.get();
  if (streamed)
    for (auto& f : streamed->formulas) {
      if (f.kind != FormulaSeen::Kind::shared || !groups.contains(f.group)) continue;
      if (!f.text.empty()) served.insert(f.group);
      else members[f.group].push_back({f.row, f.col, {}, &f});
    }
  for (auto& [group, cells] : members) {
    if (served.contains(group)) continue;
    const Impl::LostText& was = groups.at(group);
    std::sort(cells.begin(), cells.end(), [](const SharedMember& a, const SharedMember& b) {
      return std::pair(a.row, a.col) < std::pair(b.row, b.col);
    });
    Rect box{cells.front().row, cells.front().col, cells.front().row, cells.front().col};
    for (const auto& m : cells) {
      box.left = std::min(box.left, m.col);
      box.bottom = std::max(box.bottom, m.row);
      box.right = std::max(box.right, m.col);
    }
    const auto own = [&](const SharedMember& m) {
      return sheets::shift_formula(was.text, static_cast<std::int64_t>(m.row) - was.row,
                                   static_cast<std::int64_t>(m.col) - was.col);
    };
    if (cells.front().col == box.left) {
      // The next cell stands at the top left of the rest: it holds the text for them all.
      const std::string ref = box.top == box.bottom && box.left == box.right ? cell_text(box.top, box.left) : range_text(box);
      give_shared_text(cells.front(), own(cells.front()), ref, group, streamed);
    } else {
      for (auto& m : cells) give_shared_text(m, own(m), std::nullopt, group, streamed);
    }
    part.dirty = true;
  }
}

void pass_on_shared_formulas(Impl& book) {
  std::map<std::string, std::map<std::uint32_t, Impl::LostText>> by_part;
  for (const auto& l : book.lost_texts) by_part[l.part].try_emplace(l.group, l);
  book.lost_texts.clear();
  for (const auto& [name, groups] : by_part)
    if (auto it = book.parts.find(name); it != book.parts.end()) pass_on_shared_texts(*it->second, groups);
}

void ungroup_shared_formulas(Impl& book, const std::string& sheet_part) {
  for (const auto& s : book.sheets()) {
    auto part = book.load(s.part);
    if (!part) continue;
    const bool home = s.part == sheet_part;
    auto data = (*part)->doc.document_element().child("sheetData");
    struct Text {
      std::uint32_t row, col;
      std::string text;
    };
    std::map<std::uint32_t, Text> texts;
    std::vector<SharedMember> cells;
    for (auto row : data.children("row"))
      for (auto c : row.children("c")) {
        auto f = c.child("f");
        if (std::string_view(f.attribute("t").value()) != "shared" || !f.attribute("si")) continue;
        auto at = parse_cell_ref(c.attribute("r").value());
        if (!at) continue;
        cells.push_back({at->first, at->second, f});
        const std::string_view text = f.text().get();
        if (!text.empty() && (home || text.find('!') != std::string_view::npos))
          texts.try_emplace(f.attribute("si").as_uint(), Text{at->first, at->second, std::string(text)});
      }
    for (auto& m : cells) {
      auto it = texts.find(m.f.attribute("si").as_uint());
      if (it == texts.end()) continue;
      const Text& t = it->second;
      give_shared_text(m,
                       sheets::shift_formula(t.text, static_cast<std::int64_t>(m.row) - t.row,
                                             static_cast<std::int64_t>(m.col) - t.col),
                       std::nullopt, 0, nullptr);
      (*part)->dirty = true;
    }
  }
}

}  // namespace velora_tools::xlsx_tools::edit_detail
