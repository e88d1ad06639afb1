// Legacy workbooks built to hurt the reader: a compound-file header whose tables point back into
// themselves or name impossible sizes must give a clear refusal, quickly and in little memory.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "velora_testing/temp_home.hpp"
#include "velora_testing/files.hpp"
#include "velora_tools/xlsx_tools.hpp"

namespace fs = std::filesystem;
using namespace velora_tools::xlsx_tools;

namespace {

void put32(std::string& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put16(std::string& b, std::size_t at, std::uint16_t v) { std::memcpy(&b[at], &v, 2); }

// A 1 KB compound file: the header and one sector.
std::string header_and_sector() {
  std::string b(1024, '\0');
  const unsigned char magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(b.data(), magic, 8);
  put16(b, 0x1E, 9);
  put16(b, 0x20, 6);
  put32(b, 0x30, 0xFFFFFFFE);
  put32(b, 0x38, 4096);
  put32(b, 0x3C, 0xFFFFFFFE);
  put32(b, 0x44, 0xFFFFFFFE);
  for (int i = 0; i < 109; ++i) put32(b, 0x4C + 4 * i, 0xFFFFFFFF);
  for (std::size_t at = 512; at < 1024; at += 4) put32(b, at, 0xFFFFFFFF);
  return b;
}

struct Case {
  const char* what;
  std::string bytes;
};

}  // namespace

TEST(HostileXls, LoopsAndImpossibleSizesAreRefusedInLittleMemory) {
  velora_testing::TempHome home;
  std::vector<Case> cases;
  {
    auto b = header_and_sector();  // the sector-table chain points at its own sector, "4 billion" times
    put32(b, 0x44, 0);
    put32(b, 0x48, 0xFFFFFFFF);
    put32(b, 512 + 508, 0);
    cases.push_back({"self-linked table chain", b});
  }
  {
    auto b = header_and_sector();  // every table entry names the same sector
    for (int i = 0; i < 109; ++i) put32(b, 0x4C + 4 * i, 0);
    cases.push_back({"one sector listed 109 times", b});
  }
  {
    auto b = header_and_sector();
    put16(b, 0x20, 40);  // 1 << 40 does not fit
    cases.push_back({"mini-sector shift 40", b});
  }
  {
    auto b = header_and_sector();
    put16(b, 0x20, 31);
    cases.push_back({"mini-sector larger than a sector", b});
  }
  {
    auto b = header_and_sector();
    put16(b, 0x1E, 12);  // 4096-byte sectors in a 1 KB file: not one whole sector after the header
    put16(b, 0x20, 6);
    for (int i = 0; i < 109; ++i) put32(b, 0x4C + 4 * i, 0);
    cases.push_back({"sectors larger than the file", b});
  }
  // The reader must not need more than a fraction of this to refuse a 1 KB file.
  struct rlimit old {};
  getrlimit(RLIMIT_AS, &old);
#if !defined(__SANITIZE_ADDRESS__)
  struct rlimit cap = {static_cast<rlim_t>(4) << 30, old.rlim_max};
  setrlimit(RLIMIT_AS, &cap);
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = home.path() / "book.xls";
    velora_testing::spit(path, c.bytes);
    auto book = open_workbook(path);
    ASSERT_FALSE(book.has_value());
    EXPECT_EQ(book.error().rfind("Не удалось открыть книгу ", 0), 0u) << book.error();
  }
  setrlimit(RLIMIT_AS, &old);
}
