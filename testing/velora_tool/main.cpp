// velora-tool-app (the runner velora-tool hands the shell's calls to, see front.cpp): reads one ToolRequest as
// none or it is "-"), runs it through the program's own tool router (the one behind execute_tool),
// and prints the ToolResponse JSON on standard output, as execute_tool answers it. A request that
// cannot be read, or a module's rejection of the command, goes to standard error with exit status
// 1. HOME decides the data root, as in the program.
//
// `velora-tool --names` prints the names the dispatcher answers, one a line, in table order.
//
// A request with a "call_id" is registered for cancellation; SIGINT or SIGTERM cancels it, so a
// running command's process group is killed as a stop from the page would.

#include "velora_lib/browser.hpp"
#include "velora_lib/webview_browser.hpp"
#include "routed_main.hpp"

int main(int argc, char** argv) {
  return velora_tool_cli::routed_main(argc, argv, [](auto& app) {
    // The browser family routes as in the program (without a window the in-app browser says so).
    app.manage(std::make_shared<velora_lib::browser::BrowserState>());
    app.manage(std::make_shared<velora_lib::webview_browser::WebviewBrowserState>());
  });
}
