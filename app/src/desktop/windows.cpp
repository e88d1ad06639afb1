// Window listing for the computer-use tool: the seen-windows registry that finds a re-created
// window again under its new id, and the list_windows / focus_window actions.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "velora_lib/computer.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::computer {

namespace x11 = velora_platform::x11;
using nlohmann::json;

namespace {

struct SeenWindow {
  std::string app;
  std::optional<std::string> title;
  std::int32_t pid = 0;
};

constexpr std::size_t kSeenLimit = 512;

struct Registry {
  std::mutex mutex;
  std::optional<std::map<std::uint32_t, SeenWindow>> map;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool matches(const WindowInfo& w, const std::string& needle) {
  return lower(w.app).find(needle) != std::string::npos ||
         (w.title && lower(*w.title).find(needle) != std::string::npos);
}

// A JSON non-negative integer (a fraction or a numeric text is not a window id).
std::optional<std::uint32_t> window_id_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<WindowInfo> relocate_window(const SeenWindow& seen, const std::vector<WindowInfo>& list) {
  std::vector<const WindowInfo*> candidates;
  for (const auto& w : list)
    if (w.layer == 0 && w.app == seen.app) candidates.push_back(&w);
  auto only_one = [&](auto pred) -> std::optional<WindowInfo> {
    const WindowInfo* found = nullptr;
    for (const auto* w : candidates) {
      if (!pred(*w)) continue;
      if (found) return std::nullopt;
      found = w;
    }
    if (!found) return std::nullopt;
    return *found;
  };
  if (seen.title) {
    if (auto w = only_one([&](const WindowInfo& w) { return w.pid == seen.pid && w.title == seen.title; })) return w;
    return only_one([&](const WindowInfo& w) { return w.title == seen.title; });
  }
  return only_one([&](const WindowInfo& w) { return w.pid == seen.pid && w.on_screen; });
}

}  // namespace

namespace test_hooks {
void clear_seen_windows() {
  std::lock_guard lock(registry().mutex);
  registry().map.reset();
}
}  // namespace test_hooks

std::expected<std::vector<WindowInfo>, std::string> windows() { return x11::windows(); }

std::expected<std::vector<WindowInfo>, std::string> windows_seen() {
  auto list = x11::windows();
  if (!list) return list;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.map) r.map.emplace();
  if (r.map->size() > kSeenLimit) r.map->clear();
  for (const auto& w : *list) (*r.map)[w.window_id] = SeenWindow{w.app, w.title, w.pid};
  return list;
}

std::expected<Located, std::string> window_by_id(std::uint32_t id, const std::vector<WindowInfo>& list) {
  for (const auto& w : list)
    if (w.window_id == id) return Located{w, std::nullopt};
  auto not_found = std::unexpected(fmt::format("Окно {} не найдено. Вызови list_windows заново: id меняются", id));
  std::optional<SeenWindow> seen;
  {
    std::lock_guard lock(registry().mutex);
    if (registry().map) {
      auto it = registry().map->find(id);
      if (it != registry().map->end()) seen = it->second;
    }
  }
  if (!seen) return not_found;
  auto found = relocate_window(*seen, list);
  if (!found) return not_found;
  std::string note = fmt::format(
      "Окно {} пересоздано программой; это то же окно «{}» ({}), его новый id — {}. Дальше используй новый id", id,
      found->title.value_or("без заголовка"), found->app, found->window_id);
  return Located{*found, std::move(note)};
}

bool window_exists(std::uint32_t id) {
  auto list = x11::windows();
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const WindowInfo& w) { return w.window_id == id; });
}

std::expected<json, std::string> list_windows(const json& args) {
  auto list = windows_seen();
  if (!list) return std::unexpected(list.error());
  auto flag = [&](const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
  };
  bool offscreen = flag("include_offscreen"), system = flag("include_system");
  std::optional<std::string> needle;
  if (args.is_object())
    if (auto it = args.find("app_contains"); it != args.end() && it->is_string()) needle = lower(it->get<std::string>());
  json kept = json::array();
  for (const auto& w : *list) {
    if (!offscreen && !w.on_screen) continue;
    if (!system && (w.layer != 0 || w.bounds.width < 40 || w.bounds.height < 40)) continue;
    if (needle && !matches(w, *needle)) continue;
    kept.push_back(w.to_json());
  }
  // Titles are never withheld on X11, so there is no note about them.
  return json{{"windows", kept}, {"count", kept.size()}};
}

std::expected<json, std::string> focus_window(const json& args) {
  velora_tools::trace::step("focus_window: list windows");
  auto list = windows_seen();
  if (!list) return std::unexpected(list.error());
  WindowInfo target;
  std::optional<std::string> note;
  if (auto id = window_id_arg(args, "window_id")) {
    auto located = window_by_id(*id, *list);
    if (!located) return std::unexpected(located.error());
    target = located->window;
    note = located->note;
  } else {
    auto app = velora_tools::args::string_arg(args, "app");
    if (!app) return std::unexpected(app.error());
    std::string needle = lower(*app);
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const WindowInfo& w) { return w.on_screen && w.layer == 0 && matches(w, needle); });
    if (it == list->end()) return std::unexpected(fmt::format("Не найдено окно, подходящее под «{}»", needle));
    target = *it;
  }
  velora_tools::trace::step(fmt::format("focus_window: focus {:#x}", target.window_id));
  if (auto r = x11::focus(target); !r) return std::unexpected(r.error());
  velora_tools::trace::step("focus_window: settle");
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  velora_tools::trace::step("focus_window: read active window");
  auto active = x11::active_window();
  if (!active) return std::unexpected(active.error());
  json out = {{"focused", target.to_json()}, {"active_window", *active ? (*active)->to_json() : json(nullptr)}};
  if (note) out["note"] = *note;
  return out;
}

}  // namespace velora_lib::computer
