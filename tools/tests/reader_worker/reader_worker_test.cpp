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
#include <future>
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
#include "velora_tools/sheets/edit.hpp"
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

  // A worker program that says it is ready and then answers nothing, running `then` instead: a call
  // waits on it until its limit, or until the test ends it.
  fs::path silent_worker(const std::string& then = "exec sleep 600") {
    const fs::path program =
        write(fmt::format("silent-{}.sh", ++programs_),
              "#!/bin/sh\nprintf '\\020\\000\\000\\000\\000\\000\\000\\000{\"kind\":\"ready\"}' >&3\n" + then + "\n");
    ::chmod(program.c_str(), 0755);
    return program;
  }
  // A worker lent to a call once there is one other than `other` (-1 when none comes in a minute).
  static pid_t lent_other_than(pid_t other = -1) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      for (pid_t pid : rw::test_hooks::lent_pids())
        if (pid != other) return pid;
      std::this_thread::sleep_for(2ms);
    }
    return -1;
  }
  static std::set<std::string> names_of(const json& found) {
    std::set<std::string> names;
    for (const auto& m : found["matches"]) names.insert(m["name"].get<std::string>());
    return names;
  }
  int programs_ = 0;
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

// The readers' sheet values as the worker gives them: a book xlsx_edit marked to be calculated on
// load (its stored results dropped) reads its computed values, and a CSV column of negatives with
// the rarer minus signs and of amounts in RUB sums whole, exactly as in the program.
TEST_F(ReaderWorker, ComputedFormulasAndRareMinusSignsAsInTheProgram) {
  const fs::path xlsx = at("счёт.xlsx"), edited = at("счёт 2.xlsx");
  ASSERT_TRUE(velora_tools::documents::create_xlsx(
      {{"path", xlsx.string()},
       {"sheets", {{{"name", "Счёт"}, {"headers", {"Цена", "Кол-во", "Сумма"}},
                    {"rows", {{350.5, 12, "=A2*B2"}, {27.9, 150, "=ROUND(A3*B3,2)"}, {nullptr, nullptr, "=SUM(C2:C3)"}}}}}}}));
  ASSERT_TRUE(velora_tools::xlsx_tools::xlsx_edit(
      {{"path", xlsx.string()}, {"output", edited.string()}, {"operations", {{{"op", "set_cell"}, {"cell", "B2"}, {"value", 10}}}}}));
  const fs::path csv = write("выписка.csv", "Дата;Сумма\n01.09.2024;1 000,00\n02.09.2024;\u2013250,00\n03.09.2024;\uFF0D50,00\n"
                                           "04.09.2024;2 000,00 RUB\n");
  const ToolRequest page = request("read_xlsx", {{"path", edited.string()}});
  const ToolRequest sum = request("table_query", {{"path", csv.string()}, {"aggregate", {{{"column", "Сумма"}}}}});
  for (const auto& r : {page, sum, request("table_query", {{"path", edited.string()}, {"aggregate", {{{"column", "Сумма"}}}}}),
                        request("xlsx_inspect", {{"path", edited.string()}})}) {
    SCOPED_TRACE(r.name + " " + r.args.dump());
    EXPECT_EQ(through_worker(r), in_process(r));
  }
  const json read = json::parse(through_worker(page));
  EXPECT_EQ(read["data"]["sheets"]["Счёт"]["rows"], json::parse(R"([["Цена","Кол-во","Сумма"],[350.5,10,3505],[27.9,150,4185],[null,null,7690]])"));
  EXPECT_EQ(json::parse(through_worker(sum))["data"]["rows"], json::parse("[[2700]]"));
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
  EXPECT_EQ(through_worker(request("read_pdf", {{"path", plain.string()}})),
            "rejected: Чтение файлов недоступно: нет программы нет-программы (искали: " + at("нет-программы").string() + ")");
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

// Files of no kind with a text (pictures, programs, archives) cost a content search what their
// names cost: no worker is asked about them, while a document beside them still is.
TEST_F(ReaderWorker, TheContentSearchHandsNoFileOfNoReadableKindToAWorker) {
  const std::string word = "Контрагент Zanzibar";
  for (const char* name : {"a.bin", "b.jpg", "c.zip", "d.exe", "e.mp4", "f"}) write(fmt::format("смесь/{}", name), word + std::string(1, '\0'));
  for (const char* name : {"a.txt", "b.csv", "c.json", "d.log"}) write(fmt::format("смесь/{}", name), word + "\n");
  rw::test_hooks::drop_idle();
  const unsigned before = rw::test_hooks::started();
  const json args = {{"path", at("смесь").string()}, {"contains", "zanzibar"}};
  auto found = velora_tools::filesystem::search_files(args);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(names_of(*found), (std::set<std::string>{"a.txt", "b.csv", "c.json", "d.log"})) << found->dump();
  EXPECT_EQ((*found)["truncated"], false);
  EXPECT_EQ(rw::test_hooks::started(), before) << "a worker was started for files no reader reads";
  write("смесь/отчёт.pdf", plain_pdf("Kontragent Zanzibar"));
  found = velora_tools::filesystem::search_files(args);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(names_of(*found), (std::set<std::string>{"a.txt", "b.csv", "c.json", "d.log", "отчёт.pdf"})) << found->dump();
  EXPECT_GT(rw::test_hooks::started(), before);
}

// A search whose reader cannot start never answers as if it had looked into its documents: the
// plain texts are searched, the documents named as not searched under the reader's own sentence.
TEST_F(ReaderWorker, ASearchWhoseReaderCannotStartNamesTheDocumentsItCouldNotRead) {
  const fs::path pdf = write("папка/отчёт.pdf", plain_pdf("Zanzibar report"));
  write("папка/заметка.txt", "Zanzibar note\n");
  const fs::path unrunnable = write("velora-reader", "#!/bin/sh\n");
  ::chmod(unrunnable.c_str(), 0644);
  const json args = {{"path", at("папка").string()}, {"contains", "zanzibar"}};
  struct Case {
    fs::path program;
    std::string sentence;
  };
  const Case cases[] = {
      {at("нет-программы"), "Чтение файлов недоступно: нет программы нет-программы (искали: " + at("нет-программы").string() + ")"},
      {unrunnable, "Чтение файлов недоступно: программа " + unrunnable.string() +
                       " есть, но не запускается — у файла нет права на выполнение"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    rw::test_hooks::drop_idle();
    rw::test_hooks::set_program(c.program);
    auto found = velora_tools::filesystem::search_files(args);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(names_of(*found), std::set<std::string>{"заметка.txt"});
    EXPECT_EQ((*found)["truncated"], true);
    EXPECT_FALSE(found->contains("stopped_by"));
    EXPECT_EQ((*found)["not_searched"], json::array({{{"reason", c.sentence}, {"count", 1}, {"files", {pdf.string()}}}}))
        << found->dump();
    EXPECT_FALSE(found->contains("skipped_heavy_files")) << found->dump();
    // read_pdf says the same as its error.
    EXPECT_EQ(through_worker(request("read_pdf", {{"path", pdf.string()}})), "rejected: " + c.sentence);
  }
  // With the reader the word is found in both, and a word nowhere is a plain complete nothing.
  rw::test_hooks::set_program("");
  auto found = velora_tools::filesystem::search_files(args);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(names_of(*found), (std::set<std::string>{"заметка.txt", "отчёт.pdf"}));
  EXPECT_EQ((*found)["truncated"], false);
  EXPECT_FALSE(found->contains("not_searched"));
  auto nowhere = velora_tools::filesystem::search_files({{"path", at("папка").string()}, {"contains", "самолёт"}});
  ASSERT_TRUE(nowhere) << nowhere.error();
  EXPECT_EQ((*nowhere)["count"], 0);
  EXPECT_EQ((*nowhere)["truncated"], false);
  EXPECT_FALSE(nowhere->contains("not_searched"));
  EXPECT_FALSE(nowhere->contains("skipped_heavy_files"));
}

// An idle worker stopped from outside (SIGSTOP: a debugger, a job-control mistake) or ended is not
// lent: the next call is answered at once by another, not after its whole limit as too heavy.
TEST_F(ReaderWorker, AnIdleWorkerStoppedOrEndedFromOutsideIsNotLent) {
  const fs::path csv = write("платежи.csv", "Клиент;Сумма\nИванов;1 234,50\nПетров;99\n");
  const ToolRequest read = request("csv_read", {{"path", csv.string()}});
  const std::string rows = in_process(read);
  rw::test_hooks::set_limits(std::nullopt, 5s);
  for (int sig : {0, SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(through_worker(read), rows);
    const pid_t idle = rw::test_hooks::idle_pid();
    ASSERT_GT(idle, 0);
    if (sig != 0) {
      ASSERT_EQ(::kill(idle, sig), 0);
    }
    EXPECT_EQ(through_worker(read), rows);
    if (sig == SIGSTOP) {
      EXPECT_FALSE(running(idle)) << "the stopped worker was left";
    }
    if (sig == 0) {
      EXPECT_EQ(rw::test_hooks::idle_pid(), idle) << "a healthy worker was not kept";
    }
  }
}

// A worker ended or stopped by someone else while it reads says nothing of the file: the call is
// made again on a fresh worker, and only when that one is ended too is it answered, in words that
// say so. Only a worker that held nearly all its memory is the file's memory.
TEST_F(ReaderWorker, AWorkerEndedFromOutsideIsNotTheFilesMemory) {
  const fs::path docx = at("письмо.docx");
  ASSERT_TRUE(velora_tools::docx_tools::create_docx({{"path", docx.string()}, {"paragraphs", {"Добрый день", "Счёт"}}}));
  const ToolRequest read = request("read_docx", {{"path", docx.string()}});
  const std::string text = in_process(read);
  const std::vector<std::string> file = {docx.string()};
  const fs::path silent = silent_worker();
  struct Case {
    const char* what;
    int signal;
    bool again;  // the fresh worker is ended the same way
    std::string answer;
  };
  const Case cases[] = {
      {"killed", SIGKILL, false, text},
      {"terminated", SIGTERM, false, text},
      {"stopped", SIGSTOP, false, text},
      {"killed twice", SIGKILL, true, "rejected: " + rw::stopped_outside_text(file, "сигнал 9")},
      {"terminated twice", SIGTERM, true, "rejected: " + rw::stopped_outside_text(file, "сигнал 15")},
      {"stopped twice", SIGSTOP, true, "rejected: " + rw::stopped_outside_text(file, "процесс приостановлен")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rw::test_hooks::drop_idle();
    rw::test_hooks::set_program(silent);
    auto answer = std::async(std::launch::async, [&] { return through_worker(read); });
    const pid_t first = lent_other_than();
    ASSERT_GT(first, 0);
    if (!c.again) rw::test_hooks::set_program("");
    ASSERT_EQ(::kill(first, c.signal), 0);
    if (c.again) {
      const pid_t second = lent_other_than(first);
      ASSERT_GT(second, 0);
      ASSERT_EQ(::kill(second, c.signal), 0);
    }
    EXPECT_EQ(answer.get(), c.answer);
    rw::test_hooks::set_program("");
  }
  // A worker killed while it held nearly all of its memory is told as the file's memory, as a
  // truly heavy file is.
  constexpr std::uint64_t kLimit = 400ull * 1024 * 1024;
  rw::test_hooks::set_limits(kLimit, std::nullopt);
  rw::test_hooks::drop_idle();
  rw::test_hooks::set_program(silent_worker("exec /usr/bin/python3 -c 'import time; a = b\"x\" * (360 << 20); time.sleep(600)'"));
  auto answer = std::async(std::launch::async, [&] { return through_worker(read); });
  const pid_t worker = lent_other_than();
  ASSERT_GT(worker, 0);
  const auto held_kib = [&] {
    std::ifstream status(fmt::format("/proc/{}/status", worker));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0L;
  };
  // Killed once all of it is held: 360 MiB of its 400.
  for (int i = 0; i < 30'000 && held_kib() < 360 * 1024; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GE(held_kib(), 360 * 1024);
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  EXPECT_EQ(answer.get(), "rejected: " + rw::too_much_memory_text(file, kLimit));
}

// A call's limit runs from the moment a worker takes it: a call that waited for a free worker
// reads with all of its own time, and one that waits past the waiting bound is told the reading
// is busy, never that its file is too heavy.
TEST_F(ReaderWorker, ACallQueuedBehindBusyWorkersReadsInItsOwnTimeOrIsBusy) {
  const fs::path csv = write("платежи.csv", "Клиент;Сумма\nИванов;1 234,50\n");
  const ToolRequest read = request("csv_read", {{"path", csv.string()}});
  const std::string rows = in_process(read);
  // Every worker there may be is taken by a call that waits its whole limit on a worker that
  // answers nothing.
  rw::test_hooks::drop_idle();
  rw::test_hooks::set_program(silent_worker());
  rw::test_hooks::set_limits(std::nullopt, 5s);
  std::vector<std::future<std::string>> taking;
  for (unsigned i = 0; i < rw::kMaxWorkers; ++i) taking.push_back(std::async(std::launch::async, [&] { return through_worker(read); }));
  for (int i = 0; i < 30'000 && rw::test_hooks::lent_pids().size() < rw::kMaxWorkers; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(rw::test_hooks::lent_pids().size(), rw::kMaxWorkers);
  rw::test_hooks::set_program("");
  rw::test_hooks::set_limits(std::nullopt, 2500ms);
  rw::test_hooks::set_wait(200ms);
  EXPECT_EQ(through_worker(read), "rejected: " + rw::busy_text({csv.string()}, 0s));
  rw::test_hooks::set_wait(std::nullopt);
  EXPECT_EQ(through_worker(read), rows);
  for (auto& t : taking) t.get();
}

// Eight ordinary reads at once, more than there are workers, all answer their text.
TEST_F(ReaderWorker, EightOrdinaryReadsAtOnceAllAnswer) {
  std::vector<ToolRequest> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(request("read_pdf", {{"path", write(fmt::format("отчёт-{}.pdf", i), plain_pdf(fmt::format("Report {}", i))).string()}}));
    reads.push_back(request("csv_read", {{"path", write(fmt::format("таблица-{}.csv", i), fmt::format("a;b\n{};2\n", i)).string()}}));
  }
  std::vector<std::future<std::string>> answers;
  for (const auto& r : reads) answers.push_back(std::async(std::launch::async, [&] { return through_worker(r); }));
  for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(answers[i].get(), in_process(reads[i])) << reads[i].args.dump();
}

// Heavy documents do not use up a content search's time so that the files behind them go
// unsearched and unnamed: every file is found, told too heavy, or named as not searched with its
// cause beside it, and the answer says it is incomplete.
TEST_F(ReaderWorker, TheContentSearchFindsOrNamesEveryFileBehindHeavyDocuments) {
  constexpr int kHeavy = 16, kOrdinary = 4;
  const std::string heavy_bytes = glyph_pdf(kHeavyGlyphs);
  std::set<std::string> heavy, ordinary;
  for (int i = 0; i < kHeavy; ++i) heavy.insert(write(fmt::format("папка/тяжёлый-{:02}.pdf", i), heavy_bytes).string());
  for (int i = 0; i < kOrdinary; ++i)
    ordinary.insert(write(fmt::format("папка/обычный-{}.pdf", i), plain_pdf("Kontragent Zanzibar")).string());
  rw::test_hooks::set_limits(320ull * 1024 * 1024, std::nullopt);
  // Far less than the heavy ones take, two at a time, to reach their limit.
  velora_tools::filesystem::test_hooks::set_search_budget(3s);
  const json args = {{"path", at("папка").string()}, {"contains", "zanzibar"}};
  auto answer = velora_tools::filesystem::search_files(args);
  velora_tools::filesystem::test_hooks::set_search_budget(std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  const json& found = *answer;
  // Each file once: found, too heavy, or not searched.
  std::multiset<std::string> seen;
  std::set<std::string> matched;
  for (const auto& m : found["matches"]) {
    seen.insert(m["path"].get<std::string>());
    matched.insert(m["path"].get<std::string>());
  }
  for (const auto& sentence : found.value("skipped_heavy_files", json::array())) {
    const std::string text = sentence.get<std::string>();
    for (const auto& h : heavy)
      if (text == rw::too_much_memory_text({h}, 320ull * 1024 * 1024)) seen.insert(h);
  }
  std::size_t unsearched = 0;
  for (const auto& group : found.value("not_searched", json::array())) {
    EXPECT_EQ(group["reason"], "Время поиска (3 с) вышло раньше, чем до этих файлов дошла очередь") << group.dump();
    unsearched += group["count"].get<std::size_t>();
    for (const auto& f : group["files"]) seen.insert(f.get<std::string>());
  }
  std::multiset<std::string> every(heavy.begin(), heavy.end());
  every.insert(ordinary.begin(), ordinary.end());
  EXPECT_EQ(seen, every) << found.dump().substr(0, 3000);
  EXPECT_EQ(found["count"], matched.size());
  // How many ordinary ones were read ahead of the heavy ones put aside depends on the machine's speed.
  std::cout << matched.size() << " of " << kOrdinary << " ordinary found, "
            << found.value("skipped_heavy_files", json::array()).size() << " too heavy, " << unsearched
            << " not searched\n";
  if (unsearched > 0) {
    EXPECT_EQ(found["truncated"], true);
    EXPECT_EQ(found["stopped_by"], "time");
  }
  // Alone, every ordinary one is found, and the search is complete.
  for (const auto& h : heavy) fs::remove(h);
  answer = velora_tools::filesystem::search_files(args);
  ASSERT_TRUE(answer) << answer.error();
  std::set<std::string> alone;
  for (const auto& m : (*answer)["matches"]) alone.insert(m["path"].get<std::string>());
  EXPECT_EQ(alone, ordinary);
  EXPECT_EQ((*answer)["truncated"], false);
  EXPECT_FALSE(answer->contains("not_searched"));
}

}  // namespace
