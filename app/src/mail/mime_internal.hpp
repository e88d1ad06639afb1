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
// Whether iconv converts from `charset`.
bool known_charset(const std::string& charset);
// The bytes in `charset` as UTF-8, a replacement character for each sequence the charset does
// not have; nothing when iconv knows no such charset.
std::optional<std::string> to_utf8(std::string_view bytes, const std::string& charset);
// 8-bit text that names no charset (a body or header from a program that wrote none): UTF-8 when
// it is UTF-8, an opening cut inside a character included, otherwise the Cyrillic code page it
// reads in best, by the choice every unlabelled text of the program goes through.
std::string unlabelled_text(std::string_view bytes);
// The charset an HTML text names for itself in a <meta> element within its first 1,024 bytes, as
// a browser's prescan finds it and with the browser's mapping of labels (an ASCII or Latin-1
// label is Windows-1252, a UTF-16 one UTF-8); nothing when it names none that iconv converts.
std::optional<std::string> meta_charset(std::string_view html);

// The parameter `key` of a raw Content-Type or Content-Disposition value written the RFC 2231 way
// (`key*=charset'lang'%XX`, or continuations `key*0`, `key*1*` …), its sections joined and its
// bytes read in the charset they name (an unknown or missing one as unlabelled text); nothing when
// the value holds no such form of it. GMime reads these by the process locale where a charset does
// not fit its bytes: here they read the same on every desktop.
std::optional<std::string> extended_parameter(std::string_view value, std::string_view key);

// The raw values of the headers of that name (compared ignoring ASCII case), as received, in
// order; `raw_header` the first of them.
std::vector<std::string> raw_headers(GMimeObject* object, std::string_view name);
std::optional<std::string> raw_header(GMimeObject* object, std::string_view name);

std::string part_bytes(GMimeObject* object);
// The text of a text part as UTF-8: by its charset label, or, where it names none, by a <meta>
// charset (HTML, or any part when `look_for_meta`) and else by the code page it reads in best.
std::string text_of(GMimeObject* object, bool look_for_meta = false);
std::vector<AddressEntry> entries(InternetAddressList* list);
// Every entry of every field of that type, display names decoded word by word.
std::vector<AddressEntry> address_field(GMimeMessage* message, GMimeAddressType type);
std::vector<std::string> message_ids(const char* value);
std::string attachment_mime(GMimeObject* part);
std::string attachment_name(GMimeObject* part, std::size_t position);

}  // namespace velora_lib::integrations::mail::mime::detail
