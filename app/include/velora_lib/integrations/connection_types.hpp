#pragma once
// The plain records shared by the connection registry (velora_lib) and the mail session engine
// (velora_mail), kept apart so the engine needs nothing of the registry's code.

#include <cstdint>
#include <string>

namespace velora_lib::integrations::connections {

// A mailbox's own IMAP and SMTP servers; all four values are present whenever the record is.
struct CustomServer {
  std::string imap_host;
  std::uint16_t imap_port = 993;
  std::string smtp_host;
  std::uint16_t smtp_port = 465;
  bool operator==(const CustomServer&) const = default;
};

}  // namespace velora_lib::integrations::connections
