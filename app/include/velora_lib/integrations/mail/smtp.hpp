#pragma once
// Hands one finished message to an SMTP server: implicit TLS, EHLO, AUTH (PLAIN, else LOGIN, or
// XOAUTH2 for OAuth accounts), MAIL/RCPT/DATA with dot-stuffing. One connection per message;
// every exchange has the same time limit and the conversation an overall one. Once the whole
// message has gone out, a missing confirmation is reported as an unknown outcome, never as
// "not sent". Error texts carry the server's last reply, never a
// command we sent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "velora_lib/integrations/mail/mime.hpp"

namespace velora_lib::integrations::mail::smtp {

struct Options {
  // One exchange: a command and its whole reply, however the server paces it.
  std::chrono::milliseconds timeout{30'000};
  // The whole conversation, the message transfer included; below the page's wait for a tool.
  std::chrono::milliseconds overall{180'000};
};

std::expected<void, std::string> send(const std::string& host, std::uint16_t port, const std::string& login,
                                      const std::string& secret, bool password, const mime::BuiltMessage& message,
                                      const Options& options = {});

// The DATA payload: CRLF line ends (a bare LF or CR becomes CRLF), every line that starts with "."
// gets another, and the closing "." line.
std::string dot_stuff(std::string_view message);

}  // namespace velora_lib::integrations::mail::smtp
