#include "velora_lib/integrations/mail/profiles.hpp"

#include <array>
#include <string>
#include <utility>

#include "velora_base/text.hpp"

namespace velora_lib::integrations::mail::profiles {
namespace {

using Table = std::initializer_list<std::pair<std::string_view, FolderRole::Value>>;

std::optional<FolderRole> lookup(const std::string& lowered, Table table) {
  for (const auto& [word, role] : table) {
    if (lowered == word) return FolderRole(role);
  }
  return std::nullopt;
}

std::string_view strip_backslashes(std::string_view s) {
  while (!s.empty() && s.front() == '\\') s.remove_prefix(1);
  return s;
}

}  // namespace

std::string_view FolderRole::word() const {
  static constexpr std::array<std::string_view, 6> kWords{"inbox", "drafts", "sent", "trash", "junk", "archive"};
  return kWords[static_cast<std::size_t>(value_)];
}

std::optional<FolderRole> FolderRole::parse(std::string_view text) {
  auto lowered = velora_base::text::lower(strip_backslashes(velora_base::text::trim(text)));
  return lookup(lowered, {{"inbox", Inbox},        {"входящие", Inbox},   {"draft", Drafts},
                          {"drafts", Drafts},      {"черновики", Drafts}, {"sent", Sent},
                          {"отправленные", Sent},  {"trash", Trash},      {"deleted", Trash},
                          {"корзина", Trash},      {"удалённые", Trash},  {"удаленные", Trash},
                          {"junk", Junk},          {"spam", Junk},        {"спам", Junk},
                          {"archive", Archive},    {"архив", Archive}});
}

std::optional<FolderRole> role_from_attribute(std::string_view attribute) {
  auto lowered = velora_base::text::lower(strip_backslashes(attribute));
  return lookup(lowered, {{"sent", FolderRole::Sent},
                          {"junk", FolderRole::Junk},
                          {"trash", FolderRole::Trash},
                          {"drafts", FolderRole::Drafts},
                          {"archive", FolderRole::Archive}});
}

std::optional<FolderRole> role_from_name(std::string_view name) {
  // Servers separate levels with "/", "." or "|"; the role lives in the last real piece.
  std::string_view last;
  bool found = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '.' || name[i] == '|') {
      auto piece = name.substr(start, i - start);
      if (!velora_base::text::trim(piece).empty()) {
        last = piece;
        found = true;
      }
      start = i + 1;
    }
  }
  if (!found) last = name;
  auto lowered = velora_base::text::lower(velora_base::text::trim(last));
  using R = FolderRole;
  return lookup(lowered, {{"inbox", R::Inbox},          {"входящие", R::Inbox},      {"drafts", R::Drafts},
                          {"черновики", R::Drafts},     {"sent", R::Sent},           {"sent items", R::Sent},
                          {"sent messages", R::Sent},   {"отправленные", R::Sent},   {"trash", R::Trash},
                          {"deleted", R::Trash},        {"deleted items", R::Trash}, {"корзина", R::Trash},
                          {"удалённые", R::Trash},      {"удаленные", R::Trash},     {"junk", R::Junk},
                          {"spam", R::Junk},            {"junk e-mail", R::Junk},    {"спам", R::Junk},
                          {"archive", R::Archive},      {"архив", R::Archive}});
}

}  // namespace velora_lib::integrations::mail::profiles
