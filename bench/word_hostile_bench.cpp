// Peak memory and time of read_docx and docx_edit on two small hostile files, next to pandoc's
// plain-text reading of the same files: a 500 MiB single run and ten million tiny runs in the main
// document, each under a megabyte on disk. Every call runs in a child process; "peak_mib" is that
// child's peak resident memory as the system accounts it.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velora_tools/docx_tools.hpp"

namespace {

namespace fs = std::filesystem;
namespace dt = velora_tools::docx_tools;
using json = nlohmann::json;

// The generator streams the part through zlib, so neither it nor this program holds it.
constexpr const char* kGenerator = R"PY(
import zipfile, sys
path, run_chars, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ns = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    with z.open('word/document.xml', 'w') as f:
        f.write(('<?xml version="1.0" encoding="UTF-8"?><w:document ' + ns + '><w:body>').encode())
        if run_chars:
            f.write(b'<w:p><w:r><w:t>')
            chunk = b'a' * (1 << 20)
            for _ in range(run_chars >> 20):
                f.write(chunk)
            f.write(b'</w:t></w:r></w:p>')
        piece = b'<w:r><w:t>x</w:t></w:r>' * 1000
        if runs:
            f.write(b'<w:p>')
            for _ in range(runs // 1000):
                f.write(piece)
            f.write(b'</w:p>')
        f.write(b'</w:body></w:document>')
)PY";

struct Files {
  fs::path dir, one_run, many_runs;
  Files() {
    dir = fs::temp_directory_path() / ("velora-word-hostile-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);  // the edits' backup store lives here
    const fs::path py = dir / "make.py";
    if (FILE* f = std::fopen(py.c_str(), "w")) {
      std::fputs(kGenerator, f);
      std::fclose(f);
    }
    one_run = dir / "one-run-500mib.docx";
    many_runs = dir / "ten-million-runs.docx";
    for (const auto& [path, chars, runs] : {std::tuple{one_run, 500ull << 20, 0ull}, std::tuple{many_runs, 0ull, 10'000'000ull}}) {
      const std::string command = fmt::format("python3 '{}' '{}' {} {}", py.string(), path.string(), chars, runs);
      if (std::system(command.c_str()) != 0) std::abort();
    }
  }
  ~Files() { fs::remove_all(dir); }
};

Files& files() {
  static Files f;
  return f;
}

// Time and peak memory of `call` in a child process.
void in_child(benchmark::State& state, const std::function<void()>& call) {
  double total_ms = 0, peak_mib = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      call();
      ::_exit(0);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    peak_mib = std::max(peak_mib, static_cast<double>(usage.ru_maxrss) / 1024.0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.counters["failed"] = 1;
  }
  state.counters["peak_mib"] = peak_mib;
  state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
}

const fs::path& file_of(const benchmark::State& state) { return state.range(0) == 0 ? files().one_run : files().many_runs; }

void BM_ReadDocx(benchmark::State& state) {
  const std::string path = file_of(state).string();
  state.SetLabel(file_of(state).filename().string());
  in_child(state, [&] { (void)dt::read_docx({{"path", path}}); });
}

void BM_DocxEdit(benchmark::State& state) {
  const std::string path = file_of(state).string();
  const std::string out = (files().dir / "edited.docx").string();
  state.SetLabel(file_of(state).filename().string());
  in_child(state, [&] {
    (void)dt::docx_edit({{"path", path}, {"output", out},
                         {"operations", json::parse(R"([{"op":"replace","find":"x","replace":"y"}])")}});
  });
}

void BM_Pandoc(benchmark::State& state) {
  if (std::system("command -v pandoc >/dev/null 2>&1") != 0) {
    state.SkipWithError("pandoc is not installed");
    return;
  }
  const std::string path = file_of(state).string();
  state.SetLabel(file_of(state).filename().string());
  in_child(state, [&] {
    if (FILE* null = std::freopen("/dev/null", "w", stdout)) (void)null;
    // Its heap is capped at 6 GiB: on this shared machine a runaway peer must stop, not swap.
    ::execlp("pandoc", "pandoc", "+RTS", "-M6g", "-RTS", "-t", "plain", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  });
}

}  // namespace

// 0: the 500 MiB run, 1: ten million runs.
BENCHMARK(BM_ReadDocx)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DocxEdit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Pandoc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
