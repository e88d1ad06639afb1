// The readers of files from outside in the real program: a PDF whose one page shows millions of
// one-letter words is read by the program's reader worker, which reaches its memory limit there, and
// the call answers with the sentence naming the file while the program's own memory stays where it
// was, whether it is read for its text or for recognition; an ordinary PDF answers exactly as the
// tool answers it.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "velora_testing/app_test.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/flate.hpp"
#include "velora_testing/pdf.hpp"
#include "velora_tools/dispatch.hpp"

using namespace velora_testing::shell_driver;

namespace {

// One page of about four million one-letter words (each glyph a little apart from the last, so
// none joins another), in Flate-packed content of some 150 KB; a plain page after it.
std::string spread_glyphs_pdf() {
  return velora_testing::pdf_with_packed_first_page("BT /F1 10 Tf 12 TL 20 750 Td ", velora_testing::spread_glyphs(), 975);
}

// A field of /proc/<pid>/status, in KiB (0 when the process is gone).
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return 0;
}

// The program's children named like the worker.
std::vector<pid_t> workers_of(pid_t program) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = velora_testing::slurp(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (stat.find("(velora-reader)") == std::string::npos || close == std::string::npos) continue;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %ld", &parent) == 1 && parent == program) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

TEST(ReaderWorkerE2E, AHeavyPdfIsASentenceAndTheProgramKeepsItsMemory) {
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "reader-worker", .backend = false, .keyring = false});
  VELORA_E2E_REQUIRE_STARTED(app.start({}, false));
  ASSERT_TRUE(app.driver().wait_page(30s)) << app.driver().webdriver("GET", "/url").dump();
  const auto heavy = app.home() / "Документы" / "тяжёлый.pdf";
  const auto plain = app.home() / "Документы" / "обычный.pdf";
  velora_testing::spit(heavy, spread_glyphs_pdf());
  const std::string text = "BT /F1 12 Tf 72 700 Td (Plain report) Tj ET";
  velora_testing::spit(plain, velora_testing::pdf_from_objects({
                                  "",
                                  "<< /Type /Catalog /Pages 2 0 R >>",
                                  "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 "
                                  "0 R >> >> /Contents 5 0 R >>",
                                  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                  fmt::format("<< /Length {} >>\nstream\n{}\nendstream", text.size(), text),
                              }));
  ASSERT_LT(std::filesystem::file_size(heavy), 256u * 1024);
  const pid_t program = app.program_pid();
  ASSERT_GT(program, 0);
  const auto read = [&](const std::filesystem::path& file, const std::string& id, bool ocr = false) {
    json args = {{"path", file.string()}};
    if (ocr) args["ocr"] = true;
    json request = {{"name", "read_pdf"}, {"args", args}, {"call_id", id}, {"task_id", "e2e"}};
    return app.ipc("execute_tool", {{"request", request}}, 180s);
  };

  // An ordinary PDF answers as the tool answers it in any process.
  auto expected = velora_tools::dispatch::dispatch("read_pdf", {{"path", plain.string()}}, nullptr);
  ASSERT_TRUE(expected && *expected);
  EXPECT_EQ(read(plain, "e2e-plain"), json({{"ok", true}, {"value", json::parse((*expected)->dump())}}));

  // The heavy one: the program's resident memory, from its size now, and the worker's, as it reads.
  std::ofstream(fmt::format("/proc/{}/clear_refs", program)) << "5";
  const long before_kib = status_kib(program, "VmRSS");
  std::atomic<bool> done{false};
  long worker_peak_kib = 0, worker_resident_kib = 0;
  std::thread watch([&] {
    while (!done) {
      for (pid_t w : workers_of(program)) {
        worker_peak_kib = std::max(worker_peak_kib, status_kib(w, "VmPeak"));
        worker_resident_kib = std::max(worker_resident_kib, status_kib(w, "VmHWM"));
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const json answer = read(heavy, "e2e-heavy");
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  done = true;
  watch.join();
  const long growth_mb = (status_kib(program, "VmHWM") - before_kib) / 1024;
  // The file takes the worker to its memory limit within its time on a quiet machine; on busy cores
  // its 25 s may run out first. Either limit is the sentence naming the file.
  const std::string heavy_file = "Файл " + heavy.string() + " слишком тяжёл для чтения: ";
  const json by_memory = {{"ok", false}, {"error", heavy_file + "его разбор занял бы больше 1152 МБ памяти, чтение остановлено"}};
  const json by_time = {{"ok", false}, {"error", heavy_file + "его разбор не уложился в 25 с, чтение остановлено"}};
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump().substr(0, 400);
  EXPECT_TRUE(answer.value("value", json()) == by_memory || answer.value("value", json()) == by_time)
      << answer.dump().substr(0, 400);
  EXPECT_LT(growth_mb, 256) << "the program's own memory grew";
  EXPECT_LT(worker_peak_kib, 1280 * 1024) << "a worker past 1.25 GiB";
  RecordProperty("program_growth_mb", std::to_string(growth_mb));
  RecordProperty("worker_peak_mb", std::to_string(worker_peak_kib / 1024));
  RecordProperty("seconds", fmt::format("{:.3f}", seconds));
  std::cout << "the program grew by " << growth_mb << " MiB; the worker reached " << worker_peak_kib / 1024
            << " MiB of address space (" << worker_resident_kib / 1024 << " MiB resident); the answer came after "
            << seconds << " s\n";

  // And the program reads on: a worker is there again for the ordinary file.
  EXPECT_EQ(read(plain, "e2e-plain-again"), json({{"ok", true}, {"value", json::parse((*expected)->dump())}}));

  // Read for recognition, the same file's text layer takes a worker too, with the same sentence.
  std::ofstream(fmt::format("/proc/{}/clear_refs", program)) << "5";
  const long ocr_before_kib = status_kib(program, "VmRSS");
  const json recognised = read(heavy, "e2e-heavy-ocr", true);
  const long ocr_growth_mb = (status_kib(program, "VmHWM") - ocr_before_kib) / 1024;
  EXPECT_TRUE(recognised.value("value", json()) == by_memory || recognised.value("value", json()) == by_time)
      << recognised.dump().substr(0, 400);
  EXPECT_LT(ocr_growth_mb, 256) << "the program's own memory grew reading for recognition";
  RecordProperty("ocr_program_growth_mb", std::to_string(ocr_growth_mb));
  // An ordinary one answers its text, with nothing to recognise.
  const json ordinary = read(plain, "e2e-plain-ocr", true);
  EXPECT_EQ(ordinary.value("value", json()).value("data", json()).value("note", ""),
            "У страниц вызова есть текстовый слой — распознавать было нечего.")
      << ordinary.dump().substr(0, 400);
}

}  // namespace
