#pragma once
// A "tracker" on 127.0.0.1 that never answers: a program that tries to fetch anything from it
// leaves a connection in its queue. `contacted()` takes every waiting connection and says whether
// there was one, so a suite can show that a conversion called nobody.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace velora_testing {

class LoopbackTracker {
 public:
  LoopbackTracker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~LoopbackTracker() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackTracker(const LoopbackTracker&) = delete;
  LoopbackTracker& operator=(const LoopbackTracker&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" followed by `what`.
  std::string url(const std::string& what) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + what; }

  bool contacted() {
    bool any = false;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      any = true;
      ::close(c);
    }
    return any || seen_ ? (seen_ = true) : false;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool seen_ = false;
};

}  // namespace velora_testing
