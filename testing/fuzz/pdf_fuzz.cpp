// A PDF as the PDF tools take it: the page tree walked and counted, the pages kept by a page
// operation and the result written (in memory: nothing reaches the disk), and the text read.
#include <cstdint>

#include "fuzz_file.hpp"
#include "pdf/document.hpp"
#include "velora_tools/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = velora_fuzz::input_file(data, size, "pdf");
  namespace pdf = velora_tools::pdf_tools;
  (void)pdf::pdf_pages({{"operation", "info"}, {"path", path.string()}});
  if (auto doc = pdf::load_document(path)) {
    try {
      if (doc->page_count() > 0) pdf::keep_only(*doc, {1});
    } catch (...) {
      // The page tools turn what the library throws into the call's error.
    }
    (void)pdf::serialise(*doc, path);
  }
  (void)pdf::read_pdf({{"path", path.string()}});
  return 0;
}
