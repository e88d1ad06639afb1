#pragma once
// The agent's nine mail tools: each reads its JSON arguments, resolves the mailbox, runs one engine
// operation, records its outcome on the connection, and answers a JSON object (keys in
// lexicographic order at every level) or a refusal text, which rejects the tool call itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/integrations/mail/engine.hpp"
#include "velora_lib/integrations/mail/mime.hpp"
#include "velora_lib/state.hpp"

namespace velora_lib::mail_tools {

struct Artifact {
  std::string path;
  std::string kind;  // "xlsx", "docx", "pdf", "image" or "file"
};

struct Answer {
  // The answer's own keys stand in byte order; the folder and message rows keep their records'
  // order.
  nlohmann::ordered_json value;
  std::optional<Artifact> artifact;
};

bool handles(std::string_view name);
std::expected<Answer, std::string> execute(state::Registry& app, std::string_view name, const nlohmann::json& args);

// ---- the pieces, open to tests ----
nlohmann::json accounts();
std::expected<std::uint32_t, std::string> message_id(const nlohmann::json& args);
std::expected<std::vector<std::uint32_t>, std::string> message_ids(const nlohmann::json& args);
std::vector<std::string> addresses(const nlohmann::json& args, std::string_view key);
std::expected<integrations::mail::mime::Draft, std::string> draft_spec(const integrations::mail::engine::Account& account,
                                                                       const nlohmann::json& args);
bool looks_like_directory(const std::filesystem::path& path);
std::string readable_name(std::uint32_t id, std::string_view name);
std::string artifact_kind(const std::filesystem::path& path);

}  // namespace velora_lib::mail_tools
