// xlsx_edit on what accounting programs and office suites write. A long honest statement is edited
// by streaming its sheet within a worker bound far below what its tree would take, with every byte
// outside the edited rows and every other part as stored; a package whose sheet unpacks to more than
// it declares, or declares more than a sheet may hold, is refused. A book saved with its formula
// results keeps every result no written cell feeds (a header renamed leaves COUNTIF, SUMIF, VLOOKUP
// and INDEX/MATCH as stored), and drops only those a written cell feeds, directly or through other
// formulas, across sheets, whole columns and defined names; the book is then marked to be
// calculated on load and the dependent formulas read their new values.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <pugixml.hpp>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <set>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/sheets/edit.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "velora_tools/zip_package.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace velora_tools::xlsx_tools;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the shadow memory makes an address-space figure meaningless
#else
constexpr bool kSanitized = false;
#endif

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string kType = "application/vnd.openxmlformats-officedocument.spreadsheetml.";

// The parts around the sheets of a book: content types, relationships, the workbook, styles and
// shared strings. `extra`: more parts, with their overrides and workbook relationships.
struct Part {
  std::string name, type, relationship;  // relationship: its type after ".../relationships/", or none
};
std::vector<velora_tools::zip::NewEntry> package_of(const std::vector<std::string>& sheet_names,
                                                    const std::string& workbook_tail, const std::vector<Part>& extra) {
  std::string overrides, sheets, rels;
  for (std::size_t i = 0; i < sheet_names.size(); ++i) {
    overrides += fmt::format("<Override PartName=\"/xl/worksheets/sheet{}.xml\" ContentType=\"{}worksheet+xml\"/>", i + 1, kType);
    sheets += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", sheet_names[i], i + 1, i + 1);
    rels += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/worksheet\" Target=\"worksheets/sheet{}.xml\"/>", i + 1, kRel, i + 1);
  }
  std::size_t id = sheet_names.size();
  for (const auto& p : extra) {
    overrides += fmt::format("<Override PartName=\"/{}\" ContentType=\"{}\"/>", p.name, p.type);
    if (!p.relationship.empty())
      rels += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/{}\" Target=\"{}\"/>", ++id, kRel, p.relationship,
                          p.name.substr(3));
  }
  return {{"[Content_Types].xml",
           kHead + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
                   "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
                   "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" ContentType=\"" + kType +
               "sheet.main+xml\"/>" + overrides + "</Types>"},
          {"_rels/.rels", kHead + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                  "<Relationship Id=\"rId1\" Type=\"" + kRel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
          {"xl/workbook.xml", kHead + "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel + "\"><sheets>" + sheets + "</sheets>" +
                                  workbook_tail + "</workbook>"},
          {"xl/_rels/workbook.xml.rels",
           kHead + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + rels + "</Relationships>"}};
}

const Part kStyles{"xl/styles.xml", kType + "styles+xml", "styles"};
const Part kStrings{"xl/sharedStrings.xml", kType + "sharedStrings+xml", "sharedStrings"};
const Part kChain{"xl/calcChain.xml", kType + "calcChain+xml", "calcChain"};

const std::string kStylesXml =
    kHead + "<styleSheet xmlns=\"" + kMain + "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"#,##0.00\"/></numFmts>"
            "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts><fills count=\"2\"><fill><patternFill "
            "patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border/>"
            "</borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
            "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/><xf numFmtId=\"164\" "
            "fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs></styleSheet>";

std::map<std::string, std::string> entries_of(const fs::path& path) {
  std::map<std::string, std::string> out;
  auto p = velora_tools::zip::Package::open(path);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  if (!p) return out;
  const auto listed = p->entries();
  for (const auto& e : *listed) out[e.name] = *p->read(e.name);
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- a long statement, written as it streams ---------------------------------------------------

// «Выписка»: a header of shared strings, then rows of a number, an amount, a code and a kind
// (shared strings), and a total of the codes below them with its stored result; «Итоги» adds up
// the amounts of the whole column. Some 28 MB of sheet, generated as libzip takes it in.
constexpr int kRows = 250'000;

std::string statement_row(int r) {
  return fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" s=\"1\"><v>{1}.{2:02}</v></c><c r=\"C{0}\"><v>{3}"
                     "</v></c><c r=\"D{0}\" t=\"s\"><v>{4}</v></c></row>",
                     r, r * 7 % 100'000, r % 100, r % 13, 4 + r % 3);
}

long statement_total() {
  long total = 0;
  for (int r = 2; r <= kRows; ++r) total += r % 13;
  return total;
}

struct StatementSheet {
  int next = 0;  // 0: the head; then rows; kRows + 1: the total; past it the tail
  std::string pending;
  std::size_t at = 0;
  bool fill() {
    if (next > kRows + 2) return false;
    pending.clear();
    at = 0;
    if (next == 0) {
      pending = kHead + "<worksheet xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel + "\"><dimension ref=\"A1:D" +
                std::to_string(kRows + 1) + "\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><sheetData>"
                "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" t=\"s\"><v>2</v></c>"
                "<c r=\"D1\" t=\"s\"><v>3</v></c></row>";
      next = 2;
      return true;
    }
    if (next <= kRows) {
      for (int end = std::min(next + 2000, kRows + 1); next < end; ++next) pending += statement_row(next);
      return true;
    }
    if (next == kRows + 1) {
      pending = fmt::format("<row r=\"{0}\"><c r=\"C{0}\"><f>SUM(C2:C{1})</f><v>{2}</v></c></row>", kRows + 1, kRows,
                            statement_total());
      ++next;
      return true;
    }
    pending = "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
              "footer=\"0.3\"/></worksheet>";
    ++next;
    return true;
  }
};

zip_int64_t statement_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<StatementSheet*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      *s = StatementSheet{};
      return 0;
    case ZIP_SOURCE_READ: {
      std::size_t out = 0;
      while (out < len) {
        if (s->at == s->pending.size() && !s->fill()) break;
        const std::size_t n = std::min<std::size_t>(len - out, s->pending.size() - s->at);
        std::memcpy(static_cast<char*>(data) + out, s->pending.data() + s->at, n);
        s->at += n;
        out += n;
      }
      return static_cast<zip_int64_t>(out);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return 0;
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

void write_statement(const fs::path& path) {
  auto entries = package_of({"Выписка", "Итоги"}, "", {kStyles, kStrings});
  entries.push_back({"xl/styles.xml", kStylesXml});
  entries.push_back({"xl/sharedStrings.xml", kHead + "<sst xmlns=\"" + kMain + "\" count=\"7\" uniqueCount=\"7\"><si><t>Номер</t>"
                                                     "</si><si><t>Сумма</t></si><si><t>Код</t></si><si><t>Вид</t></si><si><t>приход"
                                                     "</t></si><si><t>расход</t></si><si><t>перенос</t></si></sst>"});
  entries.push_back({"xl/worksheets/sheet2.xml", kHead + "<worksheet xmlns=\"" + kMain + "\"><sheetData><row r=\"1\"><c r=\"A1\">"
                                                         "<f>SUM(Выписка!B:B)</f><v>1</v></c></row></sheetData></worksheet>"});
  ASSERT_TRUE(velora_tools::zip::write(path, entries));
  int error = 0;
  zip_t* z = zip_open(path.c_str(), 0, &error);
  ASSERT_NE(z, nullptr);
  StatementSheet state;
  zip_source_t* sheet = zip_source_function(z, statement_source, &state);
  const zip_int64_t at = zip_file_add(z, "xl/worksheets/sheet1.xml", sheet, ZIP_FL_ENC_UTF_8);
  ASSERT_GE(at, 0);
  ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_DEFAULT, 1), 0);
  ASSERT_EQ(zip_close(z), 0) << zip_error_strerror(zip_get_error(z));
}

class XlsxEditStream : public ::testing::Test {
 protected:
  velora_testing::TempHome home;
};

struct StreamCase {
  const char* name;
  json operations;
  // The sheet as it should read afterwards, from the stored one; empty: the edit is refused.
  std::function<std::string(std::string)> sheet;
  std::set<std::string> changed;  // parts other than the first sheet
};

TEST_F(XlsxEditStream, ALongHonestStatementIsEditedAsItStreamsAndOnlyTheOperationsNeedingItWholeAreRefused) {
  namespace rw = velora_tools::reader_worker;
  const fs::path book = home.path() / "выписка.xlsx";
  write_statement(book);
  if (HasFatalFailure()) return;
  const auto stored = entries_of(book);
  const std::string& sheet = stored.at("xl/worksheets/sheet1.xml");
  ASSERT_GT(sheet.size(), 25u << 20);
  const auto file_mb = static_cast<double>(fs::file_size(book)) / (1 << 20);

  const auto replaced = [](std::string from, std::string to) {
    return [from, to](std::string xml) {
      const auto at = xml.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) xml.replace(at, from.size(), to);
      return xml;
    };
  };
  const int middle = kRows / 2;
  const std::string middle_amount = fmt::format("<c r=\"B{0}\" s=\"1\"><v>{1}.{2:02}</v></c>", middle, middle * 7 % 100'000, middle % 100);
  const std::string total = fmt::format("<c r=\"C{0}\"><f>SUM(C2:C{1})</f><v>{2}</v></c>", kRows + 1, kRows, statement_total());
  const std::vector<StreamCase> cases = {
      // One amount: its row alone changes; neither total reads it (the amounts' one is over the
      // whole column of another sheet: its result goes, and the book is to be calculated on load).
      {"set_cell", {{{"op", "set_cell"}, {"cell", fmt::format("B{}", middle)}, {"value", 42}}},
       replaced(middle_amount, fmt::format("<c r=\"B{}\" s=\"1\"><v>42</v></c>", middle)),
       {"xl/worksheets/sheet2.xml", "xl/workbook.xml"}},
      // A code, a row appended and the header made bold in one call: the total over the codes loses
      // its result, and so does the other sheet's (the row's amount is in its column), the header
      // takes a new cell format of the styles, the row comes under the total.
      {"several",
       {{{"op", "set_cell"}, {"cell", fmt::format("C{}", middle)}, {"value", 4}},
        {{"op", "append_rows"}, {"rows", json::array({json::array({"итог", 1.5})})}},
        {{"op", "set_style"}, {"range", "A1:D1"}, {"bold", true}}},
       [&](std::string xml) {
         xml = replaced(fmt::format("<c r=\"C{0}\"><v>{1}</v></c>", middle, middle % 13), fmt::format("<c r=\"C{}\"><v>4</v></c>", middle))(xml);
         xml = replaced(total, fmt::format("<c r=\"C{0}\"><f>SUM(C2:C{1})</f></c>", kRows + 1, kRows))(xml);
         xml = replaced("</sheetData>", fmt::format("<row r=\"{0}\"><c r=\"A{0}\" t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                                                   "итог</t></is></c><c r=\"B{0}\"><v>1.5</v></c></row></sheetData>", kRows + 2))(xml);
         for (const char* c : {"A1", "B1", "C1", "D1"})
           xml = replaced(fmt::format("<c r=\"{}\" t=\"s\">", c), fmt::format("<c r=\"{}\" t=\"s\" s=\"2\">", c))(xml);
         return xml;
       },
       {"xl/styles.xml", "xl/workbook.xml", "xl/worksheets/sheet2.xml"}},
      // Rows inserted move every formula of the book: the sheet's tree is past the bound.
      {"insert_rows", {{{"op", "insert_rows"}, {"at", 2}}}, nullptr, {}},
  };
  // The tree of the sheet alone would take some ten times its 28 MB.
  rw::test_hooks::set_limits(160ull << 20, std::nullopt);
  rw::test_hooks::drop_idle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = home.path() / "out" / (std::string(c.name) + ".xlsx");
    auto edited = xlsx_edit({{"path", book.string()}, {"output", out.string()}, {"operations", c.operations}});
    if (!c.sheet) {
      ASSERT_FALSE(edited.has_value());
      EXPECT_EQ(edited.error(), "Файл " + book.string() +
                                    " слишком тяжёл для чтения: его разбор занял бы больше 160 МБ памяти, чтение остановлено");
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_TRUE(edited.has_value()) << edited.error();
    const auto worker_mb = static_cast<double>(rw::test_hooks::last_call().address_space) / (1 << 20);
    std::cout << c.name << ": the worker's peak " << worker_mb << " MiB for a book of " << file_mb << " MB\n";
    if (!kSanitized) {
      EXPECT_LE(worker_mb, 3 * file_mb + 64);
    }
    const auto written = entries_of(out);
    ASSERT_EQ(written.size(), stored.size());
    EXPECT_EQ(written.at("xl/worksheets/sheet1.xml"), c.sheet(sheet));
    std::set<std::string> changed;
    for (const auto& [name, text] : stored)
      if (name != "xl/worksheets/sheet1.xml" && written.at(name) != text) changed.insert(name);
    EXPECT_EQ(changed, c.changed);
  }
  rw::test_hooks::set_limits(std::nullopt, std::nullopt);
  EXPECT_EQ(read_all(book).size(), fs::file_size(book));
}

// ---- declared sizes ---------------------------------------------------------------------------

// The sizes the package's headers declare for an entry, set to `declared` in both.
void declare_size(const fs::path& path, const std::string& entry, std::uint32_t declared) {
  std::string bytes = read_all(path);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  for (std::size_t i = 0; i + 46 < bytes.size(); ++i) {
    if (bytes.compare(i, 4, "PK\x03\x04") == 0 && bytes.compare(i + 30, entry.size(), entry) == 0 && u16(i + 26) == entry.size())
      put32(i + 22, declared);
    if (bytes.compare(i, 4, "PK\x01\x02") == 0 && bytes.compare(i + 46, entry.size(), entry) == 0 && u16(i + 28) == entry.size())
      put32(i + 24, declared);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(XlsxEditStream, ASheetUnpackingToMoreThanItDeclaresOrDeclaringMoreThanASheetMayHoldIsRefused) {
  std::string rows;
  for (int r = 1; r <= 2000; ++r) rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c></row>", r);
  const std::string sheet = kHead + "<worksheet xmlns=\"" + kMain + "\"><sheetData>" + rows + "</sheetData></worksheet>";
  struct Case {
    const char* name;
    std::optional<std::uint32_t> declared;
    std::string error;  // empty: edited
  };
  const std::string part = "xl/worksheets/sheet1.xml";
  const std::vector<Case> cases = {
      {"honest", std::nullopt, ""},
      {"less", 1000, "Операция 1: часть " + part + " не прочитана: часть " + part +
                         " повреждена: в распакованном виде она больше, чем объявлено в архиве (1000 байт)"},
      {"more than a sheet", 3u << 30, "Операция 1: часть " + part + " не прочитана: часть " + part +
                                          " больше 2048 МБ в распакованном виде"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path book = home.path() / (std::string(c.name) + ".xlsx");
    auto entries = package_of({"Лист1"}, "", {});
    entries.push_back({part, sheet});
    ASSERT_TRUE(velora_tools::zip::write(book, entries));
    if (c.declared) declare_size(book, part, *c.declared);
    const std::string before = read_all(book);
    auto edited = xlsx_edit({{"path", book.string()}, {"operations", {{{"op", "set_cell"}, {"cell", "A1500"}, {"value", 7}}}}});
    if (c.error.empty()) {
      ASSERT_TRUE(edited.has_value()) << edited.error();
      EXPECT_NE(entries_of(book)[part].find("<c r=\"A1500\"><v>7</v></c>"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(edited.has_value());
    EXPECT_EQ(edited.error(), c.error);
    EXPECT_EQ(read_all(book), before);
  }
}

// ---- stored formula results ------------------------------------------------------------------

// «Данные» as an office suite saves it, every formula with the result it computed; «Итоги» reads
// it from another sheet, one formula over a whole column; the name «Цены» is the prices. With
// `volatile_cell`, «Итоги»!A3 holds TODAY().
void write_saved_book(const fs::path& path, bool volatile_cell) {
  const auto s = [](const char* ref, const char* text) {
    return fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t>{}</t></is></c>", ref, text);
  };
  const auto n = [](const char* ref, const char* v) { return fmt::format("<c r=\"{}\" t=\"n\"><v>{}</v></c>", ref, v); };
  const auto f = [](const char* ref, const char* formula, const char* v) {
    return fmt::format("<c r=\"{}\" t=\"n\"><f aca=\"false\">{}</f><v>{}</v></c>", ref, formula, v);
  };
  const std::vector<std::string> rows = {
      s("A1", "Товар") + s("B1", "Цена") + s("C1", "Кол-во") + s("D1", "Сумма"),
      s("A2", "Бумага") + n("B2", "350.5") + n("C2", "12") + f("D2", "B2*C2", "4206"),
      s("A3", "Ручки") + n("B3", "27.9") + n("C3", "150") + f("D3", "B3*C3", "4185"),
      s("A4", "Папки") + n("B4", "119") + n("C4", "35") + f("D4", "B4*C4", "4165"),
      s("A5", "Бумага") + n("B5", "300") + n("C5", "2") + f("D5", "B5*C5", "600"),
      s("A6", "Итого") + f("D6", "SUM(D2:D5)", "13156"),
      "",
      f("B8", "COUNTIF(A2:A5,&quot;Бумага&quot;)", "2"),
      f("B9", "SUMIF(A2:A5,&quot;Бумага&quot;,D2:D5)", "4806"),
      f("B10", "VLOOKUP(&quot;Ручки&quot;,A2:C5,2,0)", "27.9"),
      f("B11", "INDEX(C2:C5,MATCH(&quot;Папки&quot;,A2:A5,0))", "35"),
      f("B12", "MAX(Цены)", "350.5")};
  std::string data;
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (!rows[r].empty()) data += fmt::format("<row r=\"{}\">{}</row>", r + 1, rows[r]);
  std::string totals = fmt::format("<row r=\"1\">{}</row><row r=\"2\">{}</row>", f("A1", "Данные!D6*1.2", "15787.2"),
                                   f("A2", "COUNTIF(Данные!C:C,&quot;&gt;100&quot;)", "1"));
  if (volatile_cell) totals += fmt::format("<row r=\"3\">{}</row>", f("A3", "TODAY()", "46000"));
  auto entries = package_of({"Данные", "Итоги"},
                            "<definedNames><definedName name=\"Цены\">Данные!$B$2:$B$5</definedName></definedNames>"
                            "<calcPr iterateCount=\"100\" refMode=\"A1\" iterate=\"false\" iterateDelta=\"0.001\"/>",
                            {kChain});
  entries.push_back({"xl/worksheets/sheet1.xml",
                     kHead + "<worksheet xmlns=\"" + kMain + "\"><sheetData>" + data + "</sheetData></worksheet>"});
  entries.push_back({"xl/worksheets/sheet2.xml",
                     kHead + "<worksheet xmlns=\"" + kMain + "\"><sheetData>" + totals + "</sheetData></worksheet>"});
  entries.push_back({"xl/calcChain.xml", kHead + "<calcChain xmlns=\"" + kMain + "\"><c r=\"D2\" i=\"1\"/><c r=\"D3\"/><c r=\"D4\"/>"
                                                 "<c r=\"D5\"/><c r=\"D6\"/><c r=\"B8\"/><c r=\"B9\"/><c r=\"B10\"/><c r=\"B11\"/>"
                                                 "<c r=\"B12\"/><c r=\"A1\" i=\"2\"/><c r=\"A2\"/></calcChain>"});
  ASSERT_TRUE(velora_tools::zip::write(path, entries));
}

// Every formula cell of the book ("Данные!D2") and its stored result ("" for none).
std::map<std::string, std::string> stored_results(const fs::path& path) {
  std::map<std::string, std::string> out;
  auto package = velora_tools::zip::Package::open(path);
  const std::vector<std::string> names = {"Данные", "Итоги"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto xml = package->read(fmt::format("xl/worksheets/sheet{}.xml", i + 1));
    pugi::xml_document doc;
    doc.load_string(xml->c_str());
    for (auto row : doc.document_element().child("sheetData").children("row"))
      for (auto c : row.children("c"))
        if (c.child("f")) out[names[i] + "!" + c.attribute("r").value()] = c.child("v").text().get();
  }
  return out;
}

struct ResultCase {
  const char* name;
  json operations;
  bool volatile_cell;
  std::set<std::string> dropped;  // the formulas whose results go; every other one stays as stored
  bool chain_kept = true;
};

TEST_F(XlsxEditStream, StoredResultsNoWrittenCellFeedsAreKeptAndTheOthersDropped) {
  const std::set<std::string> price = {"Данные!D3", "Данные!D6", "Данные!B9", "Данные!B10", "Данные!B12", "Итоги!A1"};
  const std::vector<ResultCase> cases = {
      // A header no formula reads.
      {"header", {{{"op", "set_cell"}, {"cell", "A1"}, {"value", "Наименование"}}}, false, {}},
      {"far cell", {{{"op", "set_cell"}, {"cell", "F20"}, {"value", "заметка"}}}, false, {}},
      // A price: its amount, the total, the other sheet's total of it, the sums and lookups over
      // the amounts and the prices, the maximum of the named prices; the counts and the lookup of
      // quantities stay.
      {"price", {{{"op", "set_cell"}, {"cell", "B3"}, {"value", 30}}}, false, price},
      // A header inside a whole column a formula of the other sheet counts.
      {"header of a counted column", {{{"op", "set_cell"}, {"cell", "C1"}, {"value", "Количество"}}}, false, {"Итоги!A2"}},
      // The same price with the book held whole (a sheet renamed too).
      {"price, whole book",
       {{{"op", "rename_sheet"}, {"sheet", "Итоги"}, {"name", "Итоги"}}, {{"op", "set_cell"}, {"cell", "B3"}, {"value", 30}}},
       false, price},
      // A value over a formula: what read the amount goes, and so does the calculation chain, which
      // still lists the cell.
      {"value over a formula", {{{"op", "set_cell"}, {"cell", "D2"}, {"value", 1}}}, false,
       {"Данные!D6", "Данные!B9", "Итоги!A1"}, false},
      // What reads the clock is recalculated on any change.
      {"header, with TODAY", {{{"op", "set_cell"}, {"cell", "A1"}, {"value", "Наименование"}}}, true, {"Итоги!A3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = home.path() / "книга.xlsx", out = home.path() / "out" / (std::string(c.name) + ".xlsx");
    write_saved_book(source, c.volatile_cell);
    if (HasFatalFailure()) return;
    auto edited = xlsx_edit({{"path", source.string()}, {"output", out.string()}, {"operations", c.operations}});
    ASSERT_TRUE(edited.has_value()) << edited.error();
    const auto before = stored_results(source), after = stored_results(out);
    std::set<std::string> dropped;
    for (const auto& [cell, result] : before) {
      if (!after.contains(cell)) continue;  // no formula any more
      if (after.at(cell).empty()) dropped.insert(cell);
      else EXPECT_EQ(after.at(cell), result) << cell;
    }
    EXPECT_EQ(dropped, c.dropped);
    const auto written = entries_of(out);
    EXPECT_EQ(written.at("xl/workbook.xml").find("fullCalcOnLoad=\"1\"") != std::string::npos, !c.dropped.empty());
    EXPECT_EQ(written.contains("xl/calcChain.xml"), c.chain_kept);
    EXPECT_EQ(written.at("xl/_rels/workbook.xml.rels").find("calcChain") != std::string::npos, c.chain_kept);
    EXPECT_EQ(written.at("[Content_Types].xml").find("calcChain") != std::string::npos, c.chain_kept);
  }

  // What a reader shows: the renamed header's book reads every stored result; after the price, the
  // amounts and totals read what the office suite computes for them (30 × 150, and the new total).
  const auto rows_of = [&](const char* name, const char* sheet) {
    auto read = read_xlsx({{"path", (home.path() / "out" / (std::string(name) + ".xlsx")).string()}});
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
    return read ? (*read)["sheets"][sheet]["rows"] : json();
  };
  const json header = rows_of("header", "Данные");
  EXPECT_EQ(header[0][0], "Наименование");
  EXPECT_EQ(header[7][1], 2);
  EXPECT_EQ(header[8][1], 4806);
  EXPECT_EQ(header[9][1], 27.9);
  EXPECT_EQ(header[10][1], 35);
  EXPECT_EQ(header[11][1], 350.5);
  const json priced = rows_of("price", "Данные");
  EXPECT_EQ(priced[2][3], 4500);
  EXPECT_EQ(priced[5][3], 13471);
  EXPECT_EQ(rows_of("price", "Итоги")[0][0], 16165.2);
}

}  // namespace
