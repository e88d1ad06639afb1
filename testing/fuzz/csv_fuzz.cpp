// CSV text: delimiter detection and field splitting, the whole reader from a file, and the columns a
// query reads the file into, grouped, filtered and sorted.
#include <cstdint>
#include <string_view>

#include "fuzz_file.hpp"
#include "velora_tools/sheets/query.hpp"
#include "velora_tools/xlsx_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace xt = velora_tools::xlsx_tools;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const char32_t delimiter = xt::detect_delimiter(text);
  (void)xt::parse_csv_text(text, delimiter);
  const auto file = velora_fuzz::input_file(data, size, "csv");
  (void)xt::load_grid(file, std::nullopt);
  (void)xt::table_query({{"path", file.string()},
                         {"where", {{{"column", 1}, {"op", "ne"}, {"value", "1"}}}},
                         {"group_by", {1, {{"column", 2}, {"by", "month"}}}},
                         {"aggregate", {{{"column", 2}, {"fn", "sum"}}, {{"column", 1}, {"fn", "count_distinct"}}}}});
  (void)xt::table_query({{"path", file.string()}, {"order_by", {"-B"}}, {"limit", 3}});
  return 0;
}
