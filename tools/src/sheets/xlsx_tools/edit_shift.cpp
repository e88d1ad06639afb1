// xlsx_edit's rows and columns inserted or deleted: the cells move, and with them everything the
// sheet attaches to positions (merged cells, filters, validations, formats, tables, drawings...).

#include "sheets/xlsx_tools/edit_book.hpp"

namespace velora_tools::xlsx_tools::edit_detail {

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
  if (auto af = root.child("autoFilter"); af && !clip_attr(af, "ref")) {
    root.remove_child(af);
    set_filter_name(sheet, nullptr);
  }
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

// The last row or column of the block a removal (delta < 0) takes away; 0 for an insertion.
std::uint64_t removed_last(std::uint32_t at, std::int64_t delta) {
  return delta < 0 ? static_cast<std::uint64_t>(at) - delta - 1 : 0;
}

// Hyperlinks whose cells went (their address was cleared with them) go, and so does their target
// once no other hyperlink uses it.
void drop_cleared_hyperlinks(SheetRef& sheet) {
  auto root = sheet.root();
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
}

// Comments: the text by cell in the comments part, the note's shape (0-based row and column) in
// the legacy drawing.
void shift_comments(SheetRef& sheet, Axis axis, std::uint32_t at, std::int64_t delta) {
  auto root = sheet.root();
  const std::uint64_t last = removed_last(at, delta);
  const auto removed = [&](std::uint32_t v) { return delta < 0 && v >= at && v <= last; };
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
}

// Tables: a table whose rows or columns were all removed goes; one below or right of the block
// moves; one whose header survives is clipped.
void shift_tables(SheetRef& sheet, Axis axis, std::uint32_t at, std::int64_t delta) {
  auto root = sheet.root();
  const std::uint64_t last = removed_last(at, delta);
  const auto removed = [&](std::uint32_t v) { return delta < 0 && v >= at && v <= last; };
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
}

// Pictures, charts and shapes anchored to cells move with them; one set to move and size with
// its cells also grows or shrinks with rows and columns inserted or removed inside it. A corner
// that lay in removed cells comes to rest at the first cell after them. Absolute ones stay.
void shift_drawings(SheetRef& sheet, Axis axis, std::uint32_t at, std::int64_t delta) {
  const std::uint64_t last = removed_last(at, delta);
  const auto removed = [&](std::uint32_t v) { return delta < 0 && v >= at && v <= last; };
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
}

// Chart series read their values and labels from ranges: those on this sheet follow the cells.
void shift_chart_ranges(SheetRef& sheet, Axis axis, std::uint32_t at, std::int64_t delta) {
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

// What the sheet keeps about its cells outside the sheet part follows an insertion or a removal:
// comments and their note shapes move with their cells, and those on removed cells go; tables move,
// are clipped below their header, or go when all their rows or columns were removed; hyperlinks of
// removed cells go with their addresses. Nothing of what was removed stays in the package.
void shift_attached(SheetRef& sheet, Axis axis, std::uint32_t at, std::int64_t delta) {
  drop_cleared_hyperlinks(sheet);
  shift_comments(sheet, axis, at, delta);
  shift_tables(sheet, axis, at, delta);
  shift_drawings(sheet, axis, at, delta);
  shift_chart_ranges(sheet, axis, at, delta);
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

}  // namespace velora_tools::xlsx_tools::edit_detail
