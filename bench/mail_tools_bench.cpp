// The agent's mail tools in one run, side by side:
//  - one email_search page of 200 rows over a 5,000-message folder through the session engine
//    (SELECT once, then UID SEARCH, one header FETCH and one text-opening FETCH: 3 round trips a
//    page), next to Python's imaplib sending the same three commands with the same items;
//  - email_send with 3 x 10 MB attachments through the engine to the SMTP sink, next to Python's
//    email + smtplib sending the same files to the same sink; the counter peak_rss_growth_mb is how
//    far this process's peak resident size rose while sending (the Python side is a child: its
//    time is reported, its memory by the kernel's ru_maxrss of children, child_peak_rss_mb);
//  - the session lock: a second account's folder listing waits for the whole of a 200-row search
//    of the first account (one lock for every account); reported as the wait, not changed.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "velora_lib/integrations/mail/engine_ops.hpp"
#include "velora_lib/integrations/mail/imap.hpp"
#include "velora_testing/bench_peer.hpp"
#include "velora_testing/mail_peers.hpp"

namespace {

namespace engine = velora_lib::integrations::mail::engine;
namespace imap = velora_lib::integrations::mail::imap;
namespace conn = velora_lib::integrations::connections;
using namespace velora_testing::mail;

const std::filesystem::path& scratch() {
  static const auto dir = fresh_dir("velora-mailtools-bench-");
  return dir;
}

struct Peers {
  Dovecot server;
  PythonPeer sink{"smtp_sink.py", {}};
  std::filesystem::path bundle = scratch() / "ca.pem";
  Peers() {
    std::ofstream(bundle) << read_file(server.ca()) << read_file(sink.ca());
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    auto s = imap::Session::connect("localhost", server.port(), std::chrono::seconds(15));
    if (!s || !s->login("user@example.test", "secret")) throw std::runtime_error("seeding login failed");
    for (int i = 0; i < 5000; ++i) {
      auto m = fmt::format("From: s{0}@example.test\r\nTo: user@example.test\r\nSubject: Message {0}\r\n"
                           "Date: Mon, 7 Dec 2026 10:00:00 +0300\r\nMessage-ID: <m{0}@example.test>\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\nHello number {0}, some words of text.\r\n",
                           i);
      if (!imap::append(*s, "INBOX", m, {})) throw std::runtime_error("seeding failed");
    }
    s->logout();
    for (int i = 0; i < 3; ++i) {
      std::ofstream(scratch() / fmt::format("part{}.bin", i), std::ios::binary) << std::string(10'000'000, char('a' + i));
    }
  }
};
Peers& peers() {
  static Peers p;
  return p;
}

engine::Account account(const std::string& id) {
  return engine::Account{id, "custom", "user@example.test", "secret",
                         conn::CustomServer{"localhost", peers().server.port(), "localhost", peers().sink.port()}, true};
}

void BM_SearchPage200_Engine(benchmark::State& state) {
  auto a = account("c_bench_search");
  for (auto _ : state) {
    auto page = engine::search(a, std::nullopt, {}, 0, 200);
    if (!page || page->messages.size() != 200) state.SkipWithError("search failed");
  }
  engine::close(a.id);
}
BENCHMARK(BM_SearchPage200_Engine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchPage200_PythonImaplib(benchmark::State& state) {
  auto script = scratch() / "search.py";
  std::ofstream(script)
      << "import imaplib, ssl, sys\n"
         "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
         "c = imaplib.IMAP4_SSL('localhost', int(sys.argv[1]), ssl_context=ctx)\n"
         "c.login('user@example.test', 'secret')\n"
         "c.select('INBOX')\n"
         "typ, data = c.uid('SEARCH', None, 'ALL')\n"
         "uids = sorted((int(u) for u in data[0].split()), reverse=True)[:200]\n"
         "s = ','.join(map(str, uids))\n"
         "typ, h = c.uid('FETCH', s, '(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS "
         "(SUBJECT FROM TO CC DATE MESSAGE-ID IN-REPLY-TO REFERENCES)])')\n"
         "typ, b = c.uid('FETCH', s, '(UID BODY.PEEK[1]<0.1024>)')\n"
         "assert typ == 'OK'\n"
         "c.logout()\n";
  velora_testing::bench::peer(state, "/usr/bin/python3 " + script.string() + " " +
                                         std::to_string(peers().server.port()) + " " + peers().bundle.string());
}
BENCHMARK(BM_SearchPage200_PythonImaplib)->Unit(benchmark::kMillisecond)->UseRealTime();

long peak_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_Send3x10MB_Engine(benchmark::State& state) {
  auto a = account("c_bench_send");
  velora_lib::integrations::mail::mime::Draft d;
  d.from = "user@example.test";
  d.recipients = {"to@example.test"};
  d.subject = "Файлы";
  d.body = "Три файла";
  for (int i = 0; i < 3; ++i) d.attachments.push_back(scratch() / fmt::format("part{}.bin", i));
  long before = peak_kb();
  for (auto _ : state) {
    if (!engine::send(a, std::nullopt, d)) state.SkipWithError("send failed");
  }
  state.counters["peak_rss_growth_mb"] = static_cast<double>(peak_kb() - before) / 1024.0;
  engine::close(a.id);
}
BENCHMARK(BM_Send3x10MB_Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Send3x10MB_PythonSmtplib(benchmark::State& state) {
  auto script = scratch() / "send.py";
  std::ofstream(script) << "import smtplib, ssl, sys\n"
                           "from email.message import EmailMessage\n"
                           "m = EmailMessage()\n"
                           "m['From'] = 'user@example.test'; m['To'] = 'to@example.test'; m['Subject'] = 'Files'\n"
                           "m.set_content('three files')\n"
                           "for i in range(3):\n"
                           "    with open(f'{sys.argv[3]}/part{i}.bin', 'rb') as f:\n"
                           "        m.add_attachment(f.read(), maintype='application', subtype='octet-stream', "
                           "filename=f'part{i}.bin')\n"
                           "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
                           "with smtplib.SMTP_SSL('localhost', int(sys.argv[1]), context=ctx) as s:\n"
                           "    s.login('user@example.test', 'secret')\n"
                           "    s.send_message(m)\n";
  velora_testing::bench::peer(state, "/usr/bin/python3 " + script.string() + " " +
                                         std::to_string(peers().sink.port()) + " " + peers().bundle.string() + " " +
                                         scratch().string());
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["child_peak_rss_mb"] = static_cast<double>(children.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Send3x10MB_PythonSmtplib)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A second account's call waits for the first account's whole search: the wait is reported.
void BM_SessionLock_SecondAccountWaits(benchmark::State& state) {
  auto slow = account("c_bench_lock_a");
  auto quick = engine::Account{"c_bench_lock_b", "custom", "other@example.test", "пароль \"с\" кавычками",
                               slow.server, true};
  if (!engine::folders(quick)) state.SkipWithError("second account failed");
  for (auto _ : state) {
    std::thread t([&] { (void)engine::search(slow, std::nullopt, {}, 0, 200); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto start = std::chrono::steady_clock::now();
    (void)engine::folders(quick);
    auto waited = std::chrono::steady_clock::now() - start;
    t.join();
    state.SetIterationTime(std::chrono::duration<double>(waited).count());
  }
  engine::close(slow.id);
  engine::close(quick.id);
}
BENCHMARK(BM_SessionLock_SecondAccountWaits)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  (void)peers();  // the peers' start and the seeding stay out of the timings
  return velora_testing::bench::run_and_clean(argc, argv, scratch());
}
