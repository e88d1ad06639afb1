#pragma once
// What the reading and building halves of the message code share over GMime.

#include <gmime/gmime.h>

#include <optional>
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

// Encoded words (RFC 2047), each decoded on its own: `decode_words` gives a header's text (the
// Subject), `joined_words` the value with each run of adjacent words made one UTF-8 word, for
// GMime's parsers of addresses and parameters to read whole. `encoded_words` is the raw value of
// a header (GMime's form: leading space, folded lines, final line feed) holding `text` entirely
// in encoded words.
std::string decode_words(std::string_view value);
std::string joined_words(std::string_view value);
std::string encoded_words(std::string_view text);
// The raw values of the headers of that name (compared ignoring ASCII case), as received, in
// order; `raw_header` the first of them.
std::vector<std::string> raw_headers(GMimeObject* object, std::string_view name);
std::optional<std::string> raw_header(GMimeObject* object, std::string_view name);

std::string part_bytes(GMimeObject* object);
std::string text_of(GMimeObject* object);
std::vector<AddressEntry> entries(InternetAddressList* list);
// Every entry of every field of that type, display names decoded word by word.
std::vector<AddressEntry> address_field(GMimeMessage* message, GMimeAddressType type);
std::vector<std::string> message_ids(const char* value);
std::string attachment_mime(GMimeObject* part);
std::string attachment_name(GMimeObject* part, std::size_t position);

}  // namespace velora_lib::integrations::mail::mime::detail
