// The panel's IPC commands. Asynchronous commands already run on the blocking pool, so the
// placements that sleep and wait for the main thread run right here.

#include <fmt/format.h>

#include "velora_lib/auto_update.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_lib/overlay.hpp"
#include "velora_lib/panel.hpp"
#include "velora_lib/profile.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::panel {

namespace {

using nlohmann::json;
namespace trace = velora_tools::trace;

platform::WindowSystem& ws() { return platform::windows(); }

ipc::Result done(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(json(r.error()));
  return nullptr;
}

ipc::Result value(const std::expected<json, std::string>& r) {
  if (!r) return std::unexpected(json(r.error()));
  return *r;
}

}  // namespace

void register_commands(ipc::Router& router) {
  router.handle("panel_show", [](const ipc::Call&) { return done(show(ws())); });
  router.handle("panel_show_boot", [](const ipc::Call&) { return done(show_boot(ws())); });
  router.handle("panel_resize", [](const ipc::Call& c) {
    return done(resize_to_content(ws(), c.args["width"].get<double>(), c.args["height"].get<double>()));
  });
  router.handle("panel_drag_done", [](const ipc::Call&) { return done(drag_done(ws())); });
  router.handle("panel_hide", [](const ipc::Call&) { return done(hide(ws())); });
  router.handle("panel_show_main", [](const ipc::Call&) {
    auto shown = show_main_window(ws());
    trace::note("launch", shown ? "окно задач показано по решению страницы" : "окно задач не показано: " + shown.error());
    return done(shown);
  });
  router.handle("panel_hide_main", [](const ipc::Call&) -> ipc::Result {
    if (!ws().exists(kMainLabel)) return std::unexpected(json("главное окно не найдено"));
    animation::morph_main_into_panel(ws());
    return nullptr;
  });
  router.handle("panel_popover_side", [](const ipc::Call&) { return value(panel_popover_side(ws())); });
  router.handle("panel_set_activatable", [](const ipc::Call& c) -> ipc::Result {
    if (c.args["active"].get<bool>() && ws().exists(kPanelLabel)) (void)ws().focus(kPanelLabel);
    return nullptr;
  });
  router.handle("panel_set_capture_visibility", [](const ipc::Call& c) -> ipc::Result {
    set_capture_visibility(ws(), c.args["visible"].get<bool>());
    return nullptr;
  });
  router.handle("panel_get_prefs", [](const ipc::Call&) -> ipc::Result {
    return json::parse(to_json(load_prefs(ws())).dump());
  });
  router.handle("panel_launch_state", [](const ipc::Call&) -> ipc::Result { return launch_state(); });
  router.handle("panel_boot_done", [](const ipc::Call&) { return done(boot_done()); });
  router.handle("panel_exit", [](const ipc::Call& c) -> ipc::Result {
    trace::note("app", "exit intent: panel_menu");
    if (auto lc = c.states.try_get<lifecycle::LifecycleState>()) lc->note_exit_intent("panel_menu", std::nullopt);
    if (auto au = c.states.try_get<auto_update::AutoUpdateState>()) au->user_exit.store(true);
    ws().exit(0);
    return nullptr;
  });

  router.handle("panel_menu_open", [](const ipc::Call& c) -> ipc::Result {
    auto r = menu::open(ws(), c.args["state"]);
    if (!r) return std::unexpected(json(r.error()));
    return json{{"above", r->above}, {"pinRight", r->pinRight}};
  });
  router.handle("panel_menu_pull", [](const ipc::Call&) -> ipc::Result {
    std::lock_guard lock(menu::opened_mutex());
    return menu::OPENED() ? menu::payload(*menu::OPENED()) : json(nullptr);
  });
  router.handle("panel_menu_resize", [](const ipc::Call& c) {
    return done(menu::place(ws(), c.args["generation"].get<std::uint64_t>(), c.args["width"].get<double>(),
                            c.args["height"].get<double>()));
  });
  router.handle("panel_menu_close", [](const ipc::Call&) -> ipc::Result {
    menu::close(ws());
    return nullptr;
  });

  router.handle("panel_probe_rect", [](const ipc::Call&) { return value(panel_probe_rect(ws())); });
  router.handle("panel_menu_probe", [](const ipc::Call&) { return value(panel_menu_probe(ws())); });
  router.handle("launch_probe", [](const ipc::Call&) -> ipc::Result { return launch_probe(ws()); });

  router.handle("set_control_overlay", [](const ipc::Call& c) -> ipc::Result {
    if (profile::current() == profile::Profile::cloud) return nullptr;
    bool active = c.args["active"].get<bool>();
    auto call = trace::begin(fmt::format("overlay set_control_overlay active={}", active));
    if (!active) {
      overlay::hide(ws());
      return nullptr;
    }
    return done(overlay::show(ws()));
  });
  router.handle("move_agent_cursor", [](const ipc::Call& c) -> ipc::Result {
    overlay::move_agent_cursor(ws(), c.args["x"].get<double>(), c.args["y"].get<double>(), c.args["kind"]);
    return nullptr;
  });
}

}  // namespace velora_lib::panel
