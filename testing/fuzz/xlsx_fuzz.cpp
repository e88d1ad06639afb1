// .xlsx workbooks: open, then read every sheet's values and formulas.
#include <cstdint>

#include "fuzz_file.hpp"
#include "velora_tools/xlsx_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto book = velora_tools::xlsx_tools::open_workbook(velora_fuzz::input_file(data, size, "xlsx"));
  if (!book) return 0;
  for (const auto& name : book->sheet_names()) {
    (void)velora_tools::xlsx_tools::read_sheet_grid(*book, name);
    (void)velora_tools::xlsx_tools::read_sheet_formulas(*book, name);
  }
  return 0;
}
