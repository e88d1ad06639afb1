// The editors and the unpacker on the ordinary large files of the hostile round, each beside a
// peer in the same run:
//   edit_file of a 300 MB log, one line changed               vs  sed writing the same change
//   xlsx_edit of a workbook of 120,000 rows x 20 (11 MB, 84 MB of sheet), one cell set
//                                                               vs  LibreOffice opening and saving it
//   xlsx_edit of an honest accounting export of about 100 MB and 400 MB of sheet XML (a file of
//   about a tenth of that), one cell set, the worker's peak beside the file's size and the bound
//   of three times the file and 64 MB                         vs  unzip -p of the sheet | gzip -6
//                                                                 (the sheet inflated and deflated once)
//   extract_archive of a 1 MB ZIP whose one entry declares 1,000 bytes in both headers and
//   inflates to 1 GiB                                           vs  unzip -o
//   edit_file looking for a 20,001-byte fragment ("a" x 20,000 and "b") in 30 MB of "a", where
//   it is absent                                                vs  grep -F counting it
//   restore_file_backup of a 300 MB version                    vs  cp copying it out of the store
// Each call runs twice: in a child process forked from this one, where "growth_mb" is how far the
// child's peak resident memory rose above what it started with (the goal: at most 256 MB; the
// worker that edits a workbook is a process of its own, its peak address space "worker_mb"), and
// through velora-tool as a user's call runs, "tool_peak_mb" being the runner's own peak from its
// start and "tool_ms" its time. "peer_ratio" is tool_ms over the peer's time. The unpacking rows
// count "written_mb", what the call handed to the disk, beside "peer_written_mb".
//
// The inputs are built once per run under a temporary folder (about 2 GB), which is also the
// home of every call (so the backup store is not the user's), and removed at the end.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velora_testing/bench_peer.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_testing/written_bytes.hpp"
#include "velora_tools/archives.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/filesystem.hpp"
#include "velora_tools/reader_worker.hpp"
#include "velora_tools/sheets/edit.hpp"
#include "velora_tools/zip_package.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using velora_testing::bench::run_seconds;

constexpr double kGoalMb = 256;
constexpr int kLogLines = 3'750'000;  // about 300 MB
constexpr int kBookRows = 120'000, kBookColumns = 20;
constexpr std::uint32_t kDeclared = 1'000;

const fs::path& base() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / fmt::format("velora-editors-bench-{}", ::getpid());
    fs::create_directories(p);
    // Every call's backup store and ledger, and the workers', are under the run's own home.
    ::setenv("HOME", p.c_str(), 1);
    return p;
  }();
  return path;
}

std::string log_line(int i) {
  return fmt::format("2024-09-{:02} 12:{:02}:{:02} INFO запрос {:07} обработан за {} мс, ответ 200\n", 1 + i % 28, i % 60,
                     i % 59, i, 5 + i % 200);
}

const fs::path& log_file() {
  static const fs::path path = [] {
    const fs::path p = base() / "service.log";
    std::ofstream out(p, std::ios::binary);
    std::string block;
    for (int i = 0; i < kLogLines; ++i) {
      block += log_line(i);
      if (block.size() > (1 << 20)) {
        out << block;
        block.clear();
      }
    }
    out << block;
    return p;
  }();
  return path;
}

std::string column(int i) {
  std::string s;
  for (++i; i > 0; i = (i - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (i - 1) % 26));
  return s;
}

// A package of one sheet, written from `sheet_file` at deflate `level` (0: the library's own), with
// the further parts given: {name, content type after "spreadsheetml.", relationship type, text}.
struct ExtraPart {
  std::string name, type, relationship, text;
};
void write_one_sheet_book(const fs::path& p, const std::string& sheet_name, const fs::path& sheet_file,
                          const std::vector<ExtraPart>& extra, int level) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string ct = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  std::string overrides, relationships;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    overrides += "<Override PartName=\"/xl/" + extra[i].name + "\" ContentType=\"" + ct + extra[i].type + "\"/>";
    relationships += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/{}\" Target=\"{}\"/>", i + 2, rel,
                                 extra[i].relationship, extra[i].name);
  }
  std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml",
       head + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
              "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
              "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" ContentType=\"" + ct +
           "sheet.main+xml\"/><Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" + ct + "worksheet+xml\"/>" +
           overrides + "</Types>"},
      {"_rels/.rels", head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                             "Id=\"rId1\" Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", head + "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" + rel +
                              "\"><sheets><sheet name=\"" + sheet_name + "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
              "Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>" + relationships + "</Relationships>"}};
  for (const auto& e : extra) parts.emplace_back("xl/" + e.name, e.text);
  int error = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) std::abort();
  for (const auto& [name, text] : parts) {
    zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
    if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) std::abort();
  }
  zip_source_t* sheet = zip_source_file(z, sheet_file.c_str(), 0, -1);
  const zip_int64_t at = zip_file_add(z, "xl/worksheets/sheet1.xml", sheet, ZIP_FL_ENC_UTF_8);
  if (at < 0 || (level && zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, level) != 0)) std::abort();
  if (zip_close(z) != 0) std::abort();
}

// The same package as tools/tests/sheets' long statement, wider: numbers only, one sheet.
const fs::path& workbook() {
  static const fs::path path = [] {
    const fs::path p = base() / "wide.xlsx";
    const fs::path sheet_file = base() / "sheet1.xml";
    {
      std::ofstream out(sheet_file, std::ios::binary);
      out << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
             "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
      std::string row;
      for (int r = 1; r <= kBookRows; ++r) {
        row.clear();
        fmt::format_to(std::back_inserter(row), "<row r=\"{}\">", r);
        for (int c = 0; c < kBookColumns; ++c)
          fmt::format_to(std::back_inserter(row), "<c r=\"{}{}\"><v>{}.{}</v></c>", column(c), r, r * 7 + c, (r * c) % 100);
        row += "</row>";
        out << row;
      }
      out << "</sheetData></worksheet>";
    }
    write_one_sheet_book(p, "Данные", sheet_file, {}, 0);
    fs::remove(sheet_file);
    return p;
  }();
  return path;
}

// A statement as an accounting program exports it: one sheet of `rows` rows of twelve amounts, a
// header of shared strings, every size declared truly.
const fs::path& honest_book(int rows) {
  static std::map<int, fs::path> made;
  if (auto it = made.find(rows); it != made.end()) return it->second;
  const fs::path p = base() / fmt::format("statement-{}.xlsx", rows);
  const fs::path sheet_file = base() / "statement-sheet.xml";
  {
    std::ofstream out(sheet_file, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
           "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData><row r=\"1\">";
    for (int c = 0; c < 12; ++c) out << fmt::format("<c r=\"{}1\" t=\"s\"><v>{}</v></c>", column(c), c);
    out << "</row>";
    std::string block;
    for (int r = 2; r <= rows + 1; ++r) {
      fmt::format_to(std::back_inserter(block), "<row r=\"{}\">", r);
      for (int c = 0; c < 12; ++c)
        fmt::format_to(std::back_inserter(block), "<c r=\"{}{}\" s=\"1\"><v>{}.{:02}</v></c>", column(c), r,
                       c % 2 ? (r * 7 + c * 13) % 100'000 : (r / 40) % 500, (r * c) % 100);
      block += "</row>";
      if (block.size() > (1 << 20)) {
        out << block;
        block.clear();
      }
    }
    out << block << "</sheetData></worksheet>";
  }
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  std::string strings = head + "<sst xmlns=\"" + main + "\" count=\"12\" uniqueCount=\"12\">";
  for (int c = 0; c < 12; ++c) strings += fmt::format("<si><t>Счёт {}</t></si>", c + 1);
  strings += "</sst>";
  const std::string styles =
      head + "<styleSheet xmlns=\"" + main + "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"#,##0.00\"/>"
             "</numFmts><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts><fills count=\"2\"><fill>"
             "<patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills><borders "
             "count=\"1\"><border/></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
             "borderId=\"0\"/></cellStyleXfs><cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" "
             "xfId=\"0\"/><xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
             "</cellXfs></styleSheet>";
  // At zlib's usual level, as office programs write.
  write_one_sheet_book(p, "Выгрузка", sheet_file,
                       {{"sharedStrings.xml", "sharedStrings+xml", "sharedStrings", strings}, {"styles.xml", "styles+xml", "styles", styles}},
                       6);
  fs::remove(sheet_file);
  return made.emplace(rows, p).first->second;
}

// One entry of 1 GiB of zeros (a sparse file, deflated), its sizes in both headers rewritten to
// kDeclared: the archive is about 1 MB.
const fs::path& lying_zip() {
  static const fs::path path = [] {
    const fs::path zeros = base() / "zeros.bin";
    {
      const int fd = ::open(zeros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::ftruncate(fd, 1LL << 30) != 0) std::abort();
      ::close(fd);
    }
    const fs::path p = base() / "lying.zip";
    int error = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) std::abort();
    if (zip_file_add(z, "отчёт.txt", zip_source_file(z, zeros.c_str(), 0, -1), ZIP_FL_ENC_UTF_8) < 0) std::abort();
    if (zip_close(z) != 0) std::abort();
    fs::remove(zeros);
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
      if (bytes.compare(i, 4, std::string("PK\x03\x04", 4)) == 0) put32(i + 22, kDeclared);
      if (bytes.compare(i, 4, std::string("PK\x01\x02", 4)) == 0) put32(i + 24, kDeclared);
    }
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }();
  return path;
}

// What one call did in a child process of its own.
struct InChild {
  double growth_mb = -1, ms = 0, worker_mb = 0, written_mb = 0, refused = 0;
};

InChild in_child(const std::function<bool()>& call) {
  InChild out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    velora_testing::PeakFromNow peak;
    const std::uint64_t before = velora_testing::written_bytes();
    const bool ok = call();
    const double values[4] = {static_cast<double>(peak.rise_kib()) / 1024.0,
                              static_cast<double>(velora_tools::reader_worker::test_hooks::last_call().address_space) / (1 << 20),
                              static_cast<double>(velora_testing::written_bytes() - before) / (1 << 20), ok ? 0.0 : 1.0};
    if (::write(fds[1], values, sizeof values) != static_cast<ssize_t>(sizeof values)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  double values[4] = {};
  const bool got = ::read(fds[0], values, sizeof values) == static_cast<ssize_t>(sizeof values);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return out;
  out.growth_mb = values[0];
  out.worker_mb = values[1];
  out.written_mb = values[2];
  out.refused = values[3];
  return out;
}

// The call through velora-tool: {peak MB, ms}, the peak -1 when the runner failed.
std::pair<double, double> through_tool(const std::string& tool, const json& args) {
#ifdef VELORA_TOOL
  const fs::path request = base() / "request.json";
  std::ofstream(request) << json{{"name", tool}, {"args", args}}.dump();
  const auto start = std::chrono::steady_clock::now();
  const double peak =
      velora_testing::bench::peer_peak_rss_mb(fmt::format("{} - < '{}' > /dev/null", VELORA_TOOL, request.string()));
  return {peak, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()};
#else
  (void)tool;
  (void)args;
  return {-1, 0};
#endif
}

void report(benchmark::State& state, const InChild& child, std::pair<double, double> tool, double peer_ms) {
  state.counters["growth_mb"] = child.growth_mb;
  state.counters["goal_mb"] = kGoalMb;
  state.counters["refused"] = child.refused;
  state.counters["ms"] = child.ms;
  state.counters["tool_peak_mb"] = tool.first;
  state.counters["tool_ms"] = tool.second;
  state.counters["peer_ms"] = peer_ms;
  if (peer_ms > 0) state.counters["peer_ratio"] = tool.second / peer_ms;
  if (child.growth_mb < 0) state.SkipWithError("the call's process failed");
  else if (child.growth_mb > kGoalMb)
    state.SkipWithError(fmt::format("grew by {:.0f} MB, past the goal of 256 MB", child.growth_mb).c_str());
}

void BM_EditFile_Log300MB_SideBySide(benchmark::State& state) {
  const fs::path& log = log_file();
  const fs::path out = base() / "edited.log";
  const std::string line = fmt::format("запрос {:07} обработан", kLogLines / 2);
  const json args = {{"path", log.string()}, {"output", out.string()}, {"edits", {{{"old", line}, {"new", "запрос снят"}}}}};
  const std::string sed = fmt::format("sed 's/{}/запрос снят/' '{}' > '{}'", line, log.string(), out.string());
  (void)run_seconds(sed);  // warms the page cache
  InChild child;
  std::pair<double, double> tool;
  double peer_ms = 0;
  for (auto _ : state) {
    fs::remove(out);  // a new file each time: nothing goes to the backup store
    child = in_child([&] { return velora_tools::filesystem::edit_file(args).has_value(); });
    fs::remove(out);
    tool = through_tool("edit_file", args);
    peer_ms = run_seconds(sed) * 1000;
  }
  state.counters["file_mb"] = static_cast<double>(fs::file_size(log)) / (1 << 20);
  report(state, child, tool, peer_ms);
}

// One xlsx_edit call to `out`, in a child and through velora-tool, beside the peer's command.
struct EditMeasured {
  InChild child;
  std::pair<double, double> tool;
  double peer_ms = 0;
};
EditMeasured xlsx_edit_beside(benchmark::State& state, const json& args, const fs::path& out, const std::string& peer) {
  EditMeasured m;
  for (auto _ : state) {
    fs::remove(out);  // a new file each time: nothing goes to the backup store
    m.child = in_child([&] { return velora_tools::xlsx_tools::xlsx_edit(args).has_value(); });
    fs::remove(out);
    m.tool = through_tool("xlsx_edit", args);
    m.peer_ms = run_seconds(peer) * 1000;
  }
  fs::remove(out);
  return m;
}

void BM_XlsxEdit_120kRows_SideBySide(benchmark::State& state) {
  const fs::path& book = workbook();
  const fs::path out = base() / "edited.xlsx";
  const json args = {{"path", book.string()},
                     {"output", out.string()},
                     {"operations", {{{"op", "set_cell"}, {"cell", "B60000"}, {"value", 42}}}}};
  const fs::path profile = base() / "lo-profile";
  const std::string office = fmt::format(
      "soffice --headless --norestore -env:UserInstallation=file://{} --convert-to xlsx --outdir '{}' '{}' > /dev/null 2>&1",
      profile.string(), (base() / "lo-out").string(), book.string());
  // A first start fills the fresh profile; it is not part of the measurement.
  (void)run_seconds(fmt::format("soffice --headless --norestore -env:UserInstallation=file://{} --terminate_after_init",
                                profile.string()));
  const EditMeasured m = xlsx_edit_beside(state, args, out, office);
  state.counters["worker_mb"] = m.child.worker_mb;
  state.counters["file_mb"] = static_cast<double>(fs::file_size(book)) / (1 << 20);
  report(state, m.child, m.tool, m.peer_ms);
}

// One cell of an honest export set: the worker's peak against the file's size (at most three times
// the file and 64 MB), the call's time against the sheet inflated and deflated once.
void BM_XlsxEdit_HonestExport_SideBySide(benchmark::State& state, int rows) {
  const fs::path& book = honest_book(rows);
  const fs::path out = base() / "edited-statement.xlsx";
  const json args = {{"path", book.string()},
                     {"output", out.string()},
                     {"operations", {{{"op", "set_cell"}, {"cell", fmt::format("C{}", rows / 2)}, {"value", 42}}}}};
  const std::string peer = fmt::format("unzip -p '{}' xl/worksheets/sheet1.xml | gzip -6 > /dev/null", book.string());
  (void)run_seconds(peer);  // warms the page cache
  const EditMeasured m = xlsx_edit_beside(state, args, out, peer);
  const double file_mb = static_cast<double>(fs::file_size(book)) / (1 << 20);
  state.counters["worker_mb"] = m.child.worker_mb;
  state.counters["file_mb"] = file_mb;
  state.counters["worker_bound_mb"] = 3 * file_mb + 64;
  auto package = velora_tools::zip::Package::open(book);
  state.counters["sheet_xml_mb"] =
      static_cast<double>(package ? package->declared_size("xl/worksheets/sheet1.xml").value_or(0) : 0) / (1 << 20);
  report(state, m.child, m.tool, m.peer_ms);
}

void BM_ExtractLyingZip_SideBySide(benchmark::State& state) {
  const fs::path& zip = lying_zip();
  const fs::path dest = base() / "unpacked", peer_dest = base() / "unzipped";
  const json args = {{"path", zip.string()}, {"destination", dest.string()}};
  InChild child;
  std::pair<double, double> tool;
  double peer_ms = 0, peer_written = 0;
  for (auto _ : state) {
    fs::remove_all(dest);
    child = in_child([&] { return velora_tools::filesystem::extract_archive(args).has_value(); });
    fs::remove_all(dest);
    tool = through_tool("extract_archive", args);
    fs::remove_all(peer_dest);
    const auto start = std::chrono::steady_clock::now();
    (void)std::system(fmt::format("unzip -o -q '{}' -d '{}' > /dev/null 2>&1", zip.string(), peer_dest.string()).c_str());
    peer_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    peer_written = 0;
    for (fs::recursive_directory_iterator it(peer_dest, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) peer_written += static_cast<double>(it->file_size()) / (1 << 20);
    fs::remove_all(peer_dest);
  }
  state.counters["archive_mb"] = static_cast<double>(fs::file_size(zip)) / (1 << 20);
  state.counters["written_mb"] = child.written_mb;
  state.counters["peer_written_mb"] = peer_written;
  report(state, child, tool, peer_ms);
}

// The rows of a call through velora-tool beside a peer alone: its time and the peer's.
void report_beside(benchmark::State& state, std::pair<double, double> tool, double peer_ms) {
  state.counters["tool_peak_mb"] = tool.first;
  state.counters["tool_ms"] = tool.second;
  state.counters["peer_ms"] = peer_ms;
  if (peer_ms > 0) state.counters["peer_ratio"] = tool.second / peer_ms;
  if (tool.first < 0) state.SkipWithError("velora-tool failed");
}

// A fragment whose every start but its last byte matches nearly everywhere in the text: the search
// that compares it afresh at each place takes the text's length times the fragment's.
void BM_EditFile_FragmentThatNearlyMatches_SideBySide(benchmark::State& state) {
  const fs::path letters = base() / "letters.txt";
  const fs::path pattern = base() / "fragment.txt";
  const std::string fragment = std::string(20'000, 'a') + "b";
  if (!fs::exists(letters)) {
    std::ofstream(letters, std::ios::binary) << std::string(30u << 20, 'a');
    std::ofstream(pattern, std::ios::binary) << fragment;
  }
  const json args = {{"path", letters.string()}, {"edits", {{{"old", fragment}, {"new", "b"}}}}};
  // grep answers 1 for a count of none.
  const std::string grep =
      fmt::format("grep -c -F -f '{}' '{}' > /dev/null || test $? -eq 1", pattern.string(), letters.string());
  (void)run_seconds(grep);  // warms the page cache
  std::pair<double, double> tool;
  double peer_ms = 0;
  for (auto _ : state) {
    tool = through_tool("edit_file", args);
    peer_ms = run_seconds(grep) * 1000;
  }
  state.counters["file_mb"] = static_cast<double>(fs::file_size(letters)) / (1 << 20);
  report_beside(state, tool, peer_ms);
}

// The log's version back from the store, over a file written since; each round copies it out of the
// store again (the version it replaces is kept by a second name, which costs nothing).
void BM_RestoreFileBackup_300MB_SideBySide(benchmark::State& state) {
  const fs::path file = base() / "restored.log";
  const fs::path copied = base() / "copied.log";
  fs::copy_file(log_file(), file, fs::copy_options::overwrite_existing);
  auto id = velora_tools::backup::guard_replace(file, "write_file");
  if (!id || !*id) {
    state.SkipWithError("no version was kept");
    return;
  }
  const fs::path written = base() / "written.tmp";
  std::ofstream(written) << "написано позже\n";
  fs::rename(written, file);
  const fs::path version = base() / ".velora" / "backups" / "files" / **id;
  const json args = {{"backup_id", **id}, {"path", file.string()}};
  const std::string cp = fmt::format("cp '{}' '{}'", version.string(), copied.string());
  (void)run_seconds(cp);  // warms the page cache
  std::pair<double, double> tool;
  double peer_ms = 0;
  for (auto _ : state) {
    tool = through_tool("restore_file_backup", args);
    fs::remove(copied);
    peer_ms = run_seconds(cp) * 1000;
  }
  if (fs::file_size(file) != fs::file_size(log_file())) state.SkipWithError("the version did not come back");
  state.counters["file_mb"] = static_cast<double>(fs::file_size(log_file())) / (1 << 20);
  report_beside(state, tool, peer_ms);
}

}  // namespace

BENCHMARK(BM_EditFile_FragmentThatNearlyMatches_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RestoreFileBackup_300MB_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EditFile_Log300MB_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_XlsxEdit_120kRows_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_XlsxEdit_HonestExport_SideBySide, Xml100MB, 240'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_XlsxEdit_HonestExport_SideBySide, Xml400MB, 960'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ExtractLyingZip_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) { return velora_testing::bench::run_and_clean(argc, argv, base()); }
