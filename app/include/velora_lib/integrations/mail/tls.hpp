#pragma once
// The byte stream under every mail session: one TCP socket and the TLS session over it, owned as
// one value. TLS from the first byte (no plain or STARTTLS fallback), TLS 1.2 at least, the server
// checked against the system's roots (SSL_CERT_FILE / SSL_CERT_DIR are honoured) and against the
// host name or IP address it was reached by.
//
// Transport failures are worded so the session engine can tell a dead connection from a refusal:
// every one of them holds one of "end of stream", "connection reset", "broken pipe" or "timed out"
// (see classify_transport).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velora_lib::integrations::mail::tls {

enum class TransportFailure { EndOfStream, Reset, BrokenPipe, TimedOut };

// Which transport failure an error text reports, if any. Works on the texts of this stream and on
// every mail error text that carries one in its parentheses.
std::optional<TransportFailure> classify_transport(std::string_view error_text);

// The failure of a read or write stopped by the operation's overall deadline (set_deadline): a
// time-out, though the server may have been sending all along.
inline constexpr std::string_view kDeadline = "timed out: the operation's overall time limit has passed";
bool is_deadline(std::string_view error_text);

// A name that can stand in SNI and a certificate check: a DNS name of letters, digits, "-" and
// ".", or an IPv4/IPv6 literal.
bool usable_host(std::string_view host);

class MailTlsStream {
 public:
  // TCP connect and TLS handshake, each bounded by `timeout`; the same limit becomes the read and
  // write time-out of the socket.
  static std::expected<MailTlsStream, std::string> connect(const std::string& host, std::uint16_t port,
                                                            std::chrono::milliseconds timeout);

  MailTlsStream(MailTlsStream&& other) noexcept;
  MailTlsStream& operator=(MailTlsStream&& other) noexcept;
  MailTlsStream(const MailTlsStream&) = delete;
  MailTlsStream& operator=(const MailTlsStream&) = delete;
  ~MailTlsStream();

  // Decrypted bytes into `buffer`: the count, 0 at a clean end of stream, or an error text.
  std::expected<std::size_t, std::string> read(std::span<char> buffer);
  // Every byte or an error; an interrupted call is retried, a stream that takes nothing fails.
  std::expected<void, std::string> write_all(std::string_view bytes);
  // Records go out as they are written; nothing is held back.
  std::expected<void, std::string> flush();
  // Past this moment every read and write fails at once with a "timed out" text, however the
  // server paces its bytes; none: only the per-call limits below.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::expected<void, std::string> set_read_timeout(std::chrono::milliseconds timeout);
  std::expected<void, std::string> set_write_timeout(std::chrono::milliseconds timeout);
  // Sends close_notify (best effort) and closes the socket.
  void close();

 private:
  struct Impl;
  explicit MailTlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora_lib::integrations::mail::tls
