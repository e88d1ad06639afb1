// The mail layer beside Python's standard library in the same run, on the same inputs:
//  - headers of 1,000 messages in one UID FETCH from a private Dovecot, next to imaplib;
//  - read of a 25 MB message with five attachments, next to the email package;
//  - build plus SMTP of three 10 MB attachments to the aiosmtpd sink, next to email + smtplib.
// Compare the wall times of each pair (the peers' times include starting Python); the read and
// send pairs also report the peak resident size of one run in a child process ("peak_rss_mb").

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "velora_base/base64.hpp"
#include "velora_lib/integrations/mail/imap.hpp"
#include "velora_lib/integrations/mail/mime.hpp"
#include "velora_lib/integrations/mail/smtp.hpp"
#include "velora_testing/bench_peer.hpp"
#include "velora_testing/mail_peers.hpp"

namespace {

namespace imap = velora_lib::integrations::mail::imap;
namespace mime = velora_lib::integrations::mail::mime;
namespace smtp = velora_lib::integrations::mail::smtp;
using namespace velora_testing::mail;
using namespace std::chrono_literals;

const std::filesystem::path& scratch() {
  static const auto dir = fresh_dir("velora-mail-bench-");
  return dir;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
  auto p = scratch() / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Peak resident size in MiB of one run of `work` in a child process of its own.
double peak_rss_mb(const std::function<void()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double peer_rss_mb(const std::string& command) {
  return peak_rss_mb([&] { ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr)); });
}

// ---- read: 25 MB, five attachments ----

const std::filesystem::path& big_message() {
  static const auto path = [] {
    mime::Draft d;
    d.from = "me@example.test";
    d.recipients = {"you@example.test"};
    d.subject = "Пять вложений";
    d.body = "Текст письма\n";
    for (int i = 0; i < 5; ++i) d.attachments.push_back(write_file(fmt::format("part{}.bin", i), random_bytes(3'600'000, i)));
    auto built = mime::build(d);
    return write_file("big.eml", built->bytes);
  }();
  return path;
}

void BM_ReadLargeMessage(benchmark::State& state) {
  auto raw = read_file(big_message());
  for (auto _ : state) {
    auto m = mime::read(raw, 200'000);
    benchmark::DoNotOptimize(m.attachments.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  state.counters["peak_rss_mb"] = peak_rss_mb([&] {
    auto fresh = read_file(big_message());
    benchmark::DoNotOptimize(mime::read(fresh, 200'000).attachments.size());
  });
}
BENCHMARK(BM_ReadLargeMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadLargeMessage_PythonEmail(benchmark::State& state) {
  auto script = write_file("read.py",
                           "import email, email.policy, sys\n"
                           "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
                           "b = m.get_body(preferencelist=('plain', 'html'))\n"
                           "t = b.get_content() if b else ''\n"
                           "n = [len(a.get_payload(decode=True)) for a in m.iter_attachments()]\n");
  auto command = "/usr/bin/python3 " + script.string() + " " + big_message().string();
  velora_testing::bench::peer(state, command);
  state.counters["peak_rss_mb"] = peer_rss_mb(command);
}
BENCHMARK(BM_ReadLargeMessage_PythonEmail)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- build + SMTP: three 10 MB attachments ----

std::vector<std::filesystem::path> ten_mb_files() {
  static const auto files = [] {
    std::vector<std::filesystem::path> out;
    for (int i = 0; i < 3; ++i) out.push_back(write_file(fmt::format("ten{}.bin", i), random_bytes(10'000'000, 10 + i)));
    return out;
  }();
  return files;
}

void BM_BuildAndSend(benchmark::State& state) {
  PythonPeer sink("smtp_sink.py", {"--mechanisms", "PLAIN,LOGIN"});
  TrustCa trust(sink.ca());
  mime::Draft d;
  d.from = "me@example.test";
  d.recipients = {"you@example.test"};
  d.subject = "Три файла";
  d.body = "См. вложения";
  d.attachments = ten_mb_files();
  for (auto _ : state) {
    auto built = mime::build(d);
    auto sent = smtp::send("localhost", sink.port(), "me@example.test", "secret", true, *built);
    if (!sent) state.SkipWithError(sent.error().c_str());
  }
  state.counters["peak_rss_mb"] = peak_rss_mb([&] {
    auto built = mime::build(d);
    (void)smtp::send("localhost", sink.port(), "me@example.test", "secret", true, *built);
  });
}
BENCHMARK(BM_BuildAndSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BuildAndSend_PythonSmtplib(benchmark::State& state) {
  PythonPeer sink("smtp_sink.py", {"--mechanisms", "PLAIN,LOGIN"});
  auto files = ten_mb_files();
  auto script = write_file(
      "send.py",
      "import smtplib, ssl, sys, os\nfrom email.message import EmailMessage\n"
      "m = EmailMessage(); m['From'] = 'me@example.test'; m['To'] = 'you@example.test'; m['Subject'] = 'Три файла'\n"
      "m.set_content('См. вложения')\n"
      "for p in sys.argv[3:]:\n"
      "    m.add_attachment(open(p, 'rb').read(), maintype='application', subtype='octet-stream', filename=os.path.basename(p))\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
      "with smtplib.SMTP_SSL('localhost', int(sys.argv[1]), context=ctx) as s:\n"
      "    s.login('me@example.test', 'secret'); s.send_message(m)\n");
  std::string cmd = "/usr/bin/python3 " + script.string() + " " + std::to_string(sink.port()) + " " + sink.ca().string();
  for (const auto& f : files) cmd += " " + f.string();
  velora_testing::bench::peer(state, cmd);
  state.counters["peak_rss_mb"] = peer_rss_mb(cmd);
}
BENCHMARK(BM_BuildAndSend_PythonSmtplib)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- headers of 1,000 messages ----

struct SeededDovecot {
  Dovecot server;
  TrustCa trust{server.ca()};
  SeededDovecot() {
    auto s = imap::Session::connect("localhost", server.port(), 60s);
    (void)s->login("user@example.test", "secret");
    for (int i = 0; i < 1000; ++i) {
      mime::Draft d;
      d.from = "Отправитель <from@example.test>";
      d.recipients = {"user@example.test"};
      d.cc = {"cc@example.test"};
      d.subject = fmt::format("Письмо номер {}", i);
      d.body = fmt::format("Текст письма {}\n", i);
      (void)imap::append(*s, "INBOX", mime::build(d)->bytes, {});
    }
  }
};

SeededDovecot& seeded() {
  static SeededDovecot d;
  return d;
}

void BM_Headers1000(benchmark::State& state) {
  auto& dc = seeded();
  auto s = imap::Session::connect("localhost", dc.server.port(), 60s);
  (void)s->login("user@example.test", "secret");
  (void)imap::select(*s, "INBOX");
  std::vector<std::uint32_t> uids;
  for (std::uint32_t i = 1; i <= 1000; ++i) uids.push_back(i);
  for (auto _ : state) {
    auto hs = imap::headers(*s, uids);
    if (!hs || hs->size() != 1000) state.SkipWithError("headers failed");
  }
}
BENCHMARK(BM_Headers1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Headers1000_PythonImaplib(benchmark::State& state) {
  auto& dc = seeded();
  auto script = write_file(
      "fetch.py",
      "import imaplib, ssl, sys\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
      "c = imaplib.IMAP4_SSL('localhost', int(sys.argv[1]), ssl_context=ctx)\n"
      "c.login('user@example.test', 'secret'); c.select('INBOX')\n"
      "typ, data = c.uid('FETCH', ','.join(str(i) for i in range(1, 1001)), '(UID FLAGS INTERNALDATE RFC822.SIZE "
      "BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO CC DATE MESSAGE-ID IN-REPLY-TO REFERENCES)])')\n"
      "assert typ == 'OK'\nc.logout()\n");
  velora_testing::bench::peer(state, "/usr/bin/python3 " + script.string() + " " + std::to_string(dc.server.port()) +
                                         " " + dc.server.ca().string());
}
BENCHMARK(BM_Headers1000_PythonImaplib)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return velora_testing::bench::run_and_clean(argc, argv, scratch()); }
