#include "velora_lib/bridge.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "velora_lib/backend.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/documents.hpp"

namespace velora_lib::bridge {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The write handle of a connection: closed when the last writer copy goes.
struct WriteHandle {
  int fd = -1;
  ~WriteHandle() {
    if (fd >= 0) ::close(fd);
  }
};

Writer make_writer(int fd) {
  auto handle = std::make_shared<WriteHandle>();
  handle->fd = fd;
  return [handle](std::string_view text) -> std::expected<void, std::string> {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::send(handle->fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = n < 0 ? errno : EPIPE;
        // Half a line may have gone out: the channel cannot be trusted after this, so its reader
        // ends too and the relay sees the close.
        ::shutdown(handle->fd, SHUT_RDWR);
        if (err == EAGAIN || err == EWOULDBLOCK) return std::unexpected(std::string("send timed out"));
        return std::unexpected(errno_text(err));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
}

void reader_loop(Slot& slot, Pending& pending, std::uint64_t serial, int fd) {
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
  ::close(fd);
  detach(serial, slot, pending);
}

}  // namespace

std::string no_answer_text(std::chrono::milliseconds timeout) {
  return fmt::format("Браузер не ответил за {} секунд", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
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
  if (listener_.load() >= 0) return;
  auto path = socket_path();
  if (!path) {
    std::fputs("bridge: не удалось определить каталог для сокета\n", stderr);
    return;
  }
  // A second launch of the program runs this too before it learns that it is the second and
  // quits: removing the socket then would cut the running program off from the browser. The lock
  // is held for the life of the process, so only a file left by a dead run is ever removed.
  {
    int lock = ::open((path->parent_path() / "bridge.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      std::fputs(fmt::format("bridge: {} уже слушает другой запуск программы\n", path->string()).c_str(), stderr);
      return;
    }
    lock_ = lock;
  }
  std::error_code ec;
  fs::remove(*path, ec);
  fs::create_directories(path->parent_path(), ec);
  ::chmod(path->parent_path().c_str(), 0700);

  auto fail = [&](int err) { std::fputs(fmt::format("bridge: не удалось слушать {}: {}\n", path->string(), errno_text(err)).c_str(), stderr); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path->native();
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
      if (shared->live_connections.load() >= kMaxConnections) {
        ::close(conn);
        continue;
      }
      ++shared->live_connections;
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(send_timeout.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((send_timeout.count() % 1000) * 1000);
      ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      int write_fd = ::fcntl(conn, F_DUPFD_CLOEXEC, 0);
      if (write_fd < 0) {
        ::close(conn);
        --shared->live_connections;
        continue;
      }
      std::uint64_t serial = attach(shared->slot, shared->connection_counter, make_writer(write_fd));
      try {
        std::thread([shared, serial, conn] {
          reader_loop(shared->slot, shared->pending, serial, conn);
          --shared->live_connections;
        }).detach();
      } catch (const std::system_error&) {
        ::close(conn);
        detach(serial, shared->slot, shared->pending);
        --shared->live_connections;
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
  {
    std::optional<Connection> dropped;
    std::lock_guard lock(slot.mutex);
    if (!slot.current) {
      forget();
      return std::unexpected(std::string(kNotConnectedText));
    }
    if (auto written = slot.current->writer(text); !written) {
      dropped = std::move(slot.current);
      slot.current.reset();
      forget();
      return std::unexpected(std::string(kBrokenChannelText));
    }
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
  std::lock_guard lock(shared_->slot.mutex);
  json out = json::object();
  const auto& current = shared_->slot.current;
  out["connected"] = current.has_value();
  out["extension"] = current && current->hello ? *current->hello : json(nullptr);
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
