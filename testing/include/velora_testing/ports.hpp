#pragma once
// Ports for the peers the suites start on 127.0.0.1. A free port is only free when asked: suites run
// side by side, and another one's server can take it before ours binds it, so a peer started on it
// is ready only once it holds the listening socket itself (listens_on); connecting earlier could
// reach a stranger.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace velora_testing {

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`.
inline bool listens_on(pid_t pid, std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  const std::string wanted = fmt::format("0100007F:{:04X}", port);
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (local == wanted && state == "0A") break;
    inode.clear();
  }
  if (inode.empty()) return false;
  const std::string socket = "socket:[" + inode + "]";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec) == socket) return true;
  }
  return false;
}

inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace velora_testing
