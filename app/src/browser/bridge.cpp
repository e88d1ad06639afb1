#include "velora_lib/bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "velora_lib/backend.hpp"
#include "velora_ru_office/words.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::bridge {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The write handle of a connection: closed when the last writer copy goes. Its own lock keeps two
// requests on one connection from interleaving; the connection slot is never held across a write, so
// a relay that reads slowly or not at all holds up only the requests queued on its own connection.
struct WriteHandle {
  int fd = -1;
  std::chrono::milliseconds limit{10000};
  std::mutex mutex;
  bool broken = false;  // under `mutex`: a write failed or ran out of time; nothing more goes out
  ~WriteHandle() {
    if (fd >= 0) ::close(fd);
  }
};

Writer make_writer(int fd, std::chrono::milliseconds limit) {
  auto handle = std::make_shared<WriteHandle>();
  handle->fd = fd;
  handle->limit = limit;
  return [handle](std::string_view text) -> std::expected<void, std::string> {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::lock_guard lock(handle->mutex);
    if (handle->broken) return std::unexpected(std::string("the channel broke on an earlier request"));
    // The whole line has one deadline: a relay that takes a few bytes now and then must not keep a
    // large request (and every request queued behind it) going for minutes.
    const auto deadline = std::chrono::steady_clock::now() + handle->limit;
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
      // Half a line may have gone out: the channel cannot be trusted after this, so its reader
      // ends too and the relay sees the close.
      handle->broken = true;
      ::shutdown(handle->fd, SHUT_RDWR);
      return std::unexpected(std::move(text));
    };
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::send(handle->fd, line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("send timed out");
        pollfd p{handle->fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) return fail(errno_text(errno));
        continue;
      }
      return fail(errno_text(n < 0 ? errno : EPIPE));
    }
    return {};
  };
}

// `gone` runs before the socket is closed: after it nothing may shut the descriptor down, whose
// number the system may give to another file at once.
void reader_loop(Slot& slot, Pending& pending, std::uint64_t serial, int fd, const std::function<void()>& gone) {
  std::string buffer;
  char chunk[8192];
  bool alive = true;
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!velora_tools::documents::is_valid_utf8(line)) return false;
    handle_line(line, serial, slot, pending);
    return true;
  };
  while (alive) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && !buffer.empty()) deliver(buffer);
      break;
    }
    std::size_t scanned = buffer.size();
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t i = scanned; i < buffer.size(); ++i) {
      if (buffer[i] != '\n') continue;
      if (!deliver(std::string_view(buffer).substr(start, i - start))) {
        alive = false;
        break;
      }
      start = i + 1;
    }
    buffer.erase(0, start);
    if (buffer.size() > kMaxLineBytes) alive = false;
  }
  gone();
  ::close(fd);
  detach(serial, slot, pending);
}

}  // namespace

std::string no_answer_text(std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  const auto count = static_cast<std::uint64_t>(std::max<decltype(seconds)>(seconds, 0));
  return fmt::format("Браузер не ответил за {} {}", seconds, velora_ru_office::plural_word(count, "секунду", "секунды", "секунд"));
}

// ---- reply channel ----

void ReplyChannel::send(json value) {
  {
    std::lock_guard lock(mutex);
    if (reply || closed) return;
    reply = std::move(value);
  }
  cv.notify_all();
}

void ReplyChannel::close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  cv.notify_all();
}

std::optional<json> ReplyChannel::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  cv.wait_for(lock, timeout, [&] { return reply.has_value() || closed; });
  if (reply) return std::move(*reply);
  return std::nullopt;
}

// ---- the connection slot ----

std::uint64_t attach(Slot& slot, std::atomic<std::uint64_t>& counter, Writer writer) {
  std::uint64_t serial = counter.fetch_add(1) + 1;
  std::optional<Connection> previous;
  {
    std::lock_guard lock(slot.mutex);
    previous = std::move(slot.current);
    slot.current = Connection{std::nullopt, std::move(writer), serial};
  }
  return serial;
}

void detach(std::uint64_t serial, Slot& slot, Pending& pending) {
  std::optional<Connection> gone;
  std::lock_guard lock(slot.mutex);
  if (!slot.current || slot.current->serial != serial) return;
  gone = std::move(slot.current);
  slot.current.reset();
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplyChannel>> calls;
  {
    std::lock_guard plock(pending.mutex);
    calls.swap(pending.calls);
  }
  for (auto& [id, channel] : calls) channel->close();
}

void handle_line(std::string_view line, std::uint64_t serial, Slot& slot, Pending& pending) {
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return;
  auto event = value.find("event");
  if (event != value.end() && event->is_string() && event->get_ref<const std::string&>() == "hello") {
    // The hello is kept for the connection's life and copied into every status record the page
    // asks for: past the bound only what the page shows of it stays.
    if (line.size() > kMaxHelloBytes) {
      json kept = {{"event", "hello"}};
      auto browser = value.find("browser");
      if (browser != value.end() && browser->is_string() && browser->get_ref<const std::string&>().size() <= kMaxBrowserKeyBytes)
        kept["browser"] = *browser;
      velora_tools::trace::note("bridge", fmt::format("приветствие расширения в {} байт больше {}: оставлено только имя браузера",
                                                      line.size(), kMaxHelloBytes));
      value = std::move(kept);
    }
    std::lock_guard lock(slot.mutex);
    if (slot.current && slot.current->serial == serial) slot.current->hello = std::move(value);
    return;
  }
  auto id = value.find("id");
  if (id == value.end()) return;
  std::uint64_t call_id = 0;
  if (id->is_number_unsigned()) {
    call_id = id->get<std::uint64_t>();
  } else if (id->is_number_integer() && id->get<std::int64_t>() >= 0) {
    call_id = static_cast<std::uint64_t>(id->get<std::int64_t>());
  } else {
    return;
  }
  std::shared_ptr<ReplyChannel> channel;
  {
    std::lock_guard lock(pending.mutex);
    auto it = pending.calls.find(call_id);
    if (it == pending.calls.end()) return;
    channel = std::move(it->second);
    pending.calls.erase(it);
  }
  channel->send(std::move(value));
}

std::optional<fs::path> socket_path() {
  auto folder = velora_tools::app_subdir("bridge");
  if (!folder) return std::nullopt;
  ::chmod(folder->c_str(), 0700);
  return *folder / "bridge.sock";
}

// ---- the state ----

std::shared_ptr<BridgeState> BridgeState::create() { return std::shared_ptr<BridgeState>(new BridgeState()); }

BridgeState::~BridgeState() {
  // Only a test's state ever ends; the accept thread sees the shutdown, closes the listener and
  // leaves.
  int fd = listener_.exchange(-1);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (lock_ >= 0) ::close(lock_);
}

void BridgeState::start() {
  if (listener_.load() >= 0 || waiting_.load()) return;
  auto path = socket_path();
  if (!path) {
    std::fputs("bridge: не удалось определить каталог для сокета\n", stderr);
    return;
  }
  // Another process may hold the place: a launch on its way out, or one that lost the race to be
  // the single instance and has not yet quit. Removing the socket then would cut that process off,
  // so this one waits for the lock (held for the life of a process) and listens once it is free:
  // only a file left by a dead run is ever removed, and the process that stays always listens.
  int lock = ::open((path->parent_path() / "bridge.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    std::fputs(fmt::format("bridge: {} уже слушает другой запуск программы; слушаю, когда он закончится\n",
                           path->string()).c_str(), stderr);
    waiting_.store(true);
    std::weak_ptr<BridgeState> weak = weak_from_this();
    std::thread([weak, lock, where = *path] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto self = weak.lock();
        if (!self) break;
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
          self->lock_ = lock;
          self->listen_at(where);
          self->waiting_.store(false);
          return;
        }
      }
      ::close(lock);
    }).detach();
    return;
  }
  lock_ = lock;
  listen_at(*path);
}

void BridgeState::listen_at(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);

  auto fail = [&](int err) { std::fputs(fmt::format("bridge: не удалось слушать {}: {}\n", path.string(), errno_text(err)).c_str(), stderr); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  if (native.size() >= sizeof addr.sun_path) {
    fail(ENAMETOOLONG);
    return;
  }
  std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail(errno);
    return;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(native.c_str(), 0600) != 0 ||
      ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    fail(err);
    return;
  }
  listener_.store(fd);

  auto shared = shared_;
  auto send_timeout = this->send_timeout;
  std::thread([shared, fd, send_timeout] {
    const uid_t own_uid = ::geteuid();
    for (;;) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINVAL || errno == EBADF) break;  // the listener was shut down
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      // Only the user's own processes may speak for the browser: the socket file's mode says so
      // too, but a peer's credentials are what the kernel vouches for.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != own_uid) {
        ::close(conn);
        continue;
      }
      int write_fd = ::fcntl(conn, F_DUPFD_CLOEXEC, 0);
      if (write_fd < 0) {
        ::close(conn);
        continue;
      }
      std::uint64_t serial = attach(shared->slot, shared->connection_counter, make_writer(write_fd, send_timeout));
      {
        // Each connection costs a reader thread. At the cap the oldest connection that is no longer
        // the current one is pushed out (its reader sees the end of its stream and goes): a process
        // that opens connections and sits on them cannot keep the relay of a browser out.
        std::lock_guard lock(shared->live_mutex);
        if (shared->live.size() >= static_cast<std::size_t>(kMaxConnections)) {
          auto oldest = shared->live.begin();  // the lowest serial: the longest replaced
          ::shutdown(oldest->second, SHUT_RDWR);
          shared->live.erase(oldest);
        }
        shared->live.emplace(serial, conn);
      }
      auto gone = [shared, serial] {
        std::lock_guard lock(shared->live_mutex);
        shared->live.erase(serial);
      };
      try {
        std::thread([shared, serial, conn, gone] {
          reader_loop(shared->slot, shared->pending, serial, conn, gone);
        }).detach();
      } catch (const std::system_error&) {
        gone();
        ::close(conn);
        detach(serial, shared->slot, shared->pending);
      }
    }
    ::close(fd);
  }).detach();
}

std::expected<json, std::string> BridgeState::call_with_timeout(std::string_view action, const json& args,
                                                                std::chrono::milliseconds timeout) {
  std::uint64_t id;
  {
    std::lock_guard lock(next_id_mutex_);
    id = ++next_id_;
  }
  auto channel = std::make_shared<ReplyChannel>();
  Slot& slot = shared_->slot;
  Pending& pending = shared_->pending;
  {
    std::lock_guard lock(pending.mutex);
    pending.calls[id] = channel;
  }
  json request = json::object();
  request["action"] = std::string(action);
  request["args"] = args;
  request["id"] = id;
  const std::string text = compact(request);
  auto forget = [&] {
    std::lock_guard lock(pending.mutex);
    pending.calls.erase(id);
  };
  // The slot is held only to pick the connection: the write itself happens outside it, so the
  // status record, the hello and other connections never wait for a relay that reads slowly.
  Writer writer;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.current) {
      writer = slot.current->writer;
      serial = slot.current->serial;
    }
  }
  if (!writer) {
    forget();
    return std::unexpected(std::string(kNotConnectedText));
  }
  if (auto written = writer(text); !written) {
    std::optional<Connection> dropped;
    {
      std::lock_guard lock(slot.mutex);
      if (slot.current && slot.current->serial == serial) {
        dropped = std::move(slot.current);
        slot.current.reset();
      }
    }
    forget();
    return std::unexpected(std::string(kBrokenChannelText));
  }
  auto reply = channel->wait_for(timeout);
  if (!reply) {
    forget();
    return std::unexpected(no_answer_text(timeout));
  }
  auto ok = reply->find("ok");
  if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
    auto data = reply->find("data");
    return data == reply->end() ? json(nullptr) : *data;
  }
  auto error = reply->find("error");
  if (error != reply->end() && error->is_string()) return std::unexpected(error->get<std::string>());
  return std::unexpected(std::string(kNoDescriptionText));
}

std::size_t BridgeState::pending_count() {
  std::lock_guard lock(shared_->pending.mutex);
  return shared_->pending.calls.size();
}

json BridgeState::status() {
  // A snapshot under the slot lock; the folder checks below take no lock.
  bool connected = false;
  json hello = nullptr;
  {
    std::lock_guard lock(shared_->slot.mutex);
    const auto& current = shared_->slot.current;
    connected = current.has_value();
    if (current && current->hello) hello = *current->hello;
  }
  json out = json::object();
  out["connected"] = connected;
  out["extension"] = std::move(hello);
  out["host_name"] = HOST_NAME;
  out["extension_ids"] = json::array({std::string(CHROMIUM_EXTENSION_IDS[0]), std::string(CHROMIUM_EXTENSION_IDS[1])});
  auto path = socket_path();
  out["channel"] = path ? json(backend::replace_invalid_utf8(path->string())) : json(nullptr);
  json browsers = json::array();
  for (const auto& target : installed_browsers()) browsers.push_back(to_json(target));
  out["browsers"] = std::move(browsers);
  return out;
}

}  // namespace velora_lib::bridge
