// The IMAP client's parsers and pure helpers, fed recorded server answers, and the same answers
// cut short and garbled: every one either parses or becomes an error, never a crash.

#include <gtest/gtest.h>

#include <iconv.h>

#include <deque>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "velora_lib/integrations/mail/imap.hpp"
#include "velora_lib/integrations/mail/tls.hpp"

namespace {

namespace imap = velora_lib::integrations::mail::imap;
namespace tls = velora_lib::integrations::mail::tls;

// A server answer recorded from a conversation; the client reads it as it would the network.
class Recording final : public imap::Transport {
 public:
  explicit Recording(std::string bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    if (pos_ >= bytes_.size()) return 0;
    auto n = std::min<std::size_t>({size, bytes_.size() - pos_, 7});  // small pieces: lines split anywhere
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  std::expected<void, std::string> write_all(std::string_view bytes) override {
    written_.append(bytes);
    return {};
  }
  std::string written_;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

imap::Session session_over(std::string answer, Recording** out = nullptr) {
  auto rec = std::make_unique<Recording>(std::move(answer));
  if (out) *out = rec.get();
  return imap::Session(std::move(rec));
}

const std::string kFetch =
    "* 2 FETCH (UID 10 FLAGS (\\Seen \\flagged $Label1) INTERNALDATE \"17-Jul-2026 02:44:25 -0700\" RFC822.SIZE 4286 "
    "BODYSTRUCTURE ((\"text\" \"plain\" (\"CHARSET\" \"windows-1251\") NIL NIL \"quoted-printable\" 120 4 NIL NIL NIL NIL)"
    "(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL \"base64\" 3000 NIL (\"attachment\" (\"filename\" \"a.pdf\")) "
    "NIL NIL) \"mixed\" (\"boundary\" \"b1\") NIL NIL NIL) BODY[HEADER.FIELDS (SUBJECT FROM TO CC DATE MESSAGE-ID "
    "IN-REPLY-TO REFERENCES)] {26}\r\nSubject: =?utf-8?Q?x?=\r\n\r\n)\r\n"
    "* 1 FETCH (UID 30 FLAGS () BODYSTRUCTURE (\"TEXT\" \"HTML\" NIL NIL NIL \"X-UUENCODE\" 10 1 NIL NIL NIL NIL) "
    "BODY[HEADER.FIELDS (SUBJECT)] NIL)\r\n"
    "* 3 FETCH (FLAGS (\\Seen))\r\n"
    "* 4 FETCH (UID 10 FLAGS (\\Deleted) RFC822.SIZE 7)\r\n"
    "V0001 OK Fetch completed.\r\n";

TEST(ImapHeaders, RecordsComeInTheOrderAskedAndLaterItemsReplaceEarlier) {
  Recording* rec = nullptr;
  auto s = session_over("* 2 FETCH (UID 20 FLAGS (\\Answered))\r\n" + kFetch, &rec);
  auto hs = imap::headers(s, {30, 10, 20, 40});
  ASSERT_TRUE(hs) << hs.error();
  ASSERT_EQ(hs->size(), 3u);
  EXPECT_EQ((*hs)[0].uid, 30u);
  EXPECT_EQ((*hs)[0].text_section, std::vector<std::uint32_t>{1});
  EXPECT_EQ((*hs)[0].text_encoding, "X-UUENCODE");
  EXPECT_FALSE((*hs)[0].text_charset);
  EXPECT_EQ((*hs)[0].header, "");
  EXPECT_EQ((*hs)[1].uid, 10u);  // the second item for UID 10 replaced the first
  EXPECT_EQ((*hs)[1].flags, std::vector<std::string>{"\\Deleted"});
  EXPECT_EQ((*hs)[1].size, 7u);
  EXPECT_EQ((*hs)[2].uid, 20u);
  EXPECT_EQ((*hs)[2].flags, std::vector<std::string>{"\\Answered"});
  EXPECT_EQ(rec->written_,
            "V0001 UID FETCH 30,10,20,40 (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS "
            "(SUBJECT FROM TO CC DATE MESSAGE-ID IN-REPLY-TO REFERENCES)])\r\n");

  // The first record of UID 10 on its own, every item read.
  auto single = session_over(kFetch.substr(0, kFetch.find("* 1 FETCH")) + "V0001 OK done\r\n");
  auto full = imap::headers(single, {10});
  ASSERT_TRUE(full && full->size() == 1);
  const auto& h = full->front();
  EXPECT_EQ(h.flags, (std::vector<std::string>{"\\Seen", "\\Flagged", "$Label1"}));
  EXPECT_EQ(h.date, "2026-07-17T02:44:25-07:00");
  EXPECT_EQ(h.size, 4286u);
  EXPECT_EQ(h.header, "Subject: =?utf-8?Q?x?=\r\n\r\n");
  EXPECT_TRUE(h.has_attachment);
  EXPECT_EQ(h.text_section, std::vector<std::uint32_t>{1});
  EXPECT_EQ(h.text_charset, "windows-1251");
  EXPECT_EQ(h.text_encoding, "quoted-printable");

  Recording* none = nullptr;
  auto empty = session_over("", &none);
  EXPECT_TRUE(imap::headers(empty, {})->empty());
  EXPECT_EQ(none->written_, "");
}

TEST(ImapParsers, StatusListSearchAndAppendUid) {
  auto s = session_over("* STATUS \"&BCEERwQ1BEIEMA-\" (MESSAGES 12 RECENT 0)\r\nV0001 OK done\r\n");
  auto c = imap::counts(s, "&BCEERwQ1BEIEMA-");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, std::make_pair(12u, 0u));

  auto a = session_over("+ go\r\nV0001 OK [APPENDUID 38505 3955] APPEND completed\r\n");
  auto uid = imap::append(a, "Drafts", "x", {"\\Draft"});
  ASSERT_TRUE(uid) << uid.error();
  EXPECT_EQ(*uid, 3955u);

  Recording* rec = nullptr;
  auto refused = session_over("V0001 NO [TRYCREATE] no such mailbox\r\n", &rec);
  auto r = imap::append(refused, "Drafts", "never sent", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not_found: такой папки в ящике нет (NO [TRYCREATE] no such mailbox)");
  EXPECT_EQ(rec->written_, "V0001 APPEND \"Drafts\" () {10}\r\n");

  auto snip = session_over(
      "* 1 FETCH (UID 7 BODY[1.2]<0> {5}\r\nhello)\r\n* 2 FETCH (UID 8 BODY[1.2]<0> \"quoted\")\r\nV0001 OK\r\n");
  imap::Header h7, h8;
  h7.uid = 7;
  h7.text_section = std::vector<std::uint32_t>{1, 2};
  h8.uid = 8;
  h8.text_section = std::vector<std::uint32_t>{1, 2};
  auto got = imap::snippets(snip, {h7, h8});
  EXPECT_EQ(got, (std::map<std::uint32_t, std::string>{{7, "hello"}, {8, "quoted"}}));
}

// A parent the server lists only for its children (Archive of Archive/2023) cannot hold mail: it
// takes no role, not even from a special-use attribute, so «архив» means the folder that can.
TEST(ImapParsers, FoldersThatCannotHoldMailTakeNoRole) {
  auto s = session_over(
      "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Noselect \\HasChildren) \"/\" Archive\r\n"
      "* LIST (\\HasNoChildren) \"/\" Archive/2023\r\n* LIST (\\NonExistent \\Trash) \"/\" Deleted\r\n"
      "* LIST (\\HasNoChildren) \"/\" \"&BBAEQARFBDgEMg-\"\r\n* LIST (\\HasNoChildren) \"/\" Trash\r\nV0001 OK done\r\n");
  auto list = imap::folders(s);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 6u);
  using velora_lib::integrations::mail::profiles::FolderRole;
  const std::vector<std::tuple<std::string, bool, std::optional<FolderRole>>> want{
      {"INBOX", true, FolderRole::Inbox}, {"Archive", false, std::nullopt}, {"Archive/2023", true, std::nullopt},
      {"Deleted", false, std::nullopt},   {"Архив", true, FolderRole::Archive}, {"Trash", true, FolderRole::Trash}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*list)[i].name, std::get<0>(want[i]));
    EXPECT_EQ((*list)[i].selectable, std::get<1>(want[i])) << std::get<0>(want[i]);
    EXPECT_EQ((*list)[i].role, std::get<2>(want[i])) << std::get<0>(want[i]);
  }
}

TEST(ImapParsers, AFailedPreviewGroupLeavesTheOthers) {
  Recording* rec = nullptr;
  auto s = session_over("V0001 NO [SERVERBUG] cannot\r\n* 1 FETCH (UID 8 BODY[2]<0> \"two\")\r\nV0002 OK\r\n", &rec);
  imap::Header a, b;
  a.uid = 7;
  a.text_section = std::vector<std::uint32_t>{1};
  b.uid = 8;
  b.text_section = std::vector<std::uint32_t>{2};
  auto got = imap::snippets(s, {a, b});
  EXPECT_EQ(got, (std::map<std::uint32_t, std::string>{{8, "two"}}));
  EXPECT_EQ(rec->written_, "V0001 UID FETCH 7 (UID BODY.PEEK[1]<0.1024>)\r\nV0002 UID FETCH 8 (UID BODY.PEEK[2]<0.1024>)\r\n");
}

TEST(ImapParsers, BodyStructureVerdicts) {
  struct Case {
    std::string structure;
    std::optional<std::vector<std::uint32_t>> section;
    bool attachment;
  };
  const std::vector<Case> cases{
      {"(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 10 1)", std::vector<std::uint32_t>{1}, false},
      {"((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)(\"text\" \"html\" NIL NIL NIL \"7bit\" 1 1) \"alternative\")",
       std::vector<std::uint32_t>{1}, false},
      {"(((\"text\" \"html\" NIL NIL NIL \"7bit\" 1 1) \"alternative\")(\"application\" \"pdf\" NIL NIL NIL \"base64\" 9 "
       "NIL NIL NIL NIL) \"mixed\")",
       std::vector<std::uint32_t>{1, 1}, false},
      {"((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)(\"image\" \"png\" (\"NAME\" \"p.png\") NIL NIL \"base64\" 9) "
       "\"mixed\")",
       std::vector<std::uint32_t>{1}, true},
      {"((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)(\"image\" \"png\" NIL NIL NIL \"base64\" 9 NIL (\"INLINE\" "
       "(\"FILENAME\" \"p.png\")) NIL NIL) \"related\")",
       std::vector<std::uint32_t>{1}, false},
      {"((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 9 (NIL NIL NIL NIL NIL "
       "NIL NIL NIL NIL NIL) (\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL (\"attachment\" NIL) NIL NIL) 3 NIL NIL "
       "NIL NIL) \"mixed\")",
       std::vector<std::uint32_t>{1}, false},
      {"((\"image\" \"jpeg\" NIL NIL NIL \"base64\" 9 NIL (\"attachment\" NIL) NIL NIL) \"mixed\")", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto line = imap::parse_response("* 1 FETCH (BODYSTRUCTURE " + c.structure + ")");
    ASSERT_TRUE(line) << line.error().text;
    auto b = imap::parse_body_structure(line->values[2].items[1]);
    ASSERT_TRUE(b) << c.structure << b.error().text;
    auto t = imap::first_text_part(*b);
    EXPECT_EQ(t ? std::optional(t->section) : std::nullopt, c.section) << c.structure;
    EXPECT_EQ(imap::has_attachment(*b), c.attachment) << c.structure;
  }
}

TEST(ImapParsers, TruncatedAndGarbledAnswersNeverCrash) {
  const std::vector<std::string> recordings{
      kFetch,
      "* LIST (\\HasNoChildren \\Sent) \".\" {6}\r\nMy\"Box\r\n* LIST () NIL \"&BCEERwQ1BEIEMA-\"\r\nV0001 OK\r\n",
      "* STATUS INBOX (MESSAGES 3 UNSEEN 1)\r\n* SEARCH 1 2 3\r\nV0001 OK [APPENDUID 1 2] done\r\n",
      "* 1 FETCH (UID 5 BODYSTRUCTURE (((((((((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1) \"a\") \"b\") \"c\") \"d\") "
      "\"e\") \"f\") \"g\") \"h\") BODY[] {3}\r\nabc)\r\nV0001 OK\r\n",
  };
  std::mt19937 rng(52);
  std::size_t parsed = 0, refused = 0;
  auto exercise = [&](const std::string& bytes) {
    auto s = session_over(bytes);
    auto hs = imap::headers(s, {1, 5, 10, 30});
    (hs ? parsed : refused) += 1;
    auto s2 = session_over(bytes);
    (void)imap::folders(s2);
    auto s3 = session_over(bytes);
    (void)imap::body(s3, 5);
    auto s4 = session_over(bytes);
    (void)imap::search(s4, "ALL");
  };
  for (const auto& r : recordings) {
    for (std::size_t cut = 0; cut <= r.size(); ++cut) exercise(r.substr(0, cut));
    for (int round = 0; round < 300; ++round) {
      auto g = r;
      for (int k = 0; k < 3; ++k) {
        g[rng() % g.size()] = "(){}\"\\[]<> \r\n0123456789\x80\xff"[rng() % 22];
      }
      exercise(g);
    }
  }
  EXPECT_GT(parsed, 0u);
  EXPECT_GT(refused, 0u);
  // A nesting deeper than any real message is refused, not followed down the stack.
  auto deep = std::string(100000, '(');
  EXPECT_FALSE(imap::parse_response("* 1 FETCH " + deep));
}

// Anyone can mail a message nested a thousand levels deep: that message is listed without its
// structure, the others on the page keep theirs, and the session reads on.
TEST(ImapHeaders, AMessageNestedTooDeepIsListedWithoutStructure) {
  std::string structure = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)";
  for (int i = 0; i < 1000; ++i) structure = "(" + structure + " \"mixed\")";
  auto s = session_over("* 1 FETCH (UID 5 FLAGS () BODYSTRUCTURE " + structure + " BODY[HEADER.FIELDS (SUBJECT)] {14}\r\n" +
                        "Subject: a\r\n\r\n)\r\n" +
                        "* 2 FETCH (UID 3 FLAGS () BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL "
                        "(\"attachment\" (\"filename\" \"a.txt\")) NIL NIL))\r\nV0001 OK done\r\n"
                        "* SEARCH 3 5\r\nV0002 OK done\r\n");
  auto hs = imap::headers(s, {5, 3});
  ASSERT_TRUE(hs) << hs.error();
  ASSERT_EQ(hs->size(), 2u);
  EXPECT_EQ((*hs)[0].header, "Subject: a\r\n\r\n");
  EXPECT_FALSE((*hs)[0].text_section);
  EXPECT_FALSE((*hs)[0].has_attachment);
  EXPECT_TRUE((*hs)[1].has_attachment);
  EXPECT_FALSE(s.broken());
  auto uids = imap::search(s, "ALL");
  ASSERT_TRUE(uids) << uids.error();
  EXPECT_EQ(*uids, (std::vector<std::uint32_t>{5, 3}));
}

// A link that refuses a write, whatever the TLS library calls it ("bad length" after a failed
// write), is lost for good.
class RefusingWrites final : public imap::Transport {
 public:
  std::expected<std::size_t, std::string> read(char*, std::size_t) override { return 0; }
  std::expected<void, std::string> write_all(std::string_view) override {
    ++writes;
    return std::unexpected(std::string("error:0A00010F:SSL routines::bad length"));
  }
  int writes = 0;
};

// An answer that cannot be read leaves the rest of it unread, and a failed write leaves the link in
// an unknown state: either way the session says it is broken and sends nothing more, so no later
// command reads an old answer's tail as its own.
TEST(ImapParsers, AnUnreadableAnswerOrAFailedWriteBreaksTheSession) {
  Recording* rec = nullptr;
  auto s = session_over("* 1 FETCH (UID 5 BODY[] \"never closed\r\n* 2 FETCH (UID 6)\r\nV0001 OK done\r\n", &rec);
  ASSERT_FALSE(imap::body(s, 5));
  EXPECT_TRUE(s.broken());
  auto before = rec->written_;
  EXPECT_FALSE(imap::search(s, "ALL"));
  EXPECT_EQ(rec->written_, before);

  auto refusing = std::make_unique<RefusingWrites>();
  auto* writes = refusing.get();
  imap::Session w(std::move(refusing));
  EXPECT_FALSE(imap::search(w, "ALL"));
  EXPECT_TRUE(w.broken());
  EXPECT_FALSE(imap::search(w, "ALL"));
  EXPECT_EQ(writes->writes, 1);
}

// A server answer made as it is read: `lines` untagged lines from `line(n)`, then the completion.
class Generated final : public imap::Transport {
 public:
  Generated(std::size_t lines, std::function<std::string(std::size_t)> line) : lines_(lines), line_(std::move(line)) {}
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    while (pending_.size() - pos_ < size && made_ <= lines_) {
      pending_.erase(0, pos_);
      pos_ = 0;
      pending_ += made_ < lines_ ? line_(made_ + 1) : "V0001 OK done\r\n";
      ++made_;
    }
    auto n = std::min(size, pending_.size() - pos_);
    std::copy_n(pending_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  std::expected<void, std::string> write_all(std::string_view) override { return {}; }

 private:
  std::size_t made_ = 0;
  std::size_t lines_;
  std::function<std::string(std::size_t)> line_;
  std::string pending_;
  std::size_t pos_ = 0;
};

// One command's answer is bounded in responses and in the memory they hold: a server that keeps
// answering is cut off in its own sentence and the session broken, while answers as large as real
// ones (a page of headers, a large message body) read as before. The bytes are bounded at 4 MB
// here (192 MB in the program), so the answers that pass it stay small.
TEST(ImapParsers, AnAnswerThatDoesNotStopIsCutOff) {
  constexpr std::size_t kBytes = 4u << 20;
  auto small = [](std::size_t n) { return fmt::format("* {0} FETCH (UID {0} FLAGS (\\Seen))\r\n", n); };
  const std::string body(3u << 20, 'x');
  auto big = [](std::size_t n) { return fmt::format("* {0} FETCH (UID {0} BODY[] {{65536}}\r\n{1})\r\n", n, std::string(65536, 'y')); };
  auto atoms = [](std::size_t n) {
    std::string line = fmt::format("* {0} FETCH (UID {0} X (", n);
    for (int i = 0; i < 1 << 14; ++i) line += "A ";
    return line + "))\r\n";
  };
  struct Case {
    std::size_t lines;
    std::function<std::string(std::size_t)> line;
    std::size_t bytes;  // the bound on bytes; 0: the program's own
    bool cut;
  };
  const std::vector<Case> cases{
      {2000, small, 0, false},
      {imap::kMaxAnswers, small, 0, false},
      {imap::kMaxAnswers + 1, small, 0, true},
      {1, [&](std::size_t) { return "* 1 FETCH (UID 1 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n"; },
       kBytes, false},
      {100, big, kBytes, true},  // 6.5 MB of bodies
      // 32 KB of short atoms per line, each an item of its own in memory: 12 lines are 400 KB on
      // the wire and several MB once read
      {12, atoms, kBytes, true},
      // literal after literal in one response that does not end
      {300, [](std::size_t n) { return (n == 1 ? "* 1 FETCH (UID 1" : "") + std::string(" X {65536}\r\n") + std::string(1 << 16, 'z'); },
       kBytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    imap::set_answer_bytes_for_tests(c.bytes);
    imap::Session s(std::make_unique<Generated>(c.lines, c.line));
    auto r = imap::headers(s, {1});
    if (!c.cut) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_FALSE(s.broken());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(imap::kOverflow)) << r.error();
    EXPECT_TRUE(r.error().ends_with("соединение закрыто")) << r.error();
    EXPECT_TRUE(s.broken());
  }
  imap::set_answer_bytes_for_tests(0);
}

TEST(ImapParsers, OversizedLiteralIsRefusedBeforeReading) {
  auto s = session_over("* 1 FETCH (UID 5 BODY[] {999999999999}\r\nabc");
  auto r = imap::body(s, 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("provider_error:")) << r.error();
  auto s2 = session_over("* 1 FETCH (UID 5 BODY[] {134217729}\r\nabc");
  EXPECT_NE(imap::body(s2, 5).error().find("134217729"), std::string::npos);
}

TEST(ImapHelpers, DescribeSortsFailuresByWhatTheCallerDoes) {
  using K = imap::Error::Kind;
  const std::vector<std::pair<imap::Error, std::string>> cases{
      {{K::No, "NO [AUTHENTICATIONFAILED] Authentication failed."},
       "reauth_required: почтовый сервер не принял доступ к ящику (NO [AUTHENTICATIONFAILED] Authentication failed.)"},
      {{K::No, "NO Invalid credentials (Failure)"},
       "reauth_required: почтовый сервер не принял доступ к ящику (NO Invalid credentials (Failure))"},
      {{K::No, "NO [NONEXISTENT] Unknown Mailbox: X"}, "not_found: такой папки в ящике нет (NO [NONEXISTENT] Unknown Mailbox: X)"},
      // Only the listed words mark a missing folder; any other wording is a refusal like the rest.
      {{K::No, "NO Mailbox doesn't exist: Архив"},
       "provider_error: почтовый сервер ответил отказом (NO Mailbox doesn't exist: Архив)"},
      {{K::No, "NO Unknown mailbox"}, "not_found: такой папки в ящике нет (NO Unknown mailbox)"},
      {{K::Bad, "BAD Error in IMAP command"}, "provider_error: почтовый сервер ответил отказом (BAD Error in IMAP command)"},
      {{K::Transport, "timed out waiting for the server"},
       "provider_error: почтовый сервер не ответил за 30 с (timed out waiting for the server)"},
      // The operation's deadline is no silence: the server may have been sending all along.
      {{K::Transport, std::string(tls::kDeadline)},
       "provider_error: почтовый сервер не уложился в срок операции (timed out: the operation's overall time limit has "
       "passed)"},
      {{K::Transport, "end of stream: the server closed the connection"},
       "provider_error: почтовый сервер ответил отказом (end of stream: the server closed the connection)"},
      {{K::No, "NO [UNAVAILABLE] Backend timed out"},
       "provider_error: почтовый сервер ответил отказом (NO [UNAVAILABLE] Backend timed out)"},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(imap::describe(error), want);
}

TEST(ImapHelpers, TransportFailuresAreRecognisedForReconnecting) {
  const std::vector<std::pair<std::string, std::optional<tls::TransportFailure>>> cases{
      {"provider_error: почтовый сервер ответил отказом (end of stream: the server closed the connection)",
       tls::TransportFailure::EndOfStream},
      {"connection reset by the server", tls::TransportFailure::Reset},
      {"Broken pipe: the connection is gone", tls::TransportFailure::BrokenPipe},
      {"provider_error: почтовый сервер ответил отказом (timed out waiting for the server)",
       tls::TransportFailure::TimedOut},
      {"provider_error: почтовый сервер ответил отказом (NO [NONEXISTENT] Unknown Mailbox)", std::nullopt},
      {"reauth_required: почтовый сервер не принял доступ к ящику (NO [AUTHENTICATIONFAILED] x)", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tls::classify_transport(text), want) << text;
}

TEST(ImapHelpers, SmallForms) {
  EXPECT_EQ(imap::uid_set({}), "");
  EXPECT_EQ(imap::uid_set({30, 10, 20}), "30,10,20");
  EXPECT_EQ(imap::quoted("a\\b\"c"), "\"a\\\\b\\\"c\"");
  const std::vector<std::pair<std::string, std::string>> flags{
      {"\\seen", "\\Seen"}, {"\\ANSWERED", "\\Answered"}, {"\\MayCreate", "\\MayCreate"}, {"$Junk", "$Junk"},
      {"\\*", "\\*"}};
  for (const auto& [in, want] : flags) EXPECT_EQ(imap::flag_name(in), want);
  const std::vector<std::pair<std::string, std::optional<std::string>>> dates{
      {"17-Jul-1996 02:44:25 -0700", "1996-07-17T02:44:25-07:00"},
      {" 1-Jan-2026 00:00:00 +0300", "2026-01-01T00:00:00+03:00"},
      {"32-Jan-2026 00:00:00 +0300", std::nullopt},
      {"1-Foo-2026 00:00:00 +0300", std::nullopt},
      {"1-Jan-2026", std::nullopt}};
  for (const auto& [in, want] : dates) EXPECT_EQ(imap::internal_date_rfc3339(in), want) << in;
}

std::string iconv_utf7_imap(const std::string& utf8) {
  iconv_t cd = iconv_open("UTF-7-IMAP", "UTF-8");
  std::string in = utf8, out(utf8.size() * 4 + 16, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  iconv(cd, nullptr, nullptr, &op, &ol);
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

TEST(ModifiedUtf7, DecodesAndKeepsMalformedNamesRaw) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"&BCEERwQ1BEIEMA-", "Счета"},
      {"INBOX/&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "INBOX/Отправленные"},
      {"a&-b", "a&b"},
      {"&2D3eAA-", "\xF0\x9F\x98\x80"},
      {"Plain", "Plain"},
      // Malformed: unterminated, bad letters, odd length, lone surrogate, raw 8-bit, padding bits.
      {"&BCEERwQ1BEIEMA", "&BCEERwQ1BEIEMA"},
      {"&Jjo!-", "&Jjo!-"},
      {"&BA-", "&BA-"},
      {"&2D0-", "&2D0-"},
      {"Счета", "Счета"},
      {"&BCF-", "&BCF-"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(imap::decode_mutf7(raw), want) << raw;
  // glibc's encoder as an oracle for the well-formed side.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces{"Входящие", "ё", "&", "/", "Архив 2026", "😀", "a", " ", "-", "Ω"};
  for (int i = 0; i < 200; ++i) {
    std::string name;
    for (int k = 0; k < 4; ++k) name += pieces[rng() % pieces.size()];
    auto encoded = iconv_utf7_imap(name);
    EXPECT_EQ(imap::decode_mutf7(encoded), name) << encoded;
  }
}

}  // namespace
