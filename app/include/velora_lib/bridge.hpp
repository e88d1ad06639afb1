#pragma once
// The extension bridge: the program's end of the channel to the user's own browser. The browser
// starts the relay `native-host` through native messaging; the relay connects to the socket
// `bridge.sock` under the data root and passes JSON lines both ways. The newest connection is the
// one requests go to; replies are matched to their calls by id, whichever connection brings them.
//
// Also here: the browsers whose profiles get a native-messaging host manifest, the manifest
// itself, the installation, the status record and the commands bridge_status, bridge_install and
// bridge_tabs.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_lib::ipc {
class Router;
}

namespace velora_lib::bridge {

using json = nlohmann::json;

// The native-messaging host name, the extension's ids (each derives from the public key in the
// "key" of the extension's manifests under extension/keys) and the Firefox add-on id.
inline constexpr const char* HOST_NAME = "app.velora.bridge";
inline constexpr std::array<std::string_view, 2> CHROMIUM_EXTENSION_IDS = {"lmlaboaafcagckemlppagecgakkofbkb",
                                                                           "nnblamfhbjkakeemjkkbgimekebolohf"};
inline constexpr const char* GECKO_EXTENSION_ID = "bridge@velora.app";

inline constexpr const char* kNotConnectedText = "Браузер не подключён. Установите расширение VELORA и откройте браузер.";
inline constexpr const char* kBrokenChannelText = "Канал до браузера оборвался. Проверьте, открыт ли браузер.";
inline constexpr const char* kNoDescriptionText = "Расширение вернуло ошибку без описания";
// "Браузер не ответил за {} секунд", whole seconds of the call's time-out, the word agreeing with
// the count ("1 секунду", "3 секунды").
std::string no_answer_text(std::chrono::milliseconds timeout);

// A received line longer than this ends its connection: a peer cannot make the reader hold an
// unbounded buffer.
inline constexpr std::size_t kMaxLineBytes = 64u << 20;
// Connections held at once (each has a reader thread); a relay is one per browser, so more than this
// is someone knocking: a newcomer then pushes out the oldest of the replaced connections.
inline constexpr int kMaxConnections = 16;
// A hello longer than this keeps only its "event" and a "browser" of at most kMaxBrowserKeyBytes:
// it is held for the connection's life and goes out in every status record.
inline constexpr std::size_t kMaxHelloBytes = 16u << 10;
inline constexpr std::size_t kMaxBrowserKeyBytes = 64;

// ---- the wire ----

// Writes one text followed by "\n", whole; the I/O error's text on failure.
using Writer = std::function<std::expected<void, std::string>(std::string_view text)>;

struct Connection {
  std::optional<json> hello;
  Writer writer;
  std::uint64_t serial = 0;
};

// A one-shot reply channel: the reader puts the reply in, or closes it when the connection ends.
struct ReplyChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<json> reply;
  bool closed = false;
  void send(json value);
  void close();
  // The reply, or nothing when the time passed or the channel closed first.
  std::optional<json> wait_for(std::chrono::milliseconds timeout);
};

struct Slot {
  std::mutex mutex;
  std::optional<Connection> current;
};

struct Pending {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplyChannel>> calls;
};

std::uint64_t attach(Slot& slot, std::atomic<std::uint64_t>& counter, Writer writer);
void detach(std::uint64_t serial, Slot& slot, Pending& pending);
void handle_line(std::string_view line, std::uint64_t serial, Slot& slot, Pending& pending);

// The socket's path under the data root (its folder made 0700 when missing), or nothing.
std::optional<std::filesystem::path> socket_path();

class BridgeState : public std::enable_shared_from_this<BridgeState> {
 public:
  // `new`: no connection, nothing pending, both counters at 0.
  static std::shared_ptr<BridgeState> create();
  ~BridgeState();

  // Opens the listener and starts the accept thread; failures go to standard error and leave the
  // bridge without a listener (every call then fails as not connected). While another process holds
  // the bridge's lock, it waits on its own thread and listens once that process has gone.
  void start();

  std::expected<json, std::string> call_with_timeout(std::string_view action, const json& args,
                                                     std::chrono::milliseconds timeout);
  // The status record (never fails).
  json status();

  // How long the whole write of one request may take on a relay that reads slowly or not at all;
  // past it the call fails with the broken-channel text and the connection is dropped. Set before
  // `start`.
  std::chrono::milliseconds send_timeout{10000};

  // For tests and diagnostics.
  std::size_t pending_count();
  bool listening() const { return listener_ >= 0; }

 private:
  struct Shared {
    Slot slot;
    Pending pending;
    std::atomic<std::uint64_t> connection_counter{0};
    std::mutex live_mutex;
    std::map<std::uint64_t, int> live;  // serial → read descriptor of each connection whose reader runs
  };
  BridgeState() = default;
  void listen_at(const std::filesystem::path& path);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex next_id_mutex_;
  std::uint64_t next_id_ = 0;
  std::atomic<int> listener_{-1};
  int lock_ = -1;  // bridge.lock, held while this state listens
  std::atomic<bool> waiting_{false};  // waiting for another process to leave the lock
};

// ---- native-messaging hosts ----

enum class Family { Chromium, Gecko };
std::string_view family_text(Family family);

struct BrowserDir {
  std::string label;
  std::filesystem::path profile;
  Family family;
};
// The twelve known browsers in their fixed order; empty when the home folder is unknown. Opera GX
// and Arc have no Linux build: their folders are never present.
std::vector<BrowserDir> browser_dirs();
std::filesystem::path manifest_path(const BrowserDir& dir);

struct BrowserTarget {
  std::string label;
  bool present = false;
  bool manifest_installed = false;
  std::string engine;
};
json to_json(const BrowserTarget& target);
std::vector<BrowserTarget> installed_browsers();

// The manifest object, and its bytes as written (2-space indent, sorted keys, no final newline).
json host_manifest(Family family, const std::filesystem::path& relay);
std::string manifest_text(Family family, const std::filesystem::path& relay);

// The relay program beside the executable (or, in development builds, in the build tree).
std::expected<std::filesystem::path, std::string> find_relay();
std::expected<json, std::string> install_manifests();
// With the relay's path given (tests, and install_manifests itself).
std::expected<json, std::string> install_manifests_with(const std::filesystem::path& relay);

std::expected<json, std::string> bridge_install(BridgeState& state);
std::expected<json, std::string> bridge_tabs(BridgeState& state);

// bridge_status, bridge_install, bridge_tabs.
void register_commands(ipc::Router& router);

}  // namespace velora_lib::bridge

namespace velora_lib::browser_connect {
// The tool connect_browser: the connected browser's key, or the text that says connecting from the
// chat exists only on another platform. The arguments and the guard are not read here.
std::expected<nlohmann::json, std::string> connect(bridge::BridgeState& bridge, const nlohmann::json& args,
                                                   const void* guard = nullptr);
}  // namespace velora_lib::browser_connect
