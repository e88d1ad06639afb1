// Files from outside read in a worker process: ordinary files answer as the dispatcher answers them
// in the program, byte for byte; a file that takes the worker past its memory or its time, a worker
// that crashes and a stopped call end the worker and answer with a sentence naming the file; the
// program's own memory stays where it was; the content search skips such a document with its
// sentence and finds the ordinary one beside it.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velora_testing/files.hpp"
#include "velora_testing/flate.hpp"
#include "velora_testing/pdf.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/docx_tools.hpp"
#include "velora_tools/filesystem.hpp"
#include "velora_tools/new_workbook.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/trace.hpp"

namespace {

namespace fs = std::filesystem;
namespace rw = velora_tools::reader_worker;
using json = nlohmann::json;
using velora_tools::dispatch::ToolRequest;
using namespace std::chrono_literals;

// One page that shows `glyphs` one-letter strings, four thousand at a time over the same spot, in
// Flate-packed content of a few dozen kilobytes; a plain page after it.
std::string glyph_pdf(int glyphs) {
  return velora_testing::pdf_with_packed_first_page("BT /F1 10 Tf 20 750 Td ", velora_testing::stacked_glyphs(), glyphs / 4000);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every allocation costs more, and a worker's address space is its shadow's
// terabytes: what a file takes there says nothing of what it takes in the program.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Just under the page bound of shown characters, so only the worker's own limits stand between
// such a page and the memory of whoever reads it.
constexpr int kHeavyGlyphs = 3'960'000;

// A plain PDF of one page of text.
std::string plain_pdf(const std::string& text) { return velora_testing::one_page_pdf(text); }

struct ReaderWorker : ::testing::Test {
  velora_testing::TempHome home;
  ReaderWorker() { velora_tools::trace::test_hooks::reset(); }
  ~ReaderWorker() override {
    rw::test_hooks::set_limits(std::nullopt, std::nullopt);
    rw::test_hooks::set_program("");
    rw::test_hooks::drop_idle();
  }
  fs::path at(const std::string& name) const { return home.path() / name; }
  fs::path write(const std::string& name, const std::string& bytes) const {
    velora_testing::spit(at(name), bytes);
    return at(name);
  }
  static ToolRequest request(std::string name, json args) {
    ToolRequest r;
    r.name = std::move(name);
    r.args = std::move(args);
    return r;
  }
  // The call's answer as execute_tool writes it, or its rejection text.
  static std::string through_worker(const ToolRequest& r, const velora_tools::cancel::CancelGuardPtr& guard = nullptr) {
    auto answer = rw::dispatch(r, guard);
    if (!answer) return "(no answer)";
    if (!*answer) return "rejected: " + answer->error();
    return (*answer)->dump();
  }
  static std::string in_process(const ToolRequest& r) {
    auto answer = velora_tools::dispatch::dispatch(r.name, r.args, nullptr);
    if (!answer) return "(no answer)";
    if (!*answer) return "rejected: " + answer->error();
    return (*answer)->dump();
  }
  static bool running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }
};

TEST_F(ReaderWorker, OrdinaryReadsAnswerAsInTheProgramByteForByte) {
  const fs::path pdf = write("отчёт.pdf", plain_pdf("Quarterly report"));
  const fs::path csv = write("платежи.csv", "Клиент;Сумма;Дата\nИванов;1 234,50;05.03.2024\nПетров;99;06.03.2024\n");
  const fs::path xlsx = at("книга.xlsx");
  ASSERT_TRUE(velora_tools::documents::create_xlsx(
      {{"path", xlsx.string()},
       {"sheets", {{{"name", "Данные"}, {"headers", {"Имя", "Сумма"}}, {"rows", {{"Иван", 10.5}, {"Пётр", 3}}}}}}}));
  const fs::path docx = at("письмо.docx"), other = at("письмо 2.docx");
  ASSERT_TRUE(velora_tools::docx_tools::create_docx({{"path", docx.string()}, {"paragraphs", {"Добрый день", "Счёт"}}}));
  ASSERT_TRUE(velora_tools::docx_tools::create_docx({{"path", other.string()}, {"paragraphs", {"Добрый вечер", "Счёт"}}}));
  const std::string guard = home.path().string();
  const unsigned before = rw::test_hooks::started();
  std::vector<ToolRequest> requests = {
      request("read_pdf", {{"path", pdf.string()}}),
      request("read_pdf", {{"path", pdf.string()}, {"pages", "2"}}),
      request("read_pdf", {{"path", at("нет.pdf").string()}}),
      request("read_pdf", {{"path", (pdf / "below").string()}}),
      request("csv_read", {{"path", csv.string()}}),
      request("csv_read", {{"path", (csv / "below").string()}}),
      request("read_xlsx", {{"path", xlsx.string()}}),
      request("read_xlsx", {{"path", xlsx.string()}, {"sheet", "Нет такого"}}),
      request("xlsx_inspect", {{"path", xlsx.string()}}),
      request("table_query", {{"path", csv.string()}, {"order_by", {"-Сумма"}}}),
      request("read_docx", {{"path", docx.string()}}),
      request("docx_compare", {{"from", docx.string()}, {"to", other.string()}}),
      request("read_docx", json::object()),
      request("csv_read", {{"path", 5}}),
  };
  // The worker holds the folders of the guard itself.
  ToolRequest guarded = request("read_xlsx", {{"path", xlsx.string()}});
  guarded.workspace_guard = guard;
  requests.push_back(guarded);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.name + " " + r.args.dump());
    EXPECT_EQ(through_worker(r), in_process(r));
  }
  // One worker answered them all.
  EXPECT_EQ(rw::test_hooks::started(), before + 1);
  EXPECT_EQ(rw::test_hooks::idle(), 1u);
  // A tool that changes files, and a recognition, are not the worker's.
  EXPECT_FALSE(rw::takes(request("csv_write", {{"path", csv.string()}})));
  EXPECT_FALSE(rw::takes(request("read_pdf", {{"path", pdf.string()}, {"ocr", true}})));
  EXPECT_TRUE(rw::takes(request("read_pdf", {{"path", pdf.string()}, {"ocr", "true"}})));
}

TEST_F(ReaderWorker, AHeavyPdfTakesTheWorkerNeverTheProgram) {
  const fs::path heavy = write("тяжёлый.pdf", glyph_pdf(kHeavyGlyphs));
  const fs::path plain = write("обычный.pdf", plain_pdf("Plain report"));
  ASSERT_LT(fs::file_size(heavy), 256u * 1024);
  if (!kSanitized) {
    const ToolRequest read = request("read_pdf", {{"path", heavy.string()}});
    velora_testing::PeakFromNow peak;
    const std::string answer = through_worker(read);
    const long rise_mb = peak.rise_kib() / 1024;
    EXPECT_LT(rise_mb, 256) << "the program's own memory grew";
    EXPECT_LT(rw::test_hooks::last_call().address_space, 1280ull * 1024 * 1024) << answer.substr(0, 300);
    std::cout << "the program grew by " << rise_mb << " MiB; the worker's peak: "
              << rw::test_hooks::last_call().address_space / (1024 * 1024) << " MiB of address space, "
              << rw::test_hooks::last_call().resident / (1024 * 1024) << " MiB resident\n";
    // Within the worker's limit the file reads, with the very answer the reader gives in process,
    // which costs the process itself far more.
    const json a = json::parse(answer);
    ASSERT_EQ(a["ok"], true) << answer.substr(0, 300);
    EXPECT_EQ(a["data"]["page_count"], 2);
    velora_testing::PeakFromNow own;
    EXPECT_EQ(answer, in_process(read));
    EXPECT_GT(own.rise_kib() / 1024, 256) << "in process the same read costs little: the file is not heavy";
  }
  // Past a smaller limit the worker is ended there, and the call says which file and why.
  rw::test_hooks::set_limits(320ull * 1024 * 1024, std::nullopt);
  rw::test_hooks::drop_idle();
  velora_testing::PeakFromNow peak;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(through_worker(request("read_pdf", {{"path", heavy.string()}})),
            "rejected: Файл " + heavy.string() +
                " слишком тяжёл для чтения: его разбор занял бы больше 320 МБ памяти, чтение остановлено");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_LT(peak.rise_kib() / 1024, 256);
  // The next call finds a worker again, and an ordinary file reads as ever.
  const ToolRequest ordinary = request("read_pdf", {{"path", plain.string()}});
  EXPECT_EQ(through_worker(ordinary), in_process(ordinary));
}

TEST_F(ReaderWorker, ACallPastItsTimeEndsItsWorkerAndSaysSo) {
  const fs::path heavy = write("долгий.pdf", glyph_pdf(kHeavyGlyphs));
  rw::test_hooks::set_limits(std::nullopt, 300ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(through_worker(request("read_pdf", {{"path", heavy.string()}})),
            "rejected: Файл " + heavy.string() + " слишком тяжёл для чтения: его разбор не уложился в 1 с, чтение остановлено");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(ReaderWorker, AStopEndsTheWorkerAndTheCall) {
  const fs::path heavy = write("стоп.pdf", glyph_pdf(kHeavyGlyphs));
  const fs::path plain = write("обычный.pdf", plain_pdf("Plain report"));
  // A worker waits for calls after the first one; the next call takes that very worker.
  const ToolRequest ordinary = request("read_pdf", {{"path", plain.string()}});
  ASSERT_EQ(through_worker(ordinary), in_process(ordinary));
  const pid_t worker = rw::test_hooks::idle_pid();
  ASSERT_GT(worker, 0);
  velora_tools::cancel::CancelState cancels;
  auto guard = cancels.register_call("stop-1");
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    // Stopped while it reads: once the worker's memory shows the page being taken in.
    const auto resident = [&] {
      std::ifstream status(fmt::format("/proc/{}/status", worker));
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
      return 0L;
    };
    while (!done && resident() < 60 * 1024) std::this_thread::sleep_for(5ms);
    cancels.cancel("stop-1");
  });
  const std::string answer = through_worker(request("read_pdf", {{"path", heavy.string()}}), guard);
  done = true;
  stopper.join();
  EXPECT_EQ(answer, "rejected: Выполнение остановлено пользователем");
  EXPECT_FALSE(running(worker)) << "the stopped call's worker still runs";
  EXPECT_EQ(through_worker(ordinary), in_process(ordinary));
}

TEST_F(ReaderWorker, AWorkerThatCrashesOrCannotStartIsASentence) {
  const fs::path plain = write("обычный.pdf", plain_pdf("Plain report"));
  // A worker that says it is ready (a header of 16 bytes and no body), then dies of a fault as soon
  // as a call arrives.
  const fs::path crashing = write("crashing.sh",
                                  "#!/bin/sh\nprintf '\\020\\000\\000\\000\\000\\000\\000\\000{\"kind\":\"ready\"}' >&3\n"
                                  "dd bs=1 count=1 <&3 >/dev/null 2>&1\nkill -SEGV $$\n");
  ::chmod(crashing.c_str(), 0755);
  rw::test_hooks::set_program(crashing);
  EXPECT_EQ(through_worker(request("read_pdf", {{"path", plain.string()}})),
            "rejected: Файл " + plain.string() +
                " не прочитан: его разбор оборвался (сигнал 11) — файл, видимо, повреждён");
  // A worker program that is not there: said at once, never waited for.
  rw::test_hooks::set_program(at("нет-программы"));
  const auto started = std::chrono::steady_clock::now();
  const std::string missing = through_worker(request("read_pdf", {{"path", plain.string()}}));
  EXPECT_TRUE(missing.starts_with("rejected: Чтение файлов недоступно: программа " + at("нет-программы").string() +
                                  " не запустилась ("))
      << missing;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // One that ends before it is ready.
  rw::test_hooks::set_program("/bin/false");
  EXPECT_EQ(through_worker(request("read_pdf", {{"path", plain.string()}})),
            "rejected: Чтение файлов недоступно: программа /bin/false не запустилась (код выхода 1)");
  // The usual worker reads again.
  rw::test_hooks::set_program("");
  const ToolRequest ordinary = request("read_pdf", {{"path", plain.string()}});
  EXPECT_EQ(through_worker(ordinary), in_process(ordinary));
}

TEST_F(ReaderWorker, TheContentSearchSkipsAHeavyDocumentWithItsSentence) {
  write("папка/тяжёлый.pdf", glyph_pdf(kHeavyGlyphs));
  write("папка/обычный.pdf", glyph_pdf(4000));
  write("папка/заметка.txt", "Second page reads, the note says\n");
  rw::test_hooks::set_limits(320ull * 1024 * 1024, std::nullopt);
  velora_testing::PeakFromNow peak;
  auto found = velora_tools::filesystem::search_files({{"path", at("папка").string()}, {"contains", "second page reads"}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_LT(peak.rise_kib() / 1024, 256);
  std::set<std::string> names;
  for (const auto& m : (*found)["matches"]) names.insert(m["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"обычный.pdf", "заметка.txt"})) << found->dump();
  EXPECT_EQ((*found)["skipped_heavy_files"],
            json::array({"Файл " + at("папка/тяжёлый.pdf").string() +
                         " слишком тяжёл для чтения: его разбор занял бы больше 320 МБ памяти, чтение остановлено"}))
      << found->dump();
  EXPECT_EQ((*found)["truncated"], false);
  // Nothing too heavy: no such member.
  fs::remove(at("папка/тяжёлый.pdf"));
  auto light = velora_tools::filesystem::search_files({{"path", at("папка").string()}, {"contains", "second page"}});
  ASSERT_TRUE(light);
  EXPECT_FALSE(light->contains("skipped_heavy_files")) << light->dump();
}

TEST_F(ReaderWorker, AWorkerIsKeptBetweenCallsAndReplacedOffTheCallsPath) {
  const fs::path plain = write("обычный.pdf", plain_pdf("Plain report"));
  const fs::path heavy = write("тяжёлый.pdf", glyph_pdf(kHeavyGlyphs));
  const ToolRequest ordinary = request("read_pdf", {{"path", plain.string()}});
  rw::test_hooks::set_limits(320ull * 1024 * 1024, std::nullopt);
  const unsigned at_first = rw::test_hooks::started();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(through_worker(ordinary), in_process(ordinary));
  EXPECT_EQ(rw::test_hooks::started(), at_first + 1);
  const pid_t first = rw::test_hooks::idle_pid();
  const std::string refused = through_worker(request("read_pdf", {{"path", heavy.string()}}));
  ASSERT_TRUE(refused.starts_with("rejected: Файл ")) << refused.substr(0, 300);
  EXPECT_FALSE(running(first));
  // The replacement is started by itself, and the next call takes it.
  for (int i = 0; i < 1000 && rw::test_hooks::idle() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rw::test_hooks::idle(), 1u);
  const unsigned before = rw::test_hooks::started();
  EXPECT_EQ(through_worker(ordinary), in_process(ordinary));
  EXPECT_EQ(rw::test_hooks::started(), before);
  // A worker started for another home is not asked again.
  velora_testing::TempHome other;
  EXPECT_EQ(through_worker(ordinary), in_process(ordinary));
  EXPECT_EQ(rw::test_hooks::started(), before + 1);
}

TEST_F(ReaderWorker, TheWorkersTraceLinesGoWhereTheProgramsGo) {
  // A page over the page bound: the reader notes it in the trace, as it does in the program.
  const fs::path bound = write("граница.pdf", glyph_pdf(5'000'000));
  velora_tools::trace::set_thread_label("reader-test");
  const ToolRequest r = request("read_pdf", {{"path", bound.string()}});
  const std::string answer = through_worker(r);
  EXPECT_EQ(answer, in_process(r));
  const std::string log = velora_testing::slurp(home.data_root() / "logs" / "native-trace.log");
  const std::string note = "[reader-test] -- pdf: Страница 1 слишком тяжела для чтения текста";
  // Once from the worker, once from this process.
  std::size_t lines = 0;
  for (auto at = log.find(note); at != std::string::npos; at = log.find(note, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find(fmt::format("pid={} [reader-test] -- pdf:", ::getpid())), std::string::npos) << log;
}

}  // namespace
