// Workbooks a few hundred bytes or kilobytes long that unpack into billions of cells or gigabytes of
// texts: every reading tool refuses them in a sentence, in little memory, while books of the same
// build and ordinary size read as before.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/sheets/query.hpp"
#include "velora_tools/xlsx_tools.hpp"
#include "velora_tools/zip_package.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace velora_tools::xlsx_tools;

namespace {

// The process may grow by at most `bytes` of address space while the object lives (not under
// AddressSanitizer, whose shadow memory is address space too).
class MemoryCap {
 public:
  explicit MemoryCap(std::uint64_t bytes) {
    getrlimit(RLIMIT_AS, &old_);
#if !defined(__SANITIZE_ADDRESS__)
    std::uint64_t pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const auto used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    struct rlimit cap = {static_cast<rlim_t>(used + bytes), old_.rlim_max};
    setrlimit(RLIMIT_AS, &cap);
#else
    (void)bytes;
#endif
  }
  ~MemoryCap() { setrlimit(RLIMIT_AS, &old_); }
  MemoryCap(const MemoryCap&) = delete;
  MemoryCap& operator=(const MemoryCap&) = delete;

 private:
  struct rlimit old_ {};
};

constexpr std::uint64_t kGiB = 1ull << 30;

// What each reading tool answers for the first sheet of the book: an error text, or the JSON.
struct Answers {
  std::string read, inspect, query;
};

Answers answers_for(const fs::path& book) {
  Answers out;
  auto read = read_xlsx({{"path", book.string()}});
  out.read = read ? read->dump() : read.error();
  auto inspected = xlsx_inspect({{"path", book.string()}});
  out.inspect = inspected ? inspected->dump() : inspected.error();
  auto query = table_query({{"path", book.string()}});
  out.query = query ? query->dump() : query.error();
  return out;
}

// An OpenDocument sheet of one row of `cols` equal cells, the row repeated `rows` times, and a
// million empty rows after it as office programs write a sheet's end.
fs::path ods_book(const fs::path& at, std::uint32_t rows, std::uint32_t cols) {
  const std::string content = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
      "<office:body><office:spreadsheet><table:table table:name=\"Лист1\">"
      "<table:table-row table:number-rows-repeated=\"{}\"><table:table-cell table:number-columns-repeated=\"{}\" "
      "office:value-type=\"float\" office:value=\"7\"><text:p>7</text:p></table:table-cell></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"1000000\"><table:table-cell/></table:table-row>"
      "</table:table></office:spreadsheet></office:body></office:document-content>",
      rows, cols);
  EXPECT_TRUE(velora_tools::zip::write(at, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                            {"content.xml", content}}));
  return at;
}

TEST(HostileBooks, RepeatedOpenDocumentCellsAreCountedBeforeTheyAreKept) {
  velora_testing::TempHome home;
  struct Case {
    std::uint32_t rows, cols;
    const char* size;  // the refusal's rows × columns
  };
  for (const Case c : {Case{1'048'575, 1024, "1048575 строк × 1024 колонок"}, Case{100'000, 1024, "100000 строк × 1024 колонок"}}) {
    SCOPED_TRACE(c.size);
    const fs::path book = ods_book(home.path() / "bomb.ods", c.rows, c.cols);
    ASSERT_LT(fs::file_size(book), 1500u);
    Answers got;
    {
      MemoryCap cap(kGiB);
      got = answers_for(book);
    }
    const std::string refusal = fmt::format("лист слишком большой для чтения целиком: {} (больше 20000000 ячеек)", c.size);
    for (const std::string* answer : {&got.read, &got.inspect, &got.query})
      EXPECT_NE(answer->find(refusal), std::string::npos) << *answer;
  }

  // The same build at an ordinary size reads whole, the empty rows after it left out.
  const fs::path book = ods_book(home.path() / "small.ods", 3000, 20);
  MemoryCap cap(kGiB);
  auto read = read_xlsx({{"path", book.string()}, {"offset", 2999}});
  ASSERT_TRUE(read) << read.error();
  const json& page = (*read)["sheets"]["Лист1"];
  EXPECT_EQ(page["total_rows"], 3000) << page.dump();
  EXPECT_EQ(page["rows"], json::array({json(std::vector<int>(20, 7))})) << page.dump();
  auto query = table_query({{"path", book.string()}, {"aggregate", {{{"column", "A"}, {"fn", "sum"}}}}});
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ((*query)["rows"], json::parse("[[20993]]")) << query->dump();  // under the header row
}

// A workbook of one sheet showing the first and the last of `count` shared strings, each written as
// `item` with {} for its number, between `before` and `after`; every "@" in the three stands for
// `fill` bytes of `filler`. Made by Python's zipfile, which streams the part as it packs it.
struct StringsPart {
  std::uint64_t count;
  std::string item, before = "", after = "";
  std::uint64_t fill = 0;
  char filler = ' ';
  bool declared = true;  // the count in the part's head
};

fs::path shared_strings_book(const fs::path& at, const StringsPart& part) {
  const fs::path script = at.parent_path() / "make_book.py";
  std::ofstream(script) << R"py(
import sys, zipfile
path, count, item, before, after, fill, filler, declared = sys.argv[1:9]
count, fill = int(count), int(fill)
ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
def put(f, text):
    pieces = text.split('@')
    for k, piece in enumerate(pieces):
        f.write(piece.encode())
        if k + 1 < len(pieces):
            for done in range(0, fill, 1 << 20):
                f.write(filler.encode() * min(1 << 20, fill - done))
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    z.writestr('_rels/.rels', f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               f'<Relationship Id="r1" Type="{rel}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    z.writestr('xl/workbook.xml', f'<workbook {ns} xmlns:r="{rel}"><sheets><sheet name="Лист1" sheetId="1" r:id="rId1"/>'
               '</sheets></workbook>')
    z.writestr('xl/_rels/workbook.xml.rels', f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               f'<Relationship Id="rId1" Type="{rel}/worksheet" Target="worksheets/sheet1.xml"/>'
               f'<Relationship Id="rId2" Type="{rel}/sharedStrings" Target="sharedStrings.xml"/></Relationships>')
    z.writestr('xl/worksheets/sheet1.xml', f'<worksheet {ns}><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c></row>'
               f'<row r="2"><c r="A2" t="s"><v>{count - 1}</v></c></row></sheetData></worksheet>')
    with z.open('xl/sharedStrings.xml', 'w', force_zip64=True) as f:
        f.write((f'<sst {ns} uniqueCount="{count}">' if declared == '1' else f'<sst {ns}>').encode())
        put(f, before)
        if '{}' in item or '@' in item:
            for i in range(count):
                put(f, item.replace('{}', str(i)))
        else:
            for i in range(0, count, 1 << 16):
                f.write(item.encode() * min(1 << 16, count - i))
        put(f, after)
        f.write(b'</sst>')
)py";
  const std::string command =
      fmt::format("/usr/bin/python3 '{}' '{}' {} '{}' '{}' '{}' {} '{}' {}", script.string(), at.string(), part.count,
                  part.item, part.before, part.after, part.fill, part.filler, part.declared ? 1 : 0);
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return at;
}

TEST(HostileBooks, TheTableOfSharedStringsIsBoundedInCountTextAndSize) {
  velora_testing::TempHome home;
  struct Case {
    const char* what;
    StringsPart part;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"21 million short strings", {21'000'000, "<si><t>x</t></si>"},
       "таблица строк книги (xl/sharedStrings.xml) больше 20000000 строк"},
      {"as many without their count declared", {21'000'000, "<si><t>x</t></si>", "", "", 0, ' ', false},
       "таблица строк книги (xl/sharedStrings.xml) больше 20000000 строк"},
      {"one text of 129 MB", {1, "<si><t>@</t></si>", "", "", 129u << 20, 'a'},
       "таблица строк книги (xl/sharedStrings.xml) больше 128 МБ текста"},
      {"600 MB of blanks between two strings", {2, "<si><t>x</t></si>", "", "@", 600u << 20, ' '},
       "часть xl/sharedStrings.xml больше 512 МБ в распакованном виде"},
      {"a comment of 20 MB", {1, "<si><t>x</t></si>", "<!--@-->", "", 20u << 20, 'c'}, "разметка без конца длиннее 4 МБ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path book = shared_strings_book(home.path() / "strings.xlsx", c.part);
    ASSERT_LT(fs::file_size(book), 3u << 20);
    // The refusal comes from the reader all the tools share: the first case asks each of them, the
    // others, slower to reach their bound, read_xlsx alone.
    MemoryCap cap(kGiB);
    if (&c == &cases.front()) {
      const Answers got = answers_for(book);
      for (const std::string* answer : {&got.read, &got.inspect, &got.query})
        EXPECT_NE(answer->find(c.refusal), std::string::npos) << answer->substr(0, 400);
      continue;
    }
    auto read = read_xlsx({{"path", book.string()}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_NE(read->dump().find(c.refusal), std::string::npos) << read->dump().substr(0, 400);
  }

  // The same build at an ordinary size reads whole.
  const fs::path book = shared_strings_book(home.path() / "ordinary.xlsx", {100'000, "<si><t>строка {}</t></si>"});
  MemoryCap cap(kGiB);
  auto read = read_xlsx({{"path", book.string()}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["sheets"]["Лист1"]["rows"], json::parse(R"([["строка 0"],["строка 99999"]])")) << read->dump();
}

// The first page of a book holds the strings it shows, not the whole table: 100 MB of distinct
// texts, of which the sheet shows two, are read in a fraction of that.
TEST(HostileBooks, TheFirstPageKeepsOnlyTheStringsItShows) {
  velora_testing::TempHome home;
  const std::string pad(30, 'x');
  const fs::path book = shared_strings_book(home.path() / "large.xlsx", {2'000'000, "<si><t>строка {} " + pad + "</t></si>"});
  ASSERT_GT(fs::file_size(book), 1u << 20) << "large enough for the first page to be read alone";
  MemoryCap cap(96ull << 20);
  auto read = read_xlsx({{"path", book.string()}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["sheets"]["Лист1"]["rows"], json::array({json::array({"строка 0 " + pad}), json::array({"строка 1999999 " + pad})}))
      << read->dump().substr(0, 400);
}

}  // namespace
