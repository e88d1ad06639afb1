// Reading messages with GMime: header fields, the body as clean text, previews and attachments.

#include <gmime/gmime.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "mime_internal.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/integrations/mail/mime.hpp"

namespace velora_lib::integrations::mail::mime {
namespace detail {

void ensure_gmime() {
  static const bool ready = [] {
    g_mime_init();
    return true;
  }();
  (void)ready;
}

GMimeMessage* parse_message(std::string_view raw) {
  ensure_gmime();
  if (raw.empty()) return nullptr;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  return message;
}

std::string part_bytes(GMimeObject* object) {
  GMimeStream* out = g_mime_stream_mem_new();
  if (GMIME_IS_PART(object)) {
    if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object))) {
      g_mime_data_wrapper_write_to_stream(content, out);
    }
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
      g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out);
    }
  }
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  std::string bytes(reinterpret_cast<const char*>(array->data), array->len);
  g_object_unref(out);
  return bytes;
}

namespace {

std::string lower_ascii(const char* s) { return s ? velora_base::text::ascii_lower(s) : std::string(); }

std::string disposition_of(GMimeObject* object) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(object);
  return d ? lower_ascii(g_mime_content_disposition_get_disposition(d)) : std::string();
}

bool has_file_name(GMimeObject* object) {
  return g_mime_object_get_content_disposition_parameter(object, "filename") != nullptr ||
         g_mime_object_get_content_type_parameter(object, "name") != nullptr;
}

void walk(GMimeObject* object, Walk& out, int depth) {
  if (!object || depth > 64) return;
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* mp = GMIME_MULTIPART(object);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(mp, i), out, depth + 1);
    return;
  }
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  auto type = ct ? lower_ascii(g_mime_content_type_get_media_type(ct)) : std::string("text");
  auto subtype = ct ? lower_ascii(g_mime_content_type_get_media_subtype(ct)) : std::string("plain");
  auto disposition = disposition_of(object);
  // One rule for what is an attachment: declared so, named, or anything that is not text (a
  // picture, a document, an attached message). Unnamed inline text parts are the body.
  bool attachment = disposition == "attachment" || has_file_name(object) || type != "text" ||
                    GMIME_IS_MESSAGE_PART(object);
  if (attachment) {
    out.attachments.push_back(object);
    return;
  }
  if (!GMIME_IS_TEXT_PART(object)) return;
  if (subtype == "plain" && !out.plain) out.plain = object;
  if (subtype == "html" && !out.html) out.html = object;
}

}  // namespace

Walk walk_message(GMimeMessage* message) {
  Walk out;
  walk(g_mime_message_get_mime_part(message), out, 0);
  return out;
}

namespace {

// Whether the part's charset label is one to go by: present and known. An "us-ascii" label is
// also what a server's body structure (and a parser) says of a part that names none, so 8-bit
// bytes under it carry no label either; only for such a label are the bytes looked at.
bool labelled(GMimeObject* object, const std::function<const std::string&()>& bytes) {
  const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
  const std::string label = charset ? std::string(velora_base::text::trim(charset)) : std::string();
  if (label.empty()) return false;
  const auto lowered = velora_base::text::ascii_lower(label);
  if (lowered == "us-ascii" || lowered == "ascii") {
    const std::string& b = bytes();
    return std::none_of(b.begin(), b.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  }
  return known_charset(label);
}

bool is_html(GMimeObject* object) {
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  const char* subtype = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
  return subtype && velora_base::text::ascii_lower(subtype) == "html";
}

}  // namespace

namespace {

// The text of a text part as its charset (or, without one, its bytes) gives it.
std::string decoded_text(GMimeObject* object, bool look_for_meta) {
  std::optional<std::string> content;
  const auto bytes = [&]() -> const std::string& {
    if (!content) content = part_bytes(object);
    return *content;
  };
  if (!labelled(object, bytes)) {
    // Text that names no charset of its own: a <meta> charset as a browser would take it, else
    // the code page the bytes read in best. NUL bytes are no text (the labelled reading stops at
    // the first).
    bytes();
    std::string b = std::move(*content);
    std::erase(b, '\0');
    if (b.starts_with("\xEF\xBB\xBF")) return unlabelled_text(std::string_view(b).substr(3));
    if (look_for_meta || is_html(object)) {
      if (auto charset = meta_charset(b)) {
        if (auto text = to_utf8(b, *charset)) return *text;
      }
    }
    return unlabelled_text(b);
  }
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
  if (!text) return {};
  std::string out = velora_base::text::repair_utf8(text);
  g_free(text);
  return out;
}

bool parameter_is(GMimeObject* object, const char* name, std::string_view value) {
  const char* given = g_mime_object_get_content_type_parameter(object, name);
  return given && velora_base::text::ascii_lower(velora_base::text::trim(given)) == value;
}

// A format=flowed body (RFC 3676) as its writer wrote it before the lines were cut: a line that
// ends in a space goes on in the next line of the same quote depth (with DelSp=yes that space was
// added by the cut and goes too: a writer may cut inside a word), the space put before a line
// that began with a space, ">" or "From " is taken off, and quoted lines keep their depth. The
// signature separator "-- " is a line of its own. Lines end in LF.
std::string unflowed(std::string_view text, bool delsp) {
  std::string out;
  out.reserve(text.size());
  bool open = false;  // the last line was flowed: this one goes on with it
  std::size_t open_depth = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t depth = 0;
    while (depth < line.size() && line[depth] == '>') ++depth;
    std::string_view content = line.substr(depth);
    if (!content.empty() && content.front() == ' ') content.remove_prefix(1);
    const bool signature = content == "-- ";
    const bool flowed = !signature && !content.empty() && content.back() == ' ';
    // A flowed line before a line of another depth (or the signature) is taken as ending there.
    if (open && (depth != open_depth || signature)) {
      out.push_back('\n');
      open = false;
    }
    if (!open && depth > 0) {
      out.append(depth, '>');
      out.push_back(' ');
    }
    if (flowed && delsp) content.remove_suffix(1);
    out.append(content);
    open = flowed;
    open_depth = depth;
    if (!flowed) out.push_back('\n');
  }
  if (open) out.push_back('\n');
  return out;
}

}  // namespace

std::string text_of(GMimeObject* object, bool look_for_meta) {
  if (!object || !GMIME_IS_TEXT_PART(object)) return {};
  std::string text = decoded_text(object, look_for_meta);
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  const char* subtype = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
  if (subtype && velora_base::text::ascii_lower(subtype) == "plain" && parameter_is(object, "format", "flowed")) {
    return unflowed(text, parameter_is(object, "delsp", "yes"));
  }
  return text;
}

std::vector<AddressEntry> entries(InternetAddressList* list) {
  std::vector<AddressEntry> out;
  if (!list) return out;
  std::function<void(InternetAddressList*, int)> visit = [&](InternetAddressList* l, int depth) {
    if (depth > 8) return;
    int n = internet_address_list_length(l);
    for (int i = 0; i < n; ++i) {
      InternetAddress* ia = internet_address_list_get_address(l, i);
      if (INTERNET_ADDRESS_IS_GROUP(ia)) {
        visit(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), depth + 1);
        continue;
      }
      AddressEntry e;
      if (const char* name = internet_address_get_name(ia); name && *name) e.name = velora_base::text::repair_utf8(name);
      if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
        if (addr && *addr) e.address = velora_base::text::repair_utf8(addr);
      }
      out.push_back(std::move(e));
    }
  };
  visit(list, 0);
  return out;
}

std::vector<AddressEntry> address_field(GMimeMessage* message, GMimeAddressType type) {
  std::string_view name;
  switch (type) {
    case GMIME_ADDRESS_TYPE_FROM: name = "from"; break;
    case GMIME_ADDRESS_TYPE_TO: name = "to"; break;
    case GMIME_ADDRESS_TYPE_CC: name = "cc"; break;
    case GMIME_ADDRESS_TYPE_BCC: name = "bcc"; break;
    default: return entries(g_mime_message_get_addresses(message, type));
  }
  const auto raws = raw_headers(GMIME_OBJECT(message), name);
  const bool has_words = std::any_of(raws.begin(), raws.end(), [](const std::string& raw) {
    return raw.find("=?") != std::string::npos || !velora_base::text::is_valid_utf8(raw);
  });
  // Without encoded words or raw 8-bit names GMime's own reading of the fields is right as it is.
  if (!has_words) return entries(g_mime_message_get_addresses(message, type));
  std::vector<AddressEntry> out;
  for (const auto& raw : raws) {
    InternetAddressList* parsed = internet_address_list_parse(nullptr, joined_words(unlabelled_text(raw)).c_str());
    if (!parsed) continue;
    auto field = entries(parsed);
    g_object_unref(parsed);
    out.insert(out.end(), std::make_move_iterator(field.begin()), std::make_move_iterator(field.end()));
  }
  return out;
}

std::vector<std::string> message_ids(const char* value) {
  std::vector<std::string> out;
  if (!value) return out;
  GMimeReferences* refs = g_mime_references_parse(nullptr, value);
  if (!refs) return out;
  int n = g_mime_references_length(refs);
  for (int i = 0; i < n; ++i) out.emplace_back(velora_base::text::repair_utf8(g_mime_references_get_message_id(refs, i)));
  g_mime_references_free(refs);
  return out;
}

}  // namespace detail

using namespace detail;

std::string bare_address(std::string_view text) {
  auto lt = text.rfind('<');
  auto gt = text.rfind('>');
  std::string_view inner = text;
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt) inner = text.substr(lt + 1, gt - lt - 1);
  return std::string(velora_base::text::trim(inner));
}

std::string format_addr(const AddressEntry& entry) {
  const std::string address_text = entry.address.value_or("");
  const std::string name_text = entry.name.value_or("");
  auto address = velora_base::text::trim(address_text);
  auto name = velora_base::text::trim(name_text);
  if (address.empty()) return {};
  if (!name.empty()) return fmt::format("{} <{}>", name, address);
  return std::string(address);
}

std::vector<std::string> addresses(const std::vector<AddressEntry>& field) {
  std::vector<std::string> out;
  for (const auto& e : field) {
    auto f = format_addr(e);
    if (!f.empty()) out.push_back(std::move(f));
  }
  return out;
}

std::string normalize_text(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified.push_back(text[i]);
    }
  }
  std::string out;
  out.reserve(unified.size());
  int blanks = 0;
  std::size_t start = 0;
  while (start < unified.size()) {
    auto end = unified.find('\n', start);
    if (end == std::string::npos) end = unified.size();
    auto line = velora_base::text::trim_end(std::string_view(unified).substr(start, end - start));
    if (line.empty()) {
      ++blanks;
      if (blanks <= 2) out.push_back('\n');
    } else {
      blanks = 0;
      out.append(line);
      out.push_back('\n');
    }
    start = end + 1;
  }
  return std::string(velora_base::text::trim(out));
}

std::pair<std::string, bool> clip(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (count == limit) return {std::string(text.substr(0, pos)), true};
    char32_t cp;
    auto len = velora_base::text::decode_utf8(text, pos, cp);
    pos += len ? len : 1;
    ++count;
  }
  return {std::string(text), false};
}

namespace {

// Direction marks and overrides: invisible, and able to make "exe.pdf" read as "fdp.exe".
bool is_bidi_control(char32_t cp) {
  return cp == 0x200E || cp == 0x200F || cp == 0x061C || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The longest start of `text` of at most `bytes` bytes that ends between characters.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    auto len = velora_base::text::decode_utf8(text, pos, cp);
    if (len == 0) len = 1;
    if (pos + len > bytes) break;
    pos += len;
  }
  return text.substr(0, pos);
}

}  // namespace

std::string sanitize_name(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp;
    auto len = velora_base::text::decode_utf8(text, pos, cp);
    if (len == 0) {
      replaced.push_back('_');
      ++pos;
      continue;
    }
    char c = text[pos];
    auto u = static_cast<unsigned char>(c);
    bool bad = len == 1 && (u < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
                            c == '?' || c == '\\' || c == '|');
    if (!is_bidi_control(cp)) {
      if (bad) replaced.push_back('_');
      else replaced.append(text.substr(pos, len));
    }
    pos += len;
  }
  std::string_view s = velora_base::text::trim(replaced);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  s = velora_base::text::trim(s);
  if (s.empty()) return "вложение";
  if (clip(s, kNameChars).second == false && s.size() <= kNameBytes) return std::string(s);
  // Too long: the stem is cut (by characters, and by bytes since file systems count those, so a
  // long Cyrillic or CJK name fits too) and a short extension is kept.
  auto dot = s.rfind('.');
  std::string_view ext = dot != std::string_view::npos && dot > 0 && s.size() - dot <= 16 ? s.substr(dot)
                                                                                         : std::string_view{};
  auto stem = clip(s.substr(0, s.size() - ext.size()), kNameChars - ext.size()).first;
  auto fitted = utf8_prefix(stem, kNameBytes - ext.size());
  return std::string(velora_base::text::trim(fitted)) + std::string(ext);
}

std::string html_to_text(std::string_view html) {
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(std::min<std::size_t>(html.size(), INT32_MAX)), nullptr,
                                  "utf-8", HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                               HTML_PARSE_NONET | HTML_PARSE_NOBLANKS | HTML_PARSE_IGNORE_ENC);
  if (!doc) return {};
  static constexpr std::string_view kBlocks[] = {
      "p", "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "table", "ul", "ol", "blockquote",
      "pre", "hr", "section", "article", "header", "footer", "dd", "dt", "dl", "address", "title", "td", "th"};
  std::string out;
  bool pending_space = false;
  // Block edges end the line; several edges in a row leave at most one empty line.
  auto block_break = [&] {
    pending_space = false;
    if (out.empty() || out.ends_with("\n\n")) return;
    out.push_back('\n');
  };
  auto is_block = [](std::string_view name) {
    return std::find(std::begin(kBlocks), std::end(kBlocks), name) != std::end(kBlocks);
  };
  std::function<void(xmlNodePtr, int)> visit = [&](xmlNodePtr node, int depth) {
    for (; node; node = node->next) {
      if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
        const char* content = reinterpret_cast<const char*>(node->content);
        if (!content) continue;
        // HTML white space collapses into single spaces between words.
        for (const char* p = content; *p; ++p) {
          char c = *p;
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            pending_space = true;
            continue;
          }
          if (pending_space && !out.empty() && out.back() != '\n') out.push_back(' ');
          pending_space = false;
          out.push_back(c);
        }
        continue;
      }
      if (node->type != XML_ELEMENT_NODE || depth > 256) continue;
      std::string name = velora_base::text::ascii_lower(reinterpret_cast<const char*>(node->name));
      if (name == "script" || name == "style" || name == "head" || name == "noscript" || name == "template") continue;
      if (name == "br") {
        out.push_back('\n');
        pending_space = false;
        continue;
      }
      bool block = is_block(name);
      if (block) block_break();
      visit(node->children, depth + 1);
      if (block) block_break();
    }
  };
  visit(xmlDocGetRootElement(doc), 0);
  xmlFreeDoc(doc);
  return velora_base::text::repair_utf8(out);
}

MessageHeaders headers(std::string_view raw) {
  MessageHeaders h;
  GMimeMessage* message = parse_message(raw);
  if (!message) return h;
  auto from = address_field(message, GMIME_ADDRESS_TYPE_FROM);
  auto from_list = addresses(from);
  if (!from_list.empty()) h.from = from_list.front();
  if (auto subject = raw_header(GMIME_OBJECT(message), "Subject")) {
    h.subject = std::string(velora_base::text::trim(decode_words(*subject)));
  }
  if (!from.empty() && from.front().address) h.from_address = *from.front().address;
  h.to = addresses(address_field(message, GMIME_ADDRESS_TYPE_TO));
  h.cc = addresses(address_field(message, GMIME_ADDRESS_TYPE_CC));
  if (GDateTime* date = g_mime_message_get_date(message)) {
    if (gchar* text = g_date_time_format(date, "%Y-%m-%dT%H:%M:%S%:z")) {
      h.date = text;
      g_free(text);
    }
  }
  if (const char* id = g_mime_message_get_message_id(message); id && *id) h.message_id = velora_base::text::repair_utf8(id);
  auto in_reply_to = message_ids(g_mime_object_get_header(GMIME_OBJECT(message), "In-Reply-To"));
  if (!in_reply_to.empty()) h.in_reply_to = in_reply_to.front();
  h.references = message_ids(g_mime_object_get_header(GMIME_OBJECT(message), "References"));
  g_object_unref(message);
  return h;
}

namespace detail {

std::string attachment_mime(GMimeObject* part) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  if (ct && g_mime_content_type_get_media_type(ct)) {
    std::string type = g_mime_content_type_get_media_type(ct);
    const char* sub = g_mime_content_type_get_media_subtype(ct);
    if (sub && *sub) type += fmt::format("/{}", sub);
    return velora_base::text::ascii_lower(type);
  }
  if (GMIME_IS_TEXT_PART(part)) return "text/plain";
  return "application/octet-stream";
}

namespace {

// A parameter of the part's Content-Disposition ("filename") or Content-Type ("name") as GMime
// reads it, adjacent encoded words made one and raw 8-bit text decoded first.
std::optional<std::string> raw_name_parameter(GMimeObject* part, bool disposition) {
  const char* header = disposition ? "Content-Disposition" : "Content-Type";
  const char* key = disposition ? "filename" : "name";
  auto raw = raw_header(part, header);
  if (raw) {
    if (auto extended = extended_parameter(*raw, key)) return extended;
  }
  if (raw && (raw->find("=?") != std::string::npos || !velora_base::text::is_valid_utf8(*raw))) {
    auto joined = joined_words(unlabelled_text(*raw));
    std::optional<std::string> value;
    if (disposition) {
      if (GMimeContentDisposition* d = g_mime_content_disposition_parse(nullptr, joined.c_str())) {
        if (const char* v = g_mime_content_disposition_get_parameter(d, key)) value = v;
        g_object_unref(d);
      }
    } else if (GMimeContentType* t = g_mime_content_type_parse(nullptr, joined.c_str())) {
      if (const char* v = g_mime_content_type_get_parameter(t, key)) value = v;
      g_object_unref(t);
    }
    if (value) return value;
  }
  const char* value = disposition ? g_mime_object_get_content_disposition_parameter(part, key)
                                  : g_mime_object_get_content_type_parameter(part, key);
  if (!value) return std::nullopt;
  return std::string(value);
}

// A parameter of the part's Content-Disposition ("filename") or Content-Type ("name"), its
// encoded words read whole. RFC 2231 continuations are joined first: some programs write a long
// name as continuations whose pieces are encoded words (or one word cut over two pieces), so the
// words of the joined value are decoded after.
std::optional<std::string> name_parameter(GMimeObject* part, bool disposition) {
  auto value = raw_name_parameter(part, disposition);
  if (value && value->find("=?") != std::string::npos) value = decode_words(*value);
  return value;
}

}  // namespace

std::string attachment_name(GMimeObject* part, std::size_t position) {
  auto value = name_parameter(part, true);
  if (!value) value = name_parameter(part, false);
  if (value) {
    auto repaired = velora_base::text::repair_utf8(*value);
    auto trimmed = velora_base::text::trim(repaired);
    if (!trimmed.empty() && trimmed.find(velora_base::text::kReplacement) == std::string_view::npos) {
      return sanitize_name(trimmed);
    }
  }
  auto mime = attachment_mime(part);
  std::string_view ext = "bin";
  if (mime == "image/png") ext = "png";
  else if (mime == "image/jpeg") ext = "jpg";
  else if (mime == "text/plain") ext = "txt";
  else if (mime == "application/pdf") ext = "pdf";
  else if (mime == "text/html") ext = "html";
  return fmt::format("вложение-{}.{}", position + 1, ext);
}

}  // namespace detail

ReadMessage read(std::string_view raw, std::size_t limit) {
  ReadMessage out;
  GMimeMessage* message = parse_message(raw);
  if (!message) return out;
  auto parts = walk_message(message);
  std::string text = text_of(parts.plain);
  // A plain part of nothing but white space is no body: some mailers and web forms send one
  // empty beside the letter in HTML, which is then read as an HTML-only message is.
  if (velora_base::text::trim(text).empty() && parts.html) text = html_to_text(text_of(parts.html));
  auto [clipped, cut] = clip(normalize_text(text), limit);
  out.text = std::move(clipped);
  out.truncated = cut;
  for (std::size_t i = 0; i < parts.attachments.size(); ++i) {
    GMimeObject* part = parts.attachments[i];
    AttachmentMeta meta;
    meta.index = i + 1;
    meta.name = attachment_name(part, i);
    meta.size = part_bytes(part).size();
    meta.mime = attachment_mime(part);
    out.attachments.push_back(std::move(meta));
  }
  g_object_unref(message);
  out.headers = headers(raw);
  return out;
}

std::string snippet(std::string_view body, std::optional<std::string_view> charset,
                    std::optional<std::string_view> encoding, std::size_t limit, bool html) {
  // Without a charset the part is read as unlabelled text is: UTF-8 when it is UTF-8, else by
  // its <meta> or the code page it reads in best.
  const std::string_view type = html ? "text/html" : "text/plain";
  std::string message = charset && !velora_base::text::trim(*charset).empty()
                            ? fmt::format("Content-Type: {}; charset=\"{}\"\r\n", type, *charset)
                            : fmt::format("Content-Type: {}\r\n", type);
  if (encoding && !velora_base::text::trim(*encoding).empty()) {
    message += fmt::format("Content-Transfer-Encoding: {}\r\n", *encoding);
  }
  message += "\r\n";
  message.append(body);
  std::string text;
  if (GMimeMessage* parsed = parse_message(message)) {
    // The opening may be an HTML part's: its <meta> names the charset a missing label leaves out.
    const Walk parts = walk_message(parsed);
    text = html ? html_to_text(text_of(parts.html)) : text_of(parts.plain, true);
    g_object_unref(parsed);
  }
  auto normalized = normalize_text(text);
  std::string one_line;
  bool space = false;
  std::size_t pos = 0;
  while (pos < normalized.size()) {
    char32_t cp = 0;
    auto len = velora_base::text::decode_utf8(normalized, pos, cp);
    if (len == 0) len = 1;
    if (cp && velora_base::text::is_space(cp)) {
      space = true;
    } else {
      if (space && !one_line.empty()) one_line.push_back(' ');
      space = false;
      one_line.append(normalized, pos, len);
    }
    pos += len;
  }
  auto [clipped, cut] = clip(one_line, limit);
  return cut ? clipped + "…" : clipped;
}

std::expected<Attachment, std::string> attachment(std::string_view raw, std::size_t index) {
  GMimeMessage* message = parse_message(raw);
  if (!message) return std::unexpected("Письмо не удалось разобрать: MIME повреждён");
  std::unique_ptr<GMimeMessage, void (*)(GMimeMessage*)> guard(message, [](GMimeMessage* m) { g_object_unref(m); });
  auto parts = walk_message(message);
  std::size_t n = parts.attachments.size();
  if (index - 1 >= n) {
    if (n == 0) return std::unexpected("В письме нет вложений");
    return std::unexpected(fmt::format("В письме {} вложений; index — номер от 1 до {}", n, n));
  }
  GMimeObject* part = parts.attachments[index - 1];
  if (!part) return std::unexpected("Вложение не найдено");
  auto bytes = part_bytes(part);
  if (bytes.size() > kAttachmentLimit) {
    return std::unexpected(
        fmt::format("Вложение больше 50 МБ ({} МБ): скачайте его в веб-почте", bytes.size() / 1048576));
  }
  return Attachment{attachment_name(part, index - 1), attachment_mime(part), std::move(bytes)};
}

}  // namespace velora_lib::integrations::mail::mime
