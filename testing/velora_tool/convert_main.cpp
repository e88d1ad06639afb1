// velora-tool-convert: the runner velora-tool hands the conversion tools to (convert_file,
// convert_document, install_program; see front.cpp). It reads and answers as velora-tool-app does
// and routes through the same router, but its table holds only the conversion tools' lines
// (conversion_modules.cpp) and it links only what they need: no window system, web view, mail,
// desktop or sound libraries, and qpdf, poppler and libav come at their first use
// (app/modules/convert). So a conversion through velora-tool starts as fast as the engine it runs.

#include "routed_main.hpp"
#include "velora_lib/tool_router.hpp"

namespace velora_lib::tool_router {
// This runner's whole table.
std::vector<Module> built_in_modules() { return conversion_modules(); }
}  // namespace velora_lib::tool_router

int main(int argc, char** argv) {
  return velora_tool_cli::routed_main(argc, argv, [](auto&) {});
}
