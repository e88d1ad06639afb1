// xlsx_edit on a workbook with a chart, an image, defined names, a data validation, merged cells
// and conditional formats: only the changed parts are rewritten, every other package entry stays
// as stored, LibreOffice opens the result and computes the converted formulas, deleting rows clips
// the sheet's ranges, and a failing operation changes nothing on disk and takes no backup. What an
// edit removes (a sheet with its comments, table, drawing and strings, deleted rows, an old sheet
// name) is gone from every entry of the written package, and everything else still holds together.
// Cells written over a column filled down leave its other cells their formulas, whether the sheet
// streams or is held whole; rows moved through it leave every cell reading what it read; a sheet
// its relationship names in other letters than its entry is written over that one entry. A write
// into part of an array formula (a dynamic one, a data table) is refused and changes nothing; one
// over all of it replaces it with what was written.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <pugixml.hpp>
#include <xlsxwriter.h>

#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "sheets/sheets_libreoffice.hpp"
#include "sheets/sheets_python.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/sheets/edit.hpp"
#include "velora_tools/sheets/formula.hpp"
#include "velora_tools/new_workbook.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "velora_tools/zip_package.hpp"

namespace fs = std::filesystem;
using namespace velora_tools::xlsx_tools;
using json = nlohmann::json;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the shadow memory makes a resident figure meaningless
#else
constexpr bool kSanitized = false;
#endif

const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92, 0xef,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// «Лист 1»: Клиент | Сумма | Дата, rows 2..10 (K1..K9, 10..90); merges E5:F7 and E4:F9 are not
// allowed to overlap, so E5:F7 sits on «Лист 1» and E4:F9's clipping is checked on its own.
void write_fixture(const fs::path& path) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Лист 1");
  lxw_worksheet* other = workbook_add_worksheet(wb, "График");
  worksheet_write_string(ws, 0, 0, "Клиент", nullptr);
  worksheet_write_string(ws, 0, 1, "Сумма", nullptr);
  for (int i = 1; i <= 9; ++i) {
    worksheet_write_string(ws, static_cast<lxw_row_t>(i), 0, ("K" + std::to_string(i)).c_str(), nullptr);
    worksheet_write_number(ws, static_cast<lxw_row_t>(i), 1, i * 10, nullptr);
  }
  worksheet_merge_range(ws, 4, 4, 6, 5, "", nullptr);   // E5:F7
  worksheet_merge_range(ws, 1, 7, 7, 7, "", nullptr);   // H2:H8
  lxw_format* red = workbook_add_format(wb);
  format_set_bg_color(red, 0xFFC7CE);
  lxw_conditional_format cf{};
  cf.type = LXW_CONDITIONAL_TYPE_CELL;
  cf.criteria = LXW_CONDITIONAL_CRITERIA_GREATER_THAN;
  cf.value = 50;
  cf.format = red;
  worksheet_conditional_format_range(ws, 4, 0, 6, 0, &cf);  // A5:A7
  worksheet_conditional_format_range(ws, 0, 2, 9, 2, &cf);  // C1:C10
  lxw_data_validation dv{};
  dv.validate = LXW_VALIDATION_TYPE_INTEGER;
  dv.criteria = LXW_VALIDATION_CRITERIA_BETWEEN;
  dv.minimum_number = 1;
  dv.maximum_number = 100;
  worksheet_data_validation_range(ws, 1, 1, 9, 1, &dv);
  workbook_define_name(wb, "Итог", "='Лист 1'!$B$5:$B$7");
  workbook_define_name(wb, "Часть", "='Лист 1'!$B$2:$B$6");
  workbook_define_name(wb, "Чужое", "=График!$A$1:$A$9");
  lxw_chart* chart = workbook_add_chart(wb, LXW_CHART_COLUMN);
  chart_add_series(chart, "='Лист 1'!$A$2:$A$10", "='Лист 1'!$B$2:$B$10");
  worksheet_insert_chart(other, 1, 1, chart);
  worksheet_insert_image_buffer(other, 20, 1, kPng, sizeof(kPng));
  worksheet_write_string(other, 0, 0, "графики", nullptr);
  worksheet_write_formula(other, 1, 0, "=SUM('Лист 1'!B2:B10)", nullptr);
  worksheet_write_formula(ws, 0, 3, "=SUM(B2:B10)", nullptr);
  worksheet_write_formula(ws, 1, 3, "=B6*2", nullptr);
  worksheet_write_formula(ws, 2, 3, "=$B$9+Другой!B9", nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

std::map<std::string, std::pair<velora_tools::zip::EntryInfo, std::string>> entries_of(const fs::path& path) {
  std::map<std::string, std::pair<velora_tools::zip::EntryInfo, std::string>> out;
  auto p = velora_tools::zip::Package::open(path);
  EXPECT_TRUE(p.has_value());
  auto list = p->entries();
  for (const auto& e : *list) out[e.name] = {e, *p->read(e.name)};
  return out;
}

std::set<std::string> changed_entries(const fs::path& before, const fs::path& after) {
  auto a = entries_of(before), b = entries_of(after);
  std::set<std::string> changed;
  for (const auto& [name, entry] : a) {
    auto it = b.find(name);
    if (it == b.end()) {
      changed.insert(name + " (gone)");
      continue;
    }
    const auto& [x, xd] = entry;
    const auto& [y, yd] = it->second;
    if (xd != yd || x.crc != y.crc || x.compressed_size != y.compressed_size || x.method != y.method || x.mtime != y.mtime)
      changed.insert(name);
  }
  return changed;
}

std::string read_all(const fs::path& p) { return sheets_test::read_text(p); }

std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> cells_of(const fs::path& path, const std::string& sheet) {
  std::map<std::string, std::string> out;
  auto grid = load_grid(path, sheet);
  EXPECT_TRUE(grid.has_value()) << (grid ? "" : grid.error());
  if (!grid) return out;
  for (std::size_t r = 0; r < grid->rows.size(); ++r)
    for (std::size_t c = 0; c < grid->rows[r].size(); ++c)
      if (!grid->rows[r][c].is_empty())
        out[cell_text(static_cast<std::uint32_t>(grid->start_row + r + 1), static_cast<std::uint32_t>(grid->start_col + c + 1))] =
            grid->rows[r][c].display();
  return out;
}

// Three sheets; the middle one, «тайна42 лист», carries the word "тайна42" in a shared string, an
// inline string, a comment, a table, a hyperlink and its own name, and shows an image the first
// sheet shows too (one media part for both) and a chart of the first sheet's data.
void write_secret_fixture(const fs::path& path) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* data = workbook_add_worksheet(wb, "Данные");
  lxw_worksheet* secret = workbook_add_worksheet(wb, "тайна42 лист");
  lxw_worksheet* totals = workbook_add_worksheet(wb, "Итоги");
  worksheet_write_string(data, 0, 0, "Имя", nullptr);
  worksheet_write_string(data, 0, 1, "Сумма", nullptr);
  worksheet_write_string(data, 1, 0, "общая", nullptr);
  worksheet_write_number(data, 1, 1, 10, nullptr);
  worksheet_write_string(data, 2, 0, "Бета", nullptr);
  worksheet_write_number(data, 2, 1, 20, nullptr);
  worksheet_write_formula(data, 3, 1, "=SUM(B2:B3)", nullptr);
  worksheet_write_comment(data, 1, 2, "заметка данных");
  lxw_table_options open_table{};
  open_table.name = const_cast<char*>("Продажи");
  worksheet_add_table(data, 5, 0, 7, 1, &open_table);
  worksheet_insert_image_buffer(data, 1, 4, kPng, sizeof(kPng));

  worksheet_write_string(secret, 0, 0, "тайна42 общая строка", nullptr);
  worksheet_write_string(secret, 1, 0, "общая", nullptr);
  worksheet_write_number(secret, 0, 1, 4242, nullptr);
  worksheet_write_string(secret, 9, 0, "тайна42 строка десять", nullptr);
  worksheet_write_comment(secret, 0, 0, "тайна42 примечание");
  lxw_table_column first{}, second{};
  first.header = const_cast<char*>("тайна42 колонка");
  second.header = const_cast<char*>("Вторая");
  lxw_table_column* columns[] = {&first, &second, nullptr};
  lxw_table_options secret_table{};
  secret_table.name = const_cast<char*>("Тайна42");
  secret_table.columns = columns;
  worksheet_add_table(secret, 0, 3, 2, 4, &secret_table);
  worksheet_write_url(secret, 4, 0, "https://example.com/тайна42", nullptr);
  worksheet_insert_image_buffer(secret, 0, 6, kPng, sizeof(kPng));
  lxw_chart* chart = workbook_add_chart(wb, LXW_CHART_COLUMN);
  chart_add_series(chart, "=Данные!$A$2:$A$3", "=Данные!$B$2:$B$3");
  chart_add_series(chart, nullptr, "='тайна42 лист'!$B$1:$B$2");
  chart_title_set_name(chart, "тайна42 диаграмма");
  worksheet_insert_chart(secret, 10, 6, chart);
  worksheet_print_area(secret, 0, 0, 9, 4);

  worksheet_write_string(totals, 0, 0, "Итоги-строка", nullptr);
  worksheet_write_formula(totals, 0, 1, "=Данные!B4*2", nullptr);
  worksheet_write_formula(totals, 1, 1, "='тайна42 лист'!B1&\"тайна42 лист!\"", nullptr);
  workbook_define_name(wb, "Итог", "=Данные!$B$2:$B$3");
  workbook_define_name(wb, "Итоги!Локальное", "=Итоги!$A$1");
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

// Every content-type override names an entry of the package, every relationship inside the package
// points at one, and every entry but the content types and the package's own relationships is
// reached through relationships (nothing lies about unreferenced).
std::vector<std::string> loose_ends(const fs::path& path) {
  std::vector<std::string> out;
  auto package = velora_tools::zip::Package::open(path);
  EXPECT_TRUE(package.has_value());
  if (!package) return out;
  std::set<std::string> names;
  std::set<std::string> reached = {std::string("[Content_Types].xml"), std::string("_rels/.rels")};
  const auto listed = package->entries();
  for (const auto& e : *listed) names.insert(e.name);
  pugi::xml_document types;
  types.load_string(package->read("[Content_Types].xml")->c_str());
  for (auto o : types.document_element().children("Override"))
    if (!names.contains(std::string(o.attribute("PartName").value()).substr(1)))
      out.push_back(std::string("override ") + o.attribute("PartName").value());
  for (const auto& name : names) {
    if (!name.ends_with(".rels")) continue;
    const auto folder = name.substr(0, name.find("_rels/"));
    const std::string source = folder + name.substr(name.rfind('/') + 1, name.size() - name.rfind('/') - 6);
    if (source != "" && !names.contains(source)) out.push_back("relationships of a missing part " + name);
    else reached.insert(name);
    pugi::xml_document rels;
    rels.load_string(package->read(name)->c_str());
    for (auto r : rels.document_element().children("Relationship")) {
      if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
      std::string target = r.attribute("Target").value();
      std::string resolved = target.starts_with("/") ? target.substr(1) : folder + target;
      for (std::size_t up; (up = resolved.find("/../")) != std::string::npos;)
        resolved.erase(resolved.rfind('/', up - 1) + 1, up + 4 - resolved.rfind('/', up - 1) - 1);
      if (!names.contains(resolved)) out.push_back(name + " → " + target);
      reached.insert(resolved);
    }
  }
  for (const auto& name : names)
    if (!reached.contains(name)) out.push_back("unreferenced " + name);
  // Every relationship id a sheet or the workbook uses is one of its relationships.
  for (const auto& name : names) {
    if (!name.starts_with("xl/worksheets/sheet") && name != "xl/workbook.xml") continue;
    const auto slash = name.rfind('/');
    const std::string rels_name = name.substr(0, slash + 1) + "_rels/" + name.substr(slash + 1) + ".rels";
    std::set<std::string> ids;
    pugi::xml_document rels, part;
    if (names.contains(rels_name)) rels.load_string(package->read(rels_name)->c_str());
    for (auto r : rels.document_element().children("Relationship")) ids.insert(r.attribute("Id").value());
    part.load_string(package->read(name)->c_str());
    for (auto n : part.select_nodes("//*[@r:id]"))
      if (!ids.contains(n.node().attribute("r:id").value()))
        out.push_back(name + " uses " + n.node().attribute("r:id").value() + " in " + n.node().name());
  }
  return out;
}

std::vector<std::string> entries_holding(const fs::path& path, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_of(path))
    if (entry.second.find(text) != std::string::npos) out.push_back(name);
  return out;
}

std::vector<std::string> formulas_of(const fs::path& path, const std::string& part) {
  std::vector<std::string> out;
  pugi::xml_document doc;
  doc.load_string(velora_tools::zip::Package::open(path)->read(part)->c_str());
  for (auto row : doc.document_element().child("sheetData").children("row"))
    for (auto c : row.children("c"))
      if (auto f = c.child("f")) out.push_back(std::string(c.attribute("r").value()) + "=" + f.text().get());
  return out;
}

struct RemovalCase {
  const char* name;
  json operations;
  std::vector<std::string> gone;    // found in no entry afterwards
  std::vector<std::string> sheets;  // afterwards, in order
  std::string reference;            // the formula of «Итоги»!B2 afterwards
};

const std::vector<std::string> kAllSheets = {"Данные", "тайна42 лист", "Итоги"};
const std::string kReference = "B2='тайна42 лист'!B1&\"тайна42 лист!\"";

// The formula's text literal is no reference and stays; a deleted sheet's data does not (the
// markers checked there are its contents, not its name).
const std::vector<RemovalCase>& removal_cases() {
  static const std::vector<RemovalCase> cases = {
      {"delete_sheet", {{{"op", "delete_sheet"}, {"sheet", "тайна42 лист"}}}, {"тайна42 общая", "тайна42 прим", "тайна42 кол",
       "тайна42 встр", "Тайна42", "example.com", "тайна42 диаграмма", "4242"}, {"Данные", "Итоги"},
       "B2=#REF!&\"тайна42 лист!\""},
      {"added_then_deleted",
       {{{"op", "add_sheet"}, {"name", "Черновик"}},
        {{"op", "set_cell"}, {"sheet", "Черновик"}, {"cell", "A1"}, {"value", "черновик55"}},
        {{"op", "delete_sheet"}, {"sheet", "Черновик"}}},
       {"черновик55", "Черновик"},
       kAllSheets,
       kReference},
      {"delete_rows", {{{"op", "delete_rows"}, {"sheet", "тайна42 лист"}, {"at", 10}}}, {"строка десять"}, kAllSheets, kReference},
      {"rename_sheet", {{{"op", "rename_sheet"}, {"sheet", "тайна42 лист"}, {"name", "Открытый лист"}}}, {"тайна42 лист'"},
       {"Данные", "Открытый лист", "Итоги"}, "B2='Открытый лист'!B1&\"тайна42 лист!\""},
      // Rows 1 to 5 hold the comment, the whole table, the hyperlink and the strings of A1 and D1.
      {"delete_rows_with_notes", {{{"op", "delete_rows"}, {"sheet", "тайна42 лист"}, {"at", 1}, {"count", 5}}},
       {"тайна42 примечание", "тайна42 колонка", "Тайна42", "example.com", "тайна42 общая"}, kAllSheets,
       "B2='тайна42 лист'!#REF!&\"тайна42 лист!\""},
      {"insert_rows", {{{"op", "insert_rows"}, {"sheet", "тайна42 лист"}, {"at", 1}, {"count", 2}}}, {}, kAllSheets,
       "B2='тайна42 лист'!B3&\"тайна42 лист!\""},
  };
  return cases;
}

// The workbook the removal cases edit: the fixture above with an inline string stored on the
// middle sheet, as our own edits write text.
fs::path write_removal_source(const fs::path& dir) {
  const fs::path book = dir / "тайна.xlsx";
  write_secret_fixture(book);
  auto stored = xlsx_edit({{"path", book.string()},
                           {"operations", {{{"op", "set_cell"}, {"sheet", "тайна42 лист"}, {"cell", "A4"},
                                            {"value", "тайна42 встроенная"}}}}});
  EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error());
  return book;
}

fs::path removal_output(const fs::path& dir, const fs::path& book, const RemovalCase& c, json* result = nullptr) {
  const fs::path out = dir / "out" / (std::string(c.name) + ".xlsx");
  auto edited = xlsx_edit({{"path", book.string()}, {"output", out.string()}, {"operations", c.operations}});
  EXPECT_TRUE(edited.has_value()) << c.name << ": " << (edited ? "" : edited.error());
  if (edited && result) *result = edited->result;
  return out;
}

// «Данные»: A1:A5 = 10..50, B2 = SUM(A1:A5) stored with its result 150, C1:C2 the array formula
// {A1:A2*10} (100, 200); «Свод»: A1 = Данные!B2*2 (300) beside plain numbers; «Пусто» holds no formula.
void write_stale_fixture(const fs::path& path) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* data = workbook_add_worksheet(wb, "Данные");
  lxw_worksheet* summary = workbook_add_worksheet(wb, "Свод");
  lxw_worksheet* plain = workbook_add_worksheet(wb, "Пусто");
  for (int r = 0; r < 5; ++r) worksheet_write_number(data, static_cast<lxw_row_t>(r), 0, (r + 1) * 10, nullptr);
  worksheet_write_formula_num(data, 1, 1, "=SUM(A1:A5)", nullptr, 150);
  worksheet_write_array_formula_num(data, 0, 2, 1, 2, "{=A1:A2*10}", nullptr, 100);
  worksheet_write_formula_num(summary, 0, 0, "=Данные!B2*2", nullptr, 300);
  for (int r = 0; r < 3; ++r) worksheet_write_number(summary, static_cast<lxw_row_t>(r), 1, r, nullptr);
  worksheet_write_number(plain, 0, 0, 7, nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

// The filter names of the workbook: localSheetId -> address.
std::map<std::string, std::string> filter_names(const fs::path& book) {
  std::map<std::string, std::string> out;
  pugi::xml_document doc;
  const std::string xml = *velora_tools::zip::Package::open(book)->read("xl/workbook.xml");
  EXPECT_TRUE(doc.load_string(xml.c_str()));
  for (auto n : doc.document_element().child("definedNames").children("definedName"))
    if (std::string_view(n.attribute("name").value()) == "_xlnm._FilterDatabase") {
      EXPECT_STREQ(n.attribute("hidden").value(), "1");
      out[n.attribute("localSheetId").value()] = n.text().get();
    }
  return out;
}

const std::string kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// A part of a book written by hand: its entry, its kind (a worksheet, "styles"...: the content type
// after "…spreadsheetml." without "+xml", and the relationship type), the target the workbook's
// relationship to it spells, and its XML.
struct BookPart {
  std::string entry, kind, target, xml;
};

// The package of a workbook whose sheets, named `sheets`, are its worksheet parts in order.
void write_book(const fs::path& path, const std::vector<std::string>& sheets, const std::vector<BookPart>& parts) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string ct = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  std::string overrides, rels, listed;
  std::size_t sheet = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const BookPart& p = parts[i];
    overrides += fmt::format("<Override PartName=\"/{}\" ContentType=\"{}{}+xml\"/>", p.entry, ct, p.kind);
    rels += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/{}\" Target=\"{}\"/>", i + 1, rel, p.kind, p.target);
    if (p.kind == "worksheet" && sheet < sheets.size()) {
      listed += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", sheets[sheet], sheet + 1, i + 1);
      ++sheet;
    }
  }
  std::vector<velora_tools::zip::NewEntry> entries = {
      {"[Content_Types].xml",
       kXmlHead + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
                  "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
                  "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" ContentType=\"" + ct +
           "sheet.main+xml\"/>" + overrides + "</Types>"},
      {"_rels/.rels", kXmlHead + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                 "<Relationship Id=\"rId1\" Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", kXmlHead + "<workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" + rel + "\"><sheets>" + listed +
                              "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       kXmlHead + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + rels + "</Relationships>"}};
  for (const auto& p : parts) entries.push_back({p.entry, p.xml});
  auto written = velora_tools::zip::write(path, entries);
  ASSERT_TRUE(written.has_value()) << written.error();
}

// A long statement as an accounting program writes it: «Выписка» of `rows` rows (a header of shared
// strings, then three columns of numbers) and a total below them whose formula keeps its stored
// result. About 9 MB of sheet in a package of well under 2 MB for a hundred thousand rows.
constexpr int kLongRows = 100'000;
void write_long_book(const fs::path& path) {
  std::string sheet =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData><row r=\"1\"><c r=\"A1\" "
      "t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" t=\"s\"><v>2</v></c></row>";
  long total = 0;
  for (int r = 2; r <= kLongRows; ++r) {
    fmt::format_to(std::back_inserter(sheet),
                   "<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\"><v>{1}.{2:02}</v></c><c r=\"C{0}\"><v>{3}</v></c></row>",
                   r, r * 7 % 100'000, r % 100, r % 13);
    total += r % 13;
  }
  fmt::format_to(std::back_inserter(sheet), "<row r=\"{0}\"><c r=\"D{0}\"><f>SUM(C2:C{1})</f><v>{2}</v></c></row>",
                 kLongRows + 1, kLongRows, total);
  sheet += "</sheetData></worksheet>";
  write_book(path, {"Выписка"},
             {{"xl/worksheets/sheet1.xml", "worksheet", "worksheets/sheet1.xml", sheet},
              {"xl/styles.xml", "styles", "styles.xml",
               kXmlHead + "<styleSheet xmlns=\"" + kMainNs + "\"><fonts count=\"1\"><font><sz val=\"11\"/><name "
                          "val=\"Calibri\"/></font></fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
                          "<fill><patternFill patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/>"
                          "<right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" "
                          "fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf numFmtId=\"0\" "
                          "fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs></styleSheet>"},
              {"xl/sharedStrings.xml", "sharedStrings", "sharedStrings.xml",
               kXmlHead + "<sst xmlns=\"" + kMainNs + "\" count=\"3\" uniqueCount=\"3\"><si><t>Номер</t></si><si>"
                          "<t>Сумма</t></si><si><t>Код</t></si></sst>"}});
}

// The long statement with one amount changed, written to `out` while the program's own memory
// stays where it was: the worker holds the sheet's tree.
void edit_long_book(const fs::path& source, const fs::path& out) {
  write_long_book(source);
  velora_testing::PeakFromNow peak;
  auto edited = xlsx_edit({{"path", source.string()},
                           {"output", out.string()},
                           {"operations", {{{"op", "set_cell"}, {"cell", "B50000"}, {"value", 42}}}}});
  const long rise_mb = peak.rise_kib() / 1024;
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(edited->result["applied"], json({"set_cell B50000"}));
  EXPECT_EQ(edited->result["sheets"], json({"Выписка"}));
  if (!kSanitized) {
    // In the program itself the same edit took some 150 MB.
    EXPECT_LT(rise_mb, 32) << "the program held the sheet";
  }
  std::cout << "xlsx_edit of " << kLongRows << " rows: the program grew by " << rise_mb << " MiB, the worker's peak "
            << velora_tools::reader_worker::test_hooks::last_call().address_space / (1 << 20) << " MiB of address space\n";
}

// ---- columns filled down ----------------------------------------------------------------------

// «Расчёт» as a spreadsheet program saves what a person filled down: A2:A7 hold 1 to 6 and D1 the
// factor 2; B2:B7 are one shared formula A2*$D$1 (its text in B2 alone), E2:F4 one of two columns,
// A2+$D$1 from E2, and G2:G6 the steps between rows, A3-A2; C8 adds up column B. «Свод»!A1:A3 are the
// first three steps again, read from «Расчёт». Every formula keeps its stored result. `sheet_target`:
// the first sheet's part as the workbook's relationships spell it.
void write_filled_down_book(const fs::path& path, const std::string& sheet_target) {
  const auto shared = [](const std::string& ref, int group, const std::string& text) {
    if (text.empty()) return fmt::format("<f t=\"shared\" si=\"{}\"/>", group);
    return fmt::format("<f t=\"shared\" ref=\"{}\" si=\"{}\">{}</f>", ref, group, text);
  };
  std::string rows = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Кол-во</t></is></c><c r=\"D1\"><v>2</v></c></row>";
  for (int r = 2; r <= 7; ++r) {
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{1}</v></c><c r=\"B{0}\">{2}<v>{3}</v></c>", r, r - 1,
                        shared("B2:B7", 0, r == 2 ? "A2*$D$1" : ""), 2 * (r - 1));
    if (r <= 4)
      rows += fmt::format("<c r=\"E{0}\">{1}<v>{2}</v></c><c r=\"F{0}\">{3}<v>{4}</v></c>", r,
                          shared("E2:F4", 1, r == 2 ? "A2+$D$1" : ""), r + 1, shared("", 1, ""), 2 * r);
    if (r <= 6) rows += fmt::format("<c r=\"G{}\">{}<v>1</v></c>", r, shared("G2:G6", 2, r == 2 ? "A3-A2" : ""));
    rows += "</row>";
  }
  rows += "<row r=\"8\"><c r=\"C8\"><f>SUM(B2:B7)</f><v>42</v></c></row>";
  const auto sheet = [](const std::string& data) {
    return kXmlHead + "<worksheet xmlns=\"" + kMainNs + "\"><sheetData>" + data + "</sheetData></worksheet>";
  };
  write_book(path, {"Расчёт", "Свод"},
             {{"xl/worksheets/sheet1.xml", "worksheet", sheet_target, sheet(rows)},
              {"xl/worksheets/sheet2.xml", "worksheet", "worksheets/sheet2.xml",
               sheet("<row r=\"1\"><c r=\"A1\">" + shared("A1:A3", 0, "Расчёт!A3-Расчёт!A2") +
                     "<v>1</v></c></row><row r=\"2\"><c r=\"A2\">" + shared("", 0, "") +
                     "<v>1</v></c></row><row r=\"3\"><c r=\"A3\">" + shared("", 0, "") + "<v>1</v></c></row>")}});
}

struct FilledDownCase {
  const char* name;
  json operations;                          // on «Расчёт»
  std::map<std::string, double> written;  // the cells given values
  // The row of the stored book each row stands for afterwards, from row 1 (0: an inserted row); empty:
  // every row where it was. Such a case moves rows and runs once, on the whole book.
  std::vector<int> rows;
  std::string sheet_target = "worksheets/sheet1.xml";
};

const std::vector<FilledDownCase>& filled_down_cases() {
  const auto set = [](const char* cell, double v) { return json{{"op", "set_cell"}, {"cell", cell}, {"value", v}}; };
  static const std::vector<FilledDownCase> cases = {
      {"elsewhere", {set("D1", 3)}, {{"D1", 3}}},
      {"first cell", {set("B2", 100)}, {{"B2", 100}}},
      {"middle cell", {set("B4", 100)}, {{"B4", 100}}},
      {"first two cells", {{{"op", "set_range"}, {"start", "B2"}, {"rows", json::array({json::array({100}), json::array({200})})}}},
       {{"B2", 100}, {"B3", 200}}},
      {"first cell and the factor", {set("B2", 100), set("D1", 3)}, {{"B2", 100}, {"D1", 3}}},
      {"corner of two columns", {set("E2", 100)}, {{"E2", 100}}},
      {"sheet named in other letters", {set("B2", 100)}, {{"B2", 100}}, {}, "worksheets/Sheet1.xml"},
      {"first row deleted", {{{"op", "delete_rows"}, {"at", 2}}}, {}, {1, 3, 4, 5, 6, 7, 8}},
      {"row inserted inside", {{{"op", "insert_rows"}, {"at", 4}}}, {}, {1, 2, 3, 0, 4, 5, 6, 7, 8}},
      {"first step", {set("G2", 100)}, {{"G2", 100}}},
  };
  return cases;
}

// What «Расчёт» holds after a case: every cell's value, every formula, and the formulas a written
// cell feeds, directly or through another formula (their stored results go).
struct FilledDown {
  std::map<std::string, double> values;
  std::map<std::string, std::string> formulas;
  std::set<std::string> fed;
  std::map<std::string, std::string> summary;  // the formulas of «Свод» whose cells still stand (each reads 1)
};

FilledDown filled_down_after(const FilledDownCase& c) {
  std::vector<int> rows = c.rows;
  if (rows.empty())
    for (int r = 1; r <= 8; ++r) rows.push_back(r);
  FilledDown out;
  std::map<std::string, std::vector<std::string>> reads;
  const auto put = [&](const std::string& cell, double computed, std::string formula, std::vector<std::string> inputs) {
    if (auto w = c.written.find(cell); w != c.written.end()) {
      out.values[cell] = w->second;
      return;
    }
    out.values[cell] = computed;
    if (formula.empty()) return;
    out.formulas[cell] = "=" + formula;
    reads[cell] = std::move(inputs);
  };
  put("D1", 2, "", {});
  const double factor = out.values["D1"];
  std::map<int, int> now;  // the row each stored row stands in
  for (std::size_t i = 0; i < rows.size(); ++i) now[rows[i]] = static_cast<int>(i) + 1;
  int first = 0, last = 0;
  for (int o = 2; o <= 7; ++o) {
    if (!now.contains(o)) continue;
    const int r = now[o];
    const auto at = [](char col, int row) { return fmt::format("{}{}", col, row); };
    if (!first) first = r;
    last = r;
    put(at('A', r), o - 1, "", {});
    put(at('B', r), out.values[at('A', r)] * factor, fmt::format("A{}*$D$1", r), {at('A', r), "D1"});
    if (o <= 4) {
      put(at('E', r), out.values[at('A', r)] + factor, fmt::format("A{}+$D$1", r), {at('A', r), "D1"});
      put(at('F', r), out.values[at('B', r)] + factor, fmt::format("B{}+$D$1", r), {at('B', r), "D1"});
    }
  }
  // The steps, once every number is in place.
  for (int o = 2; o <= 6; ++o) {
    if (!now.contains(o) || !now.contains(o + 1)) continue;
    const std::string a = fmt::format("A{}", now[o]), next = fmt::format("A{}", now[o + 1]);
    put(fmt::format("G{}", now[o]), out.values[next] - out.values[a], fmt::format("{}-{}", next, a), {next, a});
  }
  const int total = now[8];
  for (int o = 2; o <= 4; ++o)
    if (now.contains(o) && now.contains(o + 1))
      out.summary[fmt::format("A{}", o - 1)] = fmt::format("=Расчёт!A{}-Расчёт!A{}", now[o + 1], now[o]);
  double sum = 0;
  std::vector<std::string> column;
  for (int r = first; r <= last; ++r) {
    const std::string b = fmt::format("B{}", r);
    if (out.values.contains(b)) sum += out.values[b];
    column.push_back(b);
  }
  put(fmt::format("C{}", total), sum, fmt::format("SUM(B{}:B{})", first, last), column);
  std::set<std::string> changed;
  for (const auto& [cell, v] : c.written) changed.insert(cell);
  for (bool more = true; more;) {
    more = false;
    for (const auto& [cell, inputs] : reads)
      if (!out.fed.contains(cell) && std::any_of(inputs.begin(), inputs.end(), [&](const auto& i) { return changed.contains(i); })) {
        out.fed.insert(cell);
        changed.insert(cell);
        more = true;
      }
  }
  return out;
}

// The book of the case edited into `dir`/out: streamed (the call touches only cells), or with a
// sheet renamed to its own name, which holds the book whole.
fs::path filled_down_output(const fs::path& dir, const FilledDownCase& c, bool whole) {
  const fs::path book = dir / "заполнено.xlsx";
  write_filled_down_book(book, c.sheet_target);
  json operations = c.operations;
  if (whole) operations.push_back({{"op", "rename_sheet"}, {"sheet", "Расчёт"}, {"name", "Расчёт"}});
  const fs::path out = dir / "out" / fmt::format("{}{}.xlsx", c.name, whole ? " (whole)" : "");
  auto edited = xlsx_edit({{"path", book.string()}, {"output", out.string()}, {"operations", operations}});
  EXPECT_TRUE(edited.has_value()) << c.name << ": " << (edited ? "" : edited.error());
  return out;
}

// Every way a case is edited: streamed and whole, or whole alone for rows that move.
std::vector<bool> filled_down_ways(const FilledDownCase& c) {
  if (!c.rows.empty()) return {true};
  return {false, true};
}

// The values and formulas of «Расчёт» in `book` against what the case leaves.
void expect_filled_down(const fs::path& book, const FilledDownCase& c) {
  const FilledDown want = filled_down_after(c);
  auto cells = cells_of(book, "Расчёт");
  for (const auto& [cell, v] : want.values) EXPECT_EQ(cells[cell], fmt::format("{}", v)) << cell;
  auto read = read_xlsx({{"path", book.string()}, {"formulas", true}});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ((*read)["sheets"]["Расчёт"]["formulas"], json(want.formulas));
  auto summary = cells_of(book, "Свод");
  for (const auto& [cell, formula] : want.summary) {
    EXPECT_EQ((*read)["sheets"]["Свод"]["formulas"][cell], formula) << "Свод!" << cell;
    EXPECT_EQ(summary[cell], "1") << "Свод!" << cell;
  }
}

// The stored results of the formula cells of «Расчёт» in `book` ("" for none).
std::map<std::string, std::string> filled_down_results(const fs::path& book) {
  std::map<std::string, std::string> out;
  pugi::xml_document doc;
  doc.load_string(velora_tools::zip::Package::open(book)->read("xl/worksheets/sheet1.xml")->c_str());
  for (auto row : doc.document_element().child("sheetData").children("row"))
    for (auto c : row.children("c"))
      if (c.child("f")) out[c.attribute("r").value()] = c.child("v").text().get();
  return out;
}

// ---- array formulas ---------------------------------------------------------------------------

// «Расчёт» as a spreadsheet program saves arrays: A2:A6 hold 1 to 5; B2:B5 is the array formula
// {A2:A5*10}, its text in B2 and its results stored in every cell; D2:E3 spills A2:A3*{1,2} as a
// dynamic array (cell metadata in D2); K6:K7 is an array A6*2 whose second cell was never stored;
// M3:M5 is a data table of M2 = A2*100 over L3:L5 (A2 its input). G2 adds up the array, H2 the
// inputs. Every formula keeps its stored result.
void write_array_book(const fs::path& path) {
  const auto n = [](const char* cell, double v) { return fmt::format("<c r=\"{}\"><v>{}</v></c>", cell, v); };
  const std::string rows =
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Кол-во</t></is></c></row>"
      "<row r=\"2\">" + n("A2", 1) + "<c r=\"B2\"><f t=\"array\" ref=\"B2:B5\">A2:A5*10</f><v>10</v></c>"
      "<c r=\"D2\" cm=\"1\"><f t=\"array\" ref=\"D2:E3\">A2:A3*{1,2}</f><v>1</v></c>" + n("E2", 2) +
      "<c r=\"G2\"><f>SUM(B2:B5)</f><v>100</v></c><c r=\"H2\"><f>SUM(A2:A5)</f><v>10</v></c>"
      "<c r=\"M2\"><f>A2*100</f><v>100</v></c></row>"
      "<row r=\"3\">" + n("A3", 2) + n("B3", 20) + n("D3", 2) + n("E3", 4) + n("L3", 1) +
      "<c r=\"M3\"><f t=\"dataTable\" ref=\"M3:M5\" dt2D=\"0\" dtr=\"0\" r1=\"A2\"/><v>100</v></c></row>"
      "<row r=\"4\">" + n("A4", 3) + n("B4", 30) + n("L4", 2) + n("M4", 200) + "</row>"
      "<row r=\"5\">" + n("A5", 4) + n("B5", 40) + n("L5", 3) + n("M5", 300) + "</row>"
      "<row r=\"6\">" + n("A6", 5) + "<c r=\"K6\"><f t=\"array\" ref=\"K6:K7\">A6*2</f><v>10</v></c></row>";
  const std::string metadata =
      kXmlHead + "<metadata xmlns=\"" + kMainNs + "\" xmlns:xda=\"http://schemas.microsoft.com/office/spreadsheetml/2017/"
                 "dynamicarray\"><metadataTypes count=\"1\"><metadataType name=\"XLDAPR\" minSupportedVersion=\"120000\" "
                 "copy=\"1\" pasteAll=\"1\" pasteValues=\"1\" merge=\"1\" splitFirst=\"1\" rowColShift=\"1\" clearFormats=\"1\" "
                 "clearComments=\"1\" assign=\"1\" coerce=\"1\" cellMeta=\"1\"/></metadataTypes><futureMetadata name=\"XLDAPR\" "
                 "count=\"1\"><bk><extLst><ext uri=\"{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}\"><xda:dynamicArrayProperties "
                 "fDynamic=\"1\" fCollapsed=\"0\"/></ext></extLst></bk></futureMetadata><cellMetadata count=\"1\"><bk><rc "
                 "t=\"1\" v=\"0\"/></bk></cellMetadata></metadata>";
  write_book(path, {"Расчёт"},
             {{"xl/worksheets/sheet1.xml", "worksheet", "worksheets/sheet1.xml",
               kXmlHead + "<worksheet xmlns=\"" + kMainNs + "\"><sheetData>" + rows + "</sheetData></worksheet>"},
              {"xl/metadata.xml", "sheetMetadata", "metadata.xml", metadata}});
}

struct ArrayCase {
  const char* name;
  json operations;                          // on «Расчёт»
  std::string refused;                      // the sentence, when the write is refused
  std::map<std::string, double> written;   // the cells given values
  std::set<std::string> dropped;            // the stored results that go (the data table's go on any write)
  std::map<std::string, std::string> shown;  // what LibreOffice computes of a book it opens
  bool moves = false;                       // rows move: only what LibreOffice computes is compared
};

// The refusal of operation `op`, a write into `cell` of the array formula (or data table) `range`.
std::string array_refusal(int op, const char* cell, const char* range, bool table = false) {
  return fmt::format("Операция {}: Ячейка {} — часть {} {}: её меняют только целиком — запишите весь диапазон {} или другую ячейку",
                     op, cell, table ? "таблицы данных" : "формулы массива", range, range);
}

const std::vector<ArrayCase>& array_cases() {
  const auto set = [](const char* cell, double v) { return json{{"op", "set_cell"}, {"cell", cell}, {"value", v}}; };
  const auto range = [](const char* start, json rows) {
    return json::array({{{"op", "set_range"}, {"start", start}, {"rows", rows}}});
  };
  const auto column = [](std::initializer_list<double> values) {
    json rows = json::array();
    for (double v : values) rows.push_back(json::array({v}));
    return rows;
  };
  static const std::vector<ArrayCase> cases = {
      {"beside the array", {set("C4", 7)}, "", {{"C4", 7}}, {}, {}},
      {"input of the first row", {set("A2", 5)}, "", {{"A2", 5}},
       {"B2", "B3", "B4", "B5", "D2", "E2", "D3", "E3", "G2", "H2", "M2"}, {}},
      {"input of a middle row", {set("A4", 5)}, "", {{"A4", 5}}, {"B2", "B3", "B4", "B5", "G2", "H2"}, {}},
      {"first cell", {set("B2", 1)}, array_refusal(1, "B2", "B2:B5"), {}, {}, {}},
      {"middle cell", {set("B4", 1)}, array_refusal(1, "B4", "B2:B5"), {}, {}, {}},
      {"lower cells", range("B3", column({1, 2, 3})), array_refusal(1, "B3", "B2:B5"), {}, {}, {}},
      {"all rows but one cell short", range("B2", json::array({json::array({1}), json::array({2}), json::array({3}), json::array()})),
       array_refusal(1, "B2", "B2:B5"), {}, {}, {}},
      {"spilled cell", {set("E3", 1)}, array_refusal(1, "E3", "D2:E3"), {}, {}, {}},
      {"data table cell", {set("M4", 1)}, array_refusal(1, "M4", "M3:M5", true), {}, {}, {}},
      {"appended under an array", {{{"op", "append_rows"}, {"start_column", "K"}, {"rows", json::array({json::array({1})})}}},
       array_refusal(1, "K7", "K6:K7"), {}, {}, {}},
      {"middle cell once rows moved", {set("C4", 7), {{"op", "insert_rows"}, {"at", 1}}, set("B5", 1)},
       array_refusal(3, "B5", "B3:B6"), {}, {}, {}},
      {"first row deleted", {{{"op", "delete_rows"}, {"at", 2}}},
       "Операция 1: Удаляемые строки задевают первую строку формулы массива B2:B5: её меняют только целиком — удалите все "
       "её строки, 2–5, или оставьте первую", {}, {}, {}},
      {"data table's first row deleted", {{{"op", "delete_rows"}, {"at", 3}, {"count", 2}}},
       "Операция 1: Удаляемые строки задевают первую строку таблицы данных M3:M5: её меняют только целиком — удалите все "
       "её строки, 3–5, или оставьте первую", {}, {}, {}},
      {"first column deleted", {{{"op", "delete_columns"}, {"at", "C"}, {"count", 2}}},
       "Операция 1: Удаляемые колонки задевают первую колонку формулы массива D2:E3: её меняют только целиком — удалите "
       "все её колонки, D–E, или оставьте первую", {}, {}, {}},
      {"a later row deleted", {{{"op", "delete_rows"}, {"at", 4}}}, "", {}, {},
       {{"A4", "4"}, {"B2", "10"}, {"B4", "40"}, {"G2", "70"}, {"H2", "7"}, {"M4", "300"}, {"K5", "10"}}, true},
      {"whole array", range("B2", column({1, 2, 3, 4})), "", {{"B2", 1}, {"B3", 2}, {"B4", 3}, {"B5", 4}}, {"G2"},
       {{"B2", "1"}, {"B5", "4"}, {"G2", "10"}, {"H2", "10"}, {"D3", "2"}, {"E3", "4"}, {"K6", "10"}}},
      {"array and its inputs", range("A2", json::array({json::array({2, 11}), json::array({3, 12}), json::array({4, 13}), json::array({5, 14})})),
       "", {{"A2", 2}, {"A3", 3}, {"A4", 4}, {"A5", 5}, {"B2", 11}, {"B3", 12}, {"B4", 13}, {"B5", 14}},
       {"G2", "H2", "D2", "E2", "D3", "E3", "M2"},
       {{"B2", "11"}, {"B5", "14"}, {"G2", "50"}, {"H2", "14"}, {"D2", "2"}, {"E2", "4"}, {"D3", "3"}, {"E3", "6"}, {"M2", "200"},
        {"M5", "300"}}},
      {"whole spill", range("D2", json::array({json::array({5, 6}), json::array({7, 8})})), "",
       {{"D2", 5}, {"E2", 6}, {"D3", 7}, {"E3", 8}}, {},
       {{"D2", "5"}, {"E3", "8"}, {"B2", "10"}, {"B5", "40"}, {"G2", "100"}}},
  };
  return cases;
}

// Every cell of «Расчёт» as stored: its cell metadata, formula (kind, range and text) and stored value.
std::map<std::string, std::string> array_book_cells(const fs::path& book) {
  std::map<std::string, std::string> out;
  pugi::xml_document doc;
  doc.load_string(velora_tools::zip::Package::open(book)->read("xl/worksheets/sheet1.xml")->c_str());
  for (auto row : doc.document_element().child("sheetData").children("row"))
    for (auto c : row.children("c")) {
      std::string text = c.attribute("cm") ? fmt::format("cm={} ", c.attribute("cm").value()) : "";
      if (auto f = c.child("f")) text += fmt::format("{} {} {} ", f.attribute("t").value(), f.attribute("ref").value(), f.text().get());
      if (auto v = c.child("v")) text += fmt::format("= {}", v.text().get());
      if (c.child("is")) text += "= " + std::string(c.child("is").child("t").text().get());
      out[c.attribute("r").value()] = text;
    }
  return out;
}

// What «Расчёт» holds after a case: the stored cells, those written taking their values and those
// dropped losing their stored results.
std::map<std::string, std::string> array_cells_after(const std::map<std::string, std::string>& stored, const ArrayCase& c) {
  auto out = stored;
  std::set<std::string> dropped = c.dropped;
  dropped.insert({"M3", "M4", "M5"});
  for (const auto& cell : dropped) out[cell].erase(out[cell].find("= "));
  for (const auto& [cell, v] : c.written) out[cell] = fmt::format("= {}", v);
  return out;
}

// The operations of a case, streamed or with the sheet held whole (renamed to its own name).
json array_operations(const ArrayCase& c, bool whole) {
  json operations = c.operations;
  if (whole) operations.push_back({{"op", "rename_sheet"}, {"sheet", "Расчёт"}, {"name", "Расчёт"}});
  return operations;
}

// The book of a case that writes, edited into `dir`/out.
fs::path array_output(const fs::path& dir, const ArrayCase& c, bool whole) {
  const fs::path book = dir / "массив.xlsx";
  write_array_book(book);
  const fs::path out = dir / "out" / fmt::format("{}{}.xlsx", c.name, whole ? " (whole)" : "");
  auto edited = xlsx_edit({{"path", book.string()}, {"output", out.string()}, {"operations", array_operations(c, whole)}});
  EXPECT_TRUE(edited.has_value()) << c.name << ": " << (edited ? "" : edited.error());
  return out;
}

class XlsxEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = home.path() / "книга.xlsx";
    write_fixture(source);
  }
  velora_testing::TempHome home;
  fs::path source;
};

TEST_F(XlsxEditTest, EditsKeepEveryOtherEntryAndLibreOfficeComputesConvertedFormulas) {
  const fs::path pristine = home.path() / "pristine.xlsx";
  fs::copy_file(source, pristine);
  const fs::path values_out = home.path() / "out" / "values.xlsx";
  auto edited = xlsx_edit({{"path", source.string()}, {"output", values_out.string()},
                           {"operations",
                            {{{"op", "set_cell"}, {"sheet", "Лист 1"}, {"cell", "$b$2"}, {"value", 12.5}},
                             {{"op", "set_cell"}, {"cell", "D12"}, {"formula", "=СУММ(B2:B4;1)"}},
                             {{"op", "set_cell"}, {"cell", "D13"}, {"value", "=ЕСЛИ(B2>0;\"да\";\"нет\")"}},
                             {{"op", "set_cell"}, {"cell", "D14"}, {"formula", "=TEXTJOIN(\"-\";TRUE;A2:A3)"}},
                             {{"op", "set_cell"}, {"cell", "D15"}, {"value", "=  "}},
                             {{"op", "set_range"}, {"start", "A16"}, {"rows", json::array({json::array({"итого", true}), json::array(), json::array({"12"})})}},
                             {{"op", "append_rows"}, {"rows", json::array({json::array({"хвост", 1})})}}}}});
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_FALSE(edited->backup_id.has_value());
  EXPECT_EQ(edited->result["applied"],
            json({"set_cell B2", "set_cell D12", "set_cell D13", "set_cell D14", "set_cell D15",
                  "set_range от A16: 3 ячеек", "append_rows: 1 строк со строки 19 (2 ячеек)"}));
  EXPECT_EQ(edited->result["sheets"], json({"Лист 1", "График"}));
  EXPECT_EQ(read_all(source), read_all(pristine));  // the source is only read
  // «График» holds a formula over the changed cells: its stored result goes too.
  EXPECT_EQ(changed_entries(source, values_out),
            (std::set<std::string>{"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml", "xl/workbook.xml"}));
  {
    // A new formula carries no stale cached value, the book is recalculated on load, and newer
    // functions are stored with their prefix.
    auto written = velora_tools::zip::Package::open(values_out);
    const std::string xml = *written->read("xl/worksheets/sheet1.xml");
    EXPECT_NE(xml.find("<c r=\"D12\"><f>SUM(B2:B4,1)</f></c>"), std::string::npos);
    EXPECT_NE(xml.find("<f>_xlfn.TEXTJOIN(\"-\",TRUE,A2:A3)</f>"), std::string::npos);
    EXPECT_NE(written->read("xl/workbook.xml")->find("fullCalcOnLoad=\"1\""), std::string::npos);
  }

  // The second edit: rows 5 to 7 deleted, a sheet renamed and formatted.
  const fs::path deleted_out = home.path() / "out" / "deleted.xlsx";
  auto deleted = xlsx_edit({{"path", source.string()}, {"output", deleted_out.string()},
                            {"operations",
                             {{{"op", "delete_rows"}, {"at", "5"}, {"count", 3}},
                              {{"op", "set_style"}, {"range", "A1:B1"}, {"bold", true}, {"fill", "#ddeeff"}},
                              {{"op", "set_number_format"}, {"range", "B2:B7"}, {"format", "# ##0.00"}},
                              {{"op", "set_column_width"}, {"column", "C:A"}, {"width", 18}},
                              {{"op", "freeze"}},
                              {{"op", "autofilter"}, {"range", "B6:A1"}},
                              {{"op", "add_sheet"}, {"name", "Итоги"}},
                              {{"op", "set_cell"}, {"sheet", "Итоги"}, {"cell", "A1"}, {"formula", "СУММ('Лист 1'!B2:B7)"}},
                              {{"op", "merge"}, {"sheet", "Итоги"}, {"range", "B1:C1"}}}}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(deleted->result["applied"][0], "delete_rows: 3 строк со строки 5");
  EXPECT_EQ(deleted->result["applied"][3], "set_column_width C:A = 18");
  EXPECT_EQ(deleted->result["applied"][5], "autofilter A1:B6");
  EXPECT_EQ(deleted->result["sheets"], json({"Лист 1", "График", "Итоги"}));
  auto part = velora_tools::zip::Package::open(deleted_out);
  const std::string sheet_xml = *part->read("xl/worksheets/sheet1.xml");
  const std::string book_xml = *part->read("xl/workbook.xml");
  EXPECT_EQ(sheet_xml.find("E5:F7"), std::string::npos);                // wholly deleted merge dropped
  EXPECT_NE(sheet_xml.find("<mergeCell ref=\"H2:H5\"/>"), std::string::npos);  // H2:H8 clipped and shifted
  EXPECT_NE(sheet_xml.find("sqref=\"C1:C7\""), std::string::npos);       // the other conditional format
  EXPECT_EQ(sheet_xml.find("sqref=\"A5:A7\""), std::string::npos);       // removed with its rule
  EXPECT_NE(sheet_xml.find("sqref=\"B2:B7\""), std::string::npos);       // data validation shifted
  EXPECT_EQ(book_xml.find("Итог\""), std::string::npos);                 // named rows all deleted
  EXPECT_NE(book_xml.find("'Лист 1'!$B$2:$B$4"), std::string::npos);
  EXPECT_NE(book_xml.find("График!$A$1:$A$9"), std::string::npos);
  // Formulas follow the moved cells, here and on other sheets; one into the removed rows breaks.
  EXPECT_NE(sheet_xml.find("<f>SUM(B2:B7)</f>"), std::string::npos);
  EXPECT_NE(sheet_xml.find("<f>#REF!*2</f>"), std::string::npos);
  EXPECT_NE(sheet_xml.find("<f>$B$6+Другой!B9</f>"), std::string::npos);
  EXPECT_NE(part->read("xl/worksheets/sheet2.xml")->find("<f>SUM('Лист 1'!B2:B7)</f>"), std::string::npos);
  for (const auto& name : changed_entries(source, deleted_out))
    EXPECT_TRUE(name == "xl/worksheets/sheet1.xml" || name == "xl/workbook.xml" || name == "xl/styles.xml" ||
                name == "xl/worksheets/sheet2.xml" || name == "xl/sharedStrings.xml" ||
                name == "[Content_Types].xml" || name == "xl/_rels/workbook.xml.rels" ||
                name == "xl/charts/chart1.xml")  // its series follow the deleted rows
        << name;

  // The third edit: rows inserted above the chart and the picture on «График» and rows deleted
  // inside the chart's data on «Лист 1»: the objects move down, the series shrink with their data.
  const fs::path moved_out = home.path() / "out" / "moved.xlsx";
  auto moved = xlsx_edit({{"path", source.string()}, {"output", moved_out.string()},
                          {"operations",
                           {{{"op", "insert_rows"}, {"sheet", "График"}, {"at", "1"}, {"count", 5}},
                            {{"op", "set_cell"}, {"sheet", "Лист 1"}, {"cell", "E20"}, {"formula", "SUM(8:10)"}},
                            {{"op", "delete_rows"}, {"sheet", "Лист 1"}, {"at", "5"}, {"count", 3}}}}});
  ASSERT_TRUE(moved.has_value()) << moved.error();

  // The fourth edit: a value changed under formulas on two sheets and an array formula, and filters
  // set on two sheets (the first one set twice).
  const fs::path stale_source = home.path() / "stale.xlsx", stale_out = home.path() / "out" / "stale.xlsx";
  write_stale_fixture(stale_source);
  auto stale = xlsx_edit({{"path", stale_source.string()}, {"output", stale_out.string()},
                          {"operations",
                           {{{"op", "set_cell"}, {"sheet", "Данные"}, {"cell", "A1"}, {"value", 1000}},
                            {{"op", "autofilter"}, {"sheet", "Данные"}, {"range", "A1:A5"}},
                            {{"op", "autofilter"}, {"sheet", "Данные"}, {"range", "B5:A1"}},
                            {{"op", "autofilter"}, {"sheet", "Свод"}, {"range", "A1:B3"}}}}});
  ASSERT_TRUE(stale.has_value()) << stale.error();
  EXPECT_EQ(filter_names(stale_out), (std::map<std::string, std::string>{{"0", "Данные!$A$1:$B$5"}, {"1", "Свод!$A$1:$B$3"}}));
  EXPECT_EQ(changed_entries(stale_source, stale_out),
            (std::set<std::string>{"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml", "xl/workbook.xml"}));
  {
    // No reader is shown a result that no longer holds: ours computes the formulas of the book now
    // marked to be calculated on load as LibreOffice does below (the array formula, which it does
    // not compute, reads as no value and is named), and their cells stay cells of their sheets.
    auto read = read_xlsx({{"path", stale_out.string()}, {"formulas", true}});
    ASSERT_TRUE(read.has_value()) << read.error();
    const json& sheets = (*read)["sheets"];
    EXPECT_EQ(sheets["Данные"]["rows"], json::parse("[[1000,null,null],[20,1140,null],[30,null,null],[40,null,null],[50,null,null]]"))
        << read->dump();
    EXPECT_EQ(sheets["Данные"]["note"], "Книга просит пересчитать формулы при открытии: формулы ячеек C1, C2 здесь не вычислены, их значения — null.");
    EXPECT_EQ(sheets["Данные"]["formulas"], json({{"B2", "=SUM(A1:A5)"}, {"C1", "=A1:A2*10"}})) << read->dump();
    EXPECT_EQ(sheets["Свод"]["start_cell"], "A1") << read->dump();
    EXPECT_EQ(sheets["Свод"]["rows"], json::parse("[[2280,0],[null,1],[null,2]]")) << read->dump();
    EXPECT_EQ(sheets["Свод"]["formulas"], json({{"A1", "=Данные!B2*2"}})) << read->dump();
  }

  // LibreOffice opens every edit, and every result of the removal cases (one office start for the
  // suite), recalculates, and stores them again; we read back what it computed. The fourth edit is
  // stored as LibreOffice shows it on opening, in the settings it comes with, without a
  // recalculation asked for.
  const fs::path work = home.path() / "lo";
  fs::create_directories(work / "removed");
  std::vector<std::pair<fs::path, fs::path>> to_open = {{values_out, work / "values.xlsx"},
                                                        {deleted_out, work / "deleted.xlsx"},
                                                        {source, work / "source.xlsx"},
                                                        {moved_out, work / "moved.xlsx"}};
  const fs::path removal_source = write_removal_source(home.path());
  for (const auto& c : removal_cases())
    to_open.emplace_back(removal_output(home.path(), removal_source, c), work / "removed" / (std::string(c.name) + ".xlsx"));
  const fs::path long_out = home.path() / "out" / "выписка.xlsx";
  edit_long_book(home.path() / "выписка.xlsx", long_out);
  to_open.emplace_back(long_out, work / "long.xlsx");
  // The columns filled down, each case every way it is edited.
  std::vector<std::pair<std::string, fs::path>> filled;
  for (const auto& c : filled_down_cases())
    for (const bool whole : filled_down_ways(c)) {
      const fs::path saved = work / "filled" / fmt::format("{}.xlsx", filled.size());
      to_open.emplace_back(filled_down_output(home.path(), c, whole), saved);
      filled.emplace_back(c.name, saved);
    }
  // The arrays written over whole, each way they are edited.
  std::vector<std::pair<const ArrayCase*, fs::path>> arrays;
  for (const auto& c : array_cases())
    if (!c.shown.empty())
      for (const bool whole : {false, true}) {
        const fs::path saved = work / "arrays" / fmt::format("{}.xlsx", arrays.size());
        to_open.emplace_back(array_output(home.path(), c, whole), saved);
        arrays.emplace_back(&c, saved);
      }
  std::string basic = "  On Error Goto Failed\n  Dim h(0) As New com.sun.star.beans.PropertyValue\n"
                      "  h(0).Name = \"Hidden\" : h(0).Value = True\n";
  for (const auto& [in, out] : to_open)
    basic += "  doc = StarDesktop.loadComponentFromURL(ConvertToURL(\"" + in.string() +
             "\"), \"_blank\", 0, h())\n  doc.calculateAll()\n  SaveAs(doc, \"" + out.string() +
             "\", \"Calc MS Excel 2007 XML\")\n  doc.close(True)\n";
  basic += "  doc = StarDesktop.loadComponentFromURL(ConvertToURL(\"" + stale_out.string() +
           "\"), \"_blank\", 0, h())\n  SaveAs(doc, \"" + (work / "stale.xlsx").string() +
           "\", \"Calc MS Excel 2007 XML\")\n  doc.close(True)\n";
  basic += "  Marker(\"" + (work / "done").string() + "\", \"ok\")\n  StarDesktop.terminate()\n  Exit Sub\n"
           "Failed:\n  Marker(\"" + (work / "done").string() + "\", \"error \" & Err & \": \" & Error$)\n"
           "  StarDesktop.terminate()\n";
  ASSERT_EQ(sheets_test::run_office_macro(work, basic, work / "done", 180, sheets_test::OnLoad::as_installed), "");

  // What LibreOffice showed of the fourth edit: the new results, and both filters, which it keeps.
  auto shown = cells_of(work / "stale.xlsx", "Данные");
  EXPECT_EQ(shown["B2"], "1140");
  EXPECT_EQ(shown["C1"], "10000");
  EXPECT_EQ(shown["C2"], "200");
  EXPECT_EQ(cells_of(work / "stale.xlsx", "Свод")["A1"], "2280");
  {
    auto saved = velora_tools::zip::Package::open(work / "stale.xlsx");
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_NE(saved->read("xl/worksheets/sheet1.xml")->find("<autoFilter ref=\"A1:B5\""), std::string::npos);
    EXPECT_NE(saved->read("xl/worksheets/sheet2.xml")->find("<autoFilter ref=\"A1:B3\""), std::string::npos);
  }

  auto values = cells_of(work / "values.xlsx", "Лист 1");
  EXPECT_EQ(values["B2"], "12.5");
  EXPECT_EQ(values["B3"], "20");
  EXPECT_EQ(values["D12"], "63.5");
  EXPECT_EQ(values["D1"], "452.5");
  EXPECT_EQ(values["D13"], "да");
  EXPECT_EQ(values["D14"], "K1-K2");
  EXPECT_EQ(values["D15"], "=  ");
  EXPECT_EQ(values["A16"], "итого");
  EXPECT_EQ(values["B16"], "TRUE");
  EXPECT_EQ(values["A18"], "12");
  EXPECT_EQ(values["A19"], "хвост");
  auto after = cells_of(work / "deleted.xlsx", "Лист 1");
  EXPECT_EQ(after["A5"], "K7");
  EXPECT_EQ(after["B7"], "90");
  EXPECT_EQ(after.count("A8"), 0u);
  EXPECT_EQ(after["D1"], "300");
  EXPECT_EQ(after["D2"], "#Ref");
  EXPECT_EQ(cells_of(work / "deleted.xlsx", "График")["A2"], "300");
  auto totals = cells_of(work / "deleted.xlsx", "Итоги");
  EXPECT_EQ(totals["A1"], "300");  // 10+20+30 + 70+80+90

  // Where the office program puts the objects and what its chart reads, before and after.
  const auto anchor_rows = [](const fs::path& file) {
    std::multiset<int> rows;
    auto p = velora_tools::zip::Package::open(file);
    const auto listed = p->entries();
    for (const auto& e : *listed) {
      if (!e.name.starts_with("xl/drawings/drawing")) continue;
      const std::string xml = *p->read(e.name);
      static const std::regex from(R"(<xdr:from><xdr:col>\d+</xdr:col><xdr:colOff>-?\d+</xdr:colOff><xdr:row>(\d+)</xdr:row>)");
      for (std::sregex_iterator m(xml.begin(), xml.end(), from), end; m != end; ++m) rows.insert(std::stoi((*m)[1]));
    }
    return rows;
  };
  const auto series = [](const fs::path& file) {
    std::set<std::string> refs;
    auto p = velora_tools::zip::Package::open(file);
    const auto listed = p->entries();
    for (const auto& e : *listed) {
      if (!e.name.starts_with("xl/charts/chart")) continue;
      const std::string xml = *p->read(e.name);
      static const std::regex f(R"(<c:f>([^<]*)</c:f>)");
      for (std::sregex_iterator m(xml.begin(), xml.end(), f), end; m != end; ++m)
        refs.insert(std::regex_replace((*m)[1].str(), std::regex("&apos;"), "'"));
    }
    return refs;
  };
  const auto rows_before = anchor_rows(work / "source.xlsx");
  ASSERT_EQ(rows_before.size(), 2u);
  std::multiset<int> rows_expected;
  for (int r : rows_before) rows_expected.insert(r + 5);
  EXPECT_EQ(anchor_rows(work / "moved.xlsx"), rows_expected);
  EXPECT_EQ(series(work / "source.xlsx"), (std::set<std::string>{"'Лист 1'!$A$2:$A$10", "'Лист 1'!$B$2:$B$10"}));
  EXPECT_EQ(series(work / "moved.xlsx"), (std::set<std::string>{"'Лист 1'!$A$2:$A$7", "'Лист 1'!$B$2:$B$7"}));
  EXPECT_EQ(cells_of(work / "moved.xlsx", "Лист 1")["E17"], "240");  // whole rows 8:10 followed their cells

  // The long statement edited in a worker opens whole, the new amount among its rows.
  {
    auto long_cells = cells_of(work / "long.xlsx", "Выписка");
    EXPECT_EQ(long_cells["B50000"], "42");
    EXPECT_EQ(long_cells["B49999"], fmt::format("{}.{:02}", 49999 * 7 % 100'000, 49999 % 100));
    EXPECT_EQ(long_cells["A100000"], "100000");
    EXPECT_EQ(long_cells["C100000"], std::to_string(100'000 % 13));
    EXPECT_FALSE(long_cells["D100001"].empty());
    EXPECT_EQ(long_cells["A1"], "Номер");
  }

  // The other cells of a column filled down keep their formulas and compute.
  for (const auto& [name, saved] : filled) {
    SCOPED_TRACE(saved.filename().string() + ": " + name);
    const auto c = std::find_if(filled_down_cases().begin(), filled_down_cases().end(), [&](const auto& k) { return k.name == name; });
    expect_filled_down(saved, *c);
  }

  // An array written over whole is plain cells to the office program, and the formulas reading
  // them compute from what was written.
  for (const auto& [c, saved] : arrays) {
    SCOPED_TRACE(saved.filename().string() + ": " + c->name);
    auto shown_cells = cells_of(saved, "Расчёт");
    for (const auto& [cell, v] : c->shown) EXPECT_EQ(shown_cells[cell], v) << cell;
    auto read = read_xlsx({{"path", saved.string()}, {"formulas", true}});
    ASSERT_TRUE(read.has_value()) << read.error();
    for (const auto& [cell, v] : c->written) EXPECT_FALSE((*read)["sheets"]["Расчёт"]["formulas"].contains(cell)) << cell;
  }

  // What the removals left holds together for the office program too.
  for (const auto& c : removal_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path saved = work / "removed" / (std::string(c.name) + ".xlsx");
    auto reopened = open_workbook(saved);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    EXPECT_EQ(reopened->sheet_names(), c.sheets);
    EXPECT_EQ(cells_of(saved, "Данные")["B4"], "30");
    EXPECT_EQ(cells_of(saved, "Данные")["A2"], "общая");
    EXPECT_EQ(cells_of(saved, "Итоги")["B1"], "60");
    if (c.reference.find("'!B") != std::string::npos) {
      EXPECT_EQ(cells_of(saved, "Итоги")["B2"], "4242тайна42 лист!");
    }
  }
}

TEST_F(XlsxEditTest, AWriteIntoPartOfAnArrayFormulaIsRefusedAndOneOverAllOfItReplacesIt) {
  const fs::path book = home.path() / "массив.xlsx";
  write_array_book(book);
  const auto stored = array_book_cells(book);
  for (const auto& c : array_cases())
    for (const bool whole : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, whole ? " (whole)" : ""));
      if (!c.refused.empty()) {
        // Refused in place: the file as it was, and no backup taken.
        write_array_book(book);
        const std::string before = read_all(book);
        const auto files_before = files_under(home.path());
        auto edited = xlsx_edit({{"path", book.string()}, {"operations", array_operations(c, whole)}});
        EXPECT_EQ(edited ? std::string("written") : edited.error(), c.refused);
        EXPECT_EQ(read_all(book), before);
        EXPECT_EQ(files_under(home.path()), files_before);
        continue;
      }
      const fs::path out = array_output(home.path(), c, whole);
      if (HasFatalFailure()) return;
      if (c.moves) continue;
      // Written over whole, an array leaves no formula, nor its cell metadata, and every cell holds
      // what was written; the other arrays and every result nothing written feeds stay as stored.
      EXPECT_EQ(array_book_cells(out), array_cells_after(stored, c));
      auto cells = cells_of(out, "Расчёт");
      for (const auto& [cell, v] : c.written) EXPECT_EQ(cells[cell], fmt::format("{}", v)) << cell;
    }
}

TEST_F(XlsxEditTest, CellsWrittenOverAColumnFilledDownLeaveTheOtherCellsTheirFormulas) {
  for (const auto& c : filled_down_cases())
    for (const bool whole : filled_down_ways(c)) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, whole ? " (whole)" : ""));
      const fs::path out = filled_down_output(home.path(), c, whole);
      if (HasFatalFailure()) return;
      // One entry for each part, under the name it is stored by.
      std::set<std::string> names;
      for (const auto& [name, entry] : entries_of(out)) names.insert(name);
      EXPECT_EQ(names, (std::set<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/_rels/workbook.xml.rels",
                                              "xl/workbook.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}));
      expect_filled_down(out, c);
      // A result stays while nothing written feeds it; rows that move take every one.
      const FilledDown want = filled_down_after(c);
      auto results = filled_down_results(out);
      for (const auto& [cell, formula] : want.formulas) {
        const bool kept = c.rows.empty() && !want.fed.contains(cell);
        EXPECT_EQ(results[cell], kept ? fmt::format("{}", want.values.at(cell)) : "") << cell;
      }
    }

  // Streamed, the group's next cell takes its text and the rest of the sheet stays as stored but
  // for what the written cell fed.
  const FilledDownCase& first = filled_down_cases()[1];
  ASSERT_STREQ(first.name, "first cell");
  const fs::path stored = home.path() / "заполнено.xlsx", out = filled_down_output(home.path(), first, false);
  std::string xml = *velora_tools::zip::Package::open(stored)->read("xl/worksheets/sheet1.xml");
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"<c r=\"B2\"><f t=\"shared\" ref=\"B2:B7\" si=\"0\">A2*$D$1</f><v>2</v></c>", "<c r=\"B2\"><v>100</v></c>"},
           {"<c r=\"F2\"><f t=\"shared\" si=\"1\"/><v>4</v></c>", "<c r=\"F2\"><f t=\"shared\" si=\"1\"/></c>"},
           {"<c r=\"B3\"><f t=\"shared\" si=\"0\"/>", "<c r=\"B3\"><f t=\"shared\" ref=\"B3:B7\" si=\"0\">A3*$D$1</f>"},
           {"<f>SUM(B2:B7)</f><v>42</v>", "<f>SUM(B2:B7)</f>"}}) {
    const auto at = xml.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    xml.replace(at, from.size(), to);
  }
  EXPECT_EQ(*velora_tools::zip::Package::open(out)->read("xl/worksheets/sheet1.xml"), xml);
}

TEST_F(XlsxEditTest, ALongSheetIsEditedInAWorkerWithEveryRowAndTheProgramHoldsNone) {
  const fs::path long_source = home.path() / "выписка.xlsx", out = home.path() / "out" / "выписка.xlsx";
  edit_long_book(long_source, out);
  if (HasFatalFailure()) return;
  // Every row is there, the new amount in its row, the total over another column with its stored
  // result as it was, and every other part copied as it was stored.
  auto written = velora_tools::zip::Package::open(out);
  ASSERT_TRUE(written.has_value()) << written.error();
  const std::string xml = *written->read("xl/worksheets/sheet1.xml");
  std::size_t rows = 0;
  for (auto at = xml.find("<row "); at != std::string::npos; at = xml.find("<row ", at + 1)) ++rows;
  EXPECT_EQ(rows, static_cast<std::size_t>(kLongRows + 1));
  EXPECT_NE(xml.find("<c r=\"B50000\"><v>42</v></c>"), std::string::npos);
  const auto total_row = [](long total) {
    return fmt::format("<row r=\"{0}\"><c r=\"D{0}\"><f>SUM(C2:C{1})</f>{2}</c></row>", kLongRows + 1, kLongRows,
                       total < 0 ? std::string() : fmt::format("<v>{}</v>", total));
  };
  long total = 0;
  for (int r = 2; r <= kLongRows; ++r) total += r % 13;
  EXPECT_NE(xml.find(total_row(total)), std::string::npos);
  EXPECT_EQ(changed_entries(long_source, out), (std::set<std::string>{"xl/worksheets/sheet1.xml"}));
  // Nothing of the edit waits anywhere once it is done.
  EXPECT_TRUE(fs::is_empty(home.data_root() / "staging"));

  // An amount the total adds up: its stored result goes, and the book is to be calculated on load.
  const fs::path summed = home.path() / "out" / "сумма.xlsx";
  auto edited = xlsx_edit({{"path", long_source.string()},
                           {"output", summed.string()},
                           {"operations", {{{"op", "set_cell"}, {"cell", "C50000"}, {"value", 42}}}}});
  ASSERT_TRUE(edited.has_value()) << edited.error();
  auto changed = velora_tools::zip::Package::open(summed);
  EXPECT_NE(changed->read("xl/worksheets/sheet1.xml")->find(total_row(-1)), std::string::npos);
  EXPECT_NE(changed->read("xl/workbook.xml")->find("fullCalcOnLoad=\"1\""), std::string::npos);
  EXPECT_EQ(changed_entries(long_source, summed), (std::set<std::string>{"xl/worksheets/sheet1.xml", "xl/workbook.xml"}));
}

TEST_F(XlsxEditTest, AnOperationNeedingTheWholeSheetPastTheWorkersLimitIsASentenceAndCellEditsStream) {
  namespace rw = velora_tools::reader_worker;
  const fs::path long_source = home.path() / "выписка.xlsx";
  write_long_book(long_source);
  const std::string before = read_all(long_source);
  const auto files_before = files_under(home.path());
  // A worker of 128 MiB reads the small workbook but not the long one's tree. A sanitized worker is
  // held to its resident memory instead, which the sanitizer's own bookkeeping takes to some 130 MiB
  // for the streamed edit and 250 MiB for the tree.
  const std::uint64_t limit_mb = kSanitized ? 192 : 128;
  rw::test_hooks::set_limits(limit_mb << 20, std::nullopt);
  struct Unlimit {
    ~Unlimit() { velora_tools::reader_worker::test_hooks::set_limits(std::nullopt, std::nullopt); }
  } unlimit;
  rw::test_hooks::drop_idle();
  velora_testing::PeakFromNow peak;
  // Rows inserted move every formula of the book: the sheet is held whole.
  auto refused = xlsx_edit({{"path", long_source.string()},
                            {"operations", {{{"op", "insert_rows"}, {"at", 2}}}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), fmt::format("Файл {} слишком тяжёл для чтения: его разбор занял бы больше {} МБ памяти, "
                                         "чтение остановлено",
                                         long_source.string(), limit_mb));
  if (!kSanitized) {
    EXPECT_LT(peak.rise_kib() / 1024, 32);
  }
  EXPECT_EQ(read_all(long_source), before);
  EXPECT_EQ(files_under(home.path()), files_before);  // no backup, nothing staged or half-written left

  // Under the same limit a cell of the long sheet is set as it streams past, and the ordinary
  // workbook edits as ever.
  auto streamed = xlsx_edit({{"path", long_source.string()},
                             {"operations", {{{"op", "set_cell"}, {"cell", "B50000"}, {"value", 42}}}}});
  ASSERT_TRUE(streamed.has_value()) << streamed.error();
  EXPECT_EQ(cells_of(long_source, "Выписка")["B50000"], "42");
  auto ordinary = xlsx_edit({{"path", source.string()}, {"operations", {{{"op", "set_cell"}, {"cell", "B2"}, {"value", 7}}}}});
  ASSERT_TRUE(ordinary.has_value()) << ordinary.error();
  std::cout << "the ordinary edit's worker: " << rw::test_hooks::last_call().address_space / (1 << 20) << " MiB\n";
  EXPECT_EQ(cells_of(source, "Лист 1")["B2"], "7");
}

TEST_F(XlsxEditTest, AFailingOperationChangesNothingAndTakesNoBackup) {
  const std::string before = read_all(source);
  const auto files_before = files_under(home.path());
  auto out = xlsx_edit({{"path", source.string()},
                        {"operations",
                         {{{"op", "set_cell"}, {"cell", "A1"}, {"value", "новое"}},
                          {{"op", "delete_rows"}, {"at", 2}},
                          {{"op", "set_cell"}, {"cell", "Б2"}, {"value", 1}}}}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(),
            "Операция 3: Ячейка «Б2» не распознана: буква колонки написана кириллицей — нужна латинская (A, B, C…), "
            "например B2");
  EXPECT_EQ(read_all(source), before);
  EXPECT_EQ(files_under(home.path()), files_before);  // no backup store entry, no stray temporary file

  // In place: the old file goes to the backup store.
  auto ok = xlsx_edit({{"path", source.string()}, {"output", "   "}, {"operations", {{{"op", "rename_sheet"}, {"name", "Итоги"}}}}});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(ok->backup_id.has_value());
  EXPECT_EQ(ok->result["applied"], json({"rename_sheet Лист 1 → Итоги"}));
  EXPECT_EQ(ok->result["sheets"], json({"Итоги", "График"}));
}

TEST_F(XlsxEditTest, SheetNamesAreRefusedInCreateXlsxsWordsAndInsertionsThatFitStillWork) {
  // The same name refused by both tools, with the same text.
  for (const std::string name : {"a/b", "x[1]", "Отчёт за январь и февраль 2024 г", "'Итог"}) {
    auto made = velora_tools::documents::create_xlsx({{"path", (home.path() / "n.xlsx").string()}, {"sheets", {{{"name", name}}}}});
    ASSERT_FALSE(made.has_value()) << name;
    auto edited = xlsx_edit({{"path", source.string()}, {"operations", {{{"op", "add_sheet"}, {"name", name}}}}});
    ASSERT_FALSE(edited.has_value()) << name;
    EXPECT_EQ(edited.error(), fmt::format("Операция 1: Лист «{}» не добавлен: {}", name, made.error()));
  }
  // A sheet may take its own name in another case; an insertion that moves nothing past the edge runs.
  const fs::path out = home.path() / "fits.xlsx";
  auto ok = xlsx_edit({{"path", source.string()}, {"output", out.string()},
                       {"operations",
                        {{{"op", "rename_sheet"}, {"sheet", "Лист 1"}, {"name", "ЛИСТ 1"}},
                         {{"op", "set_cell"}, {"sheet", "График"}, {"cell", "A1048570"}, {"value", 7}},
                         {{"op", "insert_rows"}, {"sheet", "График"}, {"at", 1048571}, {"count", 6}},
                         {{"op", "insert_rows"}, {"sheet", "График"}, {"at", 3}, {"count", 6}},
                         {{"op", "set_cell"}, {"sheet", "График"}, {"cell", "XFC1"}, {"value", 8}},
                         {{"op", "insert_columns"}, {"sheet", "График"}, {"at", "A"}, {"count", 1}}}}});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->result["sheets"], json({"ЛИСТ 1", "График"}));
  const std::string sheet2 = *velora_tools::zip::Package::open(out)->read("xl/worksheets/sheet2.xml");
  EXPECT_NE(sheet2.find("r=\"B1048576\""), std::string::npos);
  EXPECT_NE(sheet2.find("r=\"XFD1\""), std::string::npos);
}

TEST_F(XlsxEditTest, InsertedColumnsAndRowsMoveCellsRangesAndFormulas) {
  const fs::path out = home.path() / "inserted.xlsx";
  auto edited = xlsx_edit({{"path", source.string()}, {"output", out.string()},
                           {"operations", {{{"op", "set_cell"}, {"cell", "E20"}, {"formula", "SUM(B:B)+COUNTA(2:3)+SUM($C:$D)"}},
                                           {{"op", "insert_columns"}, {"at", "b"}, {"count", 2}},
                                           {{"op", "insert_rows"}, {"at", 3}, {"count", 0}}}}});
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(edited->result["applied"][1], "insert_columns: 2 колонок перед колонкой B");
  EXPECT_EQ(edited->result["applied"][2], "insert_rows: 1 строк перед строкой 3");
  auto package = velora_tools::zip::Package::open(out);
  const std::string xml = *package->read("xl/worksheets/sheet1.xml");
  EXPECT_NE(xml.find("<mergeCell ref=\"G6:H8\"/>"), std::string::npos);
  EXPECT_NE(xml.find("<f>SUM(D2:D11)</f>"), std::string::npos);
  EXPECT_NE(xml.find("<f>D7*2</f>"), std::string::npos);
  // Whole columns and rows follow the cells along their own axis only.
  EXPECT_NE(xml.find("<c r=\"G21\"><f>SUM(D:D)+COUNTA(2:4)+SUM($E:$F)</f>"), std::string::npos);
  EXPECT_NE(package->read("xl/workbook.xml")->find("'Лист 1'!$D$6:$D$8"), std::string::npos);
  {
    const fs::path removed = home.path() / "removed-rows.xlsx";
    auto cut = xlsx_edit({{"path", source.string()}, {"output", removed.string()},
                          {"operations", {{{"op", "set_cell"}, {"cell", "E20"}, {"formula", "SUM(1:5)+SUM(2:3)+SUM(A:A)"}},
                                          {{"op", "delete_rows"}, {"at", "2"}, {"count", 2}}}}});
    ASSERT_TRUE(cut.has_value()) << cut.error();
    const std::string after = *velora_tools::zip::Package::open(removed)->read("xl/worksheets/sheet1.xml");
    EXPECT_NE(after.find("<c r=\"E18\"><f>SUM(1:3)+SUM(#REF!)+SUM(A:A)</f>"), std::string::npos);
  }
  auto cells = cells_of(out, "Лист 1");
  EXPECT_EQ(cells["D2"], "10");
  EXPECT_EQ(cells["D4"], "20");
  EXPECT_EQ(cells.count("B2"), 0u);
  EXPECT_EQ(cells.count("A3"), 0u);
}

TEST_F(XlsxEditTest, ArgumentAndOperationMessages) {
  struct Case {
    json op;
    std::string error;
  };
  const Case cases[] = {
      {{{"cell", "A1"}}, "Операция 1: У операции нет поля op"},
      {{{"op", "Set_Cell"}}, "Операция 1: Операция «Set_Cell» неизвестна: set_cell, set_range, append_rows, insert_rows, "
                             "delete_rows, insert_columns, delete_columns, set_number_format, set_style, set_column_width, "
                             "autofilter, freeze, add_sheet, rename_sheet, delete_sheet, merge"},
      {{{"op", "set_cell"}, {"cell", "B2:C3"}}, "Операция 1: Ячейка «B2:C3» не распознана: это не одна ячейка — нужен вид B2 (диапазон пишется в range как B2:D10)"},
      {{{"op", "set_cell"}, {"cell", "B0"}}, "Операция 1: Ячейка «B0» не распознана: строки нумеруются с 1 (строка 1 — первая)"},
      {{{"op", "set_cell"}, {"cell", "XFE1"}}, "Операция 1: Ячейка «XFE1» за пределами листа Excel: последняя колонка — XFD"},
      {{{"op", "delete_rows"}, {"at", 0}}, "Операция 1: at = 0: строки нумеруются с 1 (первая — 1), а не с 0"},
      {{{"op", "delete_rows"}, {"at", 2.5}}, "Операция 1: Нужен номер at — целое число от 1 (строки); пришло: 2.5"},
      {{{"op", "insert_columns"}, {"at", 20000}}, "Операция 1: at = 20000: на листе Excel всего 16384 — колонки дальше нет"},
      {{{"op", "set_style"}, {"range", "A1:Z2000"}}, "Операция 1: Диапазон A1:Z2000 слишком велик (52000 ячеек, потолок 50000)"},
      {{{"op", "set_style"}, {"range", "A1"}, {"fill", "#ddd"}}, "Операция 1: Цвет «#ddd» — в виде #RRGGBB"},
      {{{"op", "set_column_width"}, {"column", "A"}, {"width", "18"}}, "Операция 1: Нужна ширина width > 0"},
      {{{"op", "autofilter"}, {"range", "B2"}}, "Операция 1: Диапазон «B2» не распознан: нужен вид B2:D10 — две ячейки через двоеточие"},
      {{{"op", "add_sheet"}, {"name", "График"}}, "Операция 1: Лист «График» не добавлен: Worksheet name is already in use."},
      // Names spreadsheet programs refuse, in create_xlsx's words (compared with it below).
      {{{"op", "add_sheet"}, {"name", "гРАФИК"}}, "Операция 1: Лист «гРАФИК» не добавлен: Worksheet name is already in use."},
      {{{"op", "add_sheet"}, {"name", "a/b"}},
       "Операция 1: Лист «a/b» не добавлен: Worksheet name cannot contain invalid characters: '[ ] : * ? / \\'"},
      {{{"op", "add_sheet"}, {"name", "Отчёт за январь и февраль 2024 г"}},
       "Операция 1: Лист «Отчёт за январь и февраль 2024 г» не добавлен: Worksheet name exceeds Excel's limit of 31 characters."},
      {{{"op", "add_sheet"}, {"name", "'Итог"}},
       "Операция 1: Лист «'Итог» не добавлен: Worksheet name cannot start or end with an apostrophe."},
      {{{"op", "rename_sheet"}, {"sheet", "Лист 1"}, {"name", "Q?"}},
       "Операция 1: Лист «Лист 1» не переименован: Worksheet name cannot contain invalid characters: '[ ] : * ? / \\'"},
      {{{"op", "rename_sheet"}, {"sheet", "Лист 1"}, {"name", "графиК"}},
       "Операция 1: Лист «Лист 1» не переименован: Worksheet name is already in use."},
      // Insertions that would push written cells past the sheet's last row or column.
      {json::array({{{"op", "set_cell"}, {"cell", "A1048570"}, {"value", 1}}, {{"op", "insert_rows"}, {"at", 5}, {"count", 10}}}),
       "Операция 2: Строки не помещаются в лист: занятая строка 1048570 сдвинется на 10, а последняя строка Excel — 1048576"},
      {json::array({{{"op", "set_cell"}, {"cell", "XFA3"}, {"value", 1}}, {{"op", "insert_columns"}, {"at", "B"}, {"count", 4}}}),
       "Операция 2: Колонки не помещаются в лист: занятая колонка XFA сдвинется на 4, а последняя колонка Excel — XFD"},
      {{{"op", "delete_sheet"}, {"sheet", "Нет"}}, "Операция 1: Лист «Нет» не найден"},
      {json::array({{{"op", "delete_sheet"}, {"sheet", "График"}}, {{"op", "delete_sheet"}, {"sheet", "Лист 1"}}}),
       "Операция 2: Лист «Лист 1» не удалён: в книге должен остаться хотя бы один лист"},
      {{{"op", "set_cell"}, {"sheet", "Нет"}, {"cell", "A1"}}, "Операция 1: Лист «Нет» не найден"},
      {{{"op", "set_range"}, {"start", "XFD1"}, {"rows", {{1, 2}}}}, "Операция 1: Строки не помещаются в лист: начиная с колонки XFD в них 2 значений, а последняя колонка Excel — XFD"},
      {{{"op", "set_range"}, {"start", "B2"}, {"rows", {{1}, 5}}}, "Операция 1: rows — массив массивов значений"},
  };
  for (const auto& c : cases) {
    auto out = xlsx_edit({{"path", source.string()}, {"operations", c.op.is_array() ? c.op : json::array({c.op})}});
    ASSERT_FALSE(out.has_value()) << c.op.dump();
    EXPECT_EQ(out.error(), c.error);
  }
  EXPECT_EQ(xlsx_edit({{"path", source.string()}, {"operations", json::array()}}).error(), "Нужен непустой массив operations");
  EXPECT_EQ(xlsx_edit({{"path", home.path().string()}, {"operations", {{{"op", "freeze"}}}}}).error(),
            "Книга не найдена: " + home.path().string());
}

// A filter's hidden name follows it: replaced with it, dropped with it when its rows go, and moved
// to its sheet's new place when a sheet before it is deleted.
TEST_F(XlsxEditTest, TheFilterNameGoesWithTheFilter) {
  const fs::path book = home.path() / "filters.xlsx", out = home.path() / "filters-out.xlsx";
  write_stale_fixture(book);
  ASSERT_TRUE(xlsx_edit({{"path", book.string()},
                         {"operations",
                          {{{"op", "autofilter"}, {"sheet", "Данные"}, {"range", "A2:B4"}},
                           {{"op", "autofilter"}, {"sheet", "Пусто"}, {"range", "A1:A3"}}}}}));
  EXPECT_EQ(filter_names(book), (std::map<std::string, std::string>{{"0", "Данные!$A$2:$B$4"}, {"2", "Пусто!$A$1:$A$3"}}));
  ASSERT_TRUE(xlsx_edit({{"path", book.string()}, {"output", out.string()},
                         {"operations",
                          {{{"op", "delete_rows"}, {"sheet", "Данные"}, {"at", 2}, {"count", 3}},
                           {{"op", "delete_sheet"}, {"sheet", "Свод"}}}}}));
  EXPECT_EQ(filter_names(out), (std::map<std::string, std::string>{{"1", "Пусто!$A$1:$A$3"}}));
  EXPECT_EQ(velora_tools::zip::Package::open(out)->read("xl/worksheets/sheet1.xml")->find("autoFilter"), std::string::npos);
}

// Texts with characters XML cannot carry, and the format's own escape written as text, read back
// whole by Python's XML parser and by our reader from every way a value is written.
TEST_F(XlsxEditTest, EveryCharacterOfATextReadsBack) {
  const std::vector<std::string> texts = {"не\uFFFEсимвол", std::string("ноль\0байт", 17), "конец\uFFFF",
                                          "_x0041_ как есть", "упр\x01\x1F", "возврат\rкаретки"};
  json row = json::array();
  for (const auto& t : texts) row.push_back(t);
  json ops = json::array();
  ops.push_back({{"op", "set_cell"}, {"cell", "A20"}, {"value", texts[0]}});
  ops.push_back({{"op", "set_range"}, {"start", "A21"}, {"rows", {row}}});
  ops.push_back({{"op", "append_rows"}, {"rows", {row}}});
  const fs::path out = home.path() / "texts.xlsx";
  auto edited = xlsx_edit({{"path", source.string()}, {"output", out.string()}, {"operations", ops}});
  ASSERT_TRUE(edited.has_value()) << edited.error();

  const json read_back = sheets_test::python_cell_texts(out);
  ASSERT_TRUE(read_back.contains("inline")) << read_back.dump();
  json expected = json::array({sheets_test::code_points(texts[0])});
  for (int twice = 0; twice < 2; ++twice)
    for (const auto& t : texts) expected.push_back(sheets_test::code_points(t));
  EXPECT_EQ(read_back["inline"], expected);

  auto ours = read_xlsx({{"path", out.string()}, {"sheet", "Лист 1"}, {"range", "A20:F22"}});
  ASSERT_TRUE(ours.has_value()) << ours.error();
  const json& rows = (*ours)["sheets"]["Лист 1"]["rows"];
  ASSERT_EQ(rows.size(), 3u) << ours->dump();
  EXPECT_EQ(rows[0][0], texts[0]);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(rows[1][i], texts[i]) << i;
    EXPECT_EQ(rows[2][i], texts[i]) << i;
  }
}

TEST(ClampRange, RowsFiveToSevenAndDefinedNames) {
  struct Case {
    const char* range;
    const char* after;  // nullptr: dropped
  };
  const Case cases[] = {{"B3:D10", "B3:D10"}, {"B5:D10", "B8:D10"}, {"B3:D6", "B3:D4"}, {"B5:D7", nullptr},
                        {"B6", nullptr},      {"B4", "B4"},         {"B:D", "B:D"},     {"$A$5:$F$9", "$A$8:$F$9"}};
  for (const auto& c : cases) {
    auto r = EditRange::parse(c.range);
    ASSERT_TRUE(r) << c.range;
    const bool keep = clamp_range(*r, Axis::Rows, 5, 3);
    EXPECT_EQ(keep, c.after != nullptr) << c.range;
    if (keep) { EXPECT_EQ(r->text(), c.after); }
  }
  EXPECT_EQ(clamp_defined_name("'Лист 1'!$B$5:$B$7", "Лист 1", Axis::Rows, 5, 3), std::nullopt);
  EXPECT_EQ(clamp_defined_name("'Лист 1'!$B$2:$B$6", "Лист 1", Axis::Rows, 5, 3), "'Лист 1'!$B$2:$B$4");
  EXPECT_EQ(clamp_defined_name("Другой!$B$5", "Лист 1", Axis::Rows, 5, 3), "Другой!$B$5");
  EXPECT_EQ(clamp_defined_name("'Лист 1'!$B:$B", "Лист 1", Axis::Rows, 5, 3), "'Лист 1'!$B:$B");
  EXPECT_EQ(clamp_defined_name("SUM('Лист 1'!$B$5)", "Лист 1", Axis::Rows, 5, 3), "SUM('Лист 1'!$B$5)");
}

TEST_F(XlsxEditTest, RemovedContentIsGoneFromEveryEntry) {
  const fs::path book = write_removal_source(home.path());
  ASSERT_EQ(loose_ends(book), std::vector<std::string>{});
  ASSERT_FALSE(entries_holding(book, "тайна42 примечание").empty());
  const std::map<std::string, std::map<std::string, std::string>> values_before = {
      {"Данные", cells_of(book, "Данные")}, {"Итоги", cells_of(book, "Итоги")},
      {"тайна42 лист", cells_of(book, "тайна42 лист")}};
  const auto data_formulas = formulas_of(book, "xl/worksheets/sheet1.xml");
  const auto totals_formulas = formulas_of(book, "xl/worksheets/sheet3.xml");
  ASSERT_EQ(totals_formulas, (std::vector<std::string>{"B1=Данные!B4*2", kReference}));

  for (const auto& c : removal_cases()) {
    SCOPED_TRACE(c.name);
    json result;
    const fs::path out = removal_output(home.path(), book, c, &result);
    EXPECT_EQ(result["sheets"], json(c.sheets));
    for (const auto& text : c.gone) EXPECT_EQ(entries_holding(out, text), std::vector<std::string>{}) << text;
    EXPECT_EQ(loose_ends(out), std::vector<std::string>{});
    // What was not removed reads as before: values (shared strings renumbered), formulas, names.
    EXPECT_EQ(cells_of(out, "Данные"), values_before.at("Данные"));
    // A formula into the deleted sheet or rows keeps no value computed from them: it reads #REF!, as
    // the office programs show it.
    auto totals = values_before.at("Итоги");
    if (c.reference.find("#REF!") != std::string::npos) totals["B2"] = "#Ref";
    EXPECT_EQ(cells_of(out, "Итоги"), totals);
    EXPECT_EQ(formulas_of(out, "xl/worksheets/sheet1.xml"), data_formulas);
    EXPECT_EQ(formulas_of(out, "xl/worksheets/sheet3.xml"), (std::vector<std::string>{totals_formulas[0], c.reference}));
    const std::string workbook_xml = *velora_tools::zip::Package::open(out)->read("xl/workbook.xml");
    EXPECT_NE(workbook_xml.find(">Данные!$B$2:$B$3<"), std::string::npos);
  }
  // The deleted sheet: its own parts are gone, what the first sheet shares with it stays.
  const fs::path deleted = home.path() / "out" / "delete_sheet.xlsx";
  const auto after = entries_of(deleted);
  for (const char* kept : {"xl/media/image1.png", "xl/tables/table1.xml", "xl/drawings/drawing1.xml",
                           "xl/sharedStrings.xml", "xl/styles.xml", "docProps/app.xml"})
    EXPECT_TRUE(after.contains(kept)) << kept;
  for (const char* gone : {"xl/worksheets/sheet2.xml", "xl/worksheets/_rels/sheet2.xml.rels", "xl/tables/table2.xml",
                           "xl/charts/chart1.xml", "xl/drawings/drawing2.xml"})
    EXPECT_FALSE(after.contains(gone)) << gone;
  EXPECT_TRUE(entries_holding(deleted, "заметка данных").size() == 1u);
  const std::string workbook_xml = after.at("xl/workbook.xml").second;
  EXPECT_NE(workbook_xml.find("localSheetId=\"1\""), std::string::npos);  // «Итоги» is now the second sheet
  // Only the formula's text literal still spells the deleted sheet's name; its title, print area
  // and references are gone.
  EXPECT_EQ(entries_holding(deleted, "тайна42 лист"), std::vector<std::string>{"xl/worksheets/sheet3.xml"});
  EXPECT_EQ(cells_of(deleted, "Итоги")["A1"], "Итоги-строка");
  // The deleted rows' string is out of the table; the sheet keeps the rest of its cells.
  const fs::path rows_out = home.path() / "out" / "delete_rows.xlsx";
  auto kept_cells = values_before.at("тайна42 лист");
  kept_cells.erase("A10");
  EXPECT_EQ(cells_of(rows_out, "тайна42 лист"), kept_cells);

  // Inserted rows move the comment with its note shape, and the table.
  const auto inserted = entries_of(home.path() / "out" / "insert_rows.xlsx");
  for (const auto& [part, text] : std::vector<std::pair<std::string, std::string>>{
           {"xl/comments2.xml", "<comment ref=\"A3\""}, {"xl/drawings/vmlDrawing2.vml", "<x:Row>2</x:Row>"},
           {"xl/tables/table2.xml", "ref=\"D3:E5\""}})
    EXPECT_NE(inserted.at(part).second.find(text), std::string::npos) << part;
  EXPECT_EQ(cells_of(home.path() / "out" / "delete_rows_with_notes.xlsx", "тайна42 лист")["A5"], "тайна42 строка десять");
  // The renamed sheet's print area follows it.
  EXPECT_NE(entries_of(home.path() / "out" / "rename_sheet.xlsx").at("xl/workbook.xml").second.find(">'Открытый лист'!$A$1:$E$10<"),
            std::string::npos);
}

}  // namespace

TEST_F(XlsxEditTest, ColumnsInsertedAndDeletedInsideATableKeepItWhole) {
  const fs::path book = home.path() / "table.xlsx";
  {
    lxw_workbook* wb = workbook_new(book.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Лист1");
    const char* headers[] = {"Имя", "Сумма", "Дата"};
    for (int c = 0; c < 3; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c], nullptr);
    for (int r = 1; r <= 3; ++r)
      for (int c = 0; c < 3; ++c) worksheet_write_number(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), r * 10 + c, nullptr);
    lxw_table_options options{};
    options.name = const_cast<char*>("Реестр");
    lxw_table_column a{}, b{}, c{};
    a.header = const_cast<char*>("Имя");
    b.header = const_cast<char*>("Сумма");
    c.header = const_cast<char*>("Дата");
    lxw_table_column* columns[] = {&a, &b, &c, nullptr};
    options.columns = columns;
    worksheet_add_table(ws, 0, 0, 3, 2, &options);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  {
    // The table's filter keeps rows where «Сумма» is 21 and «Дата» is 22.
    std::string table = *velora_tools::zip::Package::open(book)->read("xl/tables/table1.xml");
    const std::string bare = "<autoFilter ref=\"A1:C4\"/>";
    ASSERT_NE(table.find(bare), std::string::npos) << table;
    table.replace(table.find(bare), bare.size(),
                  "<autoFilter ref=\"A1:C4\"><filterColumn colId=\"1\"><filters><filter val=\"21\"/></filters>"
                  "</filterColumn><filterColumn colId=\"2\"><filters><filter val=\"22\"/></filters></filterColumn>"
                  "</autoFilter>");
    ASSERT_TRUE(velora_tools::zip::rewrite(book, book, {{"xl/tables/table1.xml", table}}).has_value());
  }
  const fs::path out = home.path() / "table-edited.xlsx";
  auto edited = xlsx_edit({{"path", book.string()}, {"output", out.string()},
                           {"operations", {{{"op", "insert_columns"}, {"at", "B"}, {"count", 2}},
                                           {{"op", "delete_columns"}, {"at", "C"}, {"count", 1}}}}});
  ASSERT_TRUE(edited.has_value()) << edited.error();
  const std::string table = *velora_tools::zip::Package::open(out)->read("xl/tables/table1.xml");
  EXPECT_NE(table.find("ref=\"A1:D4\""), std::string::npos) << table;
  EXPECT_NE(table.find("<tableColumns count=\"4\">"), std::string::npos) << table;
  // «Сумма» itself deleted: its filter goes, «Дата»'s follows its column.
  const fs::path narrowed = home.path() / "table-narrowed.xlsx";
  ASSERT_TRUE(xlsx_edit({{"path", book.string()}, {"output", narrowed.string()},
                         {"operations", {{{"op", "delete_columns"}, {"at", "B"}}}}})
                  .has_value());

  // The office program opens it as it stands and keeps the table with these columns, in order.
  const fs::path work = home.path() / "lo-table";
  fs::create_directories(work);
  const std::string basic =
      "  On Error Goto Failed\n  Dim h(0) As New com.sun.star.beans.PropertyValue\n"
      "  h(0).Name = \"Hidden\" : h(0).Value = True\n"
      "  doc = StarDesktop.loadComponentFromURL(ConvertToURL(\"" + out.string() + "\"), \"_blank\", 0, h())\n"
      "  SaveAs(doc, \"" + (work / "saved.xlsx").string() + "\", \"Calc MS Excel 2007 XML\")\n  doc.close(True)\n"
      "  doc = StarDesktop.loadComponentFromURL(ConvertToURL(\"" + narrowed.string() + "\"), \"_blank\", 0, h())\n"
      "  SaveAs(doc, \"" + (work / "narrowed.xlsx").string() + "\", \"Calc MS Excel 2007 XML\")\n  doc.close(True)\n"
      "  Marker(\"" + (work / "done").string() + "\", \"ok\")\n  StarDesktop.terminate()\n  Exit Sub\n"
      "Failed:\n  Marker(\"" + (work / "done").string() + "\", \"error \" & Err & \": \" & Error$)\n"
      "  StarDesktop.terminate()\n";
  ASSERT_EQ(sheets_test::run_office_macro(work, basic, work / "done"), "");
  auto saved = velora_tools::zip::Package::open(work / "saved.xlsx");
  ASSERT_TRUE(saved.has_value());
  const auto listed = saved->entries();
  std::vector<std::string> names;
  for (const auto& e : *listed) {
    if (!e.name.starts_with("xl/tables/table")) continue;
    const std::string xml = *saved->read(e.name);
    EXPECT_NE(xml.find("ref=\"A1:D4\""), std::string::npos) << xml;
    static const std::regex column(R"re(<tableColumn [^>]*name="([^"]*)")re");
    for (std::sregex_iterator m(xml.begin(), xml.end(), column), end; m != end; ++m) names.push_back((*m)[1]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Имя", "Столбец1", "Сумма", "Дата"}));
  // The filters the office program keeps, by column number inside the filtered range.
  const auto filters = [](const fs::path& file) {
    std::map<int, std::string> by_column;
    auto p = velora_tools::zip::Package::open(file);
    const auto all = p->entries();
    for (const auto& e : *all) {
      if (!e.name.starts_with("xl/tables/table") && !e.name.starts_with("xl/worksheets/sheet")) continue;
      const std::string xml = *p->read(e.name);
      static const std::regex column(R"re(<filterColumn colId="(\d+)"[^>]*>\s*<filters[^>]*>\s*<filter val="([^"]*)")re");
      for (std::sregex_iterator m(xml.begin(), xml.end(), column), end; m != end; ++m)
        by_column[std::stoi((*m)[1])] = (*m)[2];
    }
    return by_column;
  };
  EXPECT_EQ(filters(work / "saved.xlsx"), (std::map<int, std::string>{{2, "21"}, {3, "22"}}));
  EXPECT_EQ(filters(work / "narrowed.xlsx"), (std::map<int, std::string>{{1, "22"}}));
  auto cells = cells_of(work / "saved.xlsx", "Лист1");
  EXPECT_EQ(cells["B1"], "Столбец1");
  EXPECT_EQ(cells["D2"], "12");
}

namespace {

// «Данные» (4301…4303 in B2:B4) feeds a chart on «Рисунки» (rows 12 to about 26, beside a tiny
// picture in row 13; another picture sits in row 41) and one on «Сводка»; «Свод» holds a pivot
// table of «Данные» whose cache the workbook lists. The chart on «Сводка» keeps the values it
// showed, as office programs store them.
void write_objects_fixture(const fs::path& path) {
  {
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_worksheet* data = workbook_add_worksheet(wb, "Данные");
    lxw_worksheet* pictures = workbook_add_worksheet(wb, "Рисунки");
    lxw_worksheet* summary = workbook_add_worksheet(wb, "Сводка");
    lxw_worksheet* pivot = workbook_add_worksheet(wb, "Свод");
    worksheet_write_string(data, 0, 0, "Имя", nullptr);
    worksheet_write_string(data, 0, 1, "Сумма", nullptr);
    for (int r = 1; r <= 3; ++r) {
      worksheet_write_string(data, static_cast<lxw_row_t>(r), 0, ("К" + std::to_string(r)).c_str(), nullptr);
      worksheet_write_number(data, static_cast<lxw_row_t>(r), 1, 4300 + r, nullptr);
    }
    for (lxw_worksheet* ws : {pictures, summary}) {
      lxw_chart* chart = workbook_add_chart(wb, LXW_CHART_COLUMN);
      chart_add_series(chart, "='Данные'!$A$2:$A$4", "='Данные'!$B$2:$B$4");
      lxw_chart_options at{};
      at.object_position = LXW_OBJECT_MOVE_AND_SIZE;
      worksheet_insert_chart_opt(ws, ws == pictures ? 11 : 1, 3, chart, &at);
    }
    lxw_image_options sized{};
    sized.object_position = LXW_OBJECT_MOVE_AND_SIZE;
    worksheet_insert_image_buffer_opt(pictures, 12, 1, kPng, sizeof(kPng), &sized);
    worksheet_insert_image_buffer_opt(pictures, 40, 1, kPng, sizeof(kPng), &sized);
    worksheet_write_string(pictures, 0, 0, "рисунки", nullptr);
    worksheet_write_string(pivot, 0, 0, "свод", nullptr);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  auto stored = velora_tools::zip::Package::open(path);
  ASSERT_TRUE(stored.has_value());
  std::vector<velora_tools::zip::NewEntry> changes;
  // The values the chart on «Сводка» showed.
  std::string chart = *stored->read("xl/charts/chart2.xml");
  const std::string values = "<c:f>'Данные'!$B$2:$B$4</c:f>";
  ASSERT_NE(chart.find(values), std::string::npos) << chart;
  if (chart.find("<c:numCache>") == std::string::npos)
    chart.insert(chart.find(values) + values.size(),
                 "<c:numCache><c:formatCode>General</c:formatCode><c:ptCount val=\"3\"/><c:pt idx=\"0\"><c:v>4301</c:v></c:pt>"
                 "<c:pt idx=\"1\"><c:v>4302</c:v></c:pt><c:pt idx=\"2\"><c:v>4303</c:v></c:pt></c:numCache>");
  changes.push_back({"xl/charts/chart2.xml", chart});
  // The pivot table: the sum of «Сумма» by «Имя».
  const std::string main_ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  const std::string rel_ns = "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  const std::string rels_head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
                                "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  const std::string type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  changes.push_back({"xl/pivotCache/pivotCacheDefinition1.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<pivotCacheDefinition " + main_ns + " " +
                         rel_ns + " r:id=\"rId1\" recordCount=\"3\"><cacheSource type=\"worksheet\"><worksheetSource "
                         "ref=\"A1:B4\" sheet=\"Данные\"/></cacheSource><cacheFields count=\"2\"><cacheField name=\"Имя\" "
                         "numFmtId=\"0\"><sharedItems count=\"3\"><s v=\"К1\"/><s v=\"К2\"/><s v=\"К3\"/></sharedItems>"
                         "</cacheField><cacheField name=\"Сумма\" numFmtId=\"0\"><sharedItems containsSemiMixedTypes=\"0\" "
                         "containsString=\"0\" containsNumber=\"1\" containsInteger=\"1\" minValue=\"4301\" "
                         "maxValue=\"4303\"/></cacheField></cacheFields></pivotCacheDefinition>"});
  changes.push_back({"xl/pivotCache/pivotCacheRecords1.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<pivotCacheRecords " + main_ns + " " +
                         rel_ns + " count=\"3\"><r><x v=\"0\"/><n v=\"4301\"/></r><r><x v=\"1\"/><n v=\"4302\"/></r>"
                         "<r><x v=\"2\"/><n v=\"4303\"/></r></pivotCacheRecords>"});
  changes.push_back({"xl/pivotCache/_rels/pivotCacheDefinition1.xml.rels",
                     rels_head + "<Relationship Id=\"rId1\" Type=\"" + type +
                         "pivotCacheRecords\" Target=\"pivotCacheRecords1.xml\"/></Relationships>"});
  changes.push_back({"xl/pivotTables/pivotTable1.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<pivotTableDefinition " + main_ns +
                         " name=\"Свод1\" cacheId=\"7\" dataCaption=\"Значения\" applyNumberFormats=\"0\" "
                         "applyBorderFormats=\"0\" applyFontFormats=\"0\" applyPatternFormats=\"0\" "
                         "applyAlignmentFormats=\"0\" applyWidthHeightFormats=\"1\" updatedVersion=\"6\" "
                         "createdVersion=\"6\"><location ref=\"A3:B7\" firstHeaderRow=\"1\" firstDataRow=\"1\" "
                         "firstDataCol=\"1\"/><pivotFields count=\"2\"><pivotField axis=\"axisRow\" showAll=\"0\"><items "
                         "count=\"4\"><item x=\"0\"/><item x=\"1\"/><item x=\"2\"/><item t=\"default\"/></items></pivotField>"
                         "<pivotField dataField=\"1\" showAll=\"0\"/></pivotFields><rowFields count=\"1\"><field x=\"0\"/>"
                         "</rowFields><rowItems count=\"4\"><i><x/></i><i><x v=\"1\"/></i><i><x v=\"2\"/></i><i "
                         "t=\"grand\"><x/></i></rowItems><colItems count=\"1\"><i/></colItems><dataFields count=\"1\">"
                         "<dataField name=\"Сумма по полю Сумма\" fld=\"1\" baseField=\"0\" baseItem=\"0\"/></dataFields>"
                         "</pivotTableDefinition>"});
  changes.push_back({"xl/pivotTables/_rels/pivotTable1.xml.rels",
                     rels_head + "<Relationship Id=\"rId1\" Type=\"" + type +
                         "pivotCacheDefinition\" Target=\"../pivotCache/pivotCacheDefinition1.xml\"/></Relationships>"});
  changes.push_back({"xl/worksheets/_rels/sheet4.xml.rels",
                     rels_head + "<Relationship Id=\"rId1\" Type=\"" + type +
                         "pivotTable\" Target=\"../pivotTables/pivotTable1.xml\"/></Relationships>"});
  std::string book = *stored->read("xl/workbook.xml");
  ASSERT_NE(book.find("</sheets>"), std::string::npos);
  const std::string after_sheets = book.find("<calcPr") != std::string::npos ? "<calcPr" : "</workbook>";
  const auto calc_end = after_sheets == "<calcPr" ? book.find("/>", book.find("<calcPr")) + 2 : book.find("</workbook>");
  book.insert(calc_end, "<pivotCaches><pivotCache cacheId=\"7\" r:id=\"rIdP1\"/></pivotCaches>");
  changes.push_back({"xl/workbook.xml", book});
  std::string book_rels = *stored->read("xl/_rels/workbook.xml.rels");
  book_rels.insert(book_rels.find("</Relationships>"), "<Relationship Id=\"rIdP1\" Type=\"" + type +
                                                            "pivotCacheDefinition\" Target=\"pivotCache/pivotCacheDefinition1.xml\"/>");
  changes.push_back({"xl/_rels/workbook.xml.rels", book_rels});
  std::string types = *stored->read("[Content_Types].xml");
  const std::string ct = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  types.insert(types.find("</Types>"),
               "<Override PartName=\"/xl/pivotCache/pivotCacheDefinition1.xml\" ContentType=\"" + ct +
                   "pivotCacheDefinition+xml\"/><Override PartName=\"/xl/pivotCache/pivotCacheRecords1.xml\" "
                   "ContentType=\"" + ct + "pivotCacheRecords+xml\"/><Override PartName=\"/xl/pivotTables/pivotTable1.xml\" "
                   "ContentType=\"" + ct + "pivotTable+xml\"/>");
  changes.push_back({"[Content_Types].xml", types});
  ASSERT_TRUE(velora_tools::zip::rewrite(path, path, changes).has_value());
}

}  // namespace

TEST_F(XlsxEditTest, WhatOnlyDeletedRowsAndSheetsHeldLeavesThePackage) {
  const fs::path book = home.path() / "objects.xlsx";
  write_objects_fixture(book);
  const fs::path rows_out = home.path() / "rows.xlsx", sheets_out = home.path() / "sheets.xlsx";
  const fs::path source_gone = home.path() / "source-gone.xlsx";
  ASSERT_TRUE(xlsx_edit({{"path", book.string()}, {"output", rows_out.string()},
                         {"operations", {{{"op", "delete_rows"}, {"sheet", "Рисунки"}, {"at", 12}, {"count", 19}}}}})
                  .has_value());
  ASSERT_TRUE(xlsx_edit({{"path", book.string()}, {"output", sheets_out.string()},
                         {"operations", {{{"op", "delete_sheet"}, {"sheet", "Свод"}},
                                         {{"op", "delete_sheet"}, {"sheet", "Данные"}}}}})
                  .has_value());
  // Only the pivot table's source deleted: the table on «Свод» still works from its cache.
  ASSERT_TRUE(xlsx_edit({{"path", book.string()}, {"output", source_gone.string()},
                         {"operations", {{{"op", "delete_sheet"}, {"sheet", "Данные"}}}}})
                  .has_value());
  const auto names = [](const fs::path& file) {
    std::set<std::string> out;
    auto p = velora_tools::zip::Package::open(file);
    const auto all = p->entries();
    for (const auto& e : *all) out.insert(e.name);
    return out;
  };
  {
    // Our own package: the chart on the deleted rows went with its relationship and content type,
    // the picture there too; the picture below stays with the image both used.
    const auto listed = names(rows_out);
    EXPECT_TRUE(listed.contains("xl/charts/chart2.xml"));
    EXPECT_FALSE(listed.contains("xl/charts/chart1.xml"));
    auto p = velora_tools::zip::Package::open(rows_out);
    EXPECT_EQ(p->read("[Content_Types].xml")->find("chart1.xml"), std::string::npos);
    EXPECT_EQ(p->read("xl/drawings/_rels/drawing1.xml.rels")->find("chart"), std::string::npos);
    // The deleted sheets' pivot cache and the values the chart kept from «Данные» are gone.
    auto q = velora_tools::zip::Package::open(sheets_out);
    for (const auto& name : names(sheets_out)) {
      EXPECT_FALSE(name.starts_with("xl/pivot")) << name;
      EXPECT_EQ(q->read(name)->find("4302"), std::string::npos) << name;
    }
    EXPECT_EQ(q->read("xl/workbook.xml")->find("pivotCache"), std::string::npos);
    EXPECT_EQ(q->read("xl/_rels/workbook.xml.rels")->find("pivotCache"), std::string::npos);
    EXPECT_EQ(q->read("[Content_Types].xml")->find("pivot"), std::string::npos);
  }

  // The office program opens them all (one start) and stores them again; its own files are read.
  const fs::path work = home.path() / "lo-objects";
  fs::create_directories(work);
  std::string basic = "  On Error Goto Failed\n  Dim h(0) As New com.sun.star.beans.PropertyValue\n"
                      "  h(0).Name = \"Hidden\" : h(0).Value = True\n";
  for (const auto& [in, out] : std::vector<std::pair<fs::path, fs::path>>{
           {book, work / "source.xlsx"}, {rows_out, work / "rows.xlsx"}, {sheets_out, work / "sheets.xlsx"},
           {source_gone, work / "source-gone.xlsx"}})
    basic += "  doc = StarDesktop.loadComponentFromURL(ConvertToURL(\"" + in.string() +
             "\"), \"_blank\", 0, h())\n  SaveAs(doc, \"" + out.string() +
             "\", \"Calc MS Excel 2007 XML\")\n  doc.close(True)\n";
  basic += "  Marker(\"" + (work / "done").string() + "\", \"ok\")\n  StarDesktop.terminate()\n  Exit Sub\n"
           "Failed:\n  Marker(\"" + (work / "done").string() + "\", \"error \" & Err & \": \" & Error$)\n"
           "  StarDesktop.terminate()\n";
  ASSERT_EQ(sheets_test::run_office_macro(work, basic, work / "done"), "");

  // Per drawing of the office program's file: the rows where its objects start, and its charts.
  const auto objects = [](const fs::path& file) {
    std::multiset<int> rows;
    int charts = 0;
    auto p = velora_tools::zip::Package::open(file);
    const auto all = p->entries();
    for (const auto& e : *all) {
      if (e.name.starts_with("xl/charts/chart") && e.name.ends_with(".xml")) ++charts;
      if (!e.name.starts_with("xl/drawings/drawing")) continue;
      const std::string xml = *p->read(e.name);
      static const std::regex from(R"(<xdr:from><xdr:col>(\d+)</xdr:col><xdr:colOff>-?\d+</xdr:colOff><xdr:row>(\d+)</xdr:row>)");
      for (std::sregex_iterator m(xml.begin(), xml.end(), from), end; m != end; ++m)
        rows.insert(std::stoi((*m)[1]) * 1000 + std::stoi((*m)[2]));
    }
    return std::pair(rows, charts);
  };
  // Column 3 row 11 and column 3 row 1: the charts; column 1 rows 12 and 40: the pictures.
  EXPECT_EQ(objects(work / "source.xlsx"), std::pair(std::multiset<int>{1012, 1040, 3001, 3011}, 2));
  EXPECT_EQ(objects(work / "rows.xlsx"), std::pair(std::multiset<int>{1021, 3001}, 1));
  const auto listed = names(work / "source.xlsx");
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const std::string& n) { return n.starts_with("xl/pivotCache/"); }));
  auto saved = velora_tools::zip::Package::open(work / "sheets.xlsx");
  for (const auto& name : names(work / "sheets.xlsx")) {
    EXPECT_FALSE(name.starts_with("xl/pivot")) << name;
    if (name.ends_with(".xml")) { EXPECT_EQ(saved->read(name)->find("4302"), std::string::npos) << name; }
  }
  EXPECT_EQ(objects(work / "sheets.xlsx").second, 2);  // the charts stay, without the deleted values
  for (const fs::path& file : {source_gone, work / "source-gone.xlsx"}) {
    const auto kept = names(file);
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const std::string& n) { return n.starts_with("xl/pivotTables/"); }))
        << file;
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const std::string& n) { return n.starts_with("xl/pivotCache/"); }))
        << file;
  }
}
