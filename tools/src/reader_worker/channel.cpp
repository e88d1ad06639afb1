#include "reader_worker/channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace velora_tools::reader_worker::channel {

namespace {

// At most this many descriptors go with one message: the held folders of a guard.
constexpr std::size_t kMaxFds = 64;

// Sends the pieces in order, however the socket takes them, the descriptors with the first bytes;
// never raises SIGPIPE.
bool send_all(int fd, iovec* pieces, int count, const std::vector<int>& fds) {
  if (fds.size() > kMaxFds) return false;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  bool fds_sent = fds.empty();
  while (count > 0) {
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    if (!fds_sent) {
      std::memset(control, 0, sizeof control);
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n > 0) fds_sent = true;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return true;
}

// One read of the socket, descriptors that come with it kept in `fds` (or closed).
ssize_t receive_some(int fd, char* into, std::size_t size, std::vector<int>* fds) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  iovec piece{into, size};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (fds) fds->push_back(got);
      else ::close(got);
    }
  }
  return n;
}

// Reads exactly `size` bytes, waiting until the deadline.
Read receive(int fd, char* into, std::size_t size, Clock::time_point deadline, const std::function<bool()>& stop,
             std::vector<int>* fds) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = receive_some(fd, into + done, size - done, fds);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Read::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Read::closed;
    const auto now = Clock::now();
    if (now >= deadline) return Read::timed_out;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    if (stop) wait = std::min(wait, std::chrono::milliseconds(100));
    pollfd p{fd, POLLIN, 0};
    const int waited = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), 1 << 30)));
    if (waited < 0 && errno != EINTR) return Read::closed;
    // Asked only when nothing came for a while: an answer that comes at once costs no question.
    if (waited == 0 && stop && stop()) return Read::stopped;
  }
  return Read::ok;
}

}  // namespace

bool write_message(int fd, std::string_view header, std::string_view body, const std::vector<int>& fds) {
  if (header.size() + body.size() > kMaxMessage) return false;
  unsigned char lengths[8];
  for (int i = 0; i < 4; ++i) {
    lengths[i] = static_cast<unsigned char>((header.size() >> (8 * i)) & 0xFF);
    lengths[4 + i] = static_cast<unsigned char>((body.size() >> (8 * i)) & 0xFF);
  }
  iovec pieces[3] = {{lengths, sizeof lengths},
                     {const_cast<char*>(header.data()), header.size()},
                     {const_cast<char*>(body.data()), body.size()}};
  return send_all(fd, pieces, body.empty() ? 2 : 3, fds);
}

Read read_message(int fd, nlohmann::ordered_json& header, std::string& body, Clock::time_point deadline,
                  const std::function<bool()>& stop, std::vector<int>* fds) {
  unsigned char lengths[8];
  if (auto r = receive(fd, reinterpret_cast<char*>(lengths), sizeof lengths, deadline, stop, fds); r != Read::ok) return r;
  std::uint64_t header_size = 0, body_size = 0;
  for (int i = 0; i < 4; ++i) {
    header_size |= static_cast<std::uint64_t>(lengths[i]) << (8 * i);
    body_size |= static_cast<std::uint64_t>(lengths[4 + i]) << (8 * i);
  }
  if (header_size == 0 || header_size + body_size > kMaxMessage) return Read::closed;
  std::string text(header_size, '\0');
  if (auto r = receive(fd, text.data(), text.size(), deadline, stop, fds); r != Read::ok) return r;
  header = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!header.is_object()) return Read::closed;
  body.assign(body_size, '\0');
  if (auto r = receive(fd, body.data(), body.size(), deadline, stop, fds); r != Read::ok) return r;
  return Read::ok;
}

}  // namespace velora_tools::reader_worker::channel
