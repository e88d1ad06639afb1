#include "reader_worker/channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velora_tools::reader_worker::channel {

namespace {

// Sends the pieces in order, however the socket takes them; never raises SIGPIPE.
bool send_all(int fd, iovec* pieces, int count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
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

// Reads exactly `size` bytes, waiting until the deadline.
Read receive(int fd, char* into, std::size_t size, Clock::time_point deadline, const std::function<bool()>& stop) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, into + done, size - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Read::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Read::closed;
    if (stop && stop()) return Read::stopped;
    const auto now = Clock::now();
    if (now >= deadline) return Read::timed_out;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    if (stop) wait = std::min(wait, std::chrono::milliseconds(100));
    pollfd p{fd, POLLIN, 0};
    const int waited = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), 1 << 30)));
    if (waited < 0 && errno != EINTR) return Read::closed;
  }
  return Read::ok;
}

}  // namespace

bool write_message(int fd, std::string_view header, std::string_view body) {
  const std::uint64_t total = header.size() + 1 + body.size();
  if (total > kMaxMessage) return false;
  unsigned char length[4];
  for (int i = 0; i < 4; ++i) length[i] = static_cast<unsigned char>((total >> (8 * i)) & 0xFF);
  char newline = '\n';
  iovec pieces[4] = {{length, sizeof length},
                     {const_cast<char*>(header.data()), header.size()},
                     {&newline, 1},
                     {const_cast<char*>(body.data()), body.size()}};
  return send_all(fd, pieces, body.empty() ? 3 : 4);
}

Read read_message(int fd, nlohmann::ordered_json& header, std::string& body, Clock::time_point deadline,
                  const std::function<bool()>& stop) {
  unsigned char length[4];
  if (auto r = receive(fd, reinterpret_cast<char*>(length), sizeof length, deadline, stop); r != Read::ok) return r;
  std::uint32_t total = 0;
  for (int i = 0; i < 4; ++i) total |= static_cast<std::uint32_t>(length[i]) << (8 * i);
  if (total == 0 || total > kMaxMessage) return Read::closed;
  std::string payload(total, '\0');
  if (auto r = receive(fd, payload.data(), payload.size(), deadline, stop); r != Read::ok) return r;
  const std::size_t line = payload.find('\n');
  if (line == std::string::npos) return Read::closed;
  header = nlohmann::ordered_json::parse(std::string_view(payload).substr(0, line), nullptr, false);
  if (!header.is_object()) return Read::closed;
  payload.erase(0, line + 1);
  body = std::move(payload);
  return Read::ok;
}

}  // namespace velora_tools::reader_worker::channel
