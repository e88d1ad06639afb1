// File tools against the usual command-line peers, side by side in one run:
//   search_files by name over a 200,000-file tree        vs  find -iname
//   search_files by content over a 20,000-file tree       vs  grep -rli
//   search_files by content over 200,000 small files      vs  grep -rli, ripgrep (its default threads
//                                                             and one thread); same matches
//   search_files by content over 50,000 files of 3 KB     vs  grep -rli
//   search_files by content over 50,000 files of 3 KB in   vs  grep -rli of the word's bytes
//   Windows-1251
//   search_files by content over 50,000 small files, texts  vs  grep -rli; same files found; an
//   mixed with pictures and binary files, as in a             ASCII word and a Russian one
//   Documents or Downloads folder
//   search_files by content over 40,000 Russian letters    vs  grep -rli; same files found; an
//                                                             ASCII word and a Russian one
//   list_directory of a folder with 50,000 entries        vs  ls -f
//   search_files by content over 600 PDF, Word and workbook documents, their text read by the
//   reader worker as in the program, against the same search reading them in this process
// The side-by-side content searches also run through velora-tool, started for each call as a
// user's call starts it ("tool_" counters).
// Each of our benchmarks also reports "peer_ratio": our time divided by the peer's on the same tree.
// The trees are built once per run in a temporary folder and removed at the end.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velora_testing/bench_peer.hpp"
#include "velora_testing/pdf.hpp"

#include "velora_tools/docx_tools.hpp"
#include "velora_tools/documents.hpp"
#include "velora_tools/filesystem.hpp"
#include "velora_tools/new_workbook.hpp"
#include "velora_tools/reader_worker.hpp"

namespace {

namespace fs = std::filesystem;
using velora_testing::bench::peer;
using velora_testing::bench::run_seconds;
using json = nlohmann::json;

const fs::path& base() {
  static const fs::path path = fs::temp_directory_path() / fmt::format("velora-filetools-bench-{}", ::getpid());
  return path;
}

void touch(const fs::path& path, std::string_view content = {}) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// 200 folders of 1,000 files, plus machine folders the search prunes and find does not;
// one file in 1,000 has "needle" in its name.
const fs::path& name_tree() {
  static const fs::path root = [] {
    const fs::path r = base() / "names";
    for (int d = 0; d < 200; ++d) {
      const fs::path dir = r / fmt::format("project-{:03}", d) / "src";
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) {
        touch(dir / (f == 500 ? fmt::format("needle-{}.txt", d) : fmt::format("file-{:04}.txt", f)));
      }
    }
    return r;
  }();
  return root;
}

// 20,000 text files of about 2 KB; one in 100 holds the word.
const fs::path& content_tree() {
  static const fs::path root = [] {
    const fs::path r = base() / "content";
    std::string filler;
    for (int i = 0; i < 40; ++i) filler += "Договор поставки товаров, счёт и акт сверки. Lorem ipsum dolor sit amet.\n";
    for (int d = 0; d < 100; ++d) {
      const fs::path dir = r / fmt::format("folder-{:03}", d);
      fs::create_directories(dir);
      for (int f = 0; f < 200; ++f) {
        touch(dir / fmt::format("doc-{:03}.txt", f), f == 7 ? filler + "Контрагент Zanzibar\n" : filler);
      }
    }
    return r;
  }();
  return root;
}

// 200,000 small files (about 300 bytes, Russian and Latin text) in 200 folders; 80 hold the word.
const fs::path& small_files_tree() {
  static const fs::path root = [] {
    const fs::path r = base() / "small";
    const std::string filler =
        "Счёт на оплату № 17 от 03.03.2024. Поставщик: ООО «Ромашка», ИНН 7700000000.\n"
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\n"
        "Итого к оплате: 12 345,67 руб., в том числе НДС 20 %.\n";
    for (int d = 0; d < 200; ++d) {
      const fs::path dir = r / fmt::format("box-{:03}", d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) {
        const bool hit = d % 5 == 0 && (f == 25 || f == 775);  // 40 folders x 2
        touch(dir / fmt::format("note-{:04}.txt", f), hit ? filler + "Контрагент ZANZIBAR\n" : filler);
      }
    }
    return r;
  }();
  return root;
}

// 50,000 text files of about 3 KB in 50 folders; one in 500 holds the word.
const fs::path& content50k_tree() {
  static const fs::path root = [] {
    const fs::path r = base() / "content50k";
    std::string filler;
    for (int i = 0; i < 40; ++i) filler += "Договор поставки товаров, счёт и акт сверки. Lorem ipsum dolor sit amet.\n";
    for (int d = 0; d < 50; ++d) {
      const fs::path dir = r / fmt::format("folder-{:02}", d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f)
        touch(dir / fmt::format("doc-{:04}.txt", f), f % 500 == 7 ? filler + "Контрагент Zanzibar\n" : filler);
    }
    return r;
  }();
  return root;
}

// 50,000 Russian text files of about 3 KB in Windows-1251 in 50 folders; 100 hold the word
// «занзибар» (the rest are not UTF-8 either, so each one's code page could be weighed).
constexpr std::string_view kWord1251 = "занзибар";
const fs::path& content1251_tree() {
  static const fs::path root = [] {
    const fs::path r = base() / "content1251";
    std::string filler;
    for (int i = 0; i < 24; ++i)
      filler += "Договор поставки товаров № 17, счёт на оплату и акт сверки расчётов с поставщиком за май.\n"
                "Итого к оплате двенадцать тысяч рублей, в том числе налог на добавленную стоимость.\n";
    const std::string plain = velora_tools::documents::encode_windows_1251(filler);
    const std::string holding = velora_tools::documents::encode_windows_1251(filler + "Контрагент: " + std::string(kWord1251) + "\n");
    for (int d = 0; d < 50; ++d) {
      const fs::path dir = r / fmt::format("folder-{:02}", d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) touch(dir / fmt::format("doc-{:04}.txt", f), f % 500 == 7 ? holding : plain);
    }
    return r;
  }();
  return root;
}

// 50,000 small files in 50 folders, as a person's Documents or Downloads folder holds them: about
// 43,000 texts, CSV files, JSON files and logs, 22 of them holding the word, beside about 7,200
// pictures and binary files of bytes that hold no text (and not the word).
const fs::path& mixed_tree() {
  static const fs::path root = [] {
    const fs::path r = base() / "mixed";
    std::string filler;
    for (int i = 0; i < 8; ++i)
      filler += "Счёт на оплату № 17 от 03.03.2024. Поставщик: ООО «Ромашка», ИНН 7700000000.\n"
                "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n";
    const char* kinds[] = {"txt", "csv", "json", "log"};
    std::uint32_t noise = 2463534242u;
    int texts = 0;
    for (int d = 0; d < 50; ++d) {
      const fs::path dir = r / fmt::format("folder-{:02}", d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) {
        if (f % 7 == 3) {
          std::string bytes(1536, '\0');
          for (auto& b : bytes) {
            noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
            b = static_cast<char>(noise & 0xFF);
          }
          touch(dir / fmt::format("blob-{:04}.{}", f, f % 2 ? "bin" : "jpg"), bytes);
        } else {
          touch(dir / fmt::format("item-{:04}.{}", f, kinds[f % 4]), texts++ % 1950 == 11 ? filler + "Контрагент Zanzibar\n" : filler);
        }
      }
    }
    return r;
  }();
  return root;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// search_files by content as a user's call runs it: through velora-tool, started for the call.
// Answers the command, or an empty text in a build without velora-tool.
std::string tool_command(const fs::path& tree, const std::string& name, std::string_view word = "zanzibar") {
#ifdef VELORA_TOOL
  const fs::path request = base() / (name + "-request.json");
  std::ofstream(request) << json{{"name", "search_files"}, {"args", {{"path", tree.string()}, {"contains", word}}}}.dump();
  return std::string(VELORA_TOOL) + " - < " + request.string() + " > /dev/null";
#else
  (void)tree, (void)name, (void)word;
  return {};
#endif
}

// The lines a shell command prints (the files a grep -l finds).
std::size_t lines_of(const std::string& command) {
  const fs::path listed = base() / "listed.out";
  (void)std::system(fmt::format("{} > '{}'", command, listed.string()).c_str());
  std::ifstream in(listed);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// A content search in this process, the same through velora-tool (none when `tool` is empty) and
// `grep`, alternately; the medians and their ratios.
void search_beside_grep(benchmark::State& state, const json& args, const std::string& grep, const std::string& tool) {
  std::vector<double> ours, t_grep, t_tool;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = velora_tools::filesystem::search_files(args);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    state.counters["count"] = static_cast<double>((*r)["count"].get<std::size_t>());
    t_grep.push_back(run_seconds(grep));
    if (!tool.empty()) t_tool.push_back(run_seconds(tool));
  }
  state.counters["ours_s"] = median(ours);
  state.counters["grep_s"] = median(t_grep);
  state.counters["ratio_grep"] = median(ours) / median(t_grep);
  if (!t_tool.empty()) {
    state.counters["tool_s"] = median(t_tool);
    state.counters["tool_ratio_grep"] = median(t_tool) / median(t_grep);
  }
}

// The 50,000-file tree: ours in this process and through velora-tool, beside grep -rli, alternately.
void BM_SearchByContent50k_SideBySide(benchmark::State& state) {
  const auto& tree = content50k_tree();
  const std::string grep = fmt::format("grep -rli zanzibar '{}' > /dev/null", tree.string());
  const std::string tool = tool_command(tree, "content50k");
  const json args{{"path", tree.string()}, {"contains", "zanzibar"}};
  (void)run_seconds(grep);  // warms the page cache
  search_beside_grep(state, args, grep, tool);
}

// The Windows-1251 tree: ours in this process and through velora-tool, beside grep -rli given the
// word's bytes in that code page, alternately. Both find the same 100 files ("count", "grep_count").
void BM_SearchByContent1251_SideBySide(benchmark::State& state) {
  const auto& tree = content1251_tree();
  const std::string bytes = velora_tools::documents::encode_windows_1251(std::string(kWord1251));
  const fs::path pattern = base() / "word-1251.txt";
  touch(pattern, bytes + "\n");
  const std::string grep = fmt::format("LC_ALL=C grep -rli -f '{}' '{}' > /dev/null", pattern.string(), tree.string());
  const std::string tool = tool_command(tree, "content1251", kWord1251);
  const json args{{"path", tree.string()}, {"contains", kWord1251}};
  // Also warms the page cache.
  state.counters["grep_count"] =
      static_cast<double>(lines_of(fmt::format("LC_ALL=C grep -rli -f '{}' '{}'", pattern.string(), tree.string())));
  search_beside_grep(state, args, grep, tool);
}

// A search over `tree` for the word of the benchmark's argument (0: an ASCII one, 1: `russian`, in
// the same files), ours in this process and through velora-tool, beside grep -rli in the users'
// locale (so it folds Cyrillic letters too), alternately; both find the same files ("count",
// "grep_count").
void search_word_beside_grep(benchmark::State& state, const fs::path& tree, const std::string& name,
                             const char* russian) {
  const std::string word = state.range(0) == 0 ? "zanzibar" : russian;
  state.SetLabel(word);
  const std::string grep = fmt::format("LC_ALL=ru_RU.UTF-8 grep -rli '{}' '{}'", word, tree.string());
  const std::string tool = tool_command(tree, fmt::format("{}-{}", name, state.range(0)), word);
  const json args{{"path", tree.string()}, {"contains", word}};
  // Also warms the page cache.
  state.counters["grep_count"] = static_cast<double>(lines_of(grep));
  search_beside_grep(state, args, grep + " > /dev/null", tool);
}

// The mixed tree. A file no reader reads costs no more than a text.
void BM_SearchByContentMixed_SideBySide(benchmark::State& state) {
  search_word_beside_grep(state, mixed_tree(), "mixed", "контрагент");
}

// 40,000 Russian letters of about 1 KB in UTF-8 in 40 folders, the capitals and «ё» of ordinary
// letters in them; 80 hold the partner's name, in Russian and in Latin letters.
const fs::path& letters_tree() {
  static const fs::path root = [] {
    const fs::path r = base() / "letters";
    const char* lines[] = {"Уважаемый Иван Петрович!",
                           "Направляем вам счёт на оплату поставки товаров за май.",
                           "Просим подтвердить получение документов и сообщить сроки оплаты.",
                           "Акт сверки взаимных расчётов приложен к письму.",
                           "С уважением, главный бухгалтер ООО «Ромашка» Е. Ёлкина.",
                           "Договор № 17/2024 от 03.03.2024 продлён до конца года.",
                           "Отгрузка со склада в Твери запланирована на следующую неделю."};
    std::uint32_t noise = 2463534242u;
    int letters = 0;
    for (int d = 0; d < 40; ++d) {
      const fs::path dir = r / fmt::format("box-{:02}", d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) {
        std::string body;
        for (int l = 0; l < 12; ++l) {
          noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
          body += lines[noise % 7];
          body += '\n';
        }
        if (letters++ % 500 == 13) body += "Контрагент: ЗАНЗИБАР Трейд (Zanzibar Trade)\n";
        touch(dir / fmt::format("письмо-{:04}.txt", f), body);
      }
    }
    return r;
  }();
  return root;
}

void BM_SearchByContentLetters_SideBySide(benchmark::State& state) {
  search_word_beside_grep(state, letters_tree(), "letters", "занзибар");
}

const fs::path& wide_folder() {
  static const fs::path root = [] {
    const fs::path r = base() / "wide";
    fs::create_directories(r);
    for (int f = 0; f < 50'000; ++f) touch(r / fmt::format("entry-{:05}.dat", f));
    return r;
  }();
  return root;
}

double time_ours(const json& args, benchmark::State& state, const char* tool) {
  double total = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = std::string_view(tool) == "list" ? velora_tools::filesystem::list_directory(args)
                                               : velora_tools::filesystem::search_files(args);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    state.counters["count"] = static_cast<double>((*r)["count"].get<std::size_t>());
    state.counters["cut_short"] = r->contains("stopped_by") || r->value("truncated", false) ? 1 : 0;
    benchmark::DoNotOptimize(r);
  }
  return runs ? total / static_cast<double>(runs) : 0;
}

const std::string kFindByName = "find '{}' -iname '*needle*' > /dev/null";
const std::string kGrepByContent = "grep -rli zanzibar '{}' > /dev/null";
const std::string kLsWide = "ls -f '{}' > /dev/null";

void BM_SearchByName_Velora(benchmark::State& state) {
  const auto& tree = name_tree();
  const double ours = time_ours({{"path", tree.string()}, {"name_contains", "needle"}}, state, "search");
  const double theirs = run_seconds(fmt::format(fmt::runtime(kFindByName), tree.string()));
  if (theirs > 0) state.counters["peer_ratio"] = ours / theirs;
}
void BM_SearchByName_Find(benchmark::State& state) { peer(state, fmt::format(fmt::runtime(kFindByName), name_tree().string())); }

void BM_SearchByContent_Velora(benchmark::State& state) {
  const auto& tree = content_tree();
  const double ours = time_ours({{"path", tree.string()}, {"contains", "zanzibar"}}, state, "search");
  const double theirs = run_seconds(fmt::format(fmt::runtime(kGrepByContent), tree.string()));
  if (theirs > 0) state.counters["peer_ratio"] = ours / theirs;
}
void BM_SearchByContent_GrepRl(benchmark::State& state) {
  peer(state, fmt::format(fmt::runtime(kGrepByContent), content_tree().string()));
}

// Ours and the peers alternately in one loop over the same warm tree; medians and ratios.
void BM_SearchByContent200k_SideBySide(benchmark::State& state) {
  const auto& tree = small_files_tree();
  const std::string grep = fmt::format("grep -rli zanzibar '{}' > /dev/null", tree.string());
  const std::string rg = fmt::format("rg -li zanzibar '{}' > /dev/null", tree.string());
  const std::string rg1 = fmt::format("rg -j1 -li zanzibar '{}' > /dev/null", tree.string());
  const json args{{"path", tree.string()}, {"contains", "zanzibar"}};
  const std::string tool = tool_command(tree, "small");
  std::vector<double> ours, t_grep, t_rg, t_rg1, t_tool;
  (void)run_seconds(grep);  // warms the page cache
  double ours_rss = 0;
  for (auto _ : state) {
    velora_testing::bench::reset_peak_rss();
    state.counters["ours_base_rss_mb"] = velora_testing::bench::rss_mb();
    const auto start = std::chrono::steady_clock::now();
    auto r = velora_tools::filesystem::search_files(args);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ours_rss = std::max(ours_rss, velora_testing::bench::peak_rss_mb());
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    state.counters["count"] = static_cast<double>((*r)["count"].get<std::size_t>());
    state.counters["cut_short"] = r->contains("stopped_by") ? 1 : 0;
    t_grep.push_back(run_seconds(grep));
    t_rg.push_back(run_seconds(rg));
    t_rg1.push_back(run_seconds(rg1));
    if (!tool.empty()) t_tool.push_back(run_seconds(tool));
  }
  state.counters["ours_s"] = median(ours);
  state.counters["grep_s"] = median(t_grep);
  state.counters["rg_s"] = median(t_rg);
  state.counters["rg_j1_s"] = median(t_rg1);
  state.counters["ratio_grep"] = median(ours) / median(t_grep);
  state.counters["ratio_rg"] = median(ours) / median(t_rg);
  state.counters["ratio_rg_j1"] = median(ours) / median(t_rg1);
  state.counters["ours_rss_mb"] = ours_rss;
  state.counters["rg_rss_mb"] = velora_testing::bench::peer_peak_rss_mb(rg);
  if (!t_tool.empty()) {
    state.counters["tool_s"] = median(t_tool);
    state.counters["tool_ratio_rg"] = median(t_tool) / median(t_rg);
  }
}

// 600 documents in 20 folders: PDFs of two pages, Word documents and workbooks, 12 of them holding
// the word, beside 2,000 text files.
const fs::path& documents_tree() {
  static const fs::path root = [] {
    const fs::path r = base() / "documents";
    const std::string line = "Договор поставки товаров, счёт и акт сверки. Lorem ipsum dolor sit amet.";
    for (int d = 0; d < 20; ++d) {
      const fs::path dir = r / fmt::format("folder-{:02}", d);
      fs::create_directories(dir);
      for (int f = 0; f < 10; ++f) {
        const bool hit = (d * 10 + f) % 50 == 7;
        const std::string word = hit ? " Zanzibar" : "";
        // Objects: 1 the catalog, 2 the page tree, 3 and 4 the pages, 5 and 6 their contents.
        std::vector<std::string> body(7);
        body[1] = "<< /Type /Catalog /Pages 2 0 R >>";
        body[2] = "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>";
        for (int p = 0; p < 2; ++p) {
          body[3 + p] = fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 "
                                    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Contents {} 0 R >>",
                                    5 + p);
        }
        for (int p = 0; p < 2; ++p) {
          std::string content = "BT /F1 10 Tf 14 TL 50 750 Td";
          for (int l = 0; l < 30; ++l) content += " (Lorem ipsum dolor sit amet, page " + std::to_string(p + 1) + ") Tj T*";
          if (p == 1 && hit) content += " (Kontragent Zanzibar) Tj";
          content += " ET";
          body[5 + p] = fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content);
        }
        touch(dir / fmt::format("report-{:02}.pdf", f), velora_testing::pdf_from_objects(body));
        (void)velora_tools::docx_tools::create_docx(
            {{"path", (dir / fmt::format("letter-{:02}.docx", f)).string()}, {"paragraphs", {line, line + word}}});
        (void)velora_tools::documents::create_xlsx(
            {{"path", (dir / fmt::format("table-{:02}.xlsx", f)).string()},
             {"sheets", json::array({{{"name", "Лист"},
                                      {"headers", json::array({"a", "b"})},
                                      {"rows", json::array({json::array({line, 1}), json::array({line + word, 2})})}}})}});
      }
      for (int f = 0; f < 100; ++f) touch(dir / fmt::format("note-{:03}.txt", f), line + "\n");
    }
    return r;
  }();
  return root;
}

// search_files by content over the documents, their text read by the reader worker as the program
// reads it, beside the same search reading them in this process, alternately; medians and ratio.
void BM_SearchDocuments_ThroughWorker(benchmark::State& state) {
  namespace rw = velora_tools::reader_worker;
  const json args{{"path", documents_tree().string()}, {"contains", "zanzibar"}};
  const auto timed = [&](bool in_process, std::vector<double>& into) {
    rw::test_hooks::set_in_process(in_process);
    const auto start = std::chrono::steady_clock::now();
    auto r = velora_tools::filesystem::search_files(args);
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    rw::test_hooks::set_in_process(false);
    return r && (*r)["count"] == 12 ? std::optional<json>(*r) : std::nullopt;
  };
  std::vector<double> mine, theirs, warm;
  (void)timed(false, warm);
  (void)timed(true, warm);
  for (auto _ : state) {
    if (!timed(true, theirs) || !timed(false, mine)) {
      state.SkipWithError("the search found other files");
      return;
    }
  }
  state.counters["in_process_ms"] = median(theirs);
  state.counters["worker_ms"] = median(mine);
  state.counters["ratio"] = median(mine) / std::max(median(theirs), 1e-9);
}

void BM_ListDirectory50k_Velora(benchmark::State& state) {
  const auto& dir = wide_folder();
  const double ours = time_ours({{"path", dir.string()}}, state, "list");
  const double theirs = run_seconds(fmt::format(fmt::runtime(kLsWide), dir.string()));
  if (theirs > 0) state.counters["peer_ratio"] = ours / theirs;
}
void BM_ListDirectory50k_Ls(benchmark::State& state) { peer(state, fmt::format(fmt::runtime(kLsWide), wide_folder().string())); }

BENCHMARK(BM_SearchByName_Velora)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SearchByName_Find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SearchByContent_Velora)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SearchByContent_GrepRl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SearchByContent200k_SideBySide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SearchByContent50k_SideBySide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SearchByContentMixed_SideBySide)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(9);
BENCHMARK(BM_SearchByContentLetters_SideBySide)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(9);
BENCHMARK(BM_SearchDocuments_ThroughWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_SearchByContent1251_SideBySide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_ListDirectory50k_Velora)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ListDirectory50k_Ls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) { return velora_testing::bench::run_and_clean(argc, argv, base()); }
