// The session engine against a real Dovecot (logins counted in its log) and the scripted fault
// peer (a connection cut in the middle of an answer, XOAUTH2 recorded), with the idle clock
// injected so expiry needs no waiting.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "velora_base/base64.hpp"
#include "velora_lib/integrations/mail/engine.hpp"
#include "velora_lib/integrations/mail/engine_ops.hpp"
#include "velora_testing/mail_peers.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/trace.hpp"

namespace {

namespace engine = velora_lib::integrations::mail::engine;
namespace imap = velora_lib::integrations::mail::imap;
using velora_lib::integrations::connections::CustomServer;
using velora_lib::integrations::mail::profiles::FolderRole;
using namespace velora_testing::mail;
using namespace std::chrono_literals;

engine::Account account_at(std::uint16_t port, std::string id = "c_000000000001", std::string password = "secret") {
  return engine::Account{std::move(id), "custom", "user@example.test", std::move(password),
                         CustomServer{"localhost", port, "localhost", 465}, true};
}

int count_in(const std::string& text, std::string_view needle) {
  int n = 0;
  for (std::size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
  return n;
}

std::vector<std::string> recorded_lines(const std::filesystem::path& record) {
  std::vector<std::string> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("kind", "") == "line") out.push_back(j.value("text", ""));
  }
  return out;
}

// A steady clock the test moves by hand.
struct FakeClock {
  std::atomic<std::int64_t> offset_s{0};
  FakeClock() {
    auto base = engine::Clock::now();
    engine::set_clock_for_tests([this, base] { return base + std::chrono::seconds(offset_s.load()); });
  }
  ~FakeClock() { engine::set_clock_for_tests(nullptr); }
};

class EngineDovecot : public ::testing::Test {
 protected:
  void SetUp() override { velora_tools::trace::test_hooks::reset(); }
  void TearDown() override { engine::shutdown(); }
  Dovecot server;
  TrustCa trust{server.ca()};
  velora_testing::TempHome home;
  FakeClock clock;
};

std::expected<std::uint32_t, std::string> count_inbox(const engine::Account& a) {
  return engine::run_on_session<std::uint32_t>(a, [](engine::Live& live) -> std::expected<std::uint32_t, std::string> {
    auto raw = live.resolve_folder(std::nullopt);
    if (!raw) return std::unexpected(raw.error());
    if (auto s = live.select(*raw); !s) return std::unexpected(s.error());
    auto c = imap::counts(live.session, *raw);
    if (!c) return std::unexpected(c.error());
    return c->first;
  });
}

TEST_F(EngineDovecot, OneLoginServesARunOfOperationsUntilTheSessionIdlesOut) {
  auto a = account_at(server.port());
  auto folders = engine::probe(a);
  ASSERT_TRUE(folders) << folders.error();
  auto sorted = *folders;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Drafts", "INBOX", "Sent", "Trash", "Счета"}));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(count_inbox(a)) << i;
  EXPECT_EQ(server.logins_once_logged(1), 1);
  EXPECT_EQ(engine::cached_sessions(), 1u);

  // 300 s of idleness is still fresh; past it the old session is logged out and a new one opened.
  clock.offset_s += 300;
  ASSERT_TRUE(count_inbox(a));
  EXPECT_EQ(server.logins_once_logged(1), 1);
  clock.offset_s += 301;
  ASSERT_TRUE(count_inbox(a));
  EXPECT_EQ(server.logins_once_logged(2), 2);
  EXPECT_TRUE(wait_for([&] { return count_in(read_file(server.log()), "Logged out") >= 1; }));

  // A failure that is not a transport failure keeps the session but not its freshness.
  auto missing = engine::run_on_session<int>(a, [](engine::Live& live) -> std::expected<int, std::string> {
    auto raw = live.resolve_folder("Нет такой");
    if (!raw) return std::unexpected(raw.error());
    return 1;
  });
  ASSERT_FALSE(missing);
  std::string listed;
  for (const auto& name : *folders) listed += (listed.empty() ? "" : ", ") + name;
  EXPECT_EQ(missing.error(), "not_found: папки «Нет такой» в ящике нет. Есть: " + listed);
  EXPECT_EQ(engine::cached_sessions(), 1u);
}

// The search list's previews follow what reading the letter gives: a letter whose plain part is
// empty beside its HTML (as some web forms and mailers send one) previews the HTML's first words,
// whatever its head holds before them; a filled plain part previews its own text.
TEST_F(EngineDovecot, AnEmptyPlainPartPreviewsTheWordsOfItsHtml) {
  auto a = account_at(server.port());
  const std::string html = "<html><head><style>" + std::string(3000, ' ') + "p { color: #333; }</style></head><body>"
                           "<p>Счёт&nbsp;№ 5 оплачен.</p><p>Спасибо!</p></body></html>";
  const auto alternative = [&](const std::string& subject, const std::string& plain) {
    return "From: shop@example.test\r\nTo: user@example.test\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n" + plain + "\r\n--b\r\n"
           "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           velora_base::base64::encode(html) + "\r\n--b--\r\n";
  };
  // A letter of HTML alone, and one whose only plain text is a file sent with it: the HTML is the
  // letter's text, and its words are the preview.
  const auto html_only = [&](const std::string& subject) {
    return "From: shop@example.test\r\nTo: user@example.test\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           velora_base::base64::encode(html) + "\r\n";
  };
  const auto html_and_file = [&](const std::string& subject) {
    return "From: shop@example.test\r\nTo: user@example.test\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
           "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           velora_base::base64::encode(html) +
           "\r\n--m\r\nContent-Type: text/plain; charset=utf-8; name=\"list.txt\"\r\n"
           "Content-Disposition: attachment; filename=\"list.txt\"\r\n\r\nстрока приложенного файла\r\n--m--\r\n";
  };
  struct Case {
    std::string subject, message, preview;
  };
  const std::vector<Case> cases{
      {"empty", alternative("empty", ""), "Счёт № 5 оплачен. Спасибо!"},
      {"blank", alternative("blank", "  \r\n\r\n"), "Счёт № 5 оплачен. Спасибо!"},
      {"filled", alternative("filled", "Счёт № 5 оплачен (текст)."), "Счёт № 5 оплачен (текст)."},
      {"html only", html_only("html only"), "Счёт № 5 оплачен. Спасибо!"},
      {"html and a text file", html_and_file("html and a text file"), "Счёт № 5 оплачен. Спасибо!"},
  };
  auto put = engine::run_on_session<bool>(a, [&](engine::Live& live) -> std::expected<bool, std::string> {
    for (const auto& c : cases) {
      if (auto uid = imap::append(live.session, "INBOX", c.message, {}); !uid) return std::unexpected(uid.error());
    }
    return true;
  });
  ASSERT_TRUE(put) << put.error();
  auto page = engine::search(a, std::nullopt, {}, 0, 10);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->messages.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto row = std::find_if(page->messages.begin(), page->messages.end(),
                            [&](const engine::MessageRow& r) { return r.subject == c.subject; });
    ASSERT_NE(row, page->messages.end());
    EXPECT_EQ(row->snippet, c.preview);
  }
}

TEST_F(EngineDovecot, AThrowingWorkAnswersTheInconsistentTextAndTheNextCallWorks) {
  auto a = account_at(server.port());
  auto thrown = engine::run_on_session<int>(a, [](engine::Live&) -> std::expected<int, std::string> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), engine::kInconsistent);
  EXPECT_EQ(engine::cached_sessions(), 0u);
  auto next = count_inbox(a);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(server.logins_once_logged(2), 2);
}

TEST_F(EngineDovecot, CloseAndShutdownLogOutAndWrongPasswordsAreDescribed) {
  ASSERT_TRUE(engine::probe(account_at(server.port(), "c_a")));
  ASSERT_TRUE(engine::probe(account_at(server.port(), "c_b")));
  EXPECT_EQ(engine::cached_sessions(), 2u);
  engine::close("c_a");
  engine::close("c_unknown");
  EXPECT_EQ(engine::cached_sessions(), 1u);
  EXPECT_TRUE(wait_for([&] { return count_in(read_file(server.log()), "Logged out") == 1; }));
  engine::shutdown();
  EXPECT_EQ(engine::cached_sessions(), 0u);
  EXPECT_TRUE(wait_for([&] { return count_in(read_file(server.log()), "Logged out") == 2; }));

  auto refused = engine::probe(account_at(server.port(), "c_c", "wrong"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("reauth_required: ")) << refused.error();
  EXPECT_EQ(refused.error().find("wrong"), std::string::npos);
  EXPECT_EQ(engine::cached_sessions(), 0u);
}

TEST(EngineFaultPeer, ADroppedConnectionCostsExactlyOneReconnect) {
  velora_testing::TempHome home;
  velora_tools::trace::test_hooks::reset();  // the trace log of this home
  PythonPeer peer("fault_peer.py", {"--protocol", "imap", "--scenario", "drop"});
  TrustCa trust(peer.ca());
  auto a = account_at(peer.port(), "c_drop");
  int runs = 0;
  auto r = engine::run_on_session<std::string>(a, [&](engine::Live& live) -> std::expected<std::string, std::string> {
    ++runs;
    return imap::body(live.session, 5);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(runs, 2);
  auto lines = recorded_lines(peer.record());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find(" LOGIN ") != std::string::npos; }), 2);
  auto log = velora_tools::trace::test_hooks::log_path();
  ASSERT_TRUE(log);
  EXPECT_EQ(count_in(read_file(*log), "перезапуск сессии после сбоя: "), 1);
  // A second session that broke too is not kept: the next call starts on a fresh one.
  EXPECT_EQ(engine::cached_sessions(), 0u);
  engine::close("c_drop");
}

// A server that stops answering in the middle of an answer is waited on once: the read's time-out
// is the answer, said as silence, the session is dropped, and nothing is asked again on a new login.
TEST(EngineFaultPeer, AServerFallenSilentIsWaitedOnOnceAndNotAskedAgain) {
  velora_testing::TempHome home;
  velora_tools::trace::test_hooks::reset();
  PythonPeer peer("fault_peer.py", {"--protocol", "imap", "--scenario", "fall-silent"});
  TrustCa trust(peer.ca());
  engine::set_limits_for_tests({.connect = 5000ms, .io = 3000ms, .operation = 60000ms});
  auto a = account_at(peer.port(), "c_silent");
  int runs = 0;
  const auto started = std::chrono::steady_clock::now();
  auto r = engine::run_on_session<std::string>(a, [&](engine::Live& live) -> std::expected<std::string, std::string> {
    ++runs;
    return imap::body(live.session, 5);
  });
  const auto took = std::chrono::steady_clock::now() - started;
  engine::set_limits_for_tests({});
  ASSERT_FALSE(r);
  // Said as silence, not as a refusal.
  EXPECT_TRUE(r.error().starts_with("provider_error: почтовый сервер не ответил за 30 с (")) << r.error();
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_EQ(runs, 1);
  // One time-out's wait, not two (the connect on loopback is quick).
  EXPECT_LT(took, 2 * 3000ms);
  auto lines = recorded_lines(peer.record());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find(" LOGIN ") != std::string::npos; }), 1);
  EXPECT_EQ(engine::cached_sessions(), 0u);
  auto log = velora_tools::trace::test_hooks::log_path();
  EXPECT_TRUE(!log || count_in(read_file(*log), "перезапуск сессии после сбоя: ") == 0);
}

TEST(EngineFaultPeer, TokensLogInByXoauth2AndProvidersWithoutServersAreRefusedOffline) {
  velora_testing::TempHome home;
  PythonPeer peer("fault_peer.py", {"--protocol", "imap"});
  TrustCa trust(peer.ca());
  engine::set_provider_imap_for_tests("mailru", "localhost", peer.port());
  engine::Account a{"c_oauth", "mailru", "user@example.test", "token-1", std::nullopt, false};
  auto folders = engine::probe(a);
  engine::set_provider_imap_for_tests("mailru", "", 0);
  ASSERT_TRUE(folders) << folders.error();
  // \Noselect folders are left out.
  EXPECT_EQ(std::count(folders->begin(), folders->end(), "[Mail]"), 0);
  auto lines = recorded_lines(peer.record());
  auto it = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.find("AUTHENTICATE XOAUTH2 ") != std::string::npos; });
  ASSERT_NE(it, lines.end());
  auto initial = velora_base::base64::decode(it->substr(it->rfind(' ') + 1));
  ASSERT_TRUE(initial);
  EXPECT_EQ(*initial, std::string("user=user@example.test\x01" "auth=Bearer token-1\x01\x01"));
  engine::close("c_oauth");

  engine::Account unknown{"c_x", "proton", "user@example.test", "pw", std::nullopt, true};
  auto r = engine::probe(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "provider_error: провайдер «proton» не поддерживается");
}

// Answers the session cannot read to its end, and connections lost between per-folder counts, are
// broken sessions: one reconnect, and then the truth, never the rest of an old answer or zeros.
TEST(EngineFaultPeer, BrokenAnswersAndLostCountsCostOneReconnectAndTellTheTruth) {
  struct Case {
    std::string scenario;
    std::function<std::optional<std::string>(const engine::Account&)> call;
  };
  std::vector<Case> cases{
      {"garbled-once",
       [](const engine::Account& a) -> std::optional<std::string> {
         for (int i = 0; i < 2; ++i) {  // the second call must not read what is left of the first answer
           auto r = engine::run_on_session<std::size_t>(a, [](engine::Live& live) -> std::expected<std::size_t, std::string> {
             auto hs = imap::headers(live.session, {6});
             if (!hs) return std::unexpected(hs.error());
             return hs->size();
           });
           if (!r) return r.error();
         }
         return std::nullopt;
       }},
      {"status-drop",
       [](const engine::Account& a) -> std::optional<std::string> {
         auto r = engine::folders(a);
         if (!r) return r.error();
         for (const auto& f : *r) {
           if (f.total != 4 || f.unseen != 1) return "folder «" + f.name + "» counted " + std::to_string(f.total);
         }
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    velora_testing::TempHome home;
    velora_tools::trace::test_hooks::reset();
    PythonPeer peer("fault_peer.py", {"--protocol", "imap", "--scenario", c.scenario});
    TrustCa trust(peer.ca());
    auto a = account_at(peer.port(), "c_" + c.scenario);
    auto failure = c.call(a);
    EXPECT_FALSE(failure) << *failure;
    auto log = velora_tools::trace::test_hooks::log_path();
    ASSERT_TRUE(log);
    EXPECT_EQ(count_in(read_file(*log), "перезапуск сессии после сбоя: "), 1);
    engine::close(a.id);
  }
}

// A server that answers one byte at a time holds only its own mailbox, and only up to the overall
// limit; another account answers meanwhile.
TEST(EngineSlowServer, AnotherAccountAnswersWhileTheSlowOneRunsOutOfTime) {
  velora_testing::TempHome home;
  Dovecot healthy;
  PythonPeer slow("fault_peer.py", {"--protocol", "imap", "--scenario", "trickle"});
  auto bundle = home.path() / "ca.pem";
  std::ofstream(bundle) << read_file(healthy.ca()) << read_file(slow.ca());
  TrustCa trust(bundle);
  engine::set_limits_for_tests({.connect = 5000ms, .io = 2000ms, .operation = 6000ms});

  auto slow_account = account_at(slow.port(), "c_slow");
  std::atomic<bool> slow_done{false};
  std::expected<std::uint32_t, std::string> slow_result;
  std::thread slow_call([&] {
    slow_result = count_inbox(slow_account);
    slow_done = true;
  });
  ASSERT_TRUE(wait_for([&] {
    auto lines = recorded_lines(slow.record());
    return std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.find(" SELECT ") != std::string::npos; });
  }));
  // A second caller on the busy mailbox waits its turn and is answered, not left hanging.
  std::optional<std::string> queued_failure;
  std::thread queued([&] {
    auto r = count_inbox(slow_account);
    if (!r) queued_failure = r.error();
  });

  auto healthy_result = count_inbox(account_at(healthy.port(), "c_healthy"));
  ASSERT_TRUE(healthy_result) << healthy_result.error();
  EXPECT_FALSE(slow_done.load()) << "the healthy account waited for the slow one";

  slow_call.join();
  queued.join();
  engine::set_limits_for_tests({});
  ASSERT_FALSE(slow_result);
  EXPECT_TRUE(slow_result.error().starts_with("provider_error: почтовый сервер не уложился в 6 с, соединение закрыто ("))
      << slow_result.error();
  // It kept answering, only slowly: no word of silence.
  EXPECT_EQ(slow_result.error().find("не ответил"), std::string::npos) << slow_result.error();
  ASSERT_TRUE(queued_failure);
  EXPECT_TRUE(queued_failure->starts_with("provider_error: ")) << *queued_failure;
  engine::shutdown();
}

std::int64_t status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// A server that answers one command without end is cut off at the answer's bound, in its own
// sentence, with the program's memory grown by far less than 512 MB, and is not asked again.
TEST(EngineFaultPeer, AServerThatKeepsAnsweringIsCutOffInItsOwnWords) {
  velora_testing::TempHome home;
  PythonPeer peer("fault_peer.py", {"--protocol", "imap", "--scenario", "flood"});
  TrustCa trust(peer.ca());
  auto a = account_at(peer.port(), "c_flood");
  ASSERT_TRUE(engine::probe(a));
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak below is this call's
  const auto before = status_kb("VmRSS");
  int runs = 0;
  auto r = engine::run_on_session<std::size_t>(a, [&](engine::Live& live) -> std::expected<std::size_t, std::string> {
    ++runs;
    auto hs = imap::headers(live.session, {1});
    if (!hs) return std::unexpected(hs.error());
    return hs->size();
  });
  const auto peak = status_kb("VmHWM");
  ASSERT_FALSE(r) << *r;
  EXPECT_TRUE(r.error().starts_with(imap::kOverflow)) << r.error();
  EXPECT_EQ(r.error().find("не ответил"), std::string::npos) << r.error();
  EXPECT_EQ(runs, 1);
  EXPECT_LT(peak - before, 512 * 1024) << before << " kB, then " << peak << " kB";
  EXPECT_EQ(engine::cached_sessions(), 0u);
  auto lines = recorded_lines(peer.record());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find(" LOGIN ") != std::string::npos; }), 1);
  // The ordinary answer of the same peer still reads.
  auto folders = engine::probe(a);
  EXPECT_TRUE(folders) << folders.error();
  engine::close(a.id);
}

// A refusal of LOGIN that repeats the command never carries the password on.
TEST(EngineFaultPeer, ALoginRefusalThatEchoesThePasswordIsMasked) {
  velora_testing::TempHome home;
  PythonPeer peer("fault_peer.py", {"--protocol", "imap", "--scenario", "echo-login"});
  TrustCa trust(peer.ca());
  auto refused = engine::probe(account_at(peer.port(), "c_echo", "Tr0ub4dor&3"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("reauth_required: ")) << refused.error();
  EXPECT_EQ(refused.error().find("Tr0ub4dor"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("***"), std::string::npos) << refused.error();
}

TEST(EngineFolders, ResolutionByRoleNameAndRawName) {
  auto folder = [](std::string name, std::string raw, std::optional<FolderRole> role, bool selectable = true) {
    return imap::Folder{std::move(name), std::move(raw), selectable, role};
  };
  std::vector<imap::Folder> list{folder("Входящие", "INBOX", FolderRole::Inbox), folder("[Mail]", "[Mail]", std::nullopt, false),
                                 folder("Спам", "[Mail]/Spam", FolderRole::Junk), folder("Inbox", "Inbox", std::nullopt),
                                 folder("Счета", "&BCEERwQ1BEIEMA-", std::nullopt)};
  struct Case {
    std::optional<std::string> name;
    std::string expected;  // a raw name, or the error text
  };
  const std::vector<Case> cases{
      {std::nullopt, "INBOX"},
      {"   ", "INBOX"},
      {"  inbox ", "INBOX"},  // a role word wins over a folder of that very name further down
      {"spam", "[Mail]/Spam"},
      {"счета", "not_found: папки «счета» в ящике нет. Есть: Входящие, Спам, Inbox, Счета"},  // Cyrillic case counts
      {"Счета", "&BCEERwQ1BEIEMA-"},
      {"&BCEERwQ1BEIEMA-", "&BCEERwQ1BEIEMA-"},
      {"a\nb", "not_found: в имени папки не бывает переводов строки"},
      {"archive", "not_found: папки «archive» в ящике нет. Есть: Входящие, Спам, Inbox, Счета"},
  };
  for (const auto& c : cases) {
    auto r = engine::resolve_folder_in(list, c.name);
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.name.value_or("<none>");
  }
  EXPECT_EQ(*engine::resolve_folder_in({}, std::nullopt), "INBOX");
  EXPECT_EQ(engine::resolve_folder_in({}, "x").error(), "not_found: папки «x» в ящике нет. Есть: ");

  // A folder of exactly the name asked for is taken before a folder that only has that role.
  std::vector<imap::Folder> archives{folder("INBOX", "INBOX", FolderRole::Inbox),
                                     folder("Archive", "Archive", FolderRole::Archive),
                                     folder("Архив", "&BBAEQARFBDgEMg-", FolderRole::Archive)};
  const std::vector<Case> exact{
      {"Архив", "&BBAEQARFBDgEMg-"}, {"архив", "Archive"}, {" Archive ", "Archive"}, {"&BBAEQARFBDgEMg-", "&BBAEQARFBDgEMg-"}};
  for (const auto& c : exact) {
    auto r = engine::resolve_folder_in(archives, c.name);
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.name.value_or("<none>");
  }

  for (auto [text, transport] : std::vector<std::pair<std::string, bool>>{
           {"provider_error: x (Connection reset by peer)", true}, {"EOF while reading", true},
           {"mail stream: end of stream", true}, {"imap.example не ответил", true}, {"read timed out", true},
           {"not_found: папки нет", false}, {"reauth_required: нет", false}}) {
    EXPECT_EQ(engine::is_transport_failure(text), transport) << text;
  }
}

}  // namespace
