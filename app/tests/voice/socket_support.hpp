#pragma once
// Shared pieces of the socket suites: a test certificate authority made with openssl, a recorder
// of the events a service emits, and a loopback peer that accepts and then says little or nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/websocket.hpp"

namespace velora_test {

// A CA and two server certificates it signed: one for 127.0.0.1, one for another host.
struct TestCa {
  std::filesystem::path dir;
  std::string ca_pem;
  std::string server_cert, server_key;  // 127.0.0.1
  std::string other_cert, other_key;    // other.example
  bool ok = false;

  explicit TestCa(const std::filesystem::path& where) : dir(where) {
    std::filesystem::create_directories(dir);
    auto d = dir.string();
    auto key = [&](const std::string& name) {
      return "openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/" + name + ".key 2>/dev/null";
    };
    auto leaf = [&](const std::string& name, const std::string& san) {
      return key(name) + " && openssl req -new -key " + d + "/" + name + ".key -subj /CN=" + name + " -out " + d + "/" +
             name + ".csr 2>/dev/null && printf 'subjectAltName=" + san + "\\n' > " + d + "/" + name +
             ".ext && openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name +
             ".pem 2>/dev/null";
    };
    std::string cmd = key("ca") + " && openssl req -x509 -new -key " + d + "/ca.key -subj /CN=velora-test-ca -days 2 " +
                      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out " +
                      d + "/ca.pem 2>/dev/null && " + leaf("server", "IP:127.0.0.1") + " && " +
                      leaf("other", "DNS:other.example");
    ok = std::system(cmd.c_str()) == 0;
    std::ifstream in(dir / "ca.pem");
    std::stringstream s;
    s << in.rdbuf();
    ca_pem = s.str();
    server_cert = (dir / "server.pem").string();
    server_key = (dir / "server.key").string();
    other_cert = (dir / "other.pem").string();
    other_key = (dir / "other.key").string();
  }
};

// Events a service emitted. Its record outlives the recorder: a socket thread may still report the
// end of a connection after the test that opened it has finished.
class Recorder {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::chrono::steady_clock::time_point at;
  };
  std::function<void(const std::string&, const nlohmann::json&)> emit() {
    return [shared = shared_](const std::string& event, const nlohmann::json& payload) {
      std::lock_guard lock(shared->mutex);
      shared->events.push_back({event, payload, std::chrono::steady_clock::now()});
    };
  }
  std::vector<Event> events() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->events;
  }
  std::vector<Event> matching(const std::string& name, const nlohmann::json& payload) const {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == name && e.payload == payload) out.push_back(e);
    }
    return out;
  }
  std::size_t count(const std::string& name, const nlohmann::json& payload) const {
    return matching(name, payload).size();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<Event> events;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A listening socket on 127.0.0.1 at a port the system picks; `port` gets that port.
inline int loopback_listener(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A listener on 127.0.0.1 that hands each connection to `behave` (which may read the request,
// trickle, or say nothing) and then holds it until the client closes it. `accepted` counts the
// connections taken, `closed` those the client has let go.
class QuietPeer {
 public:
  explicit QuietPeer(std::function<void(int fd)> behave = {}) : shared_(std::make_shared<Shared>()) {
    shared_->behave = std::move(behave);
    fd_ = loopback_listener(64, port_);
    // Detached: a connection the client never lets go must not hold the suite at its end.
    std::thread([fd = fd_, shared = shared_] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ++shared->accepted;
        std::thread([c, shared] {
          if (shared->behave) shared->behave(c);
          char ch;
          while (::read(c, &ch, 1) > 0) {
          }
          ++shared->closed;
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  ~QuietPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  QuietPeer(const QuietPeer&) = delete;
  QuietPeer& operator=(const QuietPeer&) = delete;
  int port() const { return port_; }
  int accepted() const { return shared_->accepted; }
  int closed() const { return shared_->closed; }

 private:
  struct Shared {
    std::function<void(int)> behave;
    std::atomic<int> accepted{0};
    std::atomic<int> closed{0};
  };
  std::shared_ptr<Shared> shared_;
  int fd_ = -1;
  int port_ = 0;
};

// A service that answers as late as the test likes: a listener on 127.0.0.1 that holds each
// connection unanswered until `release`, then relays it both ways to `target_port` until either
// side ends. `accepted` counts the connections taken, `finished` those relayed to their end.
class HeldRelay {
 public:
  explicit HeldRelay(int target_port) : shared_(std::make_shared<Shared>()) {
    shared_->target_port = target_port;
    fd_ = loopback_listener(16, port_);
    std::thread([fd = fd_, shared = shared_] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ++shared->accepted;
        std::thread([c, shared] {
          {
            std::unique_lock lock(shared->mutex);
            shared->go.wait(lock, [&] { return shared->released; });
          }
          relay(c, shared->target_port);
          ++shared->finished;
        }).detach();
      }
    }).detach();
  }
  ~HeldRelay() {
    release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  HeldRelay(const HeldRelay&) = delete;
  HeldRelay& operator=(const HeldRelay&) = delete;
  int port() const { return port_; }
  int accepted() const { return shared_->accepted; }
  int finished() const { return shared_->finished; }
  void release() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->released = true;
    }
    shared_->go.notify_all();
  }

 private:
  static void relay(int client, int target_port) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(target_port));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char buffer[16384];
      for (bool open = true; open;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) break;
        for (int i = 0; i < 2 && open; ++i) {
          if (!fds[i].revents) continue;
          const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
          open = n > 0 && ::write(fds[1 - i].fd, buffer, static_cast<std::size_t>(n)) == n;
        }
      }
    }
    ::close(server);
    ::close(client);
  }
  struct Shared {
    int target_port = 0;
    std::mutex mutex;
    std::condition_variable go;
    bool released = false;
    std::atomic<int> accepted{0};
    std::atomic<int> finished{0};
  };
  std::shared_ptr<Shared> shared_;
  int fd_ = -1;
  int port_ = 0;
};

// Everything the socket thread had queued before this call has run.
inline void socket_barrier() {
  std::promise<void> done;
  velora_lib::websocket::post([&] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace velora_test
