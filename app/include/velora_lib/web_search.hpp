#pragma once
// The shell's side of web_search: the entry the tool router calls (the backend client when one is
// registered), and the fallback provider, the service's plain-HTML results page read over libcurl
// with a small tag scanner of our own.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/state.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/web_search.hpp"

namespace velora_lib::web_search {

using json = nlohmann::json;
using velora_tools::cancel::CancelGuard;

inline constexpr const char* kDefaultEndpoint = "https://html.duckduckgo.com/html/";
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/145.0.0.0 Safari/537.36";
inline constexpr long kTimeoutMs = 10'000;
// A results page is a few hundred KiB; anything past this is not one.
inline constexpr std::size_t kMaxPageBytes = 5u * 1024 * 1024;
inline constexpr long kMaxRedirects = 3;

// One start tag of a page: views into the page text.
struct Tag {
  std::string_view name;
  std::string_view attrs;
  std::size_t end = 0;  // just after ">"

  static std::optional<std::string> attr(std::string_view attrs, std::string_view name);
  static bool has_class(std::string_view attrs, std::string_view cls);
};

std::vector<Tag> scan_tags(std::string_view page);
std::optional<std::string> inner_text(std::string_view page, const Tag& tag);
std::string decode_entities(std::string_view text);
// The host part of a URL text, lower case, without user information and port.
std::string domain(std::string_view url);

struct Fetched {
  long status = 0;
  std::string body;
};

class DuckDuckGo final : public velora_tools::web_search::Fallback {
 public:
  // `endpoint`: the https address of the service's HTML page, ending in "/html/".
  explicit DuckDuckGo(std::string endpoint = kDefaultEndpoint);

  std::expected<std::vector<json>, std::string> find(const std::string& query, std::uint32_t count,
                                                     const CancelGuard* guard) const override;

  // The HTTP exchange (the stop predicate is asked at least every 100 ms).
  std::expected<Fetched, std::string> fetch_duckduckgo(const std::string& query,
                                                       const std::function<bool()>& stop) const;
  std::expected<std::vector<json>, std::string> read_duckduckgo(long status, std::string_view body,
                                                                std::uint32_t count) const;
  std::vector<json> parse_duckduckgo(std::string_view page, std::uint32_t count) const;

  const std::string& endpoint() const { return endpoint_; }
  // The endpoint's host without its first label ("duckduckgo.com").
  const std::string& service_domain() const { return domain_; }
  bool own_host(std::string_view host) const;

 private:
  std::string endpoint_;
  std::string origin_;  // scheme://host[:port]/
  std::string domain_;
};

// The entry of the tool router: the backend client when registered, then the fallback.
std::expected<json, std::string> execute(state::Registry& app, const json& args, const CancelGuard* guard,
                                         const std::optional<std::string>& task_id,
                                         const std::optional<std::string>& call_id);
// The same with a fallback of the caller's.
std::expected<json, std::string> execute_with(state::Registry& app, const velora_tools::web_search::Fallback& fallback,
                                              const json& args, const CancelGuard* guard,
                                              const std::optional<std::string>& task_id,
                                              const std::optional<std::string>& call_id);

}  // namespace velora_lib::web_search
