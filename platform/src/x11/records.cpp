#include <fmt/format.h>

#include "velora_platform/x11.hpp"

namespace velora_platform::x11 {

namespace {

// A float always printed with at least one decimal: 10 -> "10.0", 12.5 -> "12.5".
std::string debug_float(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

nlohmann::json rect_json(const Rect& r) {
  return {{"height", r.height}, {"width", r.width}, {"x", r.x}, {"y", r.y}};
}

std::string rect_debug(const Rect& r) {
  return fmt::format("Rect {{ x: {}, y: {}, width: {}, height: {} }}", debug_float(r.x), debug_float(r.y),
                     debug_float(r.width), debug_float(r.height));
}

nlohmann::json DisplayInfo::to_json() const {
  double scale = bounds.width > 0 ? static_cast<double>(pixel_width) / bounds.width : 1.0;
  return {{"backing_scale", scale}, {"bounds", rect_json(bounds)}, {"id", id},        {"index", index},
          {"is_main", main},        {"pixel_height", pixel_height}, {"pixel_width", pixel_width}};
}

nlohmann::json WindowInfo::to_json() const {
  return {{"app", app},
          {"bounds", rect_json(bounds)},
          {"layer", layer},
          {"on_screen", on_screen},
          {"pid", pid},
          {"title", title ? nlohmann::json(*title) : nlohmann::json(nullptr)},
          {"window_id", window_id}};
}

}  // namespace velora_platform::x11
