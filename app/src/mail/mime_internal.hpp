#pragma once
// What the reading and building halves of the message code share over GMime.

#include <gmime/gmime.h>

#include <string>
#include <string_view>
#include <vector>

#include "velora_lib/integrations/mail/mime.hpp"

namespace velora_lib::integrations::mail::mime::detail {

void ensure_gmime();
// A parsed message (the caller unrefs it), or nullptr when the bytes do not make one.
GMimeMessage* parse_message(std::string_view raw);

// The parts of a message by the one attachment rule: the first plain and HTML bodies and the
// attachments in order.
struct Walk {
  GMimeObject* plain = nullptr;
  GMimeObject* html = nullptr;
  std::vector<GMimeObject*> attachments;
};
Walk walk_message(GMimeMessage* message);

std::string part_bytes(GMimeObject* object);
std::string text_of(GMimeObject* object);
std::vector<AddressEntry> entries(InternetAddressList* list);
std::vector<std::string> message_ids(const char* value);
std::string attachment_mime(GMimeObject* part);
std::string attachment_name(GMimeObject* part, std::size_t position);

}  // namespace velora_lib::integrations::mail::mime::detail
