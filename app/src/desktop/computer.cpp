// The computer-use tool's dispatcher and its eight input actions.

#include "velora_lib/computer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "velora_tools/args.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::computer {

namespace x11 = velora_platform::x11;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 13> kTools = {
    "mouse_move",    "mouse_drag",     "mouse_click",     "mouse_double_click", "mouse_scroll",
    "keyboard_type", "keyboard_press", "keyboard_hotkey", "list_windows",       "focus_window",
    "get_active_window", "get_screen_size", "take_screenshot"};

constexpr const char* kUnchangedNote =
    "Окно после действия не изменилось ни на пиксель: ввод мог не дойти (игра с античитом, окно от имени "
    "администратора, клик мимо активного элемента). Не повторяй то же действие: попробуй один раз иначе, потом скажи "
    "человеку и предложи сделать этот шаг самому.";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

json point(double x, double y) { return {{"x", x}, {"y", y}}; }

bool flag(const json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string trimmed_lower(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out(s.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool same_capture(const Capture& a, const Capture& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

std::expected<Answer, std::string> value(json v) { return Answer(std::move(v), std::nullopt); }

// ---- actions ----

std::expected<Answer, std::string> mouse_move(const json& args) {
  auto x = velora_tools::args::number_arg(args, "x");
  if (!x) return std::unexpected(x.error());
  auto y = velora_tools::args::number_arg(args, "y");
  if (!y) return std::unexpected(y.error());
  if (auto r = x11::mouse_move(*x, *y); !r) return std::unexpected(r.error());
  return value({{"moved_to", point(*x, *y)}, {"observation", observe(std::nullopt)}});
}

std::expected<Answer, std::string> mouse_drag(const json& args) {
  double c[4];
  const char* names[4] = {"from_x", "from_y", "to_x", "to_y"};
  for (int i = 0; i < 4; ++i) {
    auto v = velora_tools::args::number_arg(args, names[i]);
    if (!v) return std::unexpected(v.error());
    c[i] = *v;
  }
  auto button = button_arg(args);
  if (!button) return std::unexpected(button.error());
  if (auto r = x11::mouse_drag(*button, c[0], c[1], c[2], c[3]); !r) return std::unexpected(r.error());
  return value({{"dragged", {{"from", point(c[0], c[1])}, {"to", point(c[2], c[3])}}},
                {"observation", observe(std::nullopt)}});
}

std::expected<Answer, std::string> mouse_scroll(const json& args) {
  auto x = velora_tools::args::optional_number(args, "x");
  auto y = velora_tools::args::optional_number(args, "y");
  double amount = velora_tools::args::optional_number(args, "amount").value_or(5.0);
  std::string direction = "down";
  if (args.is_object()) {
    if (auto it = args.find("direction"); it != args.end() && it->is_string()) direction = it->get<std::string>();
  }
  double dx = 0, dy = 0;
  if (direction == "up") dy = amount;
  else if (direction == "down") dy = -amount;
  else if (direction == "left") dx = amount;
  else if (direction == "right") dx = -amount;
  else
    return std::unexpected(
        fmt::format("Неизвестное направление прокрутки: {}. Допустимы up, down, left, right", direction));
  std::optional<std::pair<double, double>> at;
  if (x && y) at = std::make_pair(*x, *y);
  if (auto r = x11::mouse_scroll(at, dx, dy); !r) return std::unexpected(r.error());
  return value({{"scrolled", {{"dx", dx}, {"dy", dy}}}, {"observation", observe(std::nullopt)}});
}

std::expected<Answer, std::string> keyboard_type(const json& args) {
  auto text = velora_tools::args::string_arg(args, "text");
  if (!text) return std::unexpected(text.error());
  bool enter = flag(args, "press_enter");
  auto before = before_action();
  if (auto r = x11::key_type(*text); !r) return std::unexpected(r.error());
  if (enter) {
    if (auto r = x11::key_press("enter", {}); !r) return std::unexpected(r.error());
  }
  return value({{"typed_chars", char_count(*text)}, {"pressed_enter", enter}, {"observation", observe(before)}});
}

std::expected<Answer, std::string> keyboard_press(const json& args) {
  auto key = velora_tools::args::string_arg(args, "key");
  if (!key) return std::unexpected(key.error());
  std::string name = trimmed_lower(*key);
  std::vector<std::string> modifiers;
  if (args.is_object()) {
    if (auto it = args.find("modifiers"); it != args.end() && it->is_array())
      for (const auto& m : *it)
        if (m.is_string()) modifiers.push_back(trimmed_lower(m.get<std::string>()));
  }
  std::optional<BeforeCapture> before;
  if (modifiers.empty()) before = before_action();
  if (auto r = x11::key_press(name, modifiers); !r) return std::unexpected(r.error());
  return value({{"pressed", name}, {"modifiers", modifiers}, {"observation", observe(before)}});
}

std::expected<Answer, std::string> keyboard_hotkey(const json& args) {
  const json* keys = nullptr;
  if (args.is_object())
    if (auto it = args.find("keys"); it != args.end()) keys = &*it;
  if (!keys || !keys->is_array()) return std::unexpected("Нужен массив keys, например [\"cmd\", \"c\"]");
  auto names = split_keys(*keys);
  if (names.empty()) return std::unexpected("Массив keys пуст");
  std::string key = names.back();
  names.pop_back();
  if (auto r = x11::key_press(key, names); !r) return std::unexpected(r.error());
  return value({{"pressed", key}, {"modifiers", names}, {"observation", observe(std::nullopt)}});
}

std::expected<Answer, std::string> get_active_window() {
  auto active = x11::active_window();
  if (!active) return std::unexpected(active.error());
  return value({{"active_window", *active ? (*active)->to_json() : json(nullptr)}});
}

std::expected<Answer, std::string> get_screen_size() {
  auto ds = x11::displays();
  if (!ds) return std::unexpected(ds.error());
  json list = json::array();
  json main = nullptr;
  for (const auto& d : *ds) {
    list.push_back(d.to_json());
    if (d.main && main.is_null()) main = d.index;
  }
  return value({{"displays", list},
                {"main_display_index", main},
                {"coordinate_space", "points, global desktop, origin at top-left of the main display"}});
}

std::expected<Answer, std::string> with_json(std::expected<json, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return value(std::move(*r));
}

}  // namespace

bool handles(std::string_view name) {
  return std::find(kTools.begin(), kTools.end(), name) != kTools.end();
}

std::vector<std::string> split_keys(const json& keys) {
  std::vector<std::string> out;
  if (!keys.is_array()) return out;
  for (const auto& k : keys) {
    if (!k.is_string()) continue;
    auto name = trimmed_lower(k.get<std::string>());
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::expected<int, std::string> button_arg(const json& args) {
  if (!args.is_object()) return 0;
  auto it = args.find("button");
  if (it == args.end() || !it->is_string()) return 0;
  const auto& s = it->get_ref<const std::string&>();
  if (s == "left") return 0;
  if (s == "right") return 1;
  if (s == "middle") return 2;
  return std::unexpected(fmt::format("Неизвестная кнопка мыши: {}. Допустимы left, right, middle", s));
}

std::optional<BeforeCapture> before_action() {
  auto active = x11::active_window();
  if (!active || !*active) return std::nullopt;
  auto cap = x11::capture_window(**active);
  if (!cap) return std::nullopt;
  return BeforeCapture{(*active)->window_id, std::move(*cap)};
}

json observe(const std::optional<BeforeCapture>& before) {
  sleep_ms(120);
  auto active = x11::active_window();
  std::optional<WindowInfo> window;
  if (active && *active) window = **active;
  json out = {{"active_window", window ? window->to_json() : json(nullptr)}};
  auto cursor = x11::cursor_position();
  out["cursor"] = cursor ? point(cursor->first, cursor->second) : json(nullptr);
  if (!before || !window || window->window_id != before->window_id) return out;
  auto now = x11::capture_window(*window);
  if (!now) return out;
  bool changed = !same_capture(*now, before->capture);
  if (!changed) {
    sleep_ms(300);
    auto again = x11::capture_window(*window);
    if (!again) return out;
    changed = !same_capture(*again, before->capture);
  }
  out["window_changed"] = changed;
  if (!changed) out["note"] = kUnchangedNote;
  return out;
}

std::expected<Answer, std::string> execute(std::string_view name, const json& args) {
  auto call = velora_tools::trace::begin(fmt::format("computer {} {}", name, velora_tools::trace::brief_args(args)));
  if (!handles(name)) return std::unexpected(fmt::format("Неизвестный computer tool: {}", name));
  bool input = name.starts_with("mouse_") || name.starts_with("keyboard_");
  if (input) {
    if (auto ready = x11::input_ready(); !ready) return std::unexpected(ready.error());
  }
  if (name == "mouse_move") return mouse_move(args);
  if (name == "mouse_drag") return mouse_drag(args);
  if (name == "mouse_click" || name == "mouse_double_click") {
    std::uint32_t count = name == "mouse_click" ? 1 : 2;
    auto x = velora_tools::args::number_arg(args, "x");
    if (!x) return std::unexpected(x.error());
    auto y = velora_tools::args::number_arg(args, "y");
    if (!y) return std::unexpected(y.error());
    auto button = button_arg(args);
    if (!button) return std::unexpected(button.error());
    std::string shown = "left";
    if (args.is_object())
      if (auto it = args.find("button"); it != args.end() && it->is_string()) shown = it->get<std::string>();
    auto before = before_action();
    if (auto r = x11::mouse_click(*button, count, *x, *y); !r) return std::unexpected(r.error());
    return value({{"clicked", point(*x, *y)}, {"button", shown}, {"clicks", count}, {"observation", observe(before)}});
  }
  if (name == "mouse_scroll") return mouse_scroll(args);
  if (name == "keyboard_type") return keyboard_type(args);
  if (name == "keyboard_press") return keyboard_press(args);
  if (name == "keyboard_hotkey") return keyboard_hotkey(args);
  if (name == "list_windows") return with_json(list_windows(args));
  if (name == "focus_window") return with_json(focus_window(args));
  if (name == "get_active_window") return get_active_window();
  if (name == "get_screen_size") return get_screen_size();
  return take_screenshot(args);
}

}  // namespace velora_lib::computer
