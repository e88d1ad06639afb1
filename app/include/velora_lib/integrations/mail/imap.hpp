#pragma once
// Our IMAP client and the stateless operations the session engine runs over it. Each operation
// sends one command (or a fixed short series) on an open, authenticated session and answers plain
// records or one error. Nothing here opens, selects, retries or expunges on its own initiative.
//
// Folder names travel in two forms: the server's (modified UTF-7) in every command, the decoded
// one for people. `folders` gives both; every other operation takes the server's form.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora_lib/integrations/mail/profiles.hpp"
#include "velora_lib/integrations/mail/tls.hpp"

namespace velora_lib::integrations::mail::imap {

// A failure of the client. `text` is what `describe` reads: for a server refusal the status word
// and the server's own reply ("NO [AUTHENTICATIONFAILED] Authentication failed."), never the
// command we sent, so a password never travels into an error text or the trace.
struct Error {
  enum class Kind { Transport, No, Bad, Parse, Refused, Overflow };
  Kind kind = Kind::Parse;
  std::string text;
};

// One node of a parsed answer: atoms (numbers, flags, BODY[...]<n> items), strings (quoted or
// literal, NIL kept apart) and parenthesised lists.
struct Value {
  enum class Kind { Atom, String, Nil, List };
  Kind kind = Kind::Nil;
  std::string text;
  std::vector<Value> items;
  // A list nested deeper than the reader descends: stepped over, its content not kept.
  bool too_deep = false;
};

// One response line as read: tag ("*", "+" or ours) and, for untagged data and status lines, the
// parsed rest.
struct Response {
  std::string tag;
  std::vector<Value> values;  // untagged data ("3 FETCH (...)", "LIST (...) ..."), literals inlined
  std::string status;         // OK / NO / BAD / BYE / PREAUTH for status lines, else empty
  std::string code;           // response code inside [...] of a status line, without the brackets
  std::string text;           // the human text of a status line (code included), as the server sent it
};

struct BodyStructure {
  bool multipart = false;
  std::string type;      // lower-case
  std::string subtype;   // lower-case
  std::vector<std::pair<std::string, std::string>> params;
  std::string encoding;  // as the server sent it
  std::optional<std::string> disposition;  // disposition type as sent
  std::vector<std::pair<std::string, std::string>> disposition_params;
  std::vector<BodyStructure> parts;  // children of a multipart
};

struct TextPart {
  std::vector<std::uint32_t> section;
  std::optional<std::string> charset;
  std::string encoding;
  bool html = false;  // text/html: a letter with no plain text part
};

struct Folder {
  std::string name;  // decoded from modified UTF-7
  std::string raw;   // as the server listed it, for commands
  bool selectable = true;
  std::optional<profiles::FolderRole> role;
};

struct Header {
  std::vector<std::string> flags;
  std::string header;
  std::optional<std::string> date;
  std::optional<std::vector<std::uint32_t>> text_section;
  std::optional<std::string> text_charset;
  std::optional<std::string> text_encoding;
  // The first HTML body beside a plain text part: what the preview reads when that part is empty,
  // as the message's reading does.
  std::optional<TextPart> html_part;
  // The text part is the letter's HTML (it has no plain one): its preview is the HTML's text.
  bool text_is_html = false;
  std::uint32_t uid = 0;
  std::uint32_t size = 0;
  bool has_attachment = false;
};

struct MailboxSummary {
  std::uint32_t exists = 0;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> uid_next;
};

// What a tagged command gave back: its untagged lines and its completion.
struct Reply {
  std::vector<Response> untagged;
  Response done;
};

// Abstract byte source/sink so the client runs over TLS in the program and over a recording in
// parser tests.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) = 0;
  virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
  // The moment past which every read and write fails; none: only the per-call limits.
  virtual void set_deadline(std::optional<std::chrono::steady_clock::time_point>) {}
};

std::unique_ptr<Transport> over_tls(tls::MailTlsStream stream);

class Session {
 public:
  explicit Session(std::unique_ptr<Transport> transport);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Implicit TLS to host:port, then the server's greeting (which must be OK or PREAUTH).
  static std::expected<Session, Error> connect(const std::string& host, std::uint16_t port,
                                               std::chrono::milliseconds timeout);

  std::expected<Response, Error> read_greeting();
  // LOGIN with both values as escaped quoted strings, or as literals when they hold CR, LF, NUL
  // or 8-bit bytes.
  std::expected<void, Error> login(std::string_view user, std::string_view password);
  std::expected<void, Error> authenticate_xoauth2(std::string_view user, std::string_view token);
  // LOGOUT, best effort (nothing is sent on a broken session).
  void logout();
  // True once an exchange failed midway (the link, or an answer that could not be read): the
  // session must be dropped like a lost connection.
  bool broken() const;
  // Bounds every later read and write of the session (see Transport::set_deadline).
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // One tagged command (without tag and CRLF); NO/BAD become errors with the server's text.
  std::expected<Reply, Error> run(std::string_view command);
  // A command whose last argument is a synchronising literal: `head` goes out with " {n}",
  // the literal waits for the server's "+", then `tail` and CRLF follow.
  std::expected<Reply, Error> run_with_literal(std::string_view head, std::string_view literal,
                                               std::string_view tail = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- operations (folder arguments in the server's form) ----
std::expected<MailboxSummary, Error> select(Session& session, std::string_view folder);
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> counts(Session& session, std::string_view folder);
std::expected<std::vector<Folder>, std::string> folders(Session& session);
std::expected<std::vector<std::uint32_t>, std::string> search(Session& session, std::string_view criteria);
std::expected<std::vector<Header>, std::string> headers(Session& session, const std::vector<std::uint32_t>& uids);
// How much of a text part the preview fetches: a plain part's opening, and an HTML part's, whose
// head and styles come before its first words.
inline constexpr std::size_t kPlainOpeningBytes = 1024;
inline constexpr std::size_t kHtmlOpeningBytes = 16384;
// The opening of each header's text part (text_section), `bytes` long at most.
std::map<std::uint32_t, std::string> snippets(Session& session, const std::vector<Header>& headers,
                                              std::size_t bytes = kPlainOpeningBytes);
std::expected<std::string, std::string> body(Session& session, std::uint32_t uid);
std::expected<std::optional<std::uint32_t>, std::string> append(Session& session, std::string_view folder,
                                                                std::string_view message,
                                                                const std::vector<std::string>& flags);
std::expected<void, std::string> move_to(Session& session, const std::vector<std::uint32_t>& uids,
                                         std::string_view target);
std::expected<void, std::string> store_flag(Session& session, const std::vector<std::uint32_t>& uids,
                                            std::string_view flag, bool add);

// ---- pure helpers ----
std::string describe(const Error& error);
std::string uid_set(const std::vector<std::uint32_t>& uids);
std::string quoted(std::string_view text);
bool has_attachment(const BodyStructure& structure);
std::optional<TextPart> first_text_part(const BodyStructure& structure);
// The first text/html part that is no attachment (not declared one, not named).
std::optional<TextPart> first_html_body(const BodyStructure& structure);
std::string flag_name(std::string_view flag);

// Modified UTF-7 (RFC 3501 5.1.3) to UTF-8; a malformed name comes back unchanged.
std::string decode_mutf7(std::string_view raw);

// INTERNALDATE ("17-Jul-1996 02:44:25 -0700") as RFC 3339 ("1996-07-17T02:44:25-07:00").
std::optional<std::string> internal_date_rfc3339(std::string_view internal_date);

// ---- wire parsers, reachable for recordings of server answers ----
// Parses one response line (literals already inlined by the reader as {n}CRLF + n bytes).
std::expected<Response, Error> parse_response(std::string_view line);
std::expected<BodyStructure, Error> parse_body_structure(const Value& value);

// The largest literal and line the client accepts before reading them.
inline constexpr std::size_t kMaxLiteral = 128u * 1024 * 1024;
inline constexpr std::size_t kMaxLine = 8u * 1024 * 1024;
// What one command's answer may hold: its untagged responses, and the bytes they keep in memory
// (their text and parsed items). Far above a page of headers or the largest message body (one
// literal of kMaxLiteral), and far below what a server that never stops answering would make of
// the program's memory. Past either, the session is broken off (Error::Kind::Overflow).
inline constexpr std::size_t kMaxAnswers = 100'000;
inline constexpr std::size_t kMaxAnswerBytes = 192u * 1024 * 1024;
// Smaller bytes for an answer in the suites, which show the bound without reading 192 MB; 0
// restores kMaxAnswerBytes.
void set_answer_bytes_for_tests(std::size_t bytes);
// The start of `describe`'s text for such an answer.
inline constexpr std::string_view kOverflow = "provider_error: почтовый сервер прислал на одну команду слишком длинный ответ";

}  // namespace velora_lib::integrations::mail::imap
