#pragma once
// Dictation: one socket to the backend's speech service at a time. The pages send audio chunks
// (base64 of 16-bit PCM) and the two control texts; every JSON text the service sends comes back
// to every window as "voice://message", and {"type":"disconnected"} once the socket has ended.
// A start may name its session: every object message of that session then carries "session" with
// that name, so the pages can tell a late message of an earlier session from their current one's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velora_lib/backend.hpp"
#include "velora_lib/events.hpp"
#include "velora_lib/ipc.hpp"
#include "velora_lib/websocket.hpp"

namespace velora_lib::voice {

inline constexpr const char* kMessageEvent = "voice://message";
inline constexpr std::string_view kStopText = R"({"type":"stop"})";
inline constexpr std::string_view kCancelText = R"({"type":"cancel"})";
// What a start answers when a stop, a cancel or a newer start ended it before its session opened.
inline constexpr const char* kStoppedCode = "cancelled";
inline constexpr const char* kStoppedMessage = "Голосовой ввод остановлен до подключения.";

// One message for the socket. Pings are answered by the socket layer itself.
struct Outgoing {
  enum class Kind { Audio, Text } kind;
  std::string bytes;
};

// The writing end of one session's queue. It is the queue's only sender: dropping it closes the
// queue, and the writer then sends what is still queued and closes the socket.
class Sender {
 public:
  struct Queue;
  explicit Sender(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // False when the writer has ended.
  bool send(Outgoing message) const;

 private:
  std::shared_ptr<Queue> queue_;
};

// A header value of the opening handshake: no byte below 0x20 but tab, no 0x7F.
std::expected<std::string, backend::BackendError> header_value(std::string_view text);

class VoiceState {
 public:
  struct Options {
    events::Emit emit;                                       // "voice://message" to every window
    std::shared_ptr<websocket::Roots> roots;  // whom the speech service's TLS may be; null: the compiled-in roots
    std::function<std::shared_ptr<backend::BackendState>()> backend;  // the client, when managed
    std::chrono::milliseconds handshake_limit = websocket::kHandshakeLimit;  // TCP, TLS and the answer together
  };
  // The program's: events to every window, the compiled-in roots, the managed backend client.
  VoiceState();
  // Test-only.
  explicit VoiceState(Options options);

  std::uint64_t install(std::unique_ptr<Sender> sender);
  // A start's own stop, installed as the one in flight; the start it replaces is stopped.
  std::shared_ptr<websocket::Cancel> begin_connecting();
  // Takes the stop of the start in flight out, if any (the caller triggers it).
  std::shared_ptr<websocket::Cancel> take_connecting();
  // The start of `cancel` has ended without a session: it is no longer the one in flight.
  void end_connecting(const websocket::Cancel& cancel);
  // Installs `sender` as `install` does, but only while the start of `cancel` is still the one in
  // flight and was not stopped; `sender` is left with the caller otherwise.
  std::optional<std::uint64_t> install_if_current(std::unique_ptr<Sender>& sender, const websocket::Cancel& cancel);
  bool send(Outgoing message);
  void clear_if(std::uint64_t session_id);
  // True while a session's sender is installed (false while `voice_start` is still connecting).
  bool session_open() const;
  // Takes the sender out; `session_id` stays.
  std::unique_ptr<Sender> take();

  const Options& options() const { return options_; }

 private:
  Options options_;
  mutable std::mutex mutex_;
  std::unique_ptr<Sender> sender_;
  std::uint64_t session_id_ = 0;
  std::shared_ptr<websocket::Cancel> connecting_;  // the stop of the start still connecting
  std::atomic<std::uint64_t> next_session_id_{0};
};

// Takes any open session out and sends it {"type":"cancel"} before its queue closes; a start still
// connecting is stopped.
void voice_cancel(VoiceState& state);
using Started = std::function<void(std::expected<void, backend::BackendError> result)>;
// Cancels any open session and stops a start still connecting, asks the backend where the speech
// service is, opens the socket and installs it as the session. Waits on the calling thread for the
// backend only: the socket is opened on the socket thread, and `done` is called there once it is
// open or has failed (on the calling thread when the failure comes before). A `voice_stop`,
// `voice_cancel` or newer start before the session is installed ends the attempt: `done` then
// gets kStoppedCode and no socket is left open. A non-empty `session` is the "session" member of
// every object message of this session.
void voice_start_async(const std::shared_ptr<VoiceState>& state, Started done, std::string session = {});
// The same, waiting for the result.
std::expected<void, backend::BackendError> voice_start(const std::shared_ptr<VoiceState>& state,
                                                       std::string session = {});
// A chunk that is not canonical base64 is dropped.
void voice_audio(VoiceState& state, std::string_view chunk);
// Asks an open session to finish; a start still connecting is stopped instead.
void voice_stop(VoiceState& state);

// voice_start, voice_audio, voice_stop, voice_cancel.
void register_commands(ipc::Router& router);

}  // namespace velora_lib::voice
