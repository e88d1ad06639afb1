// The pairing screens' commands: the name of this computer, the QR code of a pairing link, opening
// a messenger link, and start at login while a phone is linked.

#include <qrencode.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <glib.h>

#include "velora_lib/app_process.hpp"
#include "velora_lib/profile.hpp"
#include "velora_lib/remote.hpp"
#include "velora_lib/state.hpp"

extern char** environ;

namespace velora_lib::remote {

using nlohmann::json;

namespace {

constexpr std::size_t kLinkMin = 13;
constexpr std::size_t kLinkMax = 512;

const std::string& prefix(int which) {
  static const std::string prefixes[] = {std::string("https://") + VELORA_LINK_HOST_1 + "/",
                                         std::string("https://") + VELORA_LINK_HOST_2 + "/",
                                         std::string("https://") + VELORA_LINK_HOST_3 + "/",
                                         std::string("https://") + VELORA_SITE_HOST + "/app#pc="};
  return prefixes[which];
}

}  // namespace

std::string remote_device_name() {
  if (profile::current() == profile::Profile::cloud) return "Облако";
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name(buf, strnlen(buf, sizeof buf));
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return "";
  return name;
}

bool is_connection_link(std::string_view text, bool site_too) {
  if (text.size() < kLinkMin || text.size() > kLinkMax) return false;
  for (int i = 0; i < (site_too ? 4 : 3); ++i) {
    if (text.starts_with(prefix(i))) return true;
  }
  return false;
}

std::string qr_svg(int width, const std::function<bool(int, int)>& dark) {
  int side = width + 8;  // a quiet zone of four modules all round
  int u = std::max(1, (200 + side - 1) / side);
  int s = u * side;
  std::string out = fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "
      "width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" "
      "width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/><path fill=\"#111111\" d=\"",
      s);
  for (int r = 0; r < width; ++r) {
    for (int c = 0; c < width; ++c) {
      if (!dark(r, c)) continue;
      int x = (c + 4) * u;
      int y = (r + 4) * u;
      fmt::format_to(std::back_inserter(out), "M{} {}h{}v{}H{}V{}", x, y, u, u, x, y);
    }
  }
  out += "\"/></svg>";
  return out;
}

std::expected<std::string, std::string> remote_qr_svg(std::string_view text) {
  if (!is_connection_link(text, true)) return std::unexpected("QR-код рисуется только для ссылки подключения");
  std::string owned(text);
  errno = 0;
  // Level M, the smallest version that holds it; the encoder chooses numeric, alphanumeric and
  // byte segments (case kept). A zero byte cannot pass through the C-string entry: bytes only then.
  QRcode* code = owned.find('\0') == std::string::npos
                     ? QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                     : QRcode_encodeData(static_cast<int>(owned.size()),
                                         reinterpret_cast<const unsigned char*>(owned.data()), 0, QR_ECLEVEL_M);
  if (!code) return std::unexpected(std::string(std::strerror(errno ? errno : EINVAL)));
  int width = code->width;
  std::string svg = qr_svg(width, [&](int r, int c) { return (code->data[r * width + c] & 1) != 0; });
  QRcode_free(code);
  return svg;
}

std::expected<void, std::string> remote_open_link(std::string_view url) {
  if (!is_connection_link(url, false)) return std::unexpected("Открывается только ссылка подключения");
  // The link is unchecked past its prefix: it travels as one argument, never through a shell.
  std::string link(url);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), link.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // The hand-over is done once the handler runs; it may stay as the browser itself, so it is only
  // reaped, never waited for here.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::expected<bool, std::string> remote_autostart(std::optional<bool> enabled,
                                                  const velora_platform::desktop::Autostart& entry) {
  if (std::getenv("VELORA_E2E") || profile::current() == profile::Profile::cloud) return enabled.value_or(false);
  if (enabled) {
    auto r = *enabled ? velora_platform::desktop::enable_autostart(entry)
                      : velora_platform::desktop::disable_autostart(entry);
    if (!r) return std::unexpected(r.error());
  }
  return velora_platform::desktop::autostart_enabled(entry);
}

bool note_launch_args(const std::vector<std::string>& args) {
  bool found = false;
  for (const auto& a : args) {
    if (a == "--autostart") {
      found = true;
      break;
    }
  }
  commands::set_launched_by_autostart(found);
  return found;
}

void register_commands(ipc::Router& router) {
  router.handle(
      "remote_socket_start",
      [](const ipc::Call& call) -> ipc::Result {
        remote_socket_start(call.states.get<RemoteSocketState>());
        return nullptr;
      },
      {ipc::needs<RemoteSocketState>("state")});
  router.handle(
      "remote_socket_stop",
      [](const ipc::Call& call) -> ipc::Result {
        remote_socket_stop(*call.states.get<RemoteSocketState>());
        return nullptr;
      },
      {ipc::needs<RemoteSocketState>("state")});
  router.handle("remote_device_name", [](const ipc::Call&) -> ipc::Result { return remote_device_name(); });
  router.handle("remote_qr_svg", [](const ipc::Call& call) -> ipc::Result {
    auto r = remote_qr_svg(call.args["text"].get_ref<const std::string&>());
    if (!r) return std::unexpected(json(r.error()));
    return *r;
  });
  router.handle("remote_open_link", [](const ipc::Call& call) -> ipc::Result {
    auto r = remote_open_link(call.args["url"].get_ref<const std::string&>());
    if (!r) return std::unexpected(json(r.error()));
    return nullptr;
  });
  router.handle("remote_autostart", [](const ipc::Call& call) -> ipc::Result {
    std::optional<bool> enabled;
    if (call.args["enabled"].is_boolean()) enabled = call.args["enabled"].get<bool>();
    auto r = remote_autostart(enabled, shell::autostart_entry());
    if (!r) return std::unexpected(json(r.error()));
    return *r;
  });
}

}  // namespace velora_lib::remote
