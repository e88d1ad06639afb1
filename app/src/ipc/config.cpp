#include "velora_lib/config.hpp"

#include <cmath>
#include <map>
#include <span>

#include <fmt/format.h>

#include "velora_lib/profile.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib::assets::generated {
std::span<const velora_platform::assets::Entry> entries();
std::map<std::string, std::vector<velora_platform::assets::PolicyHash>> page_hashes();
}  // namespace velora_lib::assets::generated

namespace velora_lib::assets {

velora_platform::assets::Table& table() {
  static auto* t = new velora_platform::assets::Table(generated::entries(), generated::page_hashes());
  return *t;
}

}  // namespace velora_lib::assets

namespace velora_lib::config {

std::string SemVer::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::expected<SemVer, std::string> parse_version(const std::string& text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == pos || end - pos > 9 || (end - pos > 1 && text[pos] == '0')) {
      return std::unexpected("invalid version: " + text);
    }
    *parts[i] = static_cast<unsigned>(std::stoul(text.substr(pos, end - pos)));
    if (i < 2) {
      if (end >= text.size() || text[end] != '.') return std::unexpected("invalid version: " + text);
      pos = end + 1;
    } else if (end != text.size()) {
      return std::unexpected("invalid version: " + text);
    }
  }
  return v;
}

Icon make_default_icon() {
  // A rounded square in the brand blue with transparent corners, antialiased at the edge.
  Icon icon;
  icon.width = icon.height = 32;
  icon.rgba.resize(32 * 32 * 4);
  const double radius = 7.0, lo = 0.5, hi = 31.5;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      double px = x + 0.5, py = y + 0.5;
      double cx = std::clamp(px, lo + radius, hi - radius), cy = std::clamp(py, lo + radius, hi - radius);
      double d = std::hypot(px - cx, py - cy);
      double a = std::clamp(radius - d + 0.5, 0.0, 1.0);
      double t = py / 32.0;
      auto* p = &icon.rgba[(y * 32 + x) * 4];
      p[0] = static_cast<std::uint8_t>(40 + 30 * t);
      p[1] = static_cast<std::uint8_t>(100 + 40 * t);
      p[2] = 255;
      // A white "V" in the middle.
      double vx = std::fabs(px - 16.0), vy = py - 9.0;
      bool mark = vy >= 0 && vy <= 14 && std::fabs(vx - (14 - vy) * 0.5) < 1.6;
      if (mark) p[0] = p[1] = p[2] = 255;
      p[3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  }
  return icon;
}

std::expected<Context, std::string> build_context(const velora_platform::assets::Table& assets) {
  Context c;
  auto version = parse_version(kVersion);
  if (!version) return std::unexpected(version.error());
  c.package.version = *version;

  velora_platform::WindowOptions main;
  main.label = "main";
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1180;
  main.height = 820;
  main.min_width = 800;
  main.min_height = 650;
  main.center = true;
  main.visible = false;
  main.resizable = true;
  main.decorations = true;
  main.focus = true;
  // Files dragged from the desktop go to the composer, never to the web view as a page to open.
  main.file_drop_event = "main://file-drop";
  main.file_drop_path = [](const std::string& path) { return velora_tools::args::shown_path(path); };
  c.windows.push_back(main);

  c.plugins = {
      {"deep-link", {{"desktop", {{"schemes", {kDeepLinkScheme}}}}}},
      {"updater",
       {{"endpoints", {kUpdaterEndpoint}}, {"pubkey", kUpdaterPubkey}, {"windows", {{"installMode", "passive"}}}}},
  };
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.default_window_icon = make_default_icon();
  if (c.default_window_icon.rgba.size() != 4096) return std::unexpected("default window icon has the wrong size");

  // The global policy hashes: one per script the shell injects into every page.
  std::vector<velora_platform::assets::PolicyHash> globals;
  for (const auto& script : profile::injected_scripts()) {
    globals.push_back({false, velora_platform::assets::sha256_source(script)});
  }
  const_cast<velora_platform::assets::Table&>(assets).set_global_hashes(std::move(globals));
  c.assets = &assets;

  auto manifests = acl::builtin_manifests();
  if (!manifests) return std::unexpected(manifests.error());
  auto caps = acl::builtin_capabilities();
  if (!caps) return std::unexpected(caps.error());
  auto list = acl::AccessList::resolve(*manifests, *caps);
  if (!list) return std::unexpected(list.error());
  c.acl = std::make_shared<const acl::AccessList>(std::move(*list));
  return c;
}

}  // namespace velora_lib::config
