// The IMAP layer against a real Dovecot on loopback and, for what Dovecot will not do, the
// scripted fault peer. Each test starts its own server with its own folders and users.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velora_lib/integrations/mail/imap.hpp"
#include "velora_lib/integrations/mail/mime.hpp"
#include "velora_lib/integrations/mail/tls.hpp"
#include "velora_testing/mail_peers.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/trace.hpp"

namespace {

namespace imap = velora_lib::integrations::mail::imap;
namespace mime = velora_lib::integrations::mail::mime;
namespace tls = velora_lib::integrations::mail::tls;
using velora_lib::integrations::mail::profiles::FolderRole;
using namespace velora_testing::mail;
using namespace std::chrono_literals;

constexpr auto kUser = "user@example.test";

imap::Session logged_in(std::uint16_t port, const std::string& user = kUser, const std::string& password = "secret") {
  auto s = imap::Session::connect("localhost", port, 20s);
  if (!s) throw std::runtime_error(s.error().text);
  auto l = s->login(user, password);
  if (!l) throw std::runtime_error(l.error().text);
  return std::move(*s);
}

std::string message(const std::string& subject, const std::string& body, std::vector<std::filesystem::path> files = {}) {
  mime::Draft d;
  d.from = "Отправитель <sender@example.test>";
  d.recipients = {kUser};
  d.subject = subject;
  d.body = body;
  d.attachments = std::move(files);
  auto built = mime::build(d);
  if (!built) throw std::runtime_error(built.error());
  return built->bytes;
}

bool has_flag(const imap::Header& h, std::string_view flag) {
  return std::find(h.flags.begin(), h.flags.end(), flag) != h.flags.end();
}

class DovecotTest : public ::testing::Test {
 protected:
  Dovecot server;
  TrustCa trust{server.ca()};
  velora_testing::TempHome home;
};

TEST_F(DovecotTest, FoldersCarryRolesAndDecodedCyrillicNamesWithRawNamesForCommands) {
  auto s = logged_in(server.port());
  auto list = imap::folders(s);
  ASSERT_TRUE(list) << list.error();
  auto find = [&](std::string_view name) {
    auto it = std::find_if(list->begin(), list->end(), [&](const imap::Folder& f) { return f.name == name; });
    return it == list->end() ? nullptr : &*it;
  };
  const std::vector<std::pair<std::string, FolderRole>> roles{
      {"INBOX", FolderRole::Inbox}, {"Drafts", FolderRole::Drafts}, {"Sent", FolderRole::Sent}, {"Trash", FolderRole::Trash}};
  for (const auto& [name, role] : roles) {
    auto* f = find(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->role, role) << name;
    EXPECT_TRUE(f->selectable);
  }
  auto* bills = find("Счета");
  ASSERT_NE(bills, nullptr);
  EXPECT_EQ(bills->raw, "&BCEERwQ1BEIEMA-");
  EXPECT_FALSE(bills->role);
  // The raw name is what commands take.
  ASSERT_TRUE(imap::append(s, bills->raw, message("Счёт №1", "Оплатить до пятницы"), {}));
  auto counts = imap::counts(s, bills->raw);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->first, 1u);
  EXPECT_EQ(counts->second, 1u);
  EXPECT_TRUE(imap::select(s, bills->raw));
}

TEST_F(DovecotTest, ReadingHeadersPreviewsAndBodiesLeavesMailUnread) {
  auto s = logged_in(server.port());
  auto dir = fresh_dir("velora-mail-att-");
  std::ofstream(dir / "отчёт.pdf") << "%PDF-1.4 test";
  std::vector<std::uint32_t> uids;
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(i == 1 ? message("Счёт с вложением", "Текст письма с вложением", {dir / "отчёт.pdf"})
                          : message(fmt::format("Письмо {}", i), fmt::format("Привет, это письмо номер {}", i)));
    auto uid = imap::append(s, "INBOX", sent.back(), {});
    ASSERT_TRUE(uid) << uid.error();
    ASSERT_TRUE(*uid);
    uids.push_back(**uid);
  }
  ASSERT_TRUE(imap::select(s, "INBOX"));
  std::vector<std::uint32_t> asked{uids[2], uids[0], 999999, uids[1]};
  auto hs = imap::headers(s, asked);
  ASSERT_TRUE(hs) << hs.error();
  ASSERT_EQ(hs->size(), 3u);
  EXPECT_EQ((*hs)[0].uid, uids[2]);
  EXPECT_EQ((*hs)[1].uid, uids[0]);
  EXPECT_EQ((*hs)[2].uid, uids[1]);
  EXPECT_TRUE((*hs)[2].has_attachment);
  EXPECT_FALSE((*hs)[0].has_attachment);
  EXPECT_EQ((*hs)[0].text_section, std::vector<std::uint32_t>{1});
  EXPECT_EQ((*hs)[2].text_section, std::vector<std::uint32_t>{1});
  EXPECT_EQ((*hs)[0].text_charset, "utf-8");
  EXPECT_TRUE((*hs)[0].date && (*hs)[0].date->size() == 25) << (*hs)[0].date.value_or("");
  EXPECT_GT((*hs)[0].size, 0u);
  EXPECT_EQ(mime::headers((*hs)[1].header).subject, "Письмо 0");

  auto previews = imap::snippets(s, *hs);
  ASSERT_EQ(previews.size(), 3u);
  const auto& h1 = (*hs)[2];
  EXPECT_EQ(mime::snippet(previews[uids[1]], h1.text_charset, h1.text_encoding, 200), "Текст письма с вложением");

  auto whole = imap::body(s, uids[1]);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, sent[1]);
  auto read = mime::read(*whole, 200000);
  ASSERT_EQ(read.attachments.size(), 1u);
  EXPECT_EQ(read.attachments[0].name, "отчёт.pdf");

  auto missing = imap::body(s, 999999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Письмо 999999 не найдено в этой папке");

  auto after = imap::headers(s, uids);
  ASSERT_TRUE(after);
  for (const auto& h : *after) EXPECT_FALSE(has_flag(h, "\\Seen")) << h.uid;

  auto found = imap::search(s, "CHARSET UTF-8 SUBJECT \"вложением\"");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::vector<std::uint32_t>{uids[1]});
  auto all = imap::search(s, "ALL");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::uint32_t>{uids[2], uids[1], uids[0]}));
  std::filesystem::remove_all(dir);
}

TEST_F(DovecotTest, MoveAndBothFormsOfStoreFlag) {
  auto s = logged_in(server.port());
  std::vector<std::uint32_t> uids;
  for (int i = 0; i < 2; ++i) uids.push_back(**imap::append(s, "INBOX", message("m", "b"), {"\\Seen"}));
  ASSERT_TRUE(imap::select(s, "INBOX"));
  ASSERT_TRUE(imap::store_flag(s, {uids[0]}, "\\Flagged", true));
  auto hs = imap::headers(s, {uids[0]});
  EXPECT_TRUE(has_flag(hs->at(0), "\\Flagged"));
  EXPECT_TRUE(has_flag(hs->at(0), "\\Seen"));
  ASSERT_TRUE(imap::store_flag(s, {uids[0]}, "\\Seen", false));
  hs = imap::headers(s, {uids[0]});
  EXPECT_FALSE(has_flag(hs->at(0), "\\Seen"));
  EXPECT_TRUE(has_flag(hs->at(0), "\\Flagged"));

  ASSERT_TRUE(imap::move_to(s, {uids[1]}, "Trash"));
  EXPECT_EQ(imap::counts(s, "Trash")->first, 1u);
  EXPECT_EQ(imap::counts(s, "INBOX")->first, 1u);

  auto missing = imap::move_to(s, {uids[0]}, "Nonexistent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("not_found: такой папки в ящике нет (")) << missing.error();
  // Dovecot names a missing folder on SELECT in words only, without [NONEXISTENT]: a refusal like any
  // other (the engine finds a missing folder in its own listing before it selects).
  auto none = imap::select(s, "Nope");
  ASSERT_FALSE(none);
  EXPECT_TRUE(imap::describe(none.error()).starts_with("provider_error: почтовый сервер ответил отказом (NO "))
      << none.error().text;
}

TEST_F(DovecotTest, FolderNamesWithLineBreaksAreRefusedBeforeSending) {
  auto s = logged_in(server.port());
  for (std::string bad : {"INBOX\r\nV9 LOGOUT", "a\nb", "x\r"}) {
    auto r = imap::select(s, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, imap::Error::Kind::Refused);
    EXPECT_FALSE(imap::counts(s, bad));
    EXPECT_FALSE(imap::append(s, bad, "x", {}));
    EXPECT_FALSE(imap::move_to(s, {1}, bad));
  }
  // The session is untouched: nothing half-sent is waiting on the server.
  EXPECT_TRUE(imap::select(s, "INBOX"));
}

TEST_F(DovecotTest, BadPasswordNeedsReauthAndNeverEchoesIt) {
  auto s = imap::Session::connect("localhost", server.port(), 20s);
  ASSERT_TRUE(s) << s.error().text;
  auto l = s->login(kUser, "wrong-Passw0rd");
  ASSERT_FALSE(l);
  auto text = imap::describe(l.error());
  EXPECT_TRUE(text.starts_with("reauth_required: почтовый сервер не принял доступ к ящику (")) << text;
  EXPECT_NE(text.find("[AUTHENTICATIONFAILED]"), std::string::npos) << text;
  EXPECT_EQ(text.find("wrong-Passw0rd"), std::string::npos) << text;
  EXPECT_EQ(text.find("LOGIN"), std::string::npos) << text;
}

TEST_F(DovecotTest, PasswordWithQuotesAndCyrillicGoesAsLiteralAndLoginsAreLogged) {
  EXPECT_NO_THROW(logged_in(server.port(), "other@example.test", "пароль \"с\" кавычками"));
  EXPECT_NO_THROW(logged_in(server.port()));
  EXPECT_TRUE(wait_for([&] { return server.logins() == 2; })) << server.logins();
}

TEST_F(DovecotTest, CertificateChecks) {
  // The certificate names localhost only: reached as 127.0.0.1 it is a certificate for another host.
  auto other = imap::Session::connect("127.0.0.1", server.port(), 20s);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, imap::Error::Kind::Transport);
  EXPECT_NE(other.error().text.find("certificate"), std::string::npos) << other.error().text;
  {
    // Without the test CA among the roots the server is not trusted either.
    ::setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
    auto untrusted = imap::Session::connect("localhost", server.port(), 20s);
    ::setenv("SSL_CERT_FILE", server.ca().c_str(), 1);
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().text.find("certificate"), std::string::npos) << untrusted.error().text;
  }
  EXPECT_TRUE(imap::Session::connect("localhost", server.port(), 20s));
}

// ---- the scripted fault peer ----

std::vector<nlohmann::json> recorded(const PythonPeer& peer) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(peer.record()));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<std::string> lines(const PythonPeer& peer) {
  std::vector<std::string> out;
  for (const auto& e : recorded(peer)) {
    if (e["kind"] == "line") out.push_back(e["text"]);
  }
  return out;
}

struct FaultPeer {
  explicit FaultPeer(const std::string& scenario) : peer("fault_peer.py", {"--protocol", "imap", "--scenario", scenario}) {}
  PythonPeer peer;
  TrustCa trust{peer.ca()};
  imap::Session session() { return logged_in(peer.port()); }
};

TEST(ImapFaultPeer, MoveWithoutMoveCopiesThenMarksDeletedAndNeverExpunges) {
  velora_testing::TempHome home;
  velora_tools::trace::test_hooks::reset();
  FaultPeer f("no-move");
  auto s = f.session();
  ASSERT_TRUE(imap::move_to(s, {5, 6}, "Trash"));
  auto sent = lines(f.peer);
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[1], "V0002 UID MOVE 5,6 \"Trash\"");
  EXPECT_EQ(sent[2], "V0003 UID COPY 5,6 \"Trash\"");
  EXPECT_EQ(sent[3], "V0004 UID STORE 5,6 +FLAGS (\\Deleted)");
  for (const auto& l : sent) EXPECT_EQ(l.find("EXPUNGE"), std::string::npos) << l;
  auto trace = read_file(home.data_root() / "logs" / "native-trace.log");
  std::size_t notes = 0;
  for (std::size_t p = 0; (p = trace.find("UID MOVE недоступен", p)) != std::string::npos; ++p) ++notes;
  EXPECT_EQ(notes, 1u) << trace;
}

TEST(ImapFaultPeer, DuplicateSearchResultsCollapseNewestFirst) {
  FaultPeer f("");
  auto s = f.session();
  auto uids = imap::search(s, "ALL");
  ASSERT_TRUE(uids) << uids.error();
  EXPECT_EQ(*uids, (std::vector<std::uint32_t>{5, 3, 2}));
  EXPECT_EQ(lines(f.peer).back(), "V0002 UID SEARCH ALL");
}

TEST(ImapFaultPeer, AppendWaitsForContinuationAndAnswersNoUidWithoutAppendUid) {
  FaultPeer f("");
  auto s = f.session();
  auto uid = imap::append(s, "Черновики", "Subject: x\r\n\r\nbody\r\n", {"\\Draft", "\\Recent", "\\Seen"});
  ASSERT_TRUE(uid) << uid.error();
  EXPECT_FALSE(*uid);
  auto all = recorded(f.peer);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[1]["text"], "V0002 APPEND \"Черновики\" (\\Draft \\Seen) {20}");
  EXPECT_EQ(all[2]["kind"], "literal");
  EXPECT_EQ(all[2]["text"], "Subject: x\r\n\r\nbody\r\n");
  EXPECT_EQ(all[3]["text"], "");
}

TEST(ImapFaultPeer, ListAttributesNamesAndRoles) {
  FaultPeer f("");
  auto s = f.session();
  auto list = imap::folders(s);
  ASSERT_TRUE(list) << list.error();
  struct Want {
    std::string name, raw;
    bool selectable;
    std::optional<FolderRole> role;
  };
  const std::vector<Want> want{
      {"[Mail]", "[Mail]", false, std::nullopt},
      {"[Mail]/Spam", "[Mail]/Spam", true, FolderRole::Junk},
      {"Отправленные", "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", true, FolderRole::Sent},
      {"INBOX.Archive", "INBOX.Archive", true, FolderRole::Archive},
      {"Inbox", "Inbox", true, FolderRole::Inbox},
      {"Both", "Both", true, FolderRole::Trash},
      {"My\"Box", "My\"Box", true, std::nullopt},
      {"&Jjo-bad&", "&Jjo-bad&", true, std::nullopt},
      {"Счета/2026", "&BCEERwQ1BEIEMA-/2026", true, std::nullopt},
  };
  ASSERT_EQ(list->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*list)[i].name, want[i].name) << i;
    EXPECT_EQ((*list)[i].raw, want[i].raw) << i;
    EXPECT_EQ((*list)[i].selectable, want[i].selectable) << i;
    EXPECT_EQ((*list)[i].role, want[i].role) << i;
  }
}

TEST(ImapFaultPeer, LoginQuotesOrSendsLiterals) {
  FaultPeer f("");
  {
    auto s = imap::Session::connect("localhost", f.peer.port(), 20s);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->login("a\"b\\c", "p\"w\\"));
    ASSERT_TRUE(s->login("u", "x\r\nV9 LOGOUT"));
  }
  auto all = recorded(f.peer);
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0]["text"], "V0001 LOGIN \"a\\\"b\\\\c\" \"p\\\"w\\\\\"");
  EXPECT_EQ(all[1]["text"], "V0002 LOGIN \"u\" {12}");
  EXPECT_EQ(all[2]["kind"], "literal");
  EXPECT_EQ(all[2]["text"], "x\r\nV9 LOGOUT");
  EXPECT_EQ(all[3]["text"], "");
}

TEST(ImapFaultPeer, SilentServerTimesOutInRecognisableWords) {
  PythonPeer peer("fault_peer.py", {"--protocol", "imap", "--scenario", "silent"});
  auto s = imap::Session::connect("localhost", peer.port(), 300ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(tls::classify_transport(imap::describe(s.error())), tls::TransportFailure::TimedOut) << s.error().text;
}

TEST(ImapFaultPeer, Xoauth2InitialResponseIsExact) {
  FaultPeer f("");
  {
    auto s = imap::Session::connect("localhost", f.peer.port(), 20s);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->authenticate_xoauth2("me@example.test", "ya29.token"));
  }
  EXPECT_EQ(lines(f.peer).at(0), "V0001 AUTHENTICATE XOAUTH2 dXNlcj1tZUBleGFtcGxlLnRlc3QBYXV0aD1CZWFyZXIgeWEyOS50b2tlbgEB");
}

TEST(ImapFaultPeer, DroppedConnectionAndOversizedLiteralBecomeProviderErrors) {
  {
    FaultPeer f("drop");
    auto s = f.session();
    auto r = imap::body(s, 5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("provider_error:")) << r.error();
    EXPECT_EQ(tls::classify_transport(r.error()), tls::TransportFailure::EndOfStream) << r.error();
  }
  {
    FaultPeer f("huge-literal");
    auto s = f.session();
    auto r = imap::body(s, 5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("provider_error:")) << r.error();
    EXPECT_NE(r.error().find("4294967295"), std::string::npos) << r.error();
  }
}

}  // namespace
