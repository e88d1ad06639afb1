// Preferences, geometry, the panel window's frame primitives, placement, the launch capsule and
// the switch between the main window and the panel.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "velora_lib/i18n.hpp"
#include "velora_lib/panel.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::panel {

namespace trace = velora_tools::trace;
using nlohmann::json;

namespace {
constexpr double kMargin = 12;
constexpr double kDefaultBottom = 64;
constexpr double kBootW = 272, kBootH = 164;
constexpr double kNewW = 300, kNewH = 96;
constexpr double kMinW = 120, kMinH = 40;
constexpr double kSnap = 24;
// A preferences file larger than this is not ours.
constexpr std::uintmax_t kMaxPrefsBytes = 1 << 20;

std::mutex g_excluded_mutex;
std::set<std::string> g_excluded;
}  // namespace

// ---- platform ----
namespace platform {

std::int32_t physical_pos(double v, double scale) {
  double p = std::round(v * scale);
  if (std::isnan(p)) return 0;
  if (p >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (p <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(p);
}

std::uint32_t physical_size(double v, double scale) {
  double p = std::round(v * scale);
  if (std::isnan(p) || p <= 0) return 0;
  if (p >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(p);
}

void set_frame(WindowSystem& ws, const std::string& label, double scale, double x, double y, double width,
               double height) {
  // X11 has no flipped frame of its own to set first: size, then position, in physical pixels.
  (void)ws.set_size(label, std::max<std::uint32_t>(physical_size(width, scale), 1),
                    std::max<std::uint32_t>(physical_size(height, scale), 1));
  (void)ws.set_position(label, physical_pos(x, scale), physical_pos(y, scale));
}

void set_capture_exclusion(WindowSystem&, const std::string& label, bool exclude) {
  {
    std::lock_guard lock(g_excluded_mutex);
    if (exclude) g_excluded.insert(label);
    else g_excluded.erase(label);
  }
  trace::note("panel", fmt::format("{}: {} снимков экрана агента", label,
                                   exclude ? "скрыто из" : "видно в"));
}

std::vector<std::string> capture_excluded() {
  std::lock_guard lock(g_excluded_mutex);
  return {g_excluded.begin(), g_excluded.end()};
}

std::vector<std::uint32_t> capture_excluded_windows(WindowSystem& ws) {
  std::vector<std::uint32_t> out;
  for (const auto& label : capture_excluded())
    if (auto id = ws.x_window(label)) out.push_back(*id);
  return out;
}

}  // namespace platform

// ---- geometry ----
namespace geometry {

std::pair<double, double> clamp_into(const Rect& r, double width, double height, double wanted_x, double wanted_y) {
  auto axis = [](double origin, double size, double s, double wanted) {
    double low = origin + kMargin;
    double high = origin + size - s - kMargin;
    if (high < low) high = low;
    return std::min(high, std::max(low, wanted));
  };
  return {axis(r.x, r.width, width, wanted_x), axis(r.y, r.height, height, wanted_y)};
}

}  // namespace geometry

// ---- preferences ----

nlohmann::ordered_json to_json(const PanelPrefs& prefs) {
  nlohmann::ordered_json j;
  j["showInCapture"] = prefs.showInCapture;
  j["positions"] = nlohmann::ordered_json::object();
  for (const auto& [k, p] : prefs.positions) j["positions"][k] = {{"x", p.x}, {"y", p.y}};
  return j;
}

std::optional<PanelPrefs> parse_prefs(std::string_view text) {
  // nlohmann keeps the last of two equal keys; a file that gives one twice is not ours to guess at.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  json j = json::parse(text.begin(), text.end(), cb, false);
  if (duplicate || j.is_discarded() || !j.is_object()) return std::nullopt;
  PanelPrefs p;
  if (auto it = j.find("showInCapture"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    p.showInCapture = it->get<bool>();
  }
  if (auto it = j.find("positions"); it != j.end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [k, v] : it->items()) {
      if (!v.is_object()) return std::nullopt;
      auto x = v.find("x"), y = v.find("y");
      if (x == v.end() || y == v.end() || !x->is_number() || !y->is_number()) return std::nullopt;
      p.positions[k] = {x->get<double>(), y->get<double>()};
    }
  }
  return p;
}

std::mutex& prefs_mutex() {
  static std::mutex m;
  return m;
}
std::optional<PanelPrefs>& PREFS() {
  static std::optional<PanelPrefs> p;
  return p;
}

std::optional<std::filesystem::path> prefs_path(platform::WindowSystem& ws) {
  auto dir = ws.config_dir();
  if (!dir) return std::nullopt;
  return *dir / "panel.json";
}

PanelPrefs load_prefs(platform::WindowSystem& ws) {
  std::lock_guard lock(prefs_mutex());
  if (PREFS()) return *PREFS();
  PanelPrefs result;
  if (auto path = prefs_path(ws)) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*path, ec);
    if (!ec && size <= kMaxPrefsBytes) {
      std::ifstream in(*path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.good() || in.eof()) {
        if (auto p = parse_prefs(text)) result = std::move(*p);
      }
    }
  }
  PREFS() = result;
  return result;
}

void save_prefs(platform::WindowSystem& ws, const PanelPrefs& prefs) {
  {
    std::lock_guard lock(prefs_mutex());
    PREFS() = prefs;
  }
  auto path = prefs_path(ws);
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  auto r = velora_tools::write_file_atomic(*path, to_json(prefs).dump(2));
  if (!r) trace::note("panel", "panel.json не записан: " + r.error());
}

std::string monitor_key(const platform::Monitor& m) {
  return fmt::format("{}:{}x{}", m.name.empty() ? std::string("unnamed") : m.name, m.width, m.height);
}

std::expected<WindowRect, std::string> window_rect(platform::WindowSystem& ws, const std::string& label) {
  auto cur = ws.current_monitor(label);
  if (!cur) return std::unexpected(cur.error());
  std::optional<platform::Monitor> mon = *cur;
  if (!mon) {
    auto prim = ws.primary_monitor();
    if (!prim || !*prim) return std::unexpected("нет мониторов");
    mon = **prim;
  }
  auto pos = ws.outer_position(label);
  if (!pos) return std::unexpected(pos.error());
  auto size = ws.outer_size(label);
  if (!size) return std::unexpected(size.error());
  WindowRect r;
  r.scale = std::max(mon->scale, 0.01);
  r.monitor_key = monitor_key(*mon);
  r.monitor = {mon->x / r.scale, mon->y / r.scale, mon->width / r.scale, mon->height / r.scale};
  r.window = {pos->first / r.scale, pos->second / r.scale, size->first / r.scale, size->second / r.scale};
  return r;
}

// ---- the panel window ----

std::string window_title() { return i18n::CURRENT.load() == 1 ? "VELORA" : "ВЕЛОРА"; }

platform::PopupSpec popup_builder(const std::string& label, const std::string& page) {
  return platform::PopupSpec{label, page, window_title(), "", false};
}

std::expected<bool, std::string> ensure_window(platform::WindowSystem& ws) {
  if (ws.exists(kPanelLabel)) return false;
  if (auto r = ws.build(popup_builder(kPanelLabel, "panel.html")); !r) return std::unexpected(r.error());
  platform::set_capture_exclusion(ws, kPanelLabel, !load_prefs(ws).showInCapture);
  return true;
}

bool panel_visible(platform::WindowSystem& ws) {
  if (!ws.exists(kPanelLabel)) return false;
  return ws.visible(kPanelLabel).value_or(false);
}

void place_settled(platform::WindowSystem& ws, const std::string& label, double scale, double x, double y,
                   double width, double height) {
  long px = platform::physical_pos(x, scale), py = platform::physical_pos(y, scale);
  long pw = platform::physical_size(width, scale), ph = platform::physical_size(height, scale);
  for (int n = 0; n < 6; ++n) {
    platform::set_frame(ws, label, scale, x, y, width, height);
    ws.sleep_ms(n == 0 ? 40 : 80);
    auto pos = ws.outer_position(label);
    auto size = ws.outer_size(label);
    if (!pos || !size) continue;
    if (std::labs(pos->first - px) <= 2 && std::labs(pos->second - py) <= 2 && std::labs(size->first - pw) <= 2 &&
        std::labs(size->second - ph) <= 2) {
      if (n > 0) trace::note("panel", fmt::format("кадр устоялся с попытки {}", n));
      return;
    }
    trace::note("panel", fmt::format("кадр не принят (попытка {}): хотели {}x{} at {},{}, ОС держит {}x{} at {},{}", n,
                                     pw, ph, px, py, size->first, size->second, pos->first, pos->second));
  }
}

namespace animation {

double ease(bool ease_out, double t) {
  t = std::clamp(t, 0.0, 1.0);
  if (ease_out) return 1 - std::pow(1 - t, 3);
  return t < 0.5 ? 4 * t * t * t : 1 - std::pow(2 - 2 * t, 3) / 2;
}

void morph_main_into_panel(platform::WindowSystem& ws) {
  if (!ws.exists(kMainLabel)) return;
  (void)ws.hide(kMainLabel);
  ws.emit(kMainLabel, "main://hidden", nullptr);
}

}  // namespace animation

void glide(platform::WindowSystem& ws, const std::string& label, bool ease_out, double scale, double from_x,
           double from_y, double to_x, double to_y, double duration_ms) {
  double d = std::abs(to_x - from_x) + std::abs(to_y - from_y);
  if (!(d >= 2)) {
    if (d > 0.5) (void)ws.set_position(label, platform::physical_pos(to_x, scale), platform::physical_pos(to_y, scale));
    return;
  }
  double start = ws.now_ms();
  for (;;) {
    double t = duration_ms > 0 ? (ws.now_ms() - start) / duration_ms : 1;
    t = std::clamp(t, 0.0, 1.0);
    double e = animation::ease(ease_out, t);
    (void)ws.set_position(label, platform::physical_pos(from_x + (to_x - from_x) * e, scale),
                          platform::physical_pos(from_y + (to_y - from_y) * e, scale));
    if (t >= 1) return;
    ws.sleep_ms(12);
  }
}

// ---- placement ----

std::atomic<bool> BOOT_PLACEMENT{true};
std::atomic<bool> MAIN_SURFACE_SELECTED{false};
std::atomic<bool> NEEDS_HOME{false};

std::mutex& anchor_mutex() {
  static std::mutex m;
  return m;
}
std::optional<Anchor>& ANCHOR() {
  static std::optional<Anchor> a;
  return a;
}
std::mutex& GEOMETRY() {
  static std::mutex m;
  return m;
}

namespace {
void clear_anchor() {
  std::lock_guard lock(anchor_mutex());
  ANCHOR().reset();
}
}  // namespace

void reset_for_tests() {
  menu::settle_closes();
  BOOT_PLACEMENT = true;
  MAIN_SURFACE_SELECTED = false;
  NEEDS_HOME = false;
  clear_anchor();
  {
    std::lock_guard lock(prefs_mutex());
    PREFS().reset();
  }
  {
    std::lock_guard lock(menu::opened_mutex());
    menu::OPENED().reset();
  }
  menu::GENERATION = 0;
  std::lock_guard lock(g_excluded_mutex);
  g_excluded.clear();
}

std::pair<double, double> home_position(const PanelPrefs& prefs, const WindowRect& r, double w, double h) {
  const auto& m = r.monitor;
  double x, y;
  if (auto it = prefs.positions.find(r.monitor_key); it != prefs.positions.end()) {
    x = m.x + m.width * it->second.x;
    y = m.y + m.height * it->second.y;
  } else {
    x = m.x + m.width - w - kMargin;
    y = m.y + m.height - h - kDefaultBottom;
  }
  return geometry::clamp_into(m, w, h, x, y);
}

void place_boot(platform::WindowSystem& ws) {
  clear_anchor();
  auto r = window_rect(ws, kPanelLabel);
  if (!r) return;
  const auto& m = r->monitor;
  auto [x, y] = geometry::clamp_into(m, kBootW, kBootH, m.x + (m.width - kBootW) * 0.5, m.y + (m.height - kBootH) * 0.5);
  place_settled(ws, kPanelLabel, r->scale, x, y, kBootW, kBootH);
}

std::expected<void, std::string> show(platform::WindowSystem& ws) {
  auto created = ensure_window(ws);
  if (!created) return std::unexpected(created.error());
  std::lock_guard geometry_lock(GEOMETRY());
  if (BOOT_PLACEMENT.load()) {
    if (*created) place_boot(ws);
    (void)ws.set_always_on_top(kPanelLabel);
    return ws.show(kPanelLabel);
  }
  (void)ws.set_always_on_top(kPanelLabel);
  if (auto s = ws.show(kPanelLabel); !s) return s;
  ws.emit(kMainLabel, "panel://shown", nullptr);
  auto prefs = load_prefs(ws);
  if (auto r = window_rect(ws, kPanelLabel)) {
    double w = *created ? kNewW : r->window.width;
    double h = *created ? kNewH : r->window.height;
    auto [x, y] = home_position(prefs, *r, w, h);
    place_settled(ws, kPanelLabel, r->scale, x, y, w, h);
  }
  clear_anchor();
  return {};
}

std::expected<void, std::string> show_boot(platform::WindowSystem& ws) {
  if (!BOOT_PLACEMENT.load()) return {};
  auto created = ensure_window(ws);
  if (!created) return std::unexpected(created.error());
  auto give_way = [&] {
    (void)ws.hide(kPanelLabel);
    return std::expected<void, std::string>{};
  };
  if (MAIN_SURFACE_SELECTED.load()) return give_way();
  {
    std::lock_guard geometry_lock(GEOMETRY());
    place_boot(ws);
  }
  if (MAIN_SURFACE_SELECTED.load()) return give_way();
  (void)ws.set_always_on_top(kPanelLabel);
  if (auto s = ws.show(kPanelLabel); !s) return s;
  if (MAIN_SURFACE_SELECTED.load()) return give_way();
  auto pos = ws.outer_position(kPanelLabel);
  auto size = ws.outer_size(kPanelLabel);
  auto vis = ws.visible(kPanelLabel);
  std::string geo = pos && size ? fmt::format("{}x{} at {},{}", size->first, size->second, pos->first, pos->second)
                                : std::string("геометрия недоступна");
  std::string visible = vis ? fmt::format("Some({})", *vis) : std::string("None");
  trace::note("launch", fmt::format("заставка показана (created={}, {}, visible={})", *created, geo, visible));
  return {};
}

std::expected<void, std::string> resize_to_content(platform::WindowSystem& ws, double W, double H) {
  if (!ws.exists(kPanelLabel)) return {};
  // NaN fails both comparisons: treat it as the transient size it is.
  if (!(W >= kMinW) || !(H >= kMinH)) {
    trace::note("panel", fmt::format("resize {:.0f}x{:.0f} отброшен как переходный кадр", W, H));
    return {};
  }
  std::lock_guard geometry_lock(GEOMETRY());
  auto r = window_rect(ws, kPanelLabel);
  if (!r) return std::unexpected(r.error());
  const auto& m = r->monitor;
  const auto& win = r->window;
  trace::note("panel", fmt::format("resize {:.0f}x{:.0f} (окно {:.0f}x{:.0f} at {:.0f},{:.0f}, scale {:.2f})", W, H,
                                   win.width, win.height, win.x, win.y, r->scale));
  if (BOOT_PLACEMENT.load()) {
    auto [x, y] = geometry::clamp_into(m, W, H, m.x + (m.width - W) * 0.5, m.y + (m.height - H) * 0.5);
    place_settled(ws, kPanelLabel, r->scale, x, y, W, H);
    return {};
  }
  if (NEEDS_HOME.exchange(false)) {
    auto [tx, ty] = home_position(load_prefs(ws), *r, W, H);
    platform::set_frame(ws, kPanelLabel, r->scale, win.x, win.y, W, H);
    glide(ws, kPanelLabel, false, r->scale, win.x, win.y, tx, ty, 340);
    place_settled(ws, kPanelLabel, r->scale, tx, ty, W, H);
    clear_anchor();
    return {};
  }
  Anchor a;
  {
    std::lock_guard lock(anchor_mutex());
    if (!ANCHOR()) {
      ANCHOR() = Anchor{win.x + win.width / 2 > m.x + m.width / 2, win.y + win.height / 2 > m.y + m.height / 2};
    }
    a = *ANCHOR();
  }
  double wx = a.right ? win.x + win.width - W : win.x;
  double wy = a.bottom ? win.y + win.height - H : win.y;
  auto [x, y] = geometry::clamp_into(m, W, H, wx, wy);
  if (std::abs(x - win.x) > 0.5 || std::abs(y - win.y) > 0.5) {
    platform::set_frame(ws, kPanelLabel, r->scale, x, y, W, H);
    ws.sleep_ms(32);
  }
  place_settled(ws, kPanelLabel, r->scale, x, y, W, H);
  return {};
}

std::expected<void, std::string> drag_done(platform::WindowSystem& ws) {
  if (!ws.exists(kPanelLabel)) return {};
  std::lock_guard geometry_lock(GEOMETRY());
  auto r = window_rect(ws, kPanelLabel);
  if (!r) return std::unexpected(r.error());
  const auto& m = r->monitor;
  const auto& win = r->window;
  auto snap = [](double origin, double size, double s, double pos) {
    double low = origin + kMargin;
    double high = std::max(origin + size - s - kMargin, low);
    double clamped = std::min(high, std::max(low, pos));
    double near_low = clamped - low;
    double near_high = (origin + size - kMargin) - (clamped + s);
    if (near_low <= kSnap && near_low <= near_high) return low;
    if (near_high <= kSnap) return high;
    return clamped;
  };
  double tx = snap(m.x, m.width, win.width, win.x);
  double ty = snap(m.y, m.height, win.height, win.y);
  glide(ws, kPanelLabel, true, r->scale, win.x, win.y, tx, ty, 220);
  trace::note("panel", fmt::format("перенос закончен: {:.0f},{:.0f} → {:.0f},{:.0f}", win.x, win.y, tx, ty));
  auto prefs = load_prefs(ws);
  auto frac = [](double v, double origin, double size) {
    double f = size > 0 ? (v - origin) / size : 0;
    return std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
  };
  prefs.positions[r->monitor_key] = {frac(tx, m.x, m.width), frac(ty, m.y, m.height)};
  save_prefs(ws, prefs);
  clear_anchor();
  return {};
}

// ---- switching ----

std::expected<void, std::string> show_main_window(platform::WindowSystem& ws) {
  MAIN_SURFACE_SELECTED.store(true);
  BOOT_PLACEMENT.store(false);
  if (!ws.exists(kMainLabel)) return std::unexpected("главное окно не найдено");
  menu::close_from_native(ws);
  if (ws.exists(kPanelLabel)) (void)ws.hide(kPanelLabel);
  if (auto s = ws.show(kMainLabel); !s) return s;
  (void)ws.unminimize(kMainLabel);
  return ws.focus(kMainLabel);
}

void reopen(platform::WindowSystem& ws) {
  if (panel_visible(ws)) {
    ws.emit(kPanelLabel, "panel://attention", nullptr);
    return;
  }
  if (!ws.exists(kMainLabel)) return;
  // Nothing on X11 brings a minimised window back by itself, so a minimised main window is
  // restored here; only a visible, unminimised one is left alone.
  bool minimized = ws.minimized(kMainLabel).value_or(false);
  if (!minimized && ws.visible(kMainLabel).value_or(false)) return;
  trace::note("launch", "reopen из Dock: показываю окно задач");
  (void)show_main_window(ws);
}

void second_instance(platform::WindowSystem& ws) {
  if (panel_visible(ws)) {
    trace::note("launch", "second instance: капсула на экране, пульс");
    ws.emit(kPanelLabel, "panel://attention", nullptr);
    return;
  }
  trace::note("launch", "second instance: показываю окно задач");
  (void)show_main_window(ws);
}

void retitle(platform::WindowSystem& ws) {
  for (const char* label : {kPanelLabel, kMenuLabel}) {
    if (ws.exists(label)) ws.set_title(label, window_title());
  }
}

// ---- commands' own steps ----

std::expected<json, std::string> panel_popover_side(platform::WindowSystem& ws) {
  if (!ws.exists(kPanelLabel)) return json{{"pinRight", false}, {"side", "below"}};
  auto r = window_rect(ws, kPanelLabel);
  if (!r) return std::unexpected(r.error());
  const auto& m = r->monitor;
  const auto& w = r->window;
  nlohmann::ordered_json out;
  out["pinRight"] = w.x + w.width / 2 > m.x + m.width / 2;
  out["side"] = w.y + w.height / 2 > m.y + m.height / 2 ? "above" : "below";
  return json::parse(out.dump());
}

std::expected<json, std::string> panel_probe_rect(platform::WindowSystem& ws) {
  if (!ws.exists(kPanelLabel)) return std::unexpected("окно панели не найдено");
  auto r = window_rect(ws, kPanelLabel);
  if (!r) return std::unexpected(r.error());
  return json{{"x", r->window.x},
              {"y", r->window.y},
              {"w", r->window.width},
              {"h", r->window.height},
              {"monitor", {{"x", r->monitor.x}, {"y", r->monitor.y}, {"width", r->monitor.width}, {"height", r->monitor.height}}},
              {"scale", r->scale}};
}

json launch_probe(platform::WindowSystem& ws) {
  nlohmann::ordered_json out;
  out["main_visible"] = ws.exists(kMainLabel) && ws.visible(kMainLabel).value_or(false);
  out["panel_visible"] = panel_visible(ws);
  out["panel_found"] = ws.exists(kPanelLabel);
  out["panel_os_visible"] = nullptr;
  out["launch_decided"] = !BOOT_PLACEMENT.load();
  return json::parse(out.dump());
}

std::expected<void, std::string> boot_done() {
  bool expected = true;
  if (!BOOT_PLACEMENT.compare_exchange_strong(expected, false)) return std::unexpected("запуск уже решён главным окном");
  NEEDS_HOME.store(true);
  return {};
}

json launch_state() {
  bool boot = BOOT_PLACEMENT.load();
  trace::note("launch", fmt::format("панель спросила о заставке: boot={}", boot));
  return json{{"boot", boot}};
}

void set_capture_visibility(platform::WindowSystem& ws, bool visible) {
  auto prefs = load_prefs(ws);
  prefs.showInCapture = visible;
  save_prefs(ws, prefs);
  for (const char* label : {kPanelLabel, kMenuLabel}) {
    if (ws.exists(label)) platform::set_capture_exclusion(ws, label, !visible);
  }
}

std::expected<void, std::string> hide(platform::WindowSystem& ws) {
  menu::close_from_native(ws);
  if (!ws.exists(kPanelLabel)) return {};
  if (!ws.hide(kPanelLabel)) return std::unexpected("окно панели не скрылось");
  return {};
}

}  // namespace velora_lib::panel
