// velora-tool-convert: the conversion tools (convert_file, convert_document, install_program) alone,
// routed as velora-tool routes them in its own process (see front.cpp). It reads and answers as
// velora-tool-app does and routes through the same router, but its table holds only the
// conversion tools' lines (conversion_table.cpp) and it links only what they need: no window
// system, web view, mail, desktop or sound libraries; the pictures' PDF writer and libav come at
// their first use (app/modules/convert), and a PDF's page sizes from a reader worker.

#include "routed_main.hpp"

int main(int argc, char** argv) {
  return velora_tool_cli::routed_main(argc, argv, [](auto&) {});
}
