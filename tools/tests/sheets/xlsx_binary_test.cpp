// The binary workbook reader (xlsb): a small package written record by record here, since the
// office programs on this machine cannot save the format.

#include <gtest/gtest.h>
#include <zip.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/xlsx_tools.hpp"

namespace fs = std::filesystem;
using namespace velora_tools::xlsx_tools;

namespace {

struct Records {
  std::string bytes;
  static void varint(std::string& out, std::uint32_t v) {
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      out += static_cast<char>(b);
    } while (v);
  }
  Records& add(std::uint32_t type, const std::string& payload = {}) {
    varint(bytes, type);
    varint(bytes, static_cast<std::uint32_t>(payload.size()));
    bytes += payload;
    return *this;
  }
};

std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u16(std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string f64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string wide(const std::u16string& s) {
  std::string out = u32(static_cast<std::uint32_t>(s.size()));
  out.append(reinterpret_cast<const char*>(s.data()), s.size() * 2);
  return out;
}
std::string cell(std::uint32_t col, std::uint32_t style) { return u32(col) + u32(style); }

void add_entry(zip_t* z, const char* name, const std::string& data) {
  char* copy = static_cast<char*>(std::malloc(data.size() ? data.size() : 1));
  std::memcpy(copy, data.data(), data.size());
  zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
  zip_file_add(z, name, src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
}

const char* kRels =
    "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.bin\"/></Relationships>";
const char* kWorkbookRels =
    "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.bin\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
    "Target=\"sharedStrings.bin\"/>"
    "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.bin\"/></Relationships>";

}  // namespace

TEST(BinaryWorkbook, ReadsValuesDatesAndStrings) {
  velora_testing::TempHome home;
  const fs::path file = home.path() / "book.xlsb";
  Records workbook;
  workbook.add(0x83).add(0x99, u32(0)).add(0x8F);
  workbook.add(0x9C, u32(0) + u32(1) + wide(u"rId1") + wide(u"Лист1"));
  workbook.add(0x90).add(0x84);
  Records strings;
  strings.add(0x9F, u32(1) + u32(1)).add(0x13, std::string(1, '\0') + wide(u"Имя")).add(0xA0);
  Records styles;
  styles.add(0x2C, u16(164) + wide(u"dd.mm.yyyy"));
  styles.add(0x269, u32(2)).add(0x2F, u16(0) + u16(0) + std::string(12, '\0')).add(0x2F, u16(0) + u16(164) + std::string(12, '\0')).add(0x26A);
  Records sheet;
  sheet.add(0x91).add(0x00, u32(2) + std::string(8, '\0'));  // the first row is sheet row 3
  sheet.add(0x07, cell(1, 0) + u32(0));
  sheet.add(0x05, cell(2, 0) + f64(1234.5));
  sheet.add(0x05, cell(3, 1) + f64(45356));
  sheet.add(0x02, cell(4, 0) + u32((7u << 2) | 2u));
  sheet.add(0x00, u32(3) + std::string(8, '\0'));
  sheet.add(0x04, cell(1, 0) + std::string(1, '\1'));
  sheet.add(0x03, cell(2, 0) + std::string(1, '\x07'));
  sheet.add(0x06, cell(3, 0) + wide(u"  текст "));
  sheet.add(0x0B, cell(4, 0) + std::string(1, '\x2A') + std::string(2, '\0'));
  sheet.add(0x92);
  int error = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  add_entry(z, "_rels/.rels", kRels);
  add_entry(z, "xl/_rels/workbook.bin.rels", kWorkbookRels);
  add_entry(z, "xl/workbook.bin", workbook.bytes);
  add_entry(z, "xl/sharedStrings.bin", strings.bytes);
  add_entry(z, "xl/styles.bin", styles.bytes);
  add_entry(z, "xl/worksheets/sheet1.bin", sheet.bytes);
  ASSERT_EQ(zip_close(z), 0);

  auto grid = load_grid(file, std::nullopt);
  ASSERT_TRUE(grid.has_value()) << grid.error();
  EXPECT_EQ(grid->sheet, "Лист1");
  EXPECT_EQ(grid->start_row, 2u);
  EXPECT_EQ(grid->start_col, 1u);
  ASSERT_EQ(grid->rows.size(), 2u);
  velora_tools::sheets::CellDateTime day{2024, 3, 5, 0, 0};
  EXPECT_EQ(grid->rows[0], (Row{Cell::text("Имя"), Cell::number(1234.5), Cell::date_time(day), Cell::number(7)}));
  EXPECT_EQ(grid->rows[1], (Row{Cell::boolean(true), Cell::error("Div0"), Cell::text("  текст "), Cell::error("NA")}));

  // Formulas of a binary workbook are not read: the answer simply has none.
  auto answer = read_xlsx(nlohmann::json{{"path", file.string()}, {"formulas", true}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_FALSE((*answer)["sheets"]["Лист1"].contains("formulas"));
  EXPECT_EQ((*answer)["sheets"]["Лист1"]["start_cell"], "B3");
  auto inspected = xlsx_inspect(nlohmann::json{{"path", file.string()}});
  ASSERT_TRUE(inspected.has_value()) << inspected.error();
  EXPECT_FALSE((*inspected)["sheets"][0].contains("merged_cells"));

  // The first page of a sheet read the first time is built from its rows alone and answers what a
  // whole read answers.
  velora_tools::sheets::SheetExtent extent;
  auto book = velora_tools::sheets::Workbook::open(file);
  ASSERT_TRUE(book.has_value());
  ASSERT_TRUE(book->read_window(
      "Лист1", [](std::uint32_t first) { return std::pair{first + 1, first + 2}; },
      [](std::uint32_t row, std::uint32_t, velora_tools::sheets::Data&&) { EXPECT_EQ(row, 3u); }, extent));
  EXPECT_EQ((std::array{extent.first_row, extent.last_row, extent.first_col, extent.last_col}),
            (std::array{2u, 3u, 1u, 4u}));
  int copy = 0;
  for (const auto& page : {nlohmann::json::object(), nlohmann::json{{"offset", 1}}, nlohmann::json{{"range", "C1:D3"}},
                           nlohmann::json{{"limit", 1}}}) {
    const fs::path fresh = home.path() / ("copy" + std::to_string(copy++) + ".xlsb");
    fs::copy_file(file, fresh);
    nlohmann::json args = page;
    args["path"] = fresh.string();
    set_window_read_threshold(0);
    auto first = read_xlsx(args);
    set_window_read_threshold(UINT64_MAX);
    auto whole = read_xlsx(args);
    set_window_read_threshold(1u << 20);
    ASSERT_TRUE(first.has_value() && whole.has_value()) << page;
    EXPECT_EQ(first->dump(), whole->dump()) << page;
  }

  // The same package under a name without a known extension is found by trying each format.
  const fs::path renamed = home.path() / "book.data";
  fs::copy_file(file, renamed);
  auto again = load_grid(renamed, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->rows, grid->rows);
}
