// The phone relay socket. Nothing but doorbells travels on it: a text frame means "look into the
// inbox", and the pages fetch the commands through the backend API themselves.

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "velora_lib/i18n.hpp"
#include "velora_lib/remote.hpp"
#include "velora_lib/state.hpp"
#include "velora_lib/voice.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::remote {

using backend::BackendError;
using nlohmann::json;
namespace trace = velora_tools::trace;

StopNotifier::Token StopNotifier::subscribe(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  return waiters_.insert(waiters_.end(), std::move(wake));
}

void StopNotifier::unsubscribe(Token token) {
  std::lock_guard lock(mutex_);
  waiters_.erase(token);
}

void StopNotifier::notify_waiters() {
  std::lock_guard lock(mutex_);
  for (auto& wake : waiters_) wake();
}

RemoteSocketState::RemoteSocketState()
    : RemoteSocketState(Options{events::emit_all, nullptr,
                                [] { return state::app().try_get<backend::BackendState>(); },
                                [] { return std::string(i18n::current() == i18n::Language::English ? "en" : "ru"); },
                                Timings{}}) {}

RemoteSocketState::RemoteSocketState(Options options) : options_(std::move(options)) {}

std::expected<std::string, BackendError> header_value(std::string_view text) { return voice::header_value(text); }

namespace {

void emit(const RemoteSocketState& state, const char* event, json payload) {
  if (state.options().emit) state.options().emit(event, payload);
}

void emit_connected(const RemoteSocketState& state, bool connected) {
  emit(state, kSocketEvent, json{{"connected", connected}});
}

// What one open connection tells its task, in order.
struct Inbox {
  enum class Event { Text, Closed, Stop };
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Event> events;

  void push(Event e) {
    {
      std::lock_guard lock(mutex);
      // A doorbell behind one not yet taken adds nothing: the queue never grows with them.
      if (e == Event::Text && !events.empty() && events.back() == Event::Text) return;
      events.push_back(e);
    }
    cv.notify_all();
  }
};

std::expected<websocket::Connection, BackendError> connect(const RemoteSocketState& state,
                                                           const backend::VoiceConnection& target,
                                                           const std::shared_ptr<Inbox>& inbox,
                                                           std::shared_ptr<websocket::Cancel> cancel) {
  const auto& options = state.options();
  websocket::ConnectOptions open;
  open.url = target.url;
  open.ping_seconds = options.timings.ping_seconds;
  open.tcp_keepalive = true;
  open.limit = options.timings.handshake;
  open.cancel = std::move(cancel);
  const std::pair<const char*, std::string> headers[] = {
      {"authorization", "Bearer " + target.token},
      {"x-device-id", target.device_id},
      {"x-app-version", target.app_version},
      {"x-velora-locale", options.locale ? options.locale() : std::string("ru")}};
  for (const auto& [name, raw] : headers) {
    auto value = header_value(raw);
    if (!value) return std::unexpected(value.error());
    open.headers.emplace_back(name, std::move(*value));
  }
  websocket::Handlers handlers;
  handlers.on_text = [inbox](std::string) { inbox->push(Inbox::Event::Text); };
  handlers.on_closed = [inbox] { inbox->push(Inbox::Event::Closed); };
  auto roots = options.roots ? options.roots : websocket::Roots::standard();
  auto opened = websocket::connect(roots, open, std::move(handlers));
  if (!opened) {
    if (opened.error().kind == websocket::Failure::BadAddress) {
      return std::unexpected(
          BackendError::make("bad_request", fmt::format("Плохой адрес сокета: {}", opened.error().text), 0));
    }
    return std::unexpected(
        BackendError::make("network_unavailable", fmt::format("Нет связи с сокетом: {}", opened.error().text), 0));
  }
  return *opened;
}

enum class End { Reopen, Lost, Stopped };

End serve(RemoteSocketState& state, std::uint64_t generation, const websocket::Connection& socket,
          const std::shared_ptr<Inbox>& inbox) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + state.options().timings.reopen;
  const auto spacing = state.options().timings.ring_spacing;
  auto token = state.stop.subscribe([inbox] { inbox->push(Inbox::Event::Stop); });
  // Doorbells are rung at most once per spacing: one that comes sooner waits for its turn, and
  // every other that comes meanwhile joins it.
  std::optional<Clock::time_point> last_ring;
  std::optional<Clock::time_point> ring_due;
  auto ring = [&] {
    emit(state, kSignalEvent, json{{"reason", "inbox"}});
    last_ring = Clock::now();
    ring_due.reset();
  };
  End end = End::Lost;
  for (;;) {
    if (state.generation.load() != generation) {
      socket.close();
      end = End::Stopped;
      break;
    }
    std::unique_lock lock(inbox->mutex);
    const auto until = ring_due ? std::min(*ring_due, deadline) : deadline;
    if (!inbox->cv.wait_until(lock, until, [&] { return !inbox->events.empty(); })) {
      lock.unlock();
      if (ring_due && Clock::now() >= *ring_due) {
        ring();
        continue;
      }
      socket.close();
      end = End::Reopen;
      break;
    }
    auto event = inbox->events.front();
    inbox->events.pop_front();
    lock.unlock();
    if (event == Inbox::Event::Text) {
      // Every doorbell rings, also an empty one; its content is not ours to read.
      if (ring_due) continue;
      if (!last_ring || Clock::now() - *last_ring >= spacing) {
        ring();
      } else {
        ring_due = *last_ring + spacing;
      }
    } else if (event == Inbox::Event::Closed) {
      end = End::Lost;
      break;
    } else {
      socket.close();
      end = End::Stopped;
      break;
    }
  }
  // A doorbell still waiting for its turn is rung before the connection goes.
  if (ring_due && end != End::Stopped) ring();
  state.stop.unsubscribe(token);
  return end;
}

// False when the task must end (its generation is stale).
bool wait_retry(RemoteSocketState& state, std::uint64_t generation, std::chrono::milliseconds delay) {
  if (state.generation.load() != generation) return false;
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  auto token = state.stop.subscribe([&] {
    std::lock_guard lock(mutex);
    woken = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, delay, [&] { return woken || state.generation.load() != generation; });
  }
  state.stop.unsubscribe(token);
  return true;
}

}  // namespace

void run(std::shared_ptr<RemoteSocketState> state, std::uint64_t generation) {
  const auto& timings = state->options().timings;
  auto delay = timings.retry_first;
  for (;;) {
    if (state->generation.load() != generation) return;
    auto client = state->options().backend ? state->options().backend() : nullptr;
    std::expected<backend::VoiceConnection, BackendError> target =
        client ? client->remote_socket_connection()
               : std::unexpected(BackendError::make("unauthorized", backend::kNoSessionMessage, 401));
    auto inbox = std::make_shared<Inbox>();
    std::expected<websocket::Connection, BackendError> socket = std::unexpected(BackendError{});
    if (!target) {
      socket = std::unexpected(target.error());
    } else {
      // A start or a stop ends the attempt in flight, the opening handshake included.
      auto cancel = std::make_shared<websocket::Cancel>();
      auto token = state->stop.subscribe([cancel] { cancel->trigger(); });
      if (state->generation.load() != generation) cancel->trigger();
      socket = connect(*state, *target, inbox, cancel);
      state->stop.unsubscribe(token);
      // Retired meanwhile: whoever retired it has said what the pages need to know.
      if (!socket && state->generation.load() != generation) return;
    }
    if (socket) {
      delay = timings.retry_first;
      trace::note("remote", "сокет подключён");
      emit_connected(*state, true);
      emit(*state, kSignalEvent, json{{"reason", "connected"}});
      End end = serve(*state, generation, *socket, inbox);
      emit_connected(*state, false);
      if (end == End::Reopen) continue;
      if (end == End::Stopped) return;
    } else {
      trace::note("remote", fmt::format("сокет не поднялся: {}", socket.error().message));
      emit_connected(*state, false);
    }
    if (!wait_retry(*state, generation, delay)) return;
    delay = std::min(delay * 2, timings.retry_max);
  }
}

void remote_socket_start(const std::shared_ptr<RemoteSocketState>& state) {
  std::uint64_t generation = state->generation.fetch_add(1) + 1;
  state->stop.notify_waiters();
  // The task waits on the network and on its retry timer for hours: a thread of its own, not one
  // of the run time's workers.
  std::thread([state, generation] {
    trace::set_thread_label("remote-socket");
    run(state, generation);
  }).detach();
}

void remote_socket_stop(RemoteSocketState& state) {
  state.generation.fetch_add(1);
  state.stop.notify_waiters();
  emit_connected(state, false);
}

}  // namespace velora_lib::remote
