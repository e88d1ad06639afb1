#pragma once
// Reading and building messages. Reading never fails: bytes that do not parse give empty records.
// Building refuses anything that could add header lines (control characters in addresses, names
// and message identifiers); the Bcc recipients live only in the envelope, never in the bytes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora_lib::integrations::mail::mime {

inline constexpr std::uint64_t kAttachmentLimit = 52'428'800;

struct MessageHeaders {
  std::string subject;
  std::string from;
  std::string from_address;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> references;
  std::optional<std::string> date;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
};

struct AttachmentMeta {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
};

struct ReadMessage {
  MessageHeaders headers;
  std::string text;
  bool truncated = false;
  std::vector<AttachmentMeta> attachments;
};

struct Attachment {
  std::string name;
  std::string mime;
  std::string bytes;
};

// One entry of an address field as parsed (groups already flattened).
struct AddressEntry {
  std::optional<std::string> name;
  std::optional<std::string> address;
};

// ---- reading ----
ReadMessage read(std::string_view raw, std::size_t limit);
MessageHeaders headers(std::string_view raw);
// `html`: the opening is an HTML part's read in place of an empty plain one, previewed by its words.
std::string snippet(std::string_view body, std::optional<std::string_view> charset,
                    std::optional<std::string_view> encoding, std::size_t limit, bool html = false);
std::expected<Attachment, std::string> attachment(std::string_view raw, std::size_t index);

std::string normalize_text(std::string_view text);
std::pair<std::string, bool> clip(std::string_view text, std::size_t limit);
// A file name made safe to save: no separators, control or direction characters, at most
// kNameChars characters and kNameBytes bytes (room left for the saved name's date and id prefix
// and for the temporary sibling a write goes through, within the file system's 255 bytes).
inline constexpr std::size_t kNameChars = 120;
inline constexpr std::size_t kNameBytes = 180;
std::string sanitize_name(std::string_view text);
std::string bare_address(std::string_view text);
std::string format_addr(const AddressEntry& entry);
std::vector<std::string> addresses(const std::vector<AddressEntry>& field);
// Plain text of an HTML body: text nodes, block elements as line breaks, scripts and styles dropped.
std::string html_to_text(std::string_view html);

// ---- building ----
struct Envelope {
  std::string from;
  std::vector<std::string> to;
};

struct Mailbox {
  std::optional<std::string> name;
  std::string address;
};

struct Draft {
  std::string from;
  std::vector<std::string> recipients;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  std::vector<std::filesystem::path> attachments;
  std::vector<std::string> references;
  std::optional<std::string> from_name;
  std::optional<std::string> in_reply_to;
};

struct BuiltMessage {
  std::string bytes;
  Envelope envelope;
};

struct DraftToSend {
  Envelope envelope;
  std::string message;
};

// An address the SMTP envelope and the header can carry: local@domain, no white space, no
// control characters, no brackets.
bool valid_address(std::string_view address);

std::expected<Mailbox, std::string> mailbox(std::string_view text, std::optional<std::string_view> display_name);
std::expected<BuiltMessage, std::string> build(const Draft& draft);
std::string with_bcc(std::string_view bytes, const std::vector<std::string>& bcc);
std::expected<DraftToSend, std::string> envelope_from_draft(std::string_view raw, std::string_view account);
std::string reply_subject(std::string_view subject);
std::pair<std::vector<std::string>, std::vector<std::string>> reply_recipients(const ReadMessage& replied,
                                                                               std::string_view own, bool reply_all);
std::string quote(const ReadMessage& replied, std::string_view body);

}  // namespace velora_lib::integrations::mail::mime
