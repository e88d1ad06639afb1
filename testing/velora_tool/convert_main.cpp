// velora-tool-convert: the runner velora-tool hands the conversion tools to (convert_file,
// convert_document, install_program; see front.cpp). It reads and answers as velora-tool-app does
// and routes through the same router, but its table holds only the conversion tools' lines
// (conversion_modules.cpp) and it links only what they need: no window system, web view, mail,
// desktop or sound libraries, and qpdf, poppler and libav come at their first use
// (app/modules/convert). So a conversion through velora-tool starts as fast as the engine it runs.

#include "cli.hpp"
#include "velora_base/process_locale.hpp"
#include "velora_lib/state.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/trace.hpp"

using velora_tool_cli::answer;
using velora_tool_cli::reject;

namespace velora_lib::tool_router {
// This runner's whole table.
std::vector<Module> built_in_modules() { return conversion_modules(); }
}  // namespace velora_lib::tool_router

int main(int argc, char** argv) {
  // As the program does, so an answer here is the program's answer on the same desktop.
  velora_base::process_locale::set_up();
  velora_tool_cli::Input input;
  if (auto done = velora_tool_cli::read_input(argc, argv, input)) return *done;

  auto request = velora_tool_cli::ToolRequest::parse(input.text);
  if (!request) return reject(request.error());

  velora_tools::trace::set_thread_label("velora-tool");
  auto& app = velora_lib::state::app();
  auto cancel_state = std::make_shared<velora_tools::cancel::CancelState>();
  app.manage(cancel_state);
  auto routed = velora_tool_cli::run_stoppable(*request, *cancel_state, [&](const auto& guard) {
    return velora_lib::commands::route_tool(app, velora_lib::tool_router::call_label(*request), *request, guard);
  });
  if (!routed) return reject(routed.error().text);
  return answer(*routed);
}
