#pragma once
// The web_search tool: the query rules, the account backend's search first, and a fallback
// provider (an interface the shell implements) when the backend gives nothing usable.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/cancel.hpp"
#include "velora_tools/gateway.hpp"

namespace velora_tools::web_search {

inline constexpr std::size_t kMaxQueryChars = 400;
inline constexpr std::size_t kMaxQueryWords = 40;
inline constexpr std::uint32_t kMaxCount = 10;
inline constexpr std::uint32_t kDefaultCount = 8;
inline constexpr const char* kStopText = "Поиск остановлен пользователем";

// The pieces between runs of Unicode white space (bytes that are not UTF-8 are never white space).
std::vector<std::string> words(std::string_view text);
// The words joined by single spaces.
std::string collapse_space(std::string_view text);

struct Query {
  std::string text;  // the words joined by single spaces
  std::uint32_t count = kDefaultCount;

  static std::expected<Query, std::string> from_args(const nlohmann::json& args);
};

class Fallback {
 public:
  virtual ~Fallback() = default;
  // Hits (at most `count`) or a failure text.
  virtual std::expected<std::vector<nlohmann::json>, std::string> find(const std::string& query, std::uint32_t count,
                                                                       const cancel::CancelGuard* guard) const = 0;
};

struct Reason {
  std::string text;
  bool prefixed = false;
};

// {"fallback_reason", "provider", "query", "results"}; the reason prefixed with "шлюз: " when it says so.
nlohmann::json answer(const std::string& provider, const std::string& query, std::vector<nlohmann::json> hits,
                      const std::optional<Reason>& reason);

std::expected<nlohmann::json, std::string> execute(gateway::Gateway* gateway, const Fallback* fallback,
                                                   const nlohmann::json& args, const cancel::CancelGuard* guard,
                                                   const std::optional<std::string>& task_id,
                                                   const std::optional<std::string>& call_id);

}  // namespace velora_tools::web_search
