// The routing table of the tool router: one line per module, in the order the router asks them.
// A module that is not in this build has no line; its names then answer "Неизвестный tool: {}"
// (never another module's answer: the browser family and read_pdf with OCR stop at their stage).
//
// To add a module: include its header and add one line in its place below, with the stage, the
// names it takes (`names({...})` or its own predicate with `named_by`) and a run function that
// hands the module's answer to the matching helper of `wrap` (tool_router.hpp). Managed states
// are fetched inside the run function, so only modules of this build fetch them.
//
//   {"desktop.clipboard", Stage::Shell, names({"clipboard_read"}),
//    [](const ToolCall&) { return wrap::data(desktop_tools::clipboard_read()); }},

#include "velora_lib/tool_router.hpp"

#include <algorithm>
#include <iterator>

#include "velora_lib/bridge.hpp"
#include "velora_lib/browser.hpp"
#include "velora_lib/computer.hpp"
#include "velora_lib/desktop_tools.hpp"
#include "velora_lib/excel_app.hpp"
#include "velora_lib/mail_tools.hpp"
#include "velora_lib/system.hpp"
#include "velora_lib/ui_automation.hpp"
#include "velora_lib/user_browser.hpp"
#include "velora_lib/video.hpp"
#include "velora_lib/vision.hpp"
#include "velora_lib/web_search.hpp"
#include "velora_lib/webview_browser.hpp"
#include "velora_lib/word_app.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_lib::tool_router {

std::vector<Module> built_in_modules() {
  std::vector<Module> modules{
      // -- stage Browser, in order: the user's browser (when both of its states are managed and it
      //    takes the session), then by the browser mode the in-app browser ("builtin") or the
      //    browser worker (the other modes).
      {"browser.user", Stage::Browser,
       [](const ToolCall& c) {
         auto routes = c.app.try_get<user_browser::UserBrowserState>();
         if (!routes || !c.app.try_get<bridge::BridgeState>()) return false;
         return routes->takes(browser_session(c.request), c.task_id(), browser_action(c.name()), c.args());
       },
       [](const ToolCall& c) {
         return wrap::data(user_browser::execute(*c.app.get<bridge::BridgeState>(),
                                                 *c.app.get<user_browser::UserBrowserState>(), browser_session(c.request),
                                                 c.task_id(), browser_action(c.name()), c.args()));
       }},
      {"browser.in_app", Stage::Browser,
       [](const ToolCall& c) { return browser::current_mode(*c.app.get<browser::BrowserState>()) == browser::BrowserMode::builtin; },
       [](const ToolCall& c) {
         return wrap::data_or_text(webview_browser::run_agent_action(
             *c.app.get<webview_browser::WebviewBrowserState>(), browser_session(c.request), browser_action(c.name()),
             c.args()));
       }},
      {"browser.worker", Stage::Browser, [](const ToolCall&) { return true; },
       [](const ToolCall& c) {
         return wrap::browser(c.name(), browser::execute(*c.app.get<browser::BrowserState>(), c.name(), c.args()));
       }},
      // -- stage Ocr: read_pdf with "ocr" true; the saved page pictures become "image" artifacts.
      //    The file is opened through the folders the guard's check held, as every reader opens.
      {"vision.read_pdf_ocr", Stage::Ocr, names({"read_pdf"}),
       [](const ToolCall& c) {
         velora_tools::workspace::ConfinedScope confined(c.held);
         return wrap::images(vision::read_pdf_ocr(c.app, c.args(), c.guard.get(), c.task_id(), c.call_id()));
       }},
      // -- stage Shell, A (exact names). The video runtime and projects: the stills of a preview and
      //    the video with its cover become artifacts.
      {"video.setup", Stage::Shell, names({"video_setup"}),
       [](const ToolCall& c) { return wrap::data(video::setup(c.guard)); }},
      {"video.status", Stage::Shell, names({"video_status"}),
       [](const ToolCall&) { return wrap::data(video::video_status()); }},
      {"video.render", Stage::Shell, names({"video_render"}),
       [](const ToolCall& c) { return wrap::video_render(video::video_render(c.args(), c.guard)); }},
      {"video.project", Stage::Shell, names({"video_project"}),
       [](const ToolCall& c) { return wrap::data(video::video_project(c.args())); }},
      {"video.preview", Stage::Shell, names({"video_preview"}),
       [](const ToolCall& c) { return wrap::video_preview(video::video_preview(c.args(), c.guard)); }},
      {"desktop.open_url", Stage::Shell, names({"open_url"}),
       [](const ToolCall& c) { return wrap::data(system::open_url(c.args())); }},
      {"desktop.open_path", Stage::Shell, names({"open_file", "open_folder"}),
       [](const ToolCall& c) { return wrap::data(system::open_path_arg(c.args())); }},
      {"desktop.print_file", Stage::Shell, names({"print_file"}),
       [](const ToolCall& c) { return wrap::data(desktop_tools::print_file(c.args())); }},
      {"web_search", Stage::Shell, names({"web_search"}),
       [](const ToolCall& c) {
         return wrap::data(web_search::execute(c.app, c.args(), c.guard.get(), c.task_id(), c.call_id()));
       }},
      // The saved copies of what was sent become "image" artifacts. The picture is read through
      // the folders the guard's check held.
      {"vision", Stage::Shell, names({"look_at_image", "look_at_screen"}),
       [](const ToolCall& c) {
         velora_tools::workspace::ConfinedScope confined(c.held);
         return wrap::images(vision::execute(c.app, c.name(), c.args(), c.guard.get(), c.task_id(), c.call_id()));
       }},
      {"desktop.clipboard_read", Stage::Shell, names({"clipboard_read"}),
       [](const ToolCall& c) { return wrap::data(desktop_tools::clipboard_read(c.args())); }},
      {"desktop.installed_apps", Stage::Shell, names({"installed_apps"}),
       [](const ToolCall& c) { return wrap::data_only(desktop_tools::installed_apps(c.args())); }},
      {"browser.connect", Stage::Shell, names({"connect_browser"}),
       [](const ToolCall& c) {
         auto bridge_state = c.app.try_get<bridge::BridgeState>();
         if (!bridge_state) return wrap::data(std::unexpected(std::string(kBridgeUnavailableText)));
         return wrap::data(browser_connect::connect(*bridge_state, c.args(), c.guard.get()));
       }},
      {"desktop.clipboard_write", Stage::Shell, names({"clipboard_write"}),
       [](const ToolCall& c) { return wrap::data(desktop_tools::clipboard_write(c.args())); }},
      {"desktop.default_app_for", Stage::Shell, names({"default_app_for"}),
       [](const ToolCall& c) { return wrap::data(desktop_tools::default_app_for(c.args())); }},
      // Reading /proc cannot fail; the module still answers in the common shape.
      {"desktop.get_running_apps", Stage::Shell, names({"get_running_apps"}),
       [](const ToolCall& c) { return wrap::data(system::get_running_apps(c.args())); }},
      {"desktop.open_application", Stage::Shell, names({"open_application"}),
       [](const ToolCall& c) { return wrap::data(system::open_application(c.args())); }},
      // -- B: live Excel. On Linux it never has a workbook to hand back, so it answers data or text.
      {"desktop.excel", Stage::Shell, named_by(excel_app::handles),
       [](const ToolCall& c) { return wrap::data(excel_app::execute(c.name(), c.args())); }},
      // -- C: word_* (as live Excel); then the conversion tools.
      {"desktop.word", Stage::Shell, named_by(word_app::handles),
       [](const ToolCall& c) { return wrap::data(word_app::execute(c.name(), c.args())); }},
      // (the conversion tools come here: conversion_modules.cpp)
      // -- D: mail. A refusal rejects the command itself; only email_get_attachment has an artifact.
      {"mail.tools", Stage::Shell, named_by(mail_tools::handles),
       [](const ToolCall& c) {
         auto answer = mail_tools::execute(c.app, c.name(), c.args());
         if (!answer) return wrap::rejecting(std::unexpected(answer.error()));
         std::optional<wrap::ModuleArtifact> artifact;
         if (answer->artifact) artifact = wrap::ModuleArtifact{answer->artifact->path, answer->artifact->kind};
         return wrap::rejecting(std::make_pair(std::move(artifact), std::move(answer->value)));
       }},
      // -- E: UI automation (its fixed text on this platform).
      {"desktop.ui_automation", Stage::Shell, named_by(ui_automation::handles),
       [](const ToolCall& c) { return wrap::data(ui_automation::execute(c.name(), c.args())); }},
      // -- F: computer control: take_screenshot's saved picture becomes one "image" artifact.
      {"desktop.computer", Stage::Shell, named_by(computer::handles),
       [](const ToolCall& c) { return wrap::optional_image(computer::execute(c.name(), c.args())); }},
  };
  // The conversion tools, in their place after live Word.
  auto word = std::find_if(modules.begin(), modules.end(), [](const Module& m) { return m.name == "desktop.word"; });
  auto conversion = conversion_modules();
  modules.insert(word == modules.end() ? word : word + 1, std::make_move_iterator(conversion.begin()),
                 std::make_move_iterator(conversion.end()));
  return modules;
}

}  // namespace velora_lib::tool_router
