// Building messages with GMime and the operations around drafts and replies.

#include <gmime/gmime.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "mime_internal.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/integrations/mail/mime.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_lib::integrations::mail::mime {
namespace {

using detail::ensure_gmime;

bool has_control(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

bool atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string refuse_address(std::string_view text) { return fmt::format("Адрес «{}» не похож на почтовый", text); }

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

const std::vector<std::pair<std::string_view, std::string_view>>& types_by_extension() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table{
      {"md", "text/plain; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"csv", "text/csv"},
      {"pdf", "application/pdf"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"rtf", "application/rtf"},
      {"zip", "application/zip"},
      {"rar", "application/vnd.rar"},
      {"7z", "application/x-7z-compressed"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"webp", "image/webp"},
  };
  return table;
}

std::string type_for(const std::string& file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  auto ext = velora_base::text::ascii_lower(file_name.substr(dot + 1));
  for (const auto& [e, t] : types_by_extension()) {
    if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

InternetAddress* new_mailbox(const Mailbox& m) {
  InternetAddress* ia = internet_address_mailbox_new(m.name ? m.name->c_str() : nullptr, m.address.c_str());
  // UTF-8 encoded words: the smallest charset GMime would pick for Cyrillic is iso-8859-5.
  internet_address_set_charset(ia, "utf-8");
  return ia;
}

// A message identifier as the header carries it; refused when it could break the header.
std::expected<std::string, std::string> message_id_field(std::string_view id) {
  auto trimmed = velora_base::text::trim(id);
  if (has_control(trimmed) || trimmed.find_first_of("<> ") != std::string_view::npos) {
    return std::unexpected(fmt::format("Идентификатор письма «{}» недопустим: в нём управляющие символы или скобки",
                                       velora_base::text::repair_utf8(trimmed)));
  }
  return fmt::format("<{}>", trimmed);
}

}  // namespace

bool valid_address(std::string_view a) {
  if (a.empty() || a.size() > 320 || has_control(a)) return false;
  auto at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
  auto local = a.substr(0, at);
  auto domain = a.substr(at + 1);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  for (char c : local) {
    if (!atext(c)) return false;
  }
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) return false;
  if (domain.front() == '[') return domain.back() == ']' && domain.find_first_of(" \\") == std::string_view::npos;
  for (char c : domain) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              static_cast<unsigned char>(c) >= 0x80;
    if (!ok) return false;
  }
  return velora_base::text::is_valid_utf8(a);
}

std::expected<Mailbox, std::string> mailbox(std::string_view text, std::optional<std::string_view> display_name) {
  // Control characters anywhere (name included) could add header lines: refused, not cleaned.
  if (has_control(text) || (display_name && has_control(*display_name))) {
    return std::unexpected(refuse_address(text));
  }
  auto address = bare_address(text);
  if (!valid_address(address)) return std::unexpected(refuse_address(text));
  Mailbox m;
  m.address = address;
  if (display_name && !velora_base::text::trim(*display_name).empty()) {
    m.name = std::string(velora_base::text::trim(*display_name));
    return m;
  }
  // The name before the address is a phrase: its quoted strings lose their quotes and their
  // escapes ("Пётр \"Снабжение\"" is Пётр "Снабжение"), the rest is kept as written.
  auto trimmed = velora_base::text::trim(text);
  auto lt = trimmed.find('<');
  bool quoted = false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (quoted && trimmed[i] == '\\') {
      ++i;
    } else if (trimmed[i] == '"') {
      quoted = !quoted;
    } else if (trimmed[i] == '<' && !quoted) {
      lt = i;
      break;
    }
  }
  if (lt != std::string_view::npos) {
    std::string name;
    quoted = false;
    for (std::size_t i = 0; i < lt; ++i) {
      char c = trimmed[i];
      if (quoted && c == '\\' && i + 1 < lt) name.push_back(trimmed[++i]);
      else if (c == '"') quoted = !quoted;
      else name.push_back(c);
    }
    auto kept = velora_base::text::trim(name);
    if (!kept.empty()) m.name = std::string(kept);
  }
  return m;
}

namespace {

// One recipient text may hold several addresses ("Анна <a@x.ru>, b@y.ru"): split at commas and
// semicolons outside quotes and angle brackets, so each keeps its own address and name.
std::vector<std::string> split_entries(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  bool angle = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted && c == '\\' && i + 1 < text.size()) {
      current.push_back(c);
      current.push_back(text[++i]);
      continue;
    }
    if (c == '"' && !angle) quoted = !quoted;
    else if (c == '<' && !quoted) angle = true;
    else if (c == '>' && !quoted) angle = false;
    if ((c == ',' || c == ';') && !quoted && !angle) {
      if (!velora_base::text::trim(current).empty()) out.emplace_back(velora_base::text::trim(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  if (!velora_base::text::trim(current).empty()) out.emplace_back(velora_base::text::trim(current));
  return out;
}

}  // namespace

std::expected<BuiltMessage, std::string> build(const Draft& draft) {
  ensure_gmime();
  if (draft.recipients.empty() && draft.cc.empty() && draft.bcc.empty()) {
    return std::unexpected("Нужен хотя бы один адресат в recipients");
  }
  auto from = mailbox(draft.from, draft.from_name ? std::optional<std::string_view>(*draft.from_name) : std::nullopt);
  if (!from) return std::unexpected(from.error());
  Ref<GMimeMessage> message(g_mime_message_new(TRUE));
  BuiltMessage out;
  out.envelope.from = from->address;
  {
    InternetAddress* sender = new_mailbox(*from);
    internet_address_list_add(g_mime_message_get_from(message.get()), sender);
    g_object_unref(sender);
  }

  struct Field {
    const std::vector<std::string>* list;
    GMimeAddressType type;
    bool in_header;
  };
  for (const Field& field : {Field{&draft.recipients, GMIME_ADDRESS_TYPE_TO, true},
                             Field{&draft.cc, GMIME_ADDRESS_TYPE_CC, true},
                             Field{&draft.bcc, GMIME_ADDRESS_TYPE_BCC, false}}) {
    std::vector<std::string> entries;
    for (const auto& text : *field.list) {
      for (auto& one : split_entries(text)) entries.push_back(std::move(one));
    }
    for (const auto& entry : entries) {
      auto m = mailbox(entry, std::nullopt);
      if (!m) return std::unexpected(m.error());
      out.envelope.to.push_back(m->address);
      // Bcc stays out of the message altogether: the envelope is the only place it goes.
      if (field.in_header) {
        InternetAddress* ia = new_mailbox(*m);
        internet_address_list_add(g_mime_message_get_addresses(message.get(), field.type), ia);
        g_object_unref(ia);
      }
    }
  }

  // A line break in the subject would start a new header line.
  std::string subject(velora_base::text::trim(draft.subject));
  for (auto& c : subject) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  g_mime_message_set_subject(message.get(), subject.c_str(), "utf-8");
  // GMime leaves ASCII words as they are, so text that reads as an encoded word ("=?utf-8?B?…?=")
  // would go out live and be decoded by every reader: such a subject is written in encoded words
  // entirely.
  if (subject.find("=?") != std::string::npos) {
    if (GMimeHeader* field = g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(message.get())),
                                                           "Subject")) {
      g_mime_header_set_raw_value(field, detail::encoded_words(velora_base::text::repair_utf8(subject)).c_str());
    }
  }

  if (draft.in_reply_to && !velora_base::text::trim(*draft.in_reply_to).empty()) {
    auto id = message_id_field(*draft.in_reply_to);
    if (!id) return std::unexpected(id.error());
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "In-Reply-To", id->c_str(), nullptr);
  }
  if (!draft.references.empty()) {
    std::string refs;
    for (const auto& r : draft.references) {
      auto id = message_id_field(r);
      if (!id) return std::unexpected(id.error());
      if (!refs.empty()) refs.push_back(' ');
      refs += *id;
    }
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "References", refs.c_str(), nullptr);
  }

  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(message.get(), now);
  g_date_time_unref(now);

  // Every message gets its own Message-ID here, so the draft on the server, the copy filed in Sent
  // and the one recipients receive carry the same identifier, and replies thread onto it.
  std::string domain;
  if (auto at = draft.from.rfind('@'); at != std::string::npos) domain = draft.from.substr(at + 1);
  const bool plain_domain = !domain.empty() && std::all_of(domain.begin(), domain.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-';
  });
  char* id = g_mime_utils_generate_message_id(plain_domain ? domain.c_str() : "localhost");
  g_mime_message_set_message_id(message.get(), id);
  g_free(id);

  std::string body;
  body.reserve(draft.body.size());
  for (std::size_t i = 0; i < draft.body.size(); ++i) {
    if (draft.body[i] == '\r' && i + 1 < draft.body.size() && draft.body[i + 1] == '\n') continue;
    body.push_back(draft.body[i]);
  }
  body = velora_base::text::repair_utf8(body);
  Ref<GMimeTextPart> text(g_mime_text_part_new_with_subtype("plain"));
  g_mime_text_part_set_text(text.get(), body.c_str());
  g_mime_text_part_set_charset(text.get(), "utf-8");
  // No 8BITMIME assumed: quoted-printable (or base64 when that is shorter) keeps the part 7-bit.
  g_mime_part_set_content_encoding(GMIME_PART(text.get()),
                                   g_mime_part_get_best_content_encoding(GMIME_PART(text.get()),
                                                                         GMIME_ENCODING_CONSTRAINT_7BIT));

  if (draft.attachments.empty()) {
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(text.get()));
  } else {
    Ref<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
    for (const auto& path : draft.attachments) {
      auto file_name_path = path.filename();
      std::string file_name = file_name_path.string();
      if (file_name.empty() || file_name == "." || file_name == ".." || !velora_base::text::is_valid_utf8(file_name)) {
        return std::unexpected(fmt::format("У файла нет имени: {}", path.string()));
      }
      // In a guarded call through the folder the guard holds, as every reader of the tools opens.
      auto in = velora_tools::workspace::open_input(path);
      if (!in) {
        if (auto worded = velora_tools::workspace::reader_failure_text(in.error(), velora_base::text::repair_utf8(path.string())))
          return std::unexpected(std::move(*worded));
        return std::unexpected(
            fmt::format("Вложение не прочитать ({}): {}", path.string(), std::system_category().message(in.error().error)));
      }
      const auto size = static_cast<std::uint64_t>(in->stat().st_size);
      if (size > kAttachmentLimit) {
        return std::unexpected(fmt::format("Вложение «{}» больше 50 МБ: столько по почте не отправить", file_name));
      }
      std::string bytes(size, '\0');
      std::uint64_t got = 0;
      while (got < size) {
        const ssize_t n = ::read(in->fd(), bytes.data() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      if (got != size) {
        return std::unexpected(fmt::format("Вложение не прочитать ({}): файл изменился при чтении", path.string()));
      }
      auto type_text = type_for(file_name);
      Ref<GMimeContentType> type(g_mime_content_type_parse(nullptr, type_text.c_str()));
      if (!type || !g_mime_content_type_get_media_subtype(type.get())) {
        return std::unexpected(fmt::format("Тип вложения «{}» не распознан: {}", file_name, type_text));
      }
      Ref<GMimePart> part(g_mime_part_new_with_type(g_mime_content_type_get_media_type(type.get()),
                                                    g_mime_content_type_get_media_subtype(type.get())));
      g_mime_object_set_content_type(GMIME_OBJECT(part.get()), type.get());
      GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
      GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
      g_object_unref(stream);
      g_mime_part_set_content(part.get(), wrapper);
      g_object_unref(wrapper);
      g_mime_part_set_filename(part.get(), file_name.c_str());
      // RFC 2231 names in UTF-8 too (GMime would pick iso-8859-5 for Cyrillic).
      if (GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(GMIME_OBJECT(part.get()))) {
        if (GMimeParam* p = g_mime_param_list_get_parameter(g_mime_content_disposition_get_parameters(disposition),
                                                             "filename")) {
          g_mime_param_set_charset(p, "UTF-8");
        }
      }
      if (GMimeParam* p = g_mime_param_list_get_parameter(
              g_mime_content_type_get_parameters(g_mime_object_get_content_type(GMIME_OBJECT(part.get()))), "name")) {
        g_mime_param_set_charset(p, "UTF-8");
      }
      g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
  }

  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  char* formatted = g_mime_object_to_string(GMIME_OBJECT(message.get()), options);
  g_mime_format_options_free(options);
  if (!formatted) return std::unexpected("Письмо не собралось: GMime не выдал текст письма");
  out.bytes = formatted;
  g_free(formatted);
  return out;
}

std::string with_bcc(std::string_view bytes, const std::vector<std::string>& bcc) {
  if (bcc.empty()) return std::string(bytes);
  std::string line = "Bcc: ";
  for (std::size_t i = 0; i < bcc.size(); ++i) {
    if (i) line += ", ";
    // A line break here would put a header line of the caller's choosing into the saved draft.
    for (char c : bcc[i]) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  line += "\r\n";
  line.append(bytes);
  return line;
}

std::expected<DraftToSend, std::string> envelope_from_draft(std::string_view raw, std::string_view account) {
  GMimeMessage* message = detail::parse_message(raw);
  if (!message) return std::unexpected("Черновик не удалось разобрать: MIME повреждён");
  std::vector<std::string> recipients;
  std::vector<std::string> lowered_seen;
  std::string failure;
  for (auto type : {GMIME_ADDRESS_TYPE_TO, GMIME_ADDRESS_TYPE_CC, GMIME_ADDRESS_TYPE_BCC}) {
    for (const auto& e : detail::entries(g_mime_message_get_addresses(message, type))) {
      if (!e.address) continue;
      auto bare = bare_address(*e.address);
      if (bare.empty()) continue;
      auto lowered = velora_base::text::ascii_lower(bare);
      if (std::find(lowered_seen.begin(), lowered_seen.end(), lowered) != lowered_seen.end()) continue;
      if (!valid_address(bare)) {
        if (failure.empty()) failure = fmt::format("В черновике адрес «{}» не похож на почтовый", bare);
        continue;
      }
      lowered_seen.push_back(lowered);
      recipients.push_back(bare);
    }
  }
  g_object_unref(message);
  if (!failure.empty()) return std::unexpected(failure);
  if (recipients.empty()) return std::unexpected("В черновике нет адресатов: отправлять некому");
  if (!valid_address(account)) return std::unexpected(fmt::format("Адрес ящика «{}» не похож на почтовый", account));

  DraftToSend out;
  out.envelope.from = std::string(account);
  out.envelope.to = std::move(recipients);

  // The draft leaves byte for byte but for its Bcc lines: an attachment kept as raw 8-bit bytes must
  // not be "repaired" as if it were text.
  const std::string_view text = raw;
  std::size_t split = text.find("\r\n\r\n");
  if (split != std::string::npos) {
    split += 4;
  } else if ((split = text.find("\n\n")) != std::string::npos) {
    split += 2;
  } else {
    split = text.size();
  }
  std::string_view header(text.data(), split);
  std::string kept;
  kept.reserve(text.size());
  bool in_bcc = false;
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto eol = header.find('\n', pos);
    auto end = eol == std::string_view::npos ? header.size() : eol + 1;
    auto line = header.substr(pos, end - pos);
    pos = end;
    if (velora_base::text::ascii_lower(line.substr(0, 4)) == "bcc:") {
      in_bcc = true;
      continue;
    }
    if (in_bcc && !line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;
    in_bcc = false;
    kept.append(line);
  }
  kept.append(text, split, std::string::npos);
  out.message = std::move(kept);
  return out;
}

std::string reply_subject(std::string_view subject) {
  auto trimmed = velora_base::text::trim(subject);
  if (trimmed.empty()) return "Re:";
  if (trimmed.size() >= 3 && velora_base::text::ascii_lower(trimmed.substr(0, 3)) == "re:") return std::string(trimmed);
  return fmt::format("Re: {}", trimmed);
}

std::pair<std::vector<std::string>, std::vector<std::string>> reply_recipients(const ReadMessage& replied,
                                                                               std::string_view own, bool reply_all) {
  std::vector<std::string> to, cc;
  const auto& from = replied.headers.from_address;
  if (!velora_base::text::trim(from).empty()) to.push_back(from);
  if (!reply_all) return {to, cc};
  auto same = [](std::string_view a, std::string_view b) {
    return velora_base::text::ascii_lower(a) == velora_base::text::ascii_lower(b);
  };
  auto consider = [&](const std::string& entry) {
    auto bare = bare_address(entry);
    if (same(bare, own) || same(bare, from)) return;
    for (const auto& c : cc) {
      if (same(bare, c)) return;
    }
    cc.push_back(bare);
  };
  for (const auto& e : replied.headers.to) consider(e);
  for (const auto& e : replied.headers.cc) consider(e);
  return {to, cc};
}

std::string quote(const ReadMessage& replied, std::string_view body) {
  std::string day;
  if (replied.headers.date) day = replied.headers.date->substr(0, replied.headers.date->find('T'));
  std::string author = replied.headers.from.empty() ? "автор письма" : replied.headers.from;
  std::string header_line = day.empty() ? fmt::format("{} писал:", author) : fmt::format("{}, {} писал:", day, author);
  std::string quoted_lines;
  const auto& text = replied.text;
  std::size_t pos = 0;
  int lines = 0;
  while (pos < text.size() && lines < 200) {
    auto eol = text.find('\n', pos);
    auto end = eol == std::string::npos ? text.size() : eol;
    quoted_lines += fmt::format("> {}\n", std::string_view(text).substr(pos, end - pos));
    ++lines;
    pos = end + 1;
  }
  return fmt::format("{}\n\n{}\n{}", body, header_line, quoted_lines);
}

}  // namespace velora_lib::integrations::mail::mime
