// Screen capture for the computer-use tool: choosing what to capture, scaling it down for the
// model, PNG encoding, and the metadata that maps picture pixels back to desktop points.

#include <vips/vips.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "velora_lib/computer.hpp"
#include "velora_lib/panel.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/snapshots.hpp"

namespace velora_lib::computer {

namespace x11 = velora_platform::x11;
using nlohmann::json;

namespace {

std::optional<std::uint64_t> index_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t round_half_away(double v) {
  double r = std::round(v);
  return r < 1 ? 1 : static_cast<std::uint64_t>(r);
}

bool vips_ready() {
  static const bool ok = [] { return VIPS_INIT("velora") == 0; }();
  return ok;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const std::uint8_t* pixels, std::uint32_t w,
                                                                 std::uint32_t h) {
  if (!vips_ready()) return std::unexpected(std::string("libvips не запустилась"));
  VipsImage* img = vips_image_new_from_memory(pixels, static_cast<std::size_t>(w) * h * 4, static_cast<int>(w),
                                              static_cast<int>(h), 4, VIPS_FORMAT_UCHAR);
  if (!img) {
    std::string err = vips_error_buffer();
    vips_error_clear();
    return std::unexpected(err);
  }
  void* buf = nullptr;
  std::size_t len = 0;
  // Light compression: screenshots are sent on at once, and encoding time is what the user waits for.
  int rc = vips_pngsave_buffer(img, &buf, &len, "compression", 1, "filter", VIPS_FOREIGN_PNG_FILTER_NONE, nullptr);
  g_object_unref(img);
  if (rc != 0) {
    std::string err = vips_error_buffer();
    vips_error_clear();
    return std::unexpected(err);
  }
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  return out;
}

// Source index ranges [first, last) for every output index, as the box average takes them.
std::vector<std::pair<std::uint32_t, std::uint32_t>> spans(std::uint32_t source, std::uint32_t target) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out(target);
  for (std::uint64_t o = 0; o < target; ++o) {
    auto first = static_cast<std::uint32_t>(o * source / target);
    auto last = static_cast<std::uint32_t>(((o + 1) * source + target - 1) / target);
    last = std::min(std::max(last, first + 1), source);
    out[o] = {first, last};
  }
  return out;
}

// The program's own windows the user keeps out of the agent's pictures (the floating panel, its
// menu, the control overlay) leave the screen while a picture is taken.
std::unique_ptr<x11::HiddenFromCapture> own_windows_out() {
  namespace pp = velora_lib::panel::platform;
  if (pp::capture_excluded().empty()) return nullptr;
  auto ids = pp::capture_excluded_windows(pp::windows());
  if (ids.empty()) return nullptr;
  return std::make_unique<x11::HiddenFromCapture>(ids);
}

}  // namespace

json Rendered::metadata_json(std::string_view kind, const json& context) const {
  return {{"width", width},
          {"height", height},
          {"captured", kind},
          {"click_origin", {{"x", origin_x}, {"y", origin_y}}},
          {"click_size", {{"width", width_points}, {"height", height_points}}},
          {"point_scale", point_scale},
          {"context", context}};
}

Scaled scale_down(const Capture& c, std::uint32_t t) {
  Scaled out;
  std::uint32_t W = c.width, H = c.height;
  if (t >= W) {
    out.pixels.assign(c.pixels.begin(), c.pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t(W) * H * 4));
    out.width = W;
    out.height = H;
    return out;
  }
  auto h = static_cast<std::uint32_t>(std::min<std::uint64_t>(round_half_away(double(H) * t / W), H));
  auto cols = spans(W, t), rows = spans(H, h);
  out.width = t;
  out.height = h;
  out.pixels.resize(std::size_t(t) * h * 4);
  std::vector<std::uint32_t> sums(std::size_t(t) * 4);
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t oy = 0; oy < h; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    auto [r0, r1] = rows[oy];
    for (std::uint32_t y = r0; y < r1; ++y) {
      const std::uint8_t* row = c.pixels.data() + std::size_t(y) * W * 4;
      for (std::uint32_t ox = 0; ox < t; ++ox) {
        auto [c0, c1] = cols[ox];
        std::uint32_t* s = &sums[std::size_t(ox) * 4];
        for (std::uint32_t x = c0; x < c1; ++x) {
          const std::uint8_t* p = row + std::size_t(x) * 4;
          s[0] += p[0];
          s[1] += p[1];
          s[2] += p[2];
          s[3] += p[3];
        }
      }
    }
    for (std::uint32_t ox = 0; ox < t; ++ox) {
      std::uint32_t n = (rows[oy].second - rows[oy].first) * (cols[ox].second - cols[ox].first);
      const std::uint32_t* s = &sums[std::size_t(ox) * 4];
      for (int ch = 0; ch < 4; ++ch) *dst++ = static_cast<std::uint8_t>(s[ch] / n);
    }
  }
  return out;
}

std::expected<Rendered, std::string> render(const Capture& c, std::optional<double> max_width) {
  double target = max_width ? std::min(std::clamp(*max_width, 200.0, 8000.0), double(c.width)) : c.rect.width;
  if (c.width == 0 || c.height == 0) return std::unexpected(std::string("Пустой снимок экрана"));
  std::size_t need = std::size_t(c.width) * c.height * 4;
  if (c.pixels.size() < need)
    return std::unexpected(fmt::format("Снимок повреждён: {} байт вместо {}", c.pixels.size(), need));
  auto t = static_cast<std::uint32_t>(std::min<std::uint64_t>(round_half_away(target), UINT32_MAX));
  // A picture that keeps its size is encoded from the capture itself, without a copy.
  Scaled s;
  const std::uint8_t* pixels = c.pixels.data();
  if (t < c.width) {
    s = scale_down(c, t);
    pixels = s.pixels.data();
  } else {
    s.width = c.width;
    s.height = c.height;
  }
  auto png = encode_png(pixels, s.width, s.height);
  if (!png) return std::unexpected(png.error());
  Rendered r;
  r.png = std::move(*png);
  r.origin_x = c.rect.x;
  r.origin_y = c.rect.y;
  r.width_points = c.rect.width;
  r.height_points = c.rect.height;
  r.point_scale = c.rect.width / s.width;
  r.width = s.width;
  r.height = s.height;
  return r;
}

std::expected<DisplayInfo, std::string> display_at(const std::vector<DisplayInfo>& displays, double x, double y) {
  for (const auto& d : displays)
    if (x >= d.bounds.x && x < d.bounds.x + d.bounds.width && y >= d.bounds.y && y < d.bounds.y + d.bounds.height)
      return d;
  for (const auto& d : displays)
    if (d.main) return d;
  if (displays.empty()) return std::unexpected(std::string("Дисплеи не найдены"));
  return displays.front();
}

std::expected<Rect, std::string> window_region(const Rect& w, const Rect& r) {
  double left = std::max(r.x, 0.0), width = std::min(r.x + r.width, w.width) - left;
  double top = std::max(r.y, 0.0), height = std::min(r.y + r.height, w.height) - top;
  if (!(width >= 1) || !(height >= 1))
    return std::unexpected(fmt::format(
        "Область ({}, {}) {}×{} лежит вне окна {}×{}: вместе с window_id region считается от левого верхнего угла окна",
        r.x, r.y, r.width, r.height, w.width, w.height));
  return Rect{w.x + left, w.y + top, width, height};
}

std::expected<Target, std::string> capture_target(const json& args) {
  // X11 has no screen-recording permission: capturing is always allowed.
  std::optional<Rect> region;
  if (args.is_object()) {
    if (auto it = args.find("region"); it != args.end() && !it->is_null()) {
      double v[4];
      const char* keys[4] = {"x", "y", "width", "height"};
      for (int i = 0; i < 4; ++i) {
        auto n = velora_tools::args::number_arg(*it, keys[i]);
        if (!n) return std::unexpected(n.error());
        v[i] = *n;
      }
      region = Rect{v[0], v[1], v[2], v[3]};
    }
  }
  if (auto id = index_arg(args, "window_id")) {
    auto list = windows_seen();
    if (!list) return std::unexpected(list.error());
    auto located = window_by_id(static_cast<std::uint32_t>(*id), *list);
    if (!located) return std::unexpected(located.error());
    Target t;
    t.context = located->window.to_json();
    if (!region) {
      auto out = own_windows_out();
      auto cap = x11::capture_window(located->window);
      if (!cap) return std::unexpected(cap.error());
      t.capture = std::move(*cap);
      t.kind = "window";
    } else {
      auto rect = window_region(located->window.bounds, *region);
      if (!rect) return std::unexpected(rect.error());
      auto ds = x11::displays();
      if (!ds) return std::unexpected(ds.error());
      auto d = display_at(*ds, rect->x + rect->width / 2, rect->y + rect->height / 2);
      if (!d) return std::unexpected(d.error());
      auto out = own_windows_out();
      auto cap = x11::capture_display(*d, *rect);
      if (!cap) return std::unexpected(cap.error());
      t.capture = std::move(*cap);
      t.kind = "region";
      t.context["region"] = {{"relative_to", "window"}, {"screen", rect_json(*rect)}};
    }
    if (located->note) t.context["note"] = *located->note;
    return t;
  }
  auto ds = x11::displays();
  if (!ds) return std::unexpected(ds.error());
  const DisplayInfo* chosen = nullptr;
  if (auto index = index_arg(args, "display")) {
    for (const auto& d : *ds)
      if (d.index == *index) chosen = &d;
    if (!chosen) return std::unexpected(fmt::format("Дисплея {} нет. Вызови get_screen_size", *index));
  } else {
    for (const auto& d : *ds)
      if (d.main) {
        chosen = &d;
        break;
      }
    if (!chosen && !ds->empty()) chosen = &ds->front();
    if (!chosen) return std::unexpected(std::string("Дисплеи не найдены"));
  }
  auto out = own_windows_out();
  auto cap = x11::capture_display(*chosen, region);
  if (!cap) return std::unexpected(cap.error());
  return Target{std::move(*cap), region ? "region" : "display", chosen->to_json()};
}

std::expected<Answer, std::string> take_screenshot(const json& args) {
  auto target = capture_target(args);
  if (!target) return std::unexpected(target.error());
  auto rendered = render(target->capture, velora_tools::args::optional_number(args, "max_width"));
  if (!rendered) return std::unexpected(rendered.error());
  auto path = velora_tools::snapshots::screenshot_path(target->kind);
  if (!path) return std::unexpected(path.error());
  {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(rendered->png.data()), static_cast<std::streamsize>(rendered->png.size()));
    out.close();
    if (!out) {
      std::string err = std::strerror(errno);
      std::error_code ec;
      std::filesystem::remove(*path, ec);  // no half-written picture stays behind
      return std::unexpected(err);
    }
  }
  json value = rendered->metadata_json(target->kind, target->context);
  // The bytes are the file written; the answer and its artifact show it in the listing's form.
  const std::string shown = velora_tools::args::shown_path(*path);
  value["path"] = shown;
  value["coordinates"] = "click_x = click_origin.x + image_x * point_scale; click_y = click_origin.y + image_y * point_scale";
  return Answer(std::move(value), shown);
}

}  // namespace velora_lib::computer
