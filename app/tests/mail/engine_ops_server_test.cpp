// Drafts and sending on a mailbox a real server will not imitate: the scripted fault peer lists no
// drafts-role folder and no folder named "Черновики", and (scenario no-append) refuses APPEND, so
// filing the sent copy fails after the SMTP sink took the message.

#include <gtest/gtest.h>

#include <fstream>

#include "velora_lib/integrations/mail/engine_ops.hpp"
#include "velora_testing/mail_peers.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/trace.hpp"

namespace {

namespace engine = velora_lib::integrations::mail::engine;
namespace mime = velora_lib::integrations::mail::mime;
using velora_lib::integrations::connections::CustomServer;
using namespace velora_testing::mail;

int count_in(const std::string& text, std::string_view needle) {
  int n = 0;
  for (std::size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
  return n;
}

struct Peers {
  explicit Peers(const std::string& scenario)
      : imap("fault_peer.py", {"--protocol", "imap", "--scenario", scenario}), sink("smtp_sink.py", {}) {
    std::ofstream(bundle) << read_file(imap.ca()) << read_file(sink.ca());
  }
  engine::Account account(const std::string& id) const {
    return engine::Account{id, "custom", "user@example.test", "secret",
                           CustomServer{"localhost", imap.port(), "localhost", sink.port()}, true};
  }
  velora_testing::TempHome home;
  PythonPeer imap;
  PythonPeer sink;
  std::filesystem::path bundle = home.path() / "ca.pem";
  TrustCa trust{bundle};
};

mime::Draft note() {
  mime::Draft d;
  d.from = "user@example.test";
  d.recipients = {"to@example.test"};
  d.subject = "s";
  d.body = "b";
  return d;
}

TEST(EngineOpsFaultPeer, WithoutADraftsFolderDraftsAndSendingByIdAreRefused) {
  Peers p("");
  auto a = p.account("c_nodrafts");
  auto d = engine::draft(a, note());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), engine::kNoDrafts);
  auto s = engine::send(a, 7u, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), engine::kNoDrafts);
  EXPECT_EQ(read_file(p.sink.record()).find("\"message\""), std::string::npos);  // nothing submitted
  engine::shutdown();
}

TEST(EngineOpsFaultPeer, AFilingFailureAfterSendingIsOnlyTraced) {
  Peers p("no-append");
  velora_tools::trace::test_hooks::reset();  // the trace log of this home
  auto a = p.account("c_noappend");
  auto s = engine::send(a, std::nullopt, note());
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->saved_to_sent);
  EXPECT_FALSE(s->draft_removed);
  EXPECT_EQ(s->recipients, (std::vector<std::string>{"to@example.test"}));
  EXPECT_NE(read_file(p.sink.record()).find("\"message\""), std::string::npos);
  auto log = velora_tools::trace::test_hooks::log_path();
  ASSERT_TRUE(log);
  EXPECT_EQ(count_in(read_file(*log), "после отправки: "), 1);
  EXPECT_NE(read_file(*log).find("Quota exceeded"), std::string::npos);
  engine::shutdown();
}

}  // namespace
