#pragma once
// Mail search filters turned into the criteria of one UID SEARCH, and the dates people write
// turned into IMAP dates. Pure text work.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velora_lib::integrations::mail::search {

struct Filters {
  std::optional<std::string> sender;
  std::optional<std::string> recipient;
  std::optional<std::string> subject;
  std::optional<std::string> text;
  std::optional<std::string> since;
  std::optional<std::string> before;
  std::optional<bool> unread;
  std::optional<bool> flagged;
  bool has_attachments = false;
};

struct Criteria {
  std::string text;             // ready to follow "UID SEARCH "
  bool attachments_only = false;  // applied to the fetched headers: SEARCH cannot express it
};

std::expected<Criteria, std::string> build(const Filters& filters);

// "2026-09-01", "01.09.2026", "1-Sep-2026" -> "1-Sep-2026"; anything else is refused with one text.
std::expected<std::string, std::string> imap_date(std::string_view text);

// A filter value made safe inside an IMAP quoted string: controls dropped, '"' and '\' escaped.
std::string sanitize(std::string_view value);

}  // namespace velora_lib::integrations::mail::search
