#pragma once
// The mailbox operations the agent's mail tools run: each checks its own arguments first, then does
// its work through `run_on_session` (cached session, idle expiry, one reconnect). Sending submits
// over SMTP outside the session lock and files the result afterwards.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_lib/integrations/mail/engine.hpp"
#include "velora_lib/integrations/mail/mime.hpp"
#include "velora_lib/integrations/mail/search.hpp"

namespace velora_lib::integrations::mail::engine {

struct FolderView {
  std::string name;
  std::optional<std::string> role;
  std::uint32_t total = 0;
  std::uint32_t unseen = 0;
};

struct MessageRow {
  std::string id;
  std::string folder;
  std::optional<std::string> date;
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string snippet;
  bool has_attachments = false;
  bool unread = false;
  bool flagged = false;
};

struct SearchPage {
  std::vector<MessageRow> messages;
  std::string folder;
  std::uint32_t total = 0;
  bool truncated = false;
  // How many of the matches from the offset on this page went through (listed or, when only
  // messages with attachments were asked for, passed over): the next page starts after them.
  std::size_t scanned = 0;
};

struct DraftResult {
  std::string folder;
  std::string preview;
  std::optional<std::uint32_t> draft_id;
};

struct SendResult {
  std::vector<std::string> recipients;
  std::optional<std::string> message_id;
  bool draft_removed = false;
  bool saved_to_sent = false;
};

// The records as the tools show them, keys in the records' own order (a role, a date or a
// snippet that is absent leaves its key out).
nlohmann::ordered_json to_json(const FolderView& view);    // name, role, total, unseen
nlohmann::ordered_json to_json(const MessageRow& row);     // id, folder, date, from, to, subject, snippet,
                                                           // has_attachments, unread, flagged
nlohmann::ordered_json to_json(const SearchPage& page);    // messages, folder, total, truncated

inline constexpr std::size_t kWindowCap = 200;
// Filing a sent message (Sent copy, draft to the trash) is bounded apart from the send itself.
inline constexpr std::chrono::seconds kFilingLimit{60};
inline constexpr std::size_t kSnippetLimit = 200;

// The UIDs (highest first) a page fetches: positions offset.. of the search's answer.
std::vector<std::uint32_t> fetch_window(const std::vector<std::uint32_t>& uids, std::size_t offset, std::size_t limit,
                                        bool attachments_only);

std::expected<std::vector<FolderView>, std::string> folders(const Account& account);
std::expected<SearchPage, std::string> search(const Account& account, const std::optional<std::string>& folder,
                                              const search::Filters& filters, std::size_t offset, std::size_t limit);
std::expected<std::pair<mime::ReadMessage, std::string>, std::string> read(const Account& account,
                                                                           const std::optional<std::string>& folder,
                                                                           std::uint32_t uid, std::size_t text_limit);
std::expected<std::size_t, std::string> flag(const Account& account, const std::optional<std::string>& folder,
                                             const std::vector<std::uint32_t>& uids, std::optional<bool> seen,
                                             std::optional<bool> flagged);
std::expected<std::pair<std::size_t, std::string>, std::string> move_messages(
    const Account& account, const std::optional<std::string>& folder, const std::vector<std::uint32_t>& uids,
    const std::string& destination);
std::expected<mime::Attachment, std::string> attachment(const Account& account,
                                                        const std::optional<std::string>& folder, std::uint32_t uid,
                                                        std::size_t index);

std::expected<DraftResult, std::string> draft(const Account& account, const mime::Draft& message);
std::expected<SendResult, std::string> send(const Account& account, std::optional<std::uint32_t> draft_uid,
                                            const std::optional<mime::Draft>& message);

inline constexpr const char* kNoDrafts = "not_found: в ящике нет папки «Черновики»";

// Tests: a built-in provider's SMTP server at a loopback peer (empty host: the built-in one again).
void set_provider_smtp_for_tests(const std::string& provider, const std::string& host, std::uint16_t port);

}  // namespace velora_lib::integrations::mail::engine
