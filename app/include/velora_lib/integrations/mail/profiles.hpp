#pragma once
// One vocabulary for the special folders: servers name them by language, vendor and client, the
// user and the model name them by role word. Pure functions of their text; none of them fails.

#include <optional>
#include <string_view>

namespace velora_lib::integrations::mail::profiles {

class FolderRole {
 public:
  enum Value : unsigned char { Inbox, Drafts, Sent, Trash, Junk, Archive };
  constexpr FolderRole(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // A role word typed by a user or the model ("\Trash", "черновики", "draft").
  static std::optional<FolderRole> parse(std::string_view text);
  // The lower-case word a role is shown and serialised as ("inbox", "drafts", ...).
  std::string_view word() const;

 private:
  Value value_;
};

// One LIST attribute name, with or without its backslash (the special-use attributes only).
std::optional<FolderRole> role_from_attribute(std::string_view attribute);

// A folder name already decoded from modified UTF-7; judged by its last hierarchy piece.
std::optional<FolderRole> role_from_name(std::string_view name);

}  // namespace velora_lib::integrations::mail::profiles
