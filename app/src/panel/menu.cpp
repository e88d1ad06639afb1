// The panel's popup menu: which side of the capsule it opens on, the record of the open menu,
// its placement for the page's measured size, and its delayed hide.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "velora_lib/panel.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::panel::menu {

namespace trace = velora_tools::trace;
using nlohmann::json;

std::atomic<std::uint64_t> GENERATION{0};

std::mutex& opened_mutex() {
  static std::mutex m;
  return m;
}
std::optional<OpenedMenu>& OPENED() {
  static std::optional<OpenedMenu> m;
  return m;
}

json payload(const OpenedMenu& m) {
  return json{{"above", m.above}, {"generation", m.generation}, {"pinRight", m.pin_right}, {"state", m.state}};
}

std::expected<MenuSides, std::string> open(platform::WindowSystem& ws, const json& state) {
  if (!ws.exists(kPanelLabel)) return std::unexpected("окно панели не найдено");
  auto r = window_rect(ws, kPanelLabel);
  if (!r) return std::unexpected(r.error());
  const auto& w = r->window;
  const auto& mon = r->monitor;
  OpenedMenu m;
  m.state = state;
  m.capsule = {w.x + 16, w.y + 10, w.width - 32, w.height - 36};
  m.monitor = mon;
  m.scale = r->scale;
  m.above = w.y + w.height / 2 > mon.y + mon.height / 2;
  m.pin_right = w.x + w.width / 2 > mon.x + mon.width / 2;
  m.generation = GENERATION.fetch_add(1) + 1;
  json p = payload(m);
  {
    std::lock_guard lock(opened_mutex());
    OPENED() = m;
  }
  if (ws.exists(kMenuLabel)) {
    ws.emit(kMenuLabel, "panel-menu://state", p);
  } else {
    if (auto b = ws.build(popup_builder(kMenuLabel, "panel-menu.html")); !b) return std::unexpected(b.error());
    platform::set_capture_exclusion(ws, kMenuLabel, !load_prefs(ws).showInCapture);
  }
  trace::note("panel", fmt::format("меню открыто: above={}, pinRight={}, поколение {}", m.above, m.pin_right,
                                   m.generation));
  return MenuSides{m.above, m.pin_right};
}

geometry::Rect frame_for(const OpenedMenu& m, double W, double H) {
  double top = m.above ? 10 : 8;
  double bottom = m.above ? 8 : 26;
  double cw = W - 32, ch = H - top - bottom;
  const auto& c = m.capsule;
  double x = m.pin_right ? c.x + c.width - cw : c.x;
  double y = m.above ? c.y - 8 - ch : c.y + c.height + 8;
  auto [cx, cy] = geometry::clamp_into(m.monitor, cw, ch, x, y);
  return {cx - 16, cy - top, W, H};
}

std::expected<void, std::string> place(platform::WindowSystem& ws, std::uint64_t generation, double W, double H) {
  if (!ws.exists(kMenuLabel)) return {};
  OpenedMenu m;
  {
    std::lock_guard lock(opened_mutex());
    if (!OPENED() || OPENED()->generation != generation) return {};
    m = *OPENED();
  }
  if (!(W >= 60) || !(H >= 40)) return {};
  auto f = frame_for(m, W, H);
  platform::set_frame(ws, kMenuLabel, m.scale, f.x, f.y, f.width, f.height);
  if (auto s = ws.show(kMenuLabel); !s) return s;
  (void)ws.set_always_on_top(kMenuLabel);
  bool current;
  {
    std::lock_guard lock(opened_mutex());
    current = OPENED() && OPENED()->generation == generation;
  }
  if (current) place_settled(ws, kMenuLabel, m.scale, f.x, f.y, f.width, f.height);
  else (void)ws.hide(kMenuLabel);
  return {};
}

namespace {
std::mutex g_hides_mutex;
std::condition_variable g_hides_done;
int g_pending_hides = 0;  // guarded by g_hides_mutex
}  // namespace

void settle_closes() {
  std::unique_lock lock(g_hides_mutex);
  g_hides_done.wait(lock, [] { return g_pending_hides == 0; });
}

void close(platform::WindowSystem& ws) {
  {
    std::lock_guard lock(opened_mutex());
    OPENED().reset();
  }
  if (!ws.exists(kMenuLabel)) return;
  ws.emit(kMenuLabel, "panel-menu://state", nullptr);
  {
    std::lock_guard lock(g_hides_mutex);
    ++g_pending_hides;
  }
  std::thread([&ws] {
    std::this_thread::sleep_for(std::chrono::milliseconds(32));
    bool reopened;
    {
      std::lock_guard lock(opened_mutex());
      reopened = OPENED().has_value();
    }
    if (!reopened) (void)ws.hide(kMenuLabel);
    std::lock_guard lock(g_hides_mutex);
    --g_pending_hides;
    g_hides_done.notify_all();
  }).detach();
}

void close_from_native(platform::WindowSystem& ws) {
  {
    std::lock_guard lock(opened_mutex());
    if (!OPENED()) return;
  }
  close(ws);
  ws.emit(kPanelLabel, "panel-menu://closed", nullptr);
}

}  // namespace velora_lib::panel::menu

namespace velora_lib::panel {

std::expected<nlohmann::json, std::string> panel_menu_probe(platform::WindowSystem& ws) {
  using nlohmann::json;
  if (!ws.exists(kMenuLabel)) return json{{"found", false}, {"visible", false}};
  bool visible = ws.visible(kMenuLabel).value_or(false);
  auto r = window_rect(ws, kMenuLabel);
  if (!r) return std::unexpected(r.error());
  std::optional<menu::OpenedMenu> m;
  {
    std::lock_guard lock(menu::opened_mutex());
    m = menu::OPENED();
  }
  bool above = m && m->above;
  return json{{"found", true},
              {"visible", visible},
              {"open", m.has_value()},
              {"above", m ? json(m->above) : json(nullptr)},
              {"pinRight", m ? json(m->pin_right) : json(nullptr)},
              {"x", r->window.x},
              {"y", r->window.y},
              {"w", r->window.width},
              {"h", r->window.height},
              {"inset", above ? json{16, 10, 16, 8} : json{16, 8, 16, 26}},
              {"gap", 8}};
}

}  // namespace velora_lib::panel
