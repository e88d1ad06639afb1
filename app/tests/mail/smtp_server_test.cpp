// Sending over SMTP with implicit TLS: against the aiosmtpd sink for what a good server does, and
// against the scripted fault peer for refusals and silence.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velora_base/base64.hpp"
#include "velora_lib/integrations/mail/mime.hpp"
#include "velora_lib/integrations/mail/smtp.hpp"
#include "velora_testing/mail_peers.hpp"

namespace {

namespace mime = velora_lib::integrations::mail::mime;
namespace smtp = velora_lib::integrations::mail::smtp;
using namespace velora_testing::mail;
using namespace std::chrono_literals;

std::vector<nlohmann::json> recorded(const PythonPeer& peer) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(peer.record()));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

mime::BuiltMessage sample() {
  mime::Draft d;
  d.from = "me@example.test";
  d.recipients = {"Иван Петров <ivan@example.test>"};
  d.cc = {"cc@example.test"};
  d.bcc = {"Тайный <hidden@example.test>"};
  d.subject = "Отчёт за квартал";
  d.body = "Добрый день!\n.hidden line starts with a dot\n.\nend";
  auto built = mime::build(d);
  EXPECT_TRUE(built) << built.error();
  return *built;
}

struct Sink {
  explicit Sink(const std::string& mechanisms) : peer("smtp_sink.py", {"--mechanisms", mechanisms}) {}
  PythonPeer peer;
  TrustCa trust{peer.ca()};
};

TEST(SmtpSink, EnvelopeHoldsEveryRecipientWhileDataHasNoBcc) {
  Sink sink("PLAIN,LOGIN");
  auto message = sample();
  auto sent = smtp::send("localhost", sink.peer.port(), "me@example.test", "secret", true, message);
  ASSERT_TRUE(sent) << sent.error() << sink.peer.log();
  auto rec = recorded(sink.peer);
  ASSERT_EQ(rec.size(), 2u) << sink.peer.log();
  EXPECT_EQ(rec[0]["mechanism"], "PLAIN");
  EXPECT_EQ(rec[0]["login"], "me@example.test");
  EXPECT_EQ(rec[1]["mail_from"], "me@example.test");
  EXPECT_EQ(rec[1]["rcpt_tos"], (nlohmann::json{"ivan@example.test", "cc@example.test", "hidden@example.test"}));
  auto data = *velora_base::base64::decode(rec[1]["data"].get<std::string>());
  EXPECT_EQ(data.find("hidden@example.test"), std::string::npos);
  EXPECT_EQ(data.find("\nBcc:"), std::string::npos);
  // What arrives is the message as built, dot-stuffing undone by the server.
  EXPECT_EQ(data + (data.ends_with("\r\n") ? "" : "\r\n"), message.bytes + (message.bytes.ends_with("\r\n") ? "" : "\r\n"));
  auto read = mime::read(data, 1000);
  EXPECT_EQ(read.headers.subject, "Отчёт за квартал");
  EXPECT_EQ(read.text, "Добрый день!\n.hidden line starts with a dot\n.\nend");
}

TEST(SmtpSink, LoginOnlyServerIsUsedWithLogin) {
  Sink sink("LOGIN");
  ASSERT_TRUE(smtp::send("localhost", sink.peer.port(), "me@example.test", "secret", true, sample()));
  auto rec = recorded(sink.peer);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec[0]["mechanism"], "LOGIN");
}

struct Fault {
  explicit Fault(const std::string& scenario) : peer("fault_peer.py", {"--protocol", "smtp", "--scenario", scenario}) {}
  PythonPeer peer;
  TrustCa trust{peer.ca()};
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : recorded(peer)) {
      if (e["kind"] == "line") out.push_back(e["text"]);
    }
    return out;
  }
};

TEST(SmtpFaultPeer, Xoauth2InitialResponseIsExact) {
  Fault f("xoauth2");
  ASSERT_TRUE(smtp::send("localhost", f.peer.port(), "me@example.test", "ya29.token", false, sample()));
  auto lines = f.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "EHLO localhost");
  EXPECT_EQ(lines[1], "AUTH XOAUTH2 " + velora_base::base64::encode(std::string("user=me@example.test\x01"
                                                                                 "auth=Bearer ya29.token\x01\x01")));
  EXPECT_EQ(lines[2], "MAIL FROM:<me@example.test>");
}

TEST(SmtpFaultPeer, FailuresAreClassifiedFromTheServersLastReply) {
  struct Case {
    std::string scenario;
    bool password;
    std::string want;
  };
  const std::vector<Case> cases{
      {"auth-535", true,
       "reauth_required: почтовый сервер не принял доступ к ящику (535 5.7.8 Authentication credentials invalid)"},
      {"rcpt-550", true,
       "provider_error: письмо не отправлено (550 5.1.1 <nobody@example.test>: Recipient address rejected: User "
       "unknown)"},
      {"no-xoauth2", false,
       "provider_error: письмо не отправлено (the server does not offer XOAUTH2 authentication)"},
  };
  for (const auto& c : cases) {
    Fault f(c.scenario);
    auto r = smtp::send("localhost", f.peer.port(), "me@example.test", "s3cret-pass", c.password, sample());
    ASSERT_FALSE(r) << c.scenario;
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(r.error().find("s3cret"), std::string::npos);
  }
}

TEST(SmtpFaultPeer, SilentServerTimesOut) {
  Fault f("silent");
  auto r = smtp::send("localhost", f.peer.port(), "me@example.test", "secret", true, sample(), {.timeout = 500ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("provider_error: почтовый сервер не ответил за 30 с (")) << r.error();
}

// Once the whole message is out, the server's reply decides: a "250" that trickles in is taken at
// its code, and a reply that never comes is an unknown outcome, never "not sent".
TEST(SmtpFaultPeer, AfterTheMessageIsOutTheOutcomeIsNeverReportedAsNotSent) {
  {
    Fault f("trickle-250");
    auto r = smtp::send("localhost", f.peer.port(), "me@example.test", "secret", true, sample(),
                        {.timeout = 2s, .overall = 60s});
    ASSERT_TRUE(r) << r.error();
    bool trickle_done = false;
    for (const auto& e : recorded(f.peer)) trickle_done = trickle_done || e["kind"] == "trickle-done";
    EXPECT_FALSE(trickle_done) << "the send waited for the whole slow reply line";
  }
  {
    Fault f("stall-after-data");
    auto r = smtp::send("localhost", f.peer.port(), "me@example.test", "secret", true, sample(),
                        {.timeout = 1s, .overall = 3s});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("provider_error: письмо передано серверу, но он не подтвердил приём (")) << r.error();
    EXPECT_NE(r.error().find("могло уйти"), std::string::npos);
    EXPECT_EQ(r.error().find("письмо не отправлено"), std::string::npos);
  }
}

TEST(SmtpSend, UnusableHostFailsBeforeConnecting) {
  for (std::string host : {"bad host", "", "-x.example", "a..b", "имя.рф"}) {
    auto r = smtp::send(host, 465, "me@example.test", "secret", true, sample());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(fmt::format("provider_error: SMTP {} недоступен (", host))) << r.error();
  }
}

TEST(SmtpSend, DotStuffing) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a\r\n.b\r\n", "a\r\n..b\r\n.\r\n"},
      {".\r\n", "..\r\n.\r\n"},
      {"x\ny\n", "x\r\ny\r\n.\r\n"},
      {"no end", "no end\r\n.\r\n"},
      {"lone\rcr", "lone\r\ncr\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(smtp::dot_stuff(in), want);
}

}  // namespace
