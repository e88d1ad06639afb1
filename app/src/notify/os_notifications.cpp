#include "velora_lib/os_notifications.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "desktop/process.hpp"
#include "velora_platform/notifications.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::os_notifications {

using nlohmann::json;
namespace fs = std::filesystem;
namespace native = velora_platform::notifications;

std::string_view json_value(Permission p) {
  switch (p) {
    case Permission::Granted: return "granted";
    case Permission::Denied: return "denied";
    case Permission::NotDetermined: return "not_determined";
    case Permission::Unsupported: break;
  }
  return "unsupported";
}

std::string_view trace_name(Permission p) {
  switch (p) {
    case Permission::Granted: return "Granted";
    case Permission::Denied: return "Denied";
    case Permission::NotDetermined: return "NotDetermined";
    case Permission::Unsupported: break;
  }
  return "Unsupported";
}

std::string plain_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

namespace platform {

namespace {
std::optional<std::string> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream in(path ? path : "");
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / program;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}
}  // namespace

bool available() { return native::server_answers(); }

std::expected<void, std::string> show(const std::string& /*id*/, const std::string& title, const std::string& body) {
  // The freedesktop service numbers notifications itself; the page's id has no place to go.
  if (!available()) return std::unexpected(kNoServiceText);
  auto shown = native::show(title, plain_body(body));
  if (shown) return {};
  if (shown.error().kind == native::ShowError::NoAnswer) return std::unexpected(kNoAnswerText);
  return std::unexpected(shown.error().text);
}

Permission status() { return available() ? Permission::Granted : Permission::Unsupported; }

Permission request() {
  Permission p = status();
  velora_tools::trace::note("notifications", fmt::format("запрос разрешения → {}", trace_name(p)));
  return p;
}

const std::vector<std::vector<std::string>>& settings_programs() {
  static const std::vector<std::vector<std::string>> programs = {
      {"gnome-control-center", "notifications"},
      {"xfce4-notifyd-config"},
      {"kcmshell5", "kcm_notifications"},
  };
  return programs;
}

std::expected<void, std::string> open_settings(const std::string& /*app_id*/) {
  // The desktops' settings have one notifications page for every program.
  for (const auto& argv : settings_programs()) {
    auto found = on_path(argv.front());
    if (!found) continue;
    std::vector<std::string> run = argv;
    run.front() = *found;
    if (auto started = desktop_process::start(run); !started)
      return std::unexpected(fmt::format(fmt::runtime(kSettingsFailedText), started.error()));
    return {};
  }
  return std::unexpected(fmt::format(
      fmt::runtime(kSettingsFailedText),
      "не найдена программа настроек уведомлений (gnome-control-center, xfce4-notifyd-config, kcmshell5)"));
}

}  // namespace platform

void register_commands(ipc::Router& router, std::string app_id) {
  router.handle("notifications_show", [](const ipc::Call& call) -> ipc::Result {
    auto shown = platform::show(call.args["id"].get<std::string>(), call.args["title"].get<std::string>(),
                                call.args["body"].get<std::string>());
    if (!shown) return std::unexpected(json(shown.error()));
    return nullptr;
  });
  router.handle("notifications_request",
                [](const ipc::Call&) -> ipc::Result { return json(std::string(json_value(platform::request()))); });
  router.handle("notifications_permission",
                [](const ipc::Call&) -> ipc::Result { return json(std::string(json_value(platform::status()))); });
  router.handle("notifications_open_settings", [app_id](const ipc::Call&) -> ipc::Result {
    auto opened = platform::open_settings(app_id);
    if (!opened) return std::unexpected(json(opened.error()));
    return nullptr;
  });
}

}  // namespace velora_lib::os_notifications
