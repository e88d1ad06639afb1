#include "velora_lib/voice.hpp"

#include <future>
#include <utility>

#include <fmt/format.h>

#include "velora_base/base64.hpp"
#include "velora_lib/state.hpp"

namespace velora_lib::voice {

using backend::BackendError;
using nlohmann::json;

// ---- the queue of one session ----

struct Sender::Queue {
  std::mutex mutex;
  std::optional<websocket::Connection> connection;
  bool ended = false;  // the socket is gone: nothing more can be written
};

Sender::~Sender() {
  // The only sender is gone: what is queued goes out first, then the close frame.
  std::lock_guard lock(queue_->mutex);
  if (!queue_->ended && queue_->connection) queue_->connection->close();
}

bool Sender::send(Outgoing message) const {
  std::lock_guard lock(queue_->mutex);
  if (queue_->ended || !queue_->connection) return false;
  // The socket thread writes in the order of these calls, one frame each.
  if (message.kind == Outgoing::Kind::Audio) {
    queue_->connection->send_binary(std::move(message.bytes));
  } else {
    queue_->connection->send_text(std::move(message.bytes));
  }
  return true;
}

std::expected<std::string, BackendError> header_value(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return std::unexpected(BackendError::make("bad_request", "Некорректный заголовок авторизации", 0));
    }
  }
  return std::string(text);
}

// ---- the state ----

VoiceState::VoiceState()
    : VoiceState(Options{events::emit_all, nullptr,
                         [] { return state::app().try_get<backend::BackendState>(); }}) {}

VoiceState::VoiceState(Options options) : options_(std::move(options)) {}

std::uint64_t VoiceState::install(std::unique_ptr<Sender> sender) {
  std::uint64_t id = next_session_id_.fetch_add(1) + 1;
  std::unique_ptr<Sender> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(sender_);
    sender_ = std::move(sender);
    session_id_ = id;
  }
  return id;  // `old` goes here, outside the lock: its queue closes without a cancel
}

bool VoiceState::send(Outgoing message) {
  std::lock_guard lock(mutex_);
  if (!sender_) return false;
  return sender_->send(std::move(message));
}

void VoiceState::clear_if(std::uint64_t session_id) {
  std::unique_ptr<Sender> gone;
  std::lock_guard lock(mutex_);
  if (sender_ && session_id_ == session_id) gone = std::move(sender_);
}

bool VoiceState::session_open() const {
  std::lock_guard lock(mutex_);
  return sender_ != nullptr;
}

std::unique_ptr<Sender> VoiceState::take() {
  std::lock_guard lock(mutex_);
  return std::move(sender_);
}

std::shared_ptr<websocket::Cancel> VoiceState::begin_connecting() {
  auto mine = std::make_shared<websocket::Cancel>();
  std::shared_ptr<websocket::Cancel> older;
  {
    std::lock_guard lock(mutex_);
    older = std::exchange(connecting_, mine);
  }
  if (older) older->trigger();
  return mine;
}

std::shared_ptr<websocket::Cancel> VoiceState::take_connecting() {
  std::lock_guard lock(mutex_);
  return std::move(connecting_);
}

void VoiceState::end_connecting(const websocket::Cancel& cancel) {
  std::lock_guard lock(mutex_);
  if (connecting_.get() == &cancel) connecting_.reset();
}

std::optional<std::uint64_t> VoiceState::install_if_current(std::unique_ptr<Sender>& sender,
                                                            const websocket::Cancel& cancel) {
  std::unique_ptr<Sender> old;
  std::lock_guard lock(mutex_);
  // Checked under the lock that a stop takes the start out under: a stop either comes before and
  // the session is never installed, or after and finds it open.
  if (connecting_.get() != &cancel || cancel.triggered()) return std::nullopt;
  connecting_.reset();
  old = std::move(sender_);
  sender_ = std::move(sender);
  session_id_ = next_session_id_.fetch_add(1) + 1;
  return session_id_;
}

namespace {

// A start still connecting is ended: its handshake fails at once and it answers as stopped.
void stop_connecting(VoiceState& state) {
  if (auto connecting = state.take_connecting()) connecting->trigger();
}

BackendError stopped() { return BackendError::make(kStoppedCode, kStoppedMessage, 0); }

}  // namespace

void voice_cancel(VoiceState& state) {
  stop_connecting(state);
  auto sender = state.take();
  if (!sender) return;
  sender->send(Outgoing{Outgoing::Kind::Text, std::string(kCancelText)});
}

namespace {

// What the socket thread and the installing call share about one session.
struct Session {
  std::mutex mutex;
  std::uint64_t id = 0;  // 0 until installed
  bool ended = false;
  bool abandoned = false;  // stopped before it was installed: the page never had it
};

}  // namespace

void voice_start_async(const std::shared_ptr<VoiceState>& state, Started done, std::string session_name) {
  voice_cancel(*state);
  auto cancel = state->begin_connecting();
  // Every way out before the session is installed lets the start go from the state, and a stop
  // that came meanwhile is told as such whatever else went wrong.
  auto fail = [state, cancel, &done](BackendError error) {
    state->end_connecting(*cancel);
    done(std::unexpected(cancel->triggered() ? stopped() : std::move(error)));
  };
  const auto& options = state->options();
  auto client = options.backend ? options.backend() : nullptr;
  if (!client) {
    fail(BackendError::make("unauthorized", backend::kNoSessionMessage, 401));
    return;
  }
  auto connection = client->voice_connection([cancel] { return cancel->triggered(); });
  if (!connection || cancel->triggered()) {
    fail(connection ? stopped() : connection.error());
    return;
  }

  websocket::ConnectOptions open;
  open.url = connection->url;
  open.limit = options.handshake_limit;
  open.cancel = cancel;
  // Lower-case names; no language header on this socket.
  const std::pair<const char*, std::string> headers[] = {{"authorization", "Bearer " + connection->token},
                                                          {"x-device-id", connection->device_id},
                                                          {"x-app-version", connection->app_version}};
  for (const auto& [name, raw] : headers) {
    auto value = header_value(raw);
    if (!value) {
      fail(value.error());
      return;
    }
    open.headers.emplace_back(name, std::move(*value));
  }

  auto queue = std::make_shared<Sender::Queue>();
  auto session = std::make_shared<Session>();
  std::weak_ptr<VoiceState> weak = state;
  events::Emit emit = options.emit;
  // The session's own name replaces whatever the service put there: a page must be able to trust it.
  auto named = [name = std::move(session_name)](json value) {
    if (!name.empty() && value.is_object()) value["session"] = name;
    return value;
  };
  websocket::Handlers handlers;
  handlers.on_text = [emit, named](std::string text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return;
    if (emit) emit(kMessageEvent, named(std::move(value)));
  };
  handlers.on_closed = [emit, named, weak, queue, session] {
    {
      std::lock_guard lock(queue->mutex);
      queue->ended = true;
    }
    std::uint64_t id = 0;
    bool abandoned = false;
    {
      std::lock_guard lock(session->mutex);
      session->ended = true;
      id = session->id;
      abandoned = session->abandoned;
    }
    if (auto s = weak.lock(); s && id != 0) s->clear_if(id);
    if (emit && !abandoned) emit(kMessageEvent, named(json{{"type", "disconnected"}}));
  };

  // The compiled-in roots are loaded on the first dictation, not at start-up.
  auto roots = options.roots ? options.roots : websocket::Roots::standard();
  websocket::connect_async(roots, std::move(open), std::move(handlers),
                           [state, queue, session, cancel, done = std::move(done)](
                               std::expected<websocket::Connection, websocket::ConnectError> opened) {
    if (!opened) {
      state->end_connecting(*cancel);
      if (cancel->triggered()) {
        done(std::unexpected(stopped()));
      } else if (opened.error().kind == websocket::Failure::BadAddress) {
        done(std::unexpected(
            BackendError::make("bad_request", fmt::format("Плохой адрес прокси: {}", opened.error().text), 0)));
      } else {
        // The backend answered (it gave the address): it is the speech service that could not be
        // reached, and the page says so rather than blaming the backend.
        auto error = BackendError::make("network_unavailable",
                                        fmt::format("Нет связи с распознаванием: {}", opened.error().text), 0);
        error.details = json{{"reason", "speech_unreachable"}};
        done(std::unexpected(std::move(error)));
      }
      return;
    }
    {
      std::lock_guard lock(queue->mutex);
      queue->connection = *opened;
    }
    auto sender = std::make_unique<Sender>(queue);
    auto id = state->install_if_current(sender, *cancel);
    if (!id) {
      // Stopped while the handshake finished: the socket is closed again (the sender's end), and
      // as the page never had this session it hears nothing of its end.
      {
        std::lock_guard lock(session->mutex);
        session->abandoned = true;
      }
      sender.reset();
      state->end_connecting(*cancel);
      done(std::unexpected(stopped()));
      return;
    }
    bool ended_already = false;
    {
      std::lock_guard lock(session->mutex);
      session->id = *id;
      ended_already = session->ended;
    }
    // The service may have closed before the session was installed: its end is already announced.
    if (ended_already) state->clear_if(*id);
    done({});
  });
}

std::expected<void, BackendError> voice_start(const std::shared_ptr<VoiceState>& state, std::string session) {
  auto result = std::make_shared<std::promise<std::expected<void, BackendError>>>();
  auto future = result->get_future();
  voice_start_async(
      state, [result](std::expected<void, BackendError> r) { result->set_value(std::move(r)); }, std::move(session));
  return future.get();
}

void voice_audio(VoiceState& state, std::string_view chunk) {
  auto bytes = velora_base::base64::decode(chunk);
  if (!bytes) return;
  state.send(Outgoing{Outgoing::Kind::Audio, std::move(*bytes)});
}

void voice_stop(VoiceState& state) {
  stop_connecting(state);
  state.send(Outgoing{Outgoing::Kind::Text, std::string(kStopText)});
}

void register_commands(ipc::Router& router) {
  // Answered when the socket is open or has failed: a speech service that is slow to answer holds
  // no worker of the run time while the pages wait.
  router.handle_deferred(
      "voice_start",
      [](const ipc::Call& call, ipc::Responder responder) {
        const auto& session = call.args["session"];
        voice_start_async(
            call.states.get<VoiceState>(),
            [responder](std::expected<void, BackendError> r) {
              if (r) responder.resolve(nullptr);
              else responder.reject(r.error().to_json());
            },
            session.is_string() ? session.get<std::string>() : std::string());
      },
      {ipc::needs<VoiceState>("state"), ipc::needs<backend::BackendState>("backend")});
  router.handle(
      "voice_audio",
      [](const ipc::Call& call) -> ipc::Result {
        voice_audio(*call.states.get<VoiceState>(), call.args["chunk"].get_ref<const std::string&>());
        return nullptr;
      },
      {ipc::needs<VoiceState>("state")});
  router.handle(
      "voice_stop",
      [](const ipc::Call& call) -> ipc::Result {
        voice_stop(*call.states.get<VoiceState>());
        return nullptr;
      },
      {ipc::needs<VoiceState>("state")});
  router.handle(
      "voice_cancel",
      [](const ipc::Call& call) -> ipc::Result {
        voice_cancel(*call.states.get<VoiceState>());
        return nullptr;
      },
      {ipc::needs<VoiceState>("state")});
}

}  // namespace velora_lib::voice
