// CSV text: delimiter detection and field splitting, and the whole reader from a file.
#include <cstdint>
#include <string_view>

#include "fuzz_file.hpp"
#include "velora_tools/xlsx_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const char32_t delimiter = velora_tools::xlsx_tools::detect_delimiter(text);
  (void)velora_tools::xlsx_tools::parse_csv_text(text, delimiter);
  (void)velora_tools::xlsx_tools::load_grid(velora_fuzz::input_file(data, size, "csv"), std::nullopt);
  return 0;
}
