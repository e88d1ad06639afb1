// The text of a .docx document, as content search and reading take it.
#include <cstdint>

#include "fuzz_file.hpp"
#include "velora_tools/documents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velora_tools::documents::docx_text(velora_fuzz::input_file(data, size, "docx"));
  return 0;
}
