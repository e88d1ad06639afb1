// xlsx_edit's sheets added, retitled and deleted, and what a deletion leaves unused (pivot caches,
// shared strings) taken out of the package.

#include "sheets/xlsx_tools/edit_book.hpp"

namespace velora_tools::xlsx_tools::edit_detail {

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
    // The calculation chain lists the removed sheet's formula cells by sheet id.
    for (auto& chain : unlink_calculation_chain(book)) gone.push_back(std::move(chain));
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

// A calculation chain that lists a cell without a formula is a damaged file to the spreadsheet
// program, which rebuilds a missing one by itself.
std::vector<std::string> unlink_calculation_chain(Impl& book) {
  std::vector<std::string> gone;
  auto rels = book.rels();
  for (auto r = rels.child("Relationship"); r;) {
    auto next = r.next_sibling("Relationship");
    if (std::string_view(r.attribute("Type").value()).ends_with("/calcChain")) {
      gone.push_back(book.target_of(r.attribute("Id").value()));
      rels.remove_child(r);
      book.parts[book.rels_part]->dirty = true;
    }
    r = next;
  }
  return gone;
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

}  // namespace velora_tools::xlsx_tools::edit_detail
