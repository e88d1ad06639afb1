#include "velora_lib/integrations/mail/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "velora_base/text.hpp"

namespace velora_lib::integrations::mail::tls {
namespace {

constexpr std::string_view kEndOfStream = "end of stream: the server closed the connection";
constexpr std::string_view kReset = "connection reset by the server";
constexpr std::string_view kBrokenPipe = "broken pipe: the connection is gone";
constexpr std::string_view kTimedOut = "timed out waiting for the server";

bool is_ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// errno of a failed socket call in the wording the session engine recognises.
std::string errno_text(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      return std::string(kTimedOut);
    case ECONNRESET:
    case ECONNABORTED:
      return std::string(kReset);
    case EPIPE:
      return std::string(kBrokenPipe);
    default:
      return std::strerror(err);
  }
}

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

std::optional<TransportFailure> classify_transport(std::string_view error_text) {
  auto lowered = velora_base::text::ascii_lower(error_text);
  if (lowered.find("end of stream") != std::string::npos) return TransportFailure::EndOfStream;
  if (lowered.find("connection reset") != std::string::npos) return TransportFailure::Reset;
  if (lowered.find("broken pipe") != std::string::npos) return TransportFailure::BrokenPipe;
  if (lowered.find("timed out") != std::string::npos) return TransportFailure::TimedOut;
  return std::nullopt;
}

bool is_deadline(std::string_view error_text) { return error_text.find(kDeadline) != std::string_view::npos; }

bool usable_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (is_ip_literal(std::string(host))) return true;
  if (host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return host.find("..") == std::string_view::npos;
}

struct MailTlsStream::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::chrono::milliseconds read_limit{30'000};
  std::chrono::milliseconds write_limit{30'000};
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Waits until the socket is ready for `events`, at most `limit` and never past the deadline: a
  // server that sends one byte at a time resets no clock here.
  std::expected<void, std::string> wait(short events, std::chrono::milliseconds limit) {
    for (;;) {
      auto wait_ms = limit;
      bool by_deadline = false;
      if (deadline) {
        // Rounded up: a wait cut short by the rounding would end before the deadline it names, and
        // the engine would take the overall limit for a server's silence.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::string(kDeadline));
        if (left < wait_ms) {
          wait_ms = left;
          by_deadline = true;
        }
      }
      pollfd p{fd, events, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait_ms.count(), 1)));
      if (ready > 0) return {};
      if (ready == 0) return std::unexpected(std::string(by_deadline ? kDeadline : kTimedOut));
      if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
  }

  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // The failure of one SSL_read/SSL_write/SSL_connect call as a text.
  std::string failure(int rc, int saved_errno) {
    int code = SSL_get_error(ssl, rc);
    if (code == SSL_ERROR_ZERO_RETURN) return std::string(kEndOfStream);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return std::string(kTimedOut);
    if (code == SSL_ERROR_SYSCALL) {
      auto queued = openssl_errors();
      if (saved_errno != 0) return errno_text(saved_errno);
      return queued.empty() ? std::string(kEndOfStream) : queued;
    }
    auto queued = openssl_errors();
    return queued.empty() ? fmt::format("TLS error {}", code) : queued;
  }
};

MailTlsStream::MailTlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MailTlsStream::MailTlsStream(MailTlsStream&& other) noexcept = default;
MailTlsStream& MailTlsStream::operator=(MailTlsStream&& other) noexcept = default;
MailTlsStream::~MailTlsStream() = default;

std::expected<MailTlsStream, std::string> MailTlsStream::connect(const std::string& host, std::uint16_t port,
                                                                  std::chrono::milliseconds timeout) {
  if (!usable_host(host)) return std::unexpected(fmt::format("«{}» is not a usable server name", host));
  // OpenSSL writes with write(2): a peer that is gone must fail the call, not end the process.
  static const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  auto impl = std::make_unique<Impl>();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  auto port_text = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(fmt::format("cannot resolve {}: {}", host, gai_strerror(rc)));
  }
  std::string last_error = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        last_error = std::string(kTimedOut);
        ::close(fd);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      last_error = errno == ECONNREFUSED ? "connection refused" : errno_text(errno);
      ::close(fd);
      continue;
    }
    impl->fd = fd;
    break;
  }
  freeaddrinfo(found);
  if (impl->fd < 0) return std::unexpected(fmt::format("cannot connect to {}:{}: {}", host, port, last_error));

  // The socket stays non-blocking: every wait happens in poll, so the handshake as a whole, and
  // later each operation as a whole, is bounded however the server paces its bytes.
  int one = 1;
  setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  impl->read_limit = timeout;
  impl->write_limit = timeout;
  impl->deadline = std::chrono::steady_clock::now() + timeout;

  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx) return std::unexpected("TLS setup failed: " + openssl_errors());
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  // A peer that drops TCP without close_notify is reported as the end of the stream; the IMAP and
  // SMTP framing above decides whether anything was cut short.
  SSL_CTX_set_options(impl->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_default_verify_paths(impl->ctx);
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  impl->ssl = SSL_new(impl->ctx);
  if (!impl->ssl) return std::unexpected("TLS setup failed: " + openssl_errors());
  SSL_set_fd(impl->ssl, impl->fd);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(impl->ssl, host.c_str());
    SSL_set1_host(impl->ssl, host.c_str());
  }
  int rc = 0;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    rc = SSL_connect(impl->ssl);
    if (rc == 1) break;
    int code = SSL_get_error(impl->ssl, rc);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) break;
    if (auto ready = impl->wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeout); !ready) {
      return std::unexpected(fmt::format("TLS handshake with {} failed: {}", host, ready.error()));
    }
  }
  if (rc != 1) {
    int saved = errno;
    long verify = SSL_get_verify_result(impl->ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return std::unexpected(fmt::format("TLS handshake with {} failed: certificate not trusted ({})", host,
                                         X509_verify_cert_error_string(verify)));
    }
    return std::unexpected(fmt::format("TLS handshake with {} failed: {}", host, impl->failure(rc, saved)));
  }
  impl->deadline.reset();  // the caller sets the operation's own
  return MailTlsStream(std::move(impl));
}

std::expected<std::size_t, std::string> MailTlsStream::read(std::span<char> buffer) {
  if (!impl_ || !impl_->ssl) return std::unexpected(std::string(kEndOfStream));
  if (buffer.empty()) return 0;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_read(impl_->ssl, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30)));
    if (rc > 0) return static_cast<std::size_t>(rc);
    int saved = errno;
    int code = SSL_get_error(impl_->ssl, rc);
    if (code == SSL_ERROR_ZERO_RETURN) return 0;
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      auto ready = impl_->wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, impl_->read_limit);
      if (!ready) return std::unexpected(ready.error());
      continue;
    }
    if (code == SSL_ERROR_SYSCALL && saved == 0 && ERR_peek_error() == 0) return 0;
    if (code == SSL_ERROR_SYSCALL && saved == EINTR) continue;
    return std::unexpected(impl_->failure(rc, saved));
  }
}

std::expected<void, std::string> MailTlsStream::write_all(std::string_view bytes) {
  if (!impl_ || !impl_->ssl) return std::unexpected(std::string(kBrokenPipe));
  while (!bytes.empty()) {
    ERR_clear_error();
    errno = 0;
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    int rc = SSL_write(impl_->ssl, bytes.data(), chunk);
    if (rc > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(rc));
      continue;
    }
    int saved = errno;
    int code = SSL_get_error(impl_->ssl, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      // The same bytes are offered again, as OpenSSL requires after a write that has to wait.
      auto ready = impl_->wait(code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, impl_->write_limit);
      if (!ready) return std::unexpected(ready.error());
      continue;
    }
    if (code == SSL_ERROR_SYSCALL && saved == EINTR) continue;
    if (rc == 0 && code == SSL_ERROR_SYSCALL && saved == 0) return std::unexpected(std::string(kBrokenPipe));
    auto text = impl_->failure(rc, saved);
    // After a failed write the TLS session cannot be written again ("bad length" on the next
    // try): whatever the library's words, the link is gone and must be opened anew.
    if (!classify_transport(text)) text = fmt::format("broken pipe: the connection failed while writing ({})", text);
    return std::unexpected(text);
  }
  return {};
}

std::expected<void, std::string> MailTlsStream::flush() { return {}; }

void MailTlsStream::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (impl_) impl_->deadline = deadline;
}

std::expected<void, std::string> MailTlsStream::set_read_timeout(std::chrono::milliseconds timeout) {
  if (!impl_) return std::unexpected(std::string(kEndOfStream));
  impl_->read_limit = timeout;
  auto tv = to_timeval(timeout);
  if (setsockopt(impl_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

std::expected<void, std::string> MailTlsStream::set_write_timeout(std::chrono::milliseconds timeout) {
  if (!impl_) return std::unexpected(std::string(kBrokenPipe));
  impl_->write_limit = timeout;
  auto tv = to_timeval(timeout);
  if (setsockopt(impl_->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

void MailTlsStream::close() {
  if (!impl_) return;
  if (impl_->ssl) {
    // A short limit: a peer that stopped reading must not hold us here.
    // Non-blocking by now: close_notify goes out if the socket takes it at once, never waits.
    SSL_shutdown(impl_->ssl);
  }
  impl_.reset();
}

}  // namespace velora_lib::integrations::mail::tls
