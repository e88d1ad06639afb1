// read_docx of a 300-page document side by side with pandoc's plain-text reading of the same file,
// and docx_edit's replace over it side by side with the rewrite a user would script in Python
// (zipfile and a regular expression over the main document, every other entry copied, the new
// paragraph put before the section properties). The ratio counters are the peer's time over ours
// (pandoc) and ours over the peer's (the Python rewrite); each edit run reports its peak memory.
// The edit is timed twice against the rewrite: in this process, and through velora-tool, started
// for each call as a user's call starts it. The content search's reading of the same document (the
// text search_files looks for a word in) is timed beside unzip and grep over its main document, in
// this process and as search_files through velora-tool; docx_compare of it against a changed copy
// beside diff over the two main documents.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora_tools/docx_tools.hpp"
#include "velora_tools/documents.hpp"

namespace {

namespace fs = std::filesystem;
namespace dt = velora_tools::docx_tools;
using json = nlohmann::json;

struct Fixture {
  fs::path dir;
  fs::path docx;
  Fixture() {
    dir = fs::temp_directory_path() / ("velora-word-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);  // the backup store of the edit benchmark lives here
    docx = dir / "book.docx";
    // About 300 pages: 30 chapters of 10 sections, each a heading, four paragraphs of ~110 words
    // and every third section a table of 10 rows.
    json blocks = json::array();
    const std::string sentence = "Поставщик обязуется передать товар Покупателю в срок, указанный в спецификации, а Покупатель — принять и оплатить его. ";
    std::string paragraph;
    for (int i = 0; i < 6; ++i) paragraph += sentence;
    for (int chapter = 1; chapter <= 30; ++chapter) {
      blocks.push_back({{"type", "heading"}, {"level", 1}, {"text", "Глава " + std::to_string(chapter)}});
      for (int section = 1; section <= 10; ++section) {
        blocks.push_back({{"type", "heading"}, {"level", 2}, {"text", "Раздел " + std::to_string(section)}});
        for (int p = 0; p < 4; ++p) blocks.push_back({{"type", "paragraph"}, {"text", paragraph}});
        if (section % 3 == 0) {
          json rows = json::array();
          for (int r = 0; r < 10; ++r) rows.push_back({"Позиция " + std::to_string(r), r * 100, "шт."});
          blocks.push_back({{"type", "table"}, {"rows", rows}});
        }
      }
    }
    auto made = dt::create_docx({{"path", docx.string()}, {"title", "Книга"}, {"blocks", blocks}});
    if (!made) std::abort();
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double ours_ms = 0;

void BM_ReadDocx_300Pages(benchmark::State& state) {
  const std::string path = fixture().docx.string();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto d = dt::read_docx({{"path", path}});
    if (!d) std::abort();
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(d);
  }
  ours_ms = total / static_cast<double>(state.iterations());
  state.counters["file_kib"] = static_cast<double>(fs::file_size(path)) / 1024.0;
}

void BM_Pandoc_Plain_300Pages(benchmark::State& state) {
  if (std::system("command -v pandoc >/dev/null 2>&1") != 0) {
    state.SkipWithError("pandoc is not installed");
    return;
  }
  const std::string path = fixture().docx.string();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (FILE* null = std::freopen("/dev/null", "w", stdout)) (void)null;
      ::execlp("pandoc", "pandoc", "-t", "plain", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("pandoc failed");
      return;
    }
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  if (ours_ms > 0) state.counters["pandoc_over_read_docx"] = total / static_cast<double>(state.iterations()) / ours_ms;
}

double status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key)));
  return 0;
}

double edit_ms = 0;

void BM_DocxEdit_300Pages(benchmark::State& state) {
  const std::string path = fixture().docx.string();
  const std::string out = (fixture().dir / "edited.docx").string();
  const json ops = json::parse(R"([{"op":"replace","find":"Поставщик","replace":"Продавец"},
                                   {"op":"append_paragraph","text":"Конец"}])");
  // Our peak over what was resident before: the high-water mark is reset first.
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before_kb = status_kb("VmRSS:");
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = dt::docx_edit({{"path", path}, {"output", out}, {"operations", ops}});
    if (!r) std::abort();
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  edit_ms = total / static_cast<double>(state.iterations());
  state.counters["peak_rss_mb"] = (status_kb("VmHWM:") - before_kb) / 1024.0;
}

constexpr const char* kPythonRewrite = R"(import re, sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
    for info in zin.infolist():
        data = zin.read(info.filename)
        if info.filename == "word/document.xml":
            text = re.sub("Поставщик", "Продавец", data.decode("utf-8"))
            at = text.rfind("<w:sectPr")
            if at < 0:
                at = text.rfind("</w:body>")
            text = text[:at] + "<w:p><w:r><w:t>Конец</w:t></w:r></w:p>" + text[at:]
            data = text.encode("utf-8")
        zout.writestr(info, data)
)";

// The peer in a child process of its own, its peak from GNU time. The system's interpreter, not a
// version manager's shim (a shell script whose start alone outlasts the whole rewrite).
void BM_PythonRewrite_300Pages(benchmark::State& state) {
  const fs::path script = fixture().dir / "rewrite.py";
  std::ofstream(script) << kPythonRewrite;
  const fs::path peak_file = fixture().dir / "peak.txt";
  fs::remove(peak_file);
  const std::string command = "/usr/bin/time -f %M -a -o " + peak_file.string() + " /usr/bin/python3 " + script.string() + " " +
                              fixture().docx.string() + " " + (fixture().dir / "python.docx").string();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("the Python rewrite failed");
      return;
    }
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  double peak_kb = 0;
  std::ifstream in(peak_file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) peak_kb = std::max(peak_kb, std::stod(line));
  state.counters["peak_rss_mb"] = peak_kb / 1024.0;
  if (edit_ms > 0) state.counters["docx_edit_over_python"] = edit_ms / (total / static_cast<double>(state.iterations()));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Wall time of one run of `command` through the shell, or -1 when it fails.
double shell_ms(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return rc == 0 ? ms : -1.0;
}

// Our call and the peer, alternately: each run of ours in wall and processor time, the peer's in
// wall time. False, the row marked failed with `why`, when either failed.
struct Alternated {
  std::vector<double> wall, cpu, peer;
};
bool alternately(benchmark::State& state, const std::string& peer, const std::function<bool()>& ours, const char* why,
                 Alternated& runs) {
  for (auto _ : state) {
    const double cpu_start = cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = ours();
    runs.wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    runs.cpu.push_back(cpu_ms() - cpu_start);
    const double p = ok ? shell_ms(peer) : -1.0;
    if (p < 0) {
      state.SkipWithError(why);
      return false;
    }
    runs.peer.push_back(p);
  }
  return true;
}

// The same edit as a user's call makes it: velora-tool started for the one call (its start, the
// package read cold, the new file flushed and renamed into place), beside the Python rewrite,
// alternately so both see the same load. Medians and the ratio, ours over the peer's.
void BM_DocxEdit_ThroughTool_SideBySide(benchmark::State& state) {
#ifndef VELORA_TOOL
  for (auto _ : state) state.SkipWithError("no velora-tool in this build");
#else
  const fs::path script = fixture().dir / "rewrite.py";
  std::ofstream(script) << kPythonRewrite;
  const fs::path request = fixture().dir / "edit-request.json";
  std::ofstream(request) << json{{"name", "docx_edit"},
                                 {"args",
                                  {{"path", fixture().docx.string()},
                                   {"output", (fixture().dir / "tool.docx").string()},
                                   {"operations", json::parse(R"([{"op":"replace","find":"Поставщик","replace":"Продавец"},
                                                                  {"op":"append_paragraph","text":"Конец"}])")}}}}
                                .dump();
  const std::string ours = std::string(VELORA_TOOL) + " - < " + request.string() + " > /dev/null";
  const std::string python = "/usr/bin/python3 " + script.string() + " " + fixture().docx.string() + " " +
                             (fixture().dir / "python.docx").string();
  Alternated runs;
  if (!alternately(state, python, [&] { return shell_ms(ours) >= 0; }, "velora-tool or the Python rewrite failed", runs))
    return;
  state.counters["tool_ms"] = median(runs.wall);
  state.counters["python_ms"] = median(runs.peer);
  state.counters["tool_over_python"] = median(runs.wall) / std::max(median(runs.peer), 1e-3);
#endif
}

// The peer of the search's reading: the main document unpacked and its lines holding the word
// counted, with no markup told from text.
std::string unzip_grep() {
  return "unzip -p " + fixture().docx.string() + " word/document.xml | grep -c Покупател > /dev/null";
}

// The text the content search reads from the book (what it looks for the word in), in this
// process: wall and processor time, beside the peer, alternately; medians and the ratio, ours over
// the peer's.
void BM_SearchReadDocx_300Pages(benchmark::State& state) {
  const fs::path path = fixture().docx;
  const std::string peer = unzip_grep();
  (void)shell_ms(peer);  // the page cache
  std::size_t chars = 0;
  Alternated runs;
  const auto read = [&] {
    auto text = velora_tools::documents::docx_text(path);
    chars = text ? text->size() : 0;
    return text && text->find("Покупател") != std::string::npos;
  };
  if (!alternately(state, peer, read, "the book's text was not read, or unzip or grep failed", runs)) return;
  state.counters["read_ms"] = median(runs.wall);
  state.counters["read_cpu_ms"] = median(runs.cpu);
  state.counters["peer_ms"] = median(runs.peer);
  state.counters["read_over_peer"] = median(runs.wall) / std::max(median(runs.peer), 1e-3);
  state.counters["text_bytes"] = static_cast<double>(chars);
}

// search_files by content over a folder holding the book, as a user's call runs it (velora-tool
// started for the call, the document read by the reader worker), beside the peer, alternately.
void BM_SearchDocx_ThroughTool_SideBySide(benchmark::State& state) {
#ifndef VELORA_TOOL
  for (auto _ : state) state.SkipWithError("no velora-tool in this build");
#else
  const fs::path folder = fixture().dir / "search";
  fs::create_directories(folder);
  fs::copy_file(fixture().docx, folder / "book.docx", fs::copy_options::overwrite_existing);
  const fs::path request = fixture().dir / "search-request.json";
  std::ofstream(request) << json{{"name", "search_files"}, {"args", {{"path", folder.string()}, {"contains", "покупател"}}}}.dump();
  const fs::path answer = fixture().dir / "search-answer.json";
  const std::string ours = std::string(VELORA_TOOL) + " - < " + request.string() + " > " + answer.string();
  const std::string peer = unzip_grep();
  (void)shell_ms(peer);
  Alternated runs;
  if (!alternately(state, peer, [&] { return shell_ms(ours) >= 0; }, "velora-tool or the peer failed", runs)) return;
  std::ifstream in(answer);
  const json found = json::parse(in, nullptr, false);
  if (found.is_discarded() || !found.contains("data") || found["data"].value("count", 0) != 1) {
    state.SkipWithError("the search did not find the book");
    return;
  }
  state.counters["tool_ms"] = median(runs.wall);
  state.counters["peer_ms"] = median(runs.peer);
  state.counters["tool_over_peer"] = median(runs.wall) / std::max(median(runs.peer), 1e-3);
#endif
}

// docx_compare of the book against a copy with every "Поставщик" replaced (each of its long
// paragraphs changed), beside diff over the two main documents unpacked; ours over the peer's.
void BM_DocxCompare_300Pages(benchmark::State& state) {
  const fs::path changed = fixture().dir / "compared.docx";
  if (!fs::exists(changed)) {
    const json ops = json::parse(R"([{"op":"replace","find":"Поставщик","replace":"Продавец"}])");
    if (!dt::docx_edit({{"path", fixture().docx.string()}, {"output", changed.string()}, {"operations", ops}})) std::abort();
  }
  const fs::path a = fixture().dir / "a.xml", b = fixture().dir / "b.xml";
  const std::string peer = "unzip -p " + fixture().docx.string() + " word/document.xml > " + a.string() + " && unzip -p " +
                           changed.string() + " word/document.xml > " + b.string() + " && { diff " + a.string() + " " +
                           b.string() + " > /dev/null; [ $? -le 1 ]; }";
  Alternated runs;
  const auto compare = [&] {
    auto r = dt::docx_compare({{"from", fixture().docx.string()}, {"to", changed.string()}});
    return r && (*r)["identical"] == false;
  };
  if (!alternately(state, peer, compare, "docx_compare found no change, or unzip or diff failed", runs)) return;
  state.counters["compare_ms"] = median(runs.wall);
  state.counters["peer_ms"] = median(runs.peer);
  state.counters["compare_over_peer"] = median(runs.wall) / std::max(median(runs.peer), 1e-3);
}

}  // namespace

BENCHMARK(BM_ReadDocx_300Pages)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Pandoc_Plain_300Pages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DocxEdit_300Pages)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_PythonRewrite_300Pages)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_DocxEdit_ThroughTool_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();
BENCHMARK(BM_SearchReadDocx_300Pages)->Unit(benchmark::kMillisecond)->Iterations(21)->UseRealTime();
BENCHMARK(BM_SearchDocx_ThroughTool_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();
BENCHMARK(BM_DocxCompare_300Pages)->Unit(benchmark::kMillisecond)->Iterations(11)->UseRealTime();

BENCHMARK_MAIN();
