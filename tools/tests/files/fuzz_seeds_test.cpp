// The seeds of the package readers' fuzz harnesses (testing/fuzz/seeds/<harness>/) are read whole by
// the reader their harness drives: mutations start from a package past the container checks (the
// ZIP directory, the parts the format needs), where the readers' own parsing is.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velora_tools/documents.hpp"
#include "velora_tools/xlsx_tools.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> seeds_of(const std::string& harness) {
  std::vector<fs::path> out;
  const fs::path folder = fs::path(VELORA_SOURCE_DIR) / "testing/fuzz/seeds" / harness;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

TEST(FuzzSeeds, WordSeedsGiveTheirText) {
  const auto seeds = seeds_of("docx_text");
  ASSERT_FALSE(seeds.empty());
  for (const auto& seed : seeds) {
    auto text = velora_tools::documents::docx_text(seed);
    ASSERT_TRUE(text) << seed << ": " << text.error();
    EXPECT_NE(text->find_first_not_of(" \n"), std::string::npos) << seed;
  }
}

TEST(FuzzSeeds, WorkbookSeedsOpenAndEverySheetReads) {
  for (const std::string harness : {"xlsb", "xlsx", "ods"}) {
    const auto seeds = seeds_of(harness);
    ASSERT_FALSE(seeds.empty()) << harness;
    for (const auto& seed : seeds) {
      auto book = velora_tools::xlsx_tools::open_workbook(seed);
      ASSERT_TRUE(book) << seed << ": " << book.error();
      const auto names = book->sheet_names();
      ASSERT_FALSE(names.empty()) << seed;
      for (const auto& name : names) {
        auto grid = velora_tools::xlsx_tools::read_sheet_grid(*book, name);
        ASSERT_TRUE(grid) << seed << " " << name << ": " << grid.error();
        EXPECT_FALSE(grid->rows.empty()) << seed << " " << name;
      }
    }
  }
}

}  // namespace
