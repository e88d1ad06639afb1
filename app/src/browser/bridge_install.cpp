// The native-messaging host manifests of the browsers we know, the status record's browser list,
// the bridge's commands and the connect_browser tool.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "velora_lib/backend.hpp"
#include "velora_lib/bridge.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_platform/desktop_entry.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/flavor.hpp"

namespace velora_lib::bridge {

namespace fs = std::filesystem;

namespace {

struct Known {
  const char* label;
  const char* config_dir;  // under ~/.config; nullptr: no Linux build
  Family family;
};

// The order is fixed: the page and the status record list browsers in it.
constexpr Known kKnown[] = {
    {"Google Chrome", "google-chrome", Family::Chromium},
    {"Google Chrome Beta", "google-chrome-beta", Family::Chromium},
    {"Google Chrome Canary", "google-chrome-unstable", Family::Chromium},
    {"Яндекс Браузер", "yandex-browser", Family::Chromium},
    {"Opera", "opera", Family::Chromium},
    {"Opera GX", nullptr, Family::Chromium},
    {"Microsoft Edge", "microsoft-edge", Family::Chromium},
    {"Brave", "BraveSoftware/Brave-Browser", Family::Chromium},
    {"Chromium", "chromium", Family::Chromium},
    {"Vivaldi", "vivaldi", Family::Chromium},
    {"Arc", nullptr, Family::Chromium},
    {"Firefox", nullptr, Family::Gecko},
};

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

bool same_bytes(const fs::path& p, std::string_view expected) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return have == expected;
}

std::string text_of(const fs::path& p) { return backend::replace_invalid_utf8(p.native()); }

}  // namespace

std::string_view family_text(Family family) { return family == Family::Gecko ? "gecko" : "chromium"; }

std::vector<BrowserDir> browser_dirs() {
  std::vector<BrowserDir> out;
  auto home = velora_tools::home_dir();
  if (!home) return out;
  for (const auto& k : kKnown) {
    fs::path profile;
    if (k.family == Family::Gecko) {
      profile = *home / ".mozilla";
    } else if (k.config_dir) {
      profile = *home / ".config" / k.config_dir;
    }
    // A browser without a Linux build keeps an empty folder: never present, never written.
    out.push_back({k.label, profile, k.family});
  }
  return out;
}

fs::path manifest_path(const BrowserDir& dir) {
  if (dir.profile.empty()) return {};
  const char* folder = dir.family == Family::Gecko ? "native-messaging-hosts" : "NativeMessagingHosts";
  return dir.profile / folder / (std::string(HOST_NAME) + ".json");
}

json to_json(const BrowserTarget& t) {
  return {{"label", t.label}, {"present", t.present}, {"manifest_installed", t.manifest_installed}, {"engine", t.engine}};
}

std::vector<BrowserTarget> installed_browsers() {
  std::vector<BrowserTarget> out;
  for (const auto& dir : browser_dirs()) {
    out.push_back({dir.label, is_dir(dir.profile), is_file(manifest_path(dir)), std::string(family_text(dir.family))});
  }
  return out;
}

json host_manifest(Family family, const fs::path& relay) {
  json m = json::object();
  if (family == Family::Gecko) {
    m["allowed_extensions"] = json::array({GECKO_EXTENSION_ID});
  } else {
    json origins = json::array();
    for (auto id : CHROMIUM_EXTENSION_IDS) origins.push_back(fmt::format("chrome-extension://{}/", id));
    m["allowed_origins"] = std::move(origins);
  }
  m["description"] = "VELORA browser bridge";
  m["name"] = HOST_NAME;
  m["path"] = text_of(relay);
  m["type"] = "stdio";
  return m;
}

std::string manifest_text(Family family, const fs::path& relay) {
  // Non-ASCII stays as it is (UTF-8), as the browsers read it.
  return host_manifest(family, relay).dump(2, ' ', false, json::error_handler_t::replace);
}

std::expected<fs::path, std::string> find_relay() {
  auto exe = velora_platform::desktop::current_executable();
  if (!exe.empty()) {
    auto beside = exe.parent_path() / "native-host";
    if (is_file(beside)) return beside;
  }
#ifdef VELORA_DEV_SOURCE_DIR
  for (const char* flavour : {"release", "debug"}) {
    auto built = fs::path(VELORA_DEV_SOURCE_DIR) / "build" / flavour / "app" / "native-host";
    if (is_file(built)) return built;
  }
#endif
  return std::unexpected(
      std::string("Не найден native-host. Соберите приложение заново: cmake --build build/release --target native-host"));
}

std::expected<json, std::string> install_manifests_with(const fs::path& relay) {
  json installed = json::array(), absent = json::array(), failed = json::array();
  for (const auto& dir : browser_dirs()) {
    if (!is_dir(dir.profile)) {
      absent.push_back(dir.label);
      continue;
    }
    const fs::path target = manifest_path(dir);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      failed.push_back(fmt::format("{}: {}", dir.label, ec.message()));
      continue;
    }
    const std::string text = manifest_text(dir.family, relay);
    // The connections screen installs each time it is shown: a manifest already as it should be
    // is left untouched.
    if (is_file(target) && same_bytes(target, text)) {
      installed.push_back(dir.label);
      continue;
    }
    velora_tools::AtomicWriteOptions options;
    options.bare_os_error = true;
    if (auto written = velora_tools::write_file_atomic(target, text, options); !written) {
      failed.push_back(fmt::format("{}: {}", dir.label, written.error()));
      continue;
    }
    installed.push_back(dir.label);
  }
  if (installed.empty() && failed.empty()) {
    return std::unexpected(std::string("Не найден ни один браузер на движке Chromium"));
  }
  return json{{"installed", std::move(installed)},
              {"not_installed_browsers", std::move(absent)},
              {"failed", std::move(failed)},
              {"host_path", text_of(relay)}};
}

std::expected<json, std::string> install_manifests() {
  if constexpr (velora_tools::flavor::is_stand()) {
    return std::unexpected(std::string(
        "Сборка под стенд не подключается к браузеру человека: мост расширения принадлежит установленной ВЕЛОРЕ."));
  }
  auto relay = find_relay();
  if (!relay) return std::unexpected(relay.error());
  return install_manifests_with(*relay);
}

std::expected<json, std::string> bridge_install(BridgeState& state) {
  auto summary = install_manifests();
  if (!summary) return std::unexpected(summary.error());
  return json{{"manifest", std::move(*summary)}, {"status", state.status()}};
}

std::expected<json, std::string> bridge_tabs(BridgeState& state) {
  return state.call_with_timeout("list_tabs", json::object(), std::chrono::seconds(3));
}

void register_commands(ipc::Router& router) {
  auto text_error = [](std::expected<json, std::string> r) -> ipc::Result {
    if (!r) return std::unexpected(json(r.error()));
    return std::move(*r);
  };
  router.handle(
      "bridge_status", [](const ipc::Call& call) -> ipc::Result { return call.states.get<BridgeState>()->status(); },
      {ipc::needs<BridgeState>("state")});
  router.handle(
      "bridge_install",
      [text_error](const ipc::Call& call) -> ipc::Result { return text_error(bridge_install(*call.states.get<BridgeState>())); },
      {ipc::needs<BridgeState>("state")});
  router.handle(
      "bridge_tabs",
      [text_error](const ipc::Call& call) -> ipc::Result { return text_error(bridge_tabs(*call.states.get<BridgeState>())); },
      {ipc::needs<BridgeState>("state")});
}

}  // namespace velora_lib::bridge

namespace velora_lib::browser_connect {

std::expected<nlohmann::json, std::string> connect(bridge::BridgeState& bridge, const nlohmann::json&, const void*) {
  auto status = bridge.status();
  if (status.value("connected", nlohmann::json()) != nlohmann::json(true)) {
    return std::unexpected(std::string("Подключение браузера из чата пока есть только на Windows."));
  }
  std::string browser = "chrome";
  const auto& hello = status["extension"];
  if (hello.is_object() && hello.contains("browser") && hello["browser"].is_string()) browser = hello["browser"];
  return nlohmann::json{{"browser", browser}, {"connected", true}};
}

}  // namespace velora_lib::browser_connect
