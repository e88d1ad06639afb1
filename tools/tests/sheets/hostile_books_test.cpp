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

}  // namespace
