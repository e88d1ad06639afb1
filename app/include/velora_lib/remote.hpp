#pragma once
// The phone remote: the relay socket that rings when the phone's inbox has news, and the small
// commands of the pairing screens (device name, QR code, messenger links, start at login).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora_lib/backend.hpp"
#include "velora_lib/events.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/websocket.hpp"
#include "velora_platform/desktop_entry.hpp"

namespace velora_lib::remote {

inline constexpr const char* kSocketEvent = "remote://socket";
inline constexpr const char* kSignalEvent = "remote://signal";

// Wakes whoever waits on it at the moment it is notified.
class StopNotifier {
 public:
  using Token = std::list<std::function<void()>>::iterator;
  Token subscribe(std::function<void()> wake);
  void unsubscribe(Token token);
  void notify_waiters();

 private:
  std::mutex mutex_;
  std::list<std::function<void()>> waiters_;
};

struct Timings {
  std::chrono::milliseconds retry_first{std::chrono::seconds(5)};
  std::chrono::milliseconds retry_max{std::chrono::seconds(60)};
  unsigned ping_seconds = 240;
  std::chrono::milliseconds reopen{std::chrono::seconds(3300)};
  // Doorbells closer together than this are rung as one: each ring sends the pages to the inbox,
  // and a relay that rings without pause must not keep them doing nothing else.
  std::chrono::milliseconds ring_spacing{250};
  // One limit for TCP, TLS and the relay's answer to the opening request.
  std::chrono::milliseconds handshake{websocket::kHandshakeLimit};
};

class RemoteSocketState {
 public:
  struct Options {
    events::Emit emit;
    std::shared_ptr<websocket::Roots> roots;  // null: the compiled-in roots
    std::function<std::shared_ptr<backend::BackendState>()> backend;
    std::function<std::string()> locale;  // "ru" or "en"
    Timings timings;
  };
  // The program's: events to every window, compiled-in roots, the managed backend client, the
  // interface language, the real durations.
  RemoteSocketState();
  // Test-only.
  explicit RemoteSocketState(Options options);

  std::atomic<std::uint64_t> generation{0};
  StopNotifier stop;
  const Options& options() const { return options_; }

 private:
  Options options_;
};

// Starts a new relay task and retires any running one.
void remote_socket_start(const std::shared_ptr<RemoteSocketState>& state);
// Retires any running task (an opening handshake in flight included) and says {"connected":false}
// at once.
void remote_socket_stop(RemoteSocketState& state);
// The relay task: connects, serves, waits 5 s doubling to 60 s after failures; ends only when its
// generation is no longer current.
void run(std::shared_ptr<RemoteSocketState> state, std::uint64_t generation);

// Same rule as the speech socket's.
std::expected<std::string, backend::BackendError> header_value(std::string_view text);

// ---- pairing-screen commands ----

// The host name, "" when it cannot be read or is not UTF-8.
std::string remote_device_name();
// 13 to 512 bytes and one of the messenger prefixes, or (`site_too`) the site's pairing prefix.
bool is_connection_link(std::string_view text, bool site_too);
// The QR code of a connection link as a one-line SVG document.
std::expected<std::string, std::string> remote_qr_svg(std::string_view text);
// The SVG of a symbol of `width` modules per side; `dark(r, c)` tells a module's colour.
std::string qr_svg(int width, const std::function<bool(int row, int column)>& dark);
// Hands a messenger link to the desktop's handler of web addresses (argv only, no shell).
std::expected<void, std::string> remote_open_link(std::string_view url);
std::expected<bool, std::string> remote_autostart(std::optional<bool> enabled,
                                                  const velora_platform::desktop::Autostart& entry);
// Whether "--autostart" is among the arguments (program path included); stored for
// `app_launched_by_autostart`.
bool note_launch_args(const std::vector<std::string>& args);

// remote_socket_start, remote_socket_stop, remote_device_name, remote_qr_svg, remote_open_link,
// remote_autostart.
void register_commands(ipc::Router& router);

}  // namespace velora_lib::remote
