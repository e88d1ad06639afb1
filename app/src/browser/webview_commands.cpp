// The browser pane's nine commands on the IPC router.
#include "velora_lib/state.hpp"
#include "velora_lib/webview_browser.hpp"

namespace velora_lib::webview_browser {

namespace {

ipc::Result done(Result<void> r) {
  if (!r) return std::unexpected(json(r.error()));
  return nullptr;
}

std::string chat(const ipc::Call& call) { return call.args["chatId"].get<std::string>(); }

}  // namespace

void register_commands(ipc::Router& router) {
  auto need = std::vector<ipc::StateNeed>{ipc::needs<WebviewBrowserState>("state")};
  auto body = [&router, need](std::string_view name, std::function<Result<void>(WebviewBrowserState&, const ipc::Call&)> fn) {
    router.handle(
        name,
        [fn](const ipc::Call& call) -> ipc::Result { return done(fn(*call.states.get<WebviewBrowserState>(), call)); },
        need);
  };
  body("browser_panel_create", [](auto& st, const ipc::Call& c) { return browser_panel_create(st, chat(c)); });
  body("browser_panel_open", [](auto& st, const ipc::Call& c) {
    return browser_panel_open(st, chat(c), c.args["url"].get<std::string>());
  });
  body("browser_panel_navigate", [](auto& st, const ipc::Call& c) {
    return browser_panel_navigate(st, chat(c), c.args["action"].get<std::string>());
  });
  body("browser_panel_show", [](auto& st, const ipc::Call& c) { return browser_panel_show(st, chat(c)); });
  body("browser_panel_set_bounds", [](auto& st, const ipc::Call& c) -> Result<void> {
    auto bounds = read_bounds(c.args["bounds"]);
    if (!bounds) return std::unexpected(bounds.error());
    return browser_panel_set_bounds(st, chat(c), *bounds);
  });
  body("browser_panel_hide", [](auto& st, const ipc::Call& c) { return browser_panel_hide(st, chat(c)); });
  body("browser_panel_close", [](auto& st, const ipc::Call& c) { return browser_panel_close(st, chat(c)); });
  body("browser_panel_destroy", [](auto& st, const ipc::Call& c) { return browser_panel_destroy(st, chat(c)); });
  // The pane state is a record: its fields reach the page in their order.
  router.handle(
      "browser_panel_status",
      [](const ipc::Call& call) -> ipc::Result { return panel_state(*call.states.get<WebviewBrowserState>(), chat(call)); },
      need);
}

}  // namespace velora_lib::webview_browser
