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

bool write_message(int fd, std::string_view header, std::string_view body) {
  if (header.size() + body.size() > kMaxMessage) return false;
  unsigned char lengths[8];
  for (int i = 0; i < 4; ++i) {
    lengths[i] = static_cast<unsigned char>((header.size() >> (8 * i)) & 0xFF);
    lengths[4 + i] = static_cast<unsigned char>((body.size() >> (8 * i)) & 0xFF);
  }
  iovec pieces[3] = {{lengths, sizeof lengths},
                     {const_cast<char*>(header.data()), header.size()},
                     {const_cast<char*>(body.data()), body.size()}};
  return send_all(fd, pieces, body.empty() ? 2 : 3);
}

Read read_message(int fd, nlohmann::ordered_json& header, std::string& body, Clock::time_point deadline,
                  const std::function<bool()>& stop) {
  unsigned char lengths[8];
  if (auto r = receive(fd, reinterpret_cast<char*>(lengths), sizeof lengths, deadline, stop); r != Read::ok) return r;
  std::uint64_t header_size = 0, body_size = 0;
  for (int i = 0; i < 4; ++i) {
    header_size |= static_cast<std::uint64_t>(lengths[i]) << (8 * i);
    body_size |= static_cast<std::uint64_t>(lengths[4 + i]) << (8 * i);
  }
  if (header_size == 0 || header_size + body_size > kMaxMessage) return Read::closed;
  std::string text(header_size, '\0');
  if (auto r = receive(fd, text.data(), text.size(), deadline, stop); r != Read::ok) return r;
  header = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!header.is_object()) return Read::closed;
  body.assign(body_size, '\0');
  if (auto r = receive(fd, body.data(), body.size(), deadline, stop); r != Read::ok) return r;
  return Read::ok;
}

}  // namespace velora_tools::reader_worker::channel
