#pragma once
// The one HTTP client of the backend: libcurl with a pool of reusable transfer slots (each keeps its
// keep-alive connections), a shared DNS and TLS-session cache, a 10 s connect limit, a 180 s limit
// per request unless the request sets its own, TCP keep-alive probes after 15 s idle every 15 s,
// no signals, and a stop predicate polled at least every 100 ms that abandons a request where it
// stands. Safe to use from any number of threads at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora_lib::backend {

// A request that produced no readable reply.
struct TransportError {
  bool timed_out = false;  // connect or total time limit
  bool cancelled = false;  // the request's stop predicate fired
  std::string text;        // the client's description of the failure
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Whole request, connect to end of body; without one the client's 180 s apply.
  std::optional<std::chrono::milliseconds> timeout;
  // Polled while the request runs; true abandons it (the connection is closed).
  std::function<bool()> stop;
  // Connect limit; without one the client's 10 s apply.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // When set, the body is handed here chunk by chunk as it arrives, with the status of the response
  // it belongs to, instead of being kept in HttpResponse::body; false ends the transfer as a failed
  // body read. Large downloads go to a file this way.
  std::function<bool(std::uint16_t status, std::string_view chunk)> sink;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  // Set when the status line arrived but the body could not be read to its end.
  std::optional<TransportError> body_error;
};

inline constexpr std::chrono::milliseconds kRequestTimeout{180'000};
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};

class HttpClient {
 public:
  // Throws std::runtime_error("failed to build HTTP client") when libcurl cannot be set up.
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status ("Forbidden" for 403), empty when unknown.
const char* reason_phrase(std::uint16_t status);

}  // namespace velora_lib::backend
