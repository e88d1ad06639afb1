// Office conversions through the real LibreOffice (soffice, headless): documents, spreadsheets and
// presentations, an output folder, the backup of a replaced result, no office suite at all, a
// stand-in soffice whose child outlives a shortened limit or a cancel, and a program killed while
// LibreOffice converts for it.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "velora_lib/convert.hpp"
#include "velora_lib/programs.hpp"
#include "velora_lib/tool_router.hpp"
#include "velora_testing/process_group.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/loopback_tracker.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/child_process.hpp"
#include "velora_tools/new_workbook.hpp"
#include "velora_tools/zip_package.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace cp = velora_tools::child_process;
namespace convert = velora_lib::convert;

namespace {

using Clock = std::chrono::steady_clock;

std::string peer(std::vector<std::string> argv) {
  auto r = cp::run(cp::Command{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}}, cp::Watch{.limit = 300s});
  EXPECT_TRUE(r && r->code() == 0) << argv.front() << ": " << (r ? r->err : r.error());
  return r ? r->out : std::string();
}

constexpr const char* kSlides = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation><draw:page draw:name="p1">
  <draw:frame svg:x="2cm" svg:y="2cm" svg:width="16cm" svg:height="3cm"><draw:text-box><text:p>Слайд про отчёт</text:p></draw:text-box></draw:frame>
 </draw:page></office:presentation></office:body></office:document>
)";

// The fixtures are made once for the suite, all with one LibreOffice profile.
class Office : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static void SetUpTestSuite() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir = fs::temp_directory_path() / ("velora-office-" + std::to_string(::getpid()));
    fs::create_directories(dir / "src");
    velora_testing::spit(dir / "src" / "отчёт v1.2.txt", "Квартальный отчёт\nВыручка выросла.\n");
    velora_testing::spit(dir / "src" / "table.csv", "name,sum\nальфа,10\nбета,20.5\n");
    velora_testing::spit(dir / "src" / "slides.fodp", kSlides);
    const std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
    // The CSV is UTF-8 whatever the suite's locale (in C's LibreOffice would take it for Latin-1).
    for (auto [file, format] : {std::pair{"отчёт v1.2.txt", "docx"}, {"table.csv", "xlsx"}, {"slides.fodp", "pptx"}}) {
      std::vector<std::string> argv = {"soffice", profile, "--headless", "--norestore"};
      if (std::string_view(file).ends_with(".csv")) argv.emplace_back("--infilter=Text - txt - csv (StarCalc):44,34,76,1");
      argv.insert(argv.end(), {"--convert-to", format, "--outdir", (dir / "fixtures").string(), (dir / "src" / file).string()});
      peer(argv);
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void TearDown() override {
    convert::testing::set_office_program(std::nullopt);
    convert::testing::set_time_limit(std::nullopt);
  }
  velora_testing::TempHome home;
  fs::path copy(const std::string& name) {
    fs::path to = home.path() / "docs" / name;
    fs::create_directories(to.parent_path());
    fs::copy_file(dir / "fixtures" / name, to, fs::copy_options::overwrite_existing);
    return to;
  }
};

TEST_F(Office, ConversionsCheckedByPeers) {
  // A name with two full stops keeps both parts.
  const fs::path docx = copy("отчёт v1.2.docx");
  auto pdf = convert::convert_document(json{{"path", docx.string()}, {"format", ".PDF"}}, nullptr);
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_EQ(pdf->path, (home.path() / "docs" / "отчёт v1.2.pdf").string());
  EXPECT_EQ(pdf->data["engine"], "libreoffice");
  EXPECT_EQ(pdf->data["to"], "pdf");
  peer({"qpdf", "--check", pdf->path});
  EXPECT_NE(peer({"pdftotext", pdf->path, "-"}).find("Выручка выросла"), std::string::npos);

  // csv -> xlsx -> csv gives the same table back.
  const fs::path xlsx = copy("table.xlsx");
  fs::path out_dir = home.path() / "out";
  fs::create_directories(out_dir);
  auto csv = convert::convert_document(json{{"path", xlsx.string()}, {"format", "csv"}, {"output", out_dir.string()}},
                                       nullptr);
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_EQ(csv->path, (out_dir / "table.csv").string());
  EXPECT_EQ(velora_testing::slurp(csv->path), velora_testing::slurp(dir / "src" / "table.csv"));

  // pptx -> odp: a valid package holding the slide's text.
  const fs::path pptx = copy("slides.pptx");
  auto odp = convert::convert_document(json{{"path", pptx.string()}, {"format", "odp"}}, nullptr);
  ASSERT_TRUE(odp) << odp.error();
  peer({"7z", "t", odp->path});
  EXPECT_NE(peer({"unzip", "-p", odp->path, "content.xml"}).find("Слайд про отчёт"), std::string::npos);
  EXPECT_EQ(convert::artifact_kind(odp->path), "file");

  // The second run over an existing result backs the old one up first; the router answers it.
  velora_tools::dispatch::ToolRequest request;
  request.name = "convert_document";
  request.args = json{{"path", docx.string()}, {"format", "pdf"}};
  auto routed = velora_lib::commands::route_tool(velora_lib::state::app(), "t", request, nullptr);
  ASSERT_TRUE(routed);
  json answer = routed->to_json();
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_TRUE(answer["data"]["backup_id"].is_string()) << answer.dump();
  EXPECT_EQ(answer["artifacts"][0]["kind"], "pdf");
  EXPECT_EQ(answer["data"]["path"], pdf->path);
}

// A book whose writer stored 0 for every formula and marked it to be calculated on load converts
// with its formulas calculated; the same zeros without the mark are the book's own values, and a
// conversion keeps them as it always did.
TEST_F(Office, ABookThatAsksToBeCalculatedOnLoadConvertsCalculated) {
  const fs::path made = home.path() / "made.xlsx";
  ASSERT_TRUE(velora_tools::documents::create_xlsx(
      {{"path", made.string()},
       {"sheets", {{{"name", "Счёт"}, {"headers", {"Цена", "Кол-во", "Сумма"}},
                    {"rows", {{350.5, 12, "=A2*B2"}, {27.9, 150, "=ROUND(A3*B3,2)"}, {nullptr, nullptr, "=SUM(C2:C3)"}}}}}}}));
  std::string sheet, workbook;
  {
    auto package = velora_tools::zip::Package::open(made);
    ASSERT_TRUE(package);
    sheet = *package->read("xl/worksheets/sheet1.xml");
    workbook = *package->read("xl/workbook.xml");
  }
  sheet = std::regex_replace(sheet, std::regex("</f><v>[^<]*</v>"), "</f><v>0</v>");
  ASSERT_NE(workbook.find(" fullCalcOnLoad=\"1\""), std::string::npos);
  const std::string unmarked = std::regex_replace(workbook, std::regex(" fullCalcOnLoad=\"1\""), "");
  const struct {
    const char* name;
    const std::string& workbook;
    const char* csv;
  } cases[] = {{"marked.xlsx", workbook, "Цена,Кол-во,Сумма\n350.5,12,4206\n27.9,150,4185\n,,8391\n"},
               {"unmarked.xlsx", unmarked, "Цена,Кол-во,Сумма\n350.5,12,0\n27.9,150,0\n,,0\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path book = home.path() / c.name;
    ASSERT_TRUE(velora_tools::zip::rewrite(made, book, {{"xl/worksheets/sheet1.xml", sheet}, {"xl/workbook.xml", c.workbook}}));
    auto csv = convert::convert_document(json{{"path", book.string()}, {"format", "csv"}}, nullptr);
    ASSERT_TRUE(csv) << csv.error();
    EXPECT_EQ(velora_testing::slurp(csv->path), c.csv);
  }
}

TEST_F(Office, ADownloadedPageCarriesNoLocalFileAndCallsNobody) {
  const fs::path secrets = home.path() / "private";
  fs::create_directories(secrets);
  velora_testing::spit(secrets / "secret.txt", "секрет-4242\n");
  peer({"convert", "-size", "37x23", "xc:orange", (secrets / "secret.png").string()});
  velora_testing::LoopbackTracker tracker;
  const fs::path page = home.path() / "Загрузки" / "счёт.html";
  fs::create_directories(page.parent_path());
  velora_testing::spit(page, "<html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"" + tracker.url("s.css") +
                                 "\"></head><body><p>Счёт на оплату</p><img src=\"file://" +
                                 (secrets / "secret.png").string() + "\"><img src=\"" + tracker.url("p.png") +
                                 "\"><iframe src=\"file://" + (secrets / "secret.txt").string() +
                                 "\"></iframe></body></html>\n");
  auto pdf = convert::convert_document(json{{"path", page.string()}, {"format", "pdf"}}, nullptr);
  ASSERT_TRUE(pdf) << pdf.error();
  const std::string printed = peer({"pdftotext", pdf->path, "-"});
  EXPECT_NE(printed.find("Счёт на оплату"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("секрет-4242"), std::string::npos) << printed;
  EXPECT_EQ(peer({"pdfimages", "-list", pdf->path}).find(" 37     23 "), std::string::npos);
  EXPECT_FALSE(tracker.contacted());
}

// A CSV is data: on a Russian desktop (LibreOffice following it) a CSV still reads "20.5" as a
// number and a table is still written with points, as on any other.
TEST_F(Office, CsvNumbersWhateverTheDesktop) {
  // The children's locale comes from these; both are put back as they were, however the test ends.
  struct Saved {
    std::vector<std::pair<std::string, std::optional<std::string>>> values;
    Saved() {
      for (const char* name : {"LANG", "LC_ALL"}) {
        const char* v = std::getenv(name);
        values.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      }
    }
    ~Saved() {
      for (const auto& [name, value] : values) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
      }
    }
  } saved;
  for (const char* desktop : {"C.UTF-8", "ru_RU.UTF-8"}) {
    SCOPED_TRACE(desktop);
    ::setenv("LANG", desktop, 1);
    ::unsetenv("LC_ALL");
    const fs::path folder = home.path() / desktop;
    fs::create_directories(folder);
    fs::copy_file(dir / "src" / "table.csv", folder / "table.csv");
    auto xlsx = convert::convert_document(json{{"path", (folder / "table.csv").string()}, {"format", "xlsx"}}, nullptr);
    ASSERT_TRUE(xlsx) << xlsx.error();
    EXPECT_NE(peer({"unzip", "-p", xlsx->path, "xl/worksheets/sheet1.xml"}).find("t=\"n\"><v>20.5</v>"), std::string::npos);
    fs::remove(folder / "table.csv");
    auto csv = convert::convert_document(json{{"path", xlsx->path}, {"format", "csv"}}, nullptr);
    ASSERT_TRUE(csv) << csv.error();
    EXPECT_EQ(velora_testing::slurp(csv->path), velora_testing::slurp(dir / "src" / "table.csv"));
  }
}

TEST_F(Office, RefusalsBeforeAnythingRuns) {
  const fs::path docx = copy("отчёт v1.2.docx");
  const fs::path txt = home.path() / "docs" / "note.txt";
  velora_testing::spit(txt, "x");
  // A text file under a Word name, and a Word file cut off half way.
  const fs::path text_docx = home.path() / "docs" / "письмо.docx";
  velora_testing::spit(text_docx, "Это просто текст, а не документ Word.\n");
  const fs::path cut_docx = home.path() / "docs" / "обрезан.docx";
  const std::string whole = velora_testing::slurp(docx);
  velora_testing::spit(cut_docx, whole.substr(0, whole.size() / 2));
  // A pipe under a Word name is said to be one, as the conversion of files says it.
  const fs::path pipe = home.path() / "docs" / "канал.docx";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto not_a_document = [](const fs::path& p) {
    return "Файл " + p.string() + " не открывается как документ .docx: он повреждён (например, скачан не до конца) "
           "или это файл другого типа под этим именем";
  };
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"path", docx.string()}, {"format", "..."}}, "Нужен format — целевой формат (pdf, docx, xlsx, odt, ods, csv…)"},
      {{{"path", (home.path() / "a.pdf").string()}, {"format", "docx"}},
       "Файлы .pdf конвертировать нечем: таблицы (xlsx, xls, csv, ods), документы (docx, doc, rtf, odt, txt) и "
       "презентации (pptx, ppt, odp)"},
      {{{"path", docx.string()}, {"format", "xlsx"}},
       "Из .docx нельзя сделать .xlsx; доступно: pdf, docx, doc, rtf, odt, txt, html"},
      {{{"path", txt.string()}, {"format", "txt"}}, "Файл уже в формате .txt: конвертировать не во что"},
      {{{"path", docx.string()}, {"format", "pdf"}, {"output", docx.string()}},
       "output совпадает с исходным файлом: исходник конвертация не меняет"},
      {{{"path", (home.path() / "нет.docx").string()}, {"format", "pdf"}},
       "Файл не найден: " + (home.path() / "нет.docx").string()},
      {{{"path", text_docx.string()}, {"format", "pdf"}}, not_a_document(text_docx)},
      {{{"path", cut_docx.string()}, {"format", "pdf"}}, not_a_document(cut_docx)},
      {{{"path", pipe.string()}, {"format", "pdf"}}, "канал.docx — не файл, а канал или устройство; такие не перевожу"},
  };
  for (const auto& c : cases) {
    auto r = convert::convert_document(c.args, nullptr);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(home.path() / "docs" / "письмо.pdf"));
  // A ZIP of something else under a presentation's name opens as a package, and LibreOffice itself
  // cannot load it: the file and what failed are said, none of LibreOffice's own lines.
  const fs::path slides = home.path() / "docs" / "слайды.pptx";
  velora_testing::spit(home.path() / "a.txt", "не слайды\n");
  peer({"bsdtar", "--format", "zip", "-C", home.path().string(), "-cf", slides.string(), "a.txt"});
  auto not_slides = convert::convert_document(json{{"path", slides.string()}, {"format", "pdf"}}, nullptr);
  ASSERT_FALSE(not_slides);
  EXPECT_EQ(not_slides.error(), "LibreOffice не смог открыть «" + slides.string() + "»: файл повреждён или это не презентация");
  EXPECT_FALSE(fs::exists(home.path() / "docs" / "слайды.pdf"));
  // LibreOffice ran and failed for a reason of its own: the answer names it, and sends nobody to install
  // an office program that is there.
  const fs::path failing = home.path() / "soffice-fails";
  velora_testing::spit(failing, "#!/bin/sh\necho 'Error: source file could not be loaded' >&2\nexit 1\n");
  fs::permissions(failing, fs::perms::owner_all);
  convert::testing::set_office_program(std::optional<std::string>(failing.string()));
  EXPECT_EQ(convert::convert_document(json{{"path", docx.string()}, {"format", "pdf"}}, nullptr).error(),
            "LibreOffice не смог открыть «" + docx.string() + "»: файл повреждён или это не документ");
  // Whatever else it says of itself stays in the log: the person is told the file and what failed.
  velora_testing::spit(failing, "#!/bin/sh\necho 'Warning: failed to launch javaldx - java may not function correctly' >&2\nexit 0\n");
  EXPECT_EQ(convert::convert_document(json{{"path", docx.string()}, {"format", "pdf"}}, nullptr).error(),
            "LibreOffice не смог сделать PDF из «" + docx.string() + "»");
  // One that says the disk filled under it is answered with the disk's sentence, naming the folder it
  // works in.
  velora_testing::spit(failing, "#!/bin/sh\necho 'Error: write failed: No space left on device' >&2\nexit 1\n");
  EXPECT_EQ(convert::convert_document(json{{"path", docx.string()}, {"format", "pdf"}}, nullptr).error(),
            "На диске не хватает места: " + fs::temp_directory_path().string() + " не записан. Освободите место и повторите.");
  convert::testing::set_office_program(std::optional<std::string>());
  auto none = convert::convert_document(json{{"path", docx.string()}, {"format", "pdf"}}, nullptr);
  EXPECT_EQ(none.error(),
            "Конвертировать не вышло: Word: не установлен; LibreOffice: не установлен. Нужен Microsoft Office или "
            "LibreOffice");
}

// LibreOffice runs under the conversion engines' address-space limit, as it reports it itself, and
// a death by a signal (the kernel's answer to a process that took too much) is told as that.
TEST_F(Office, LibreOfficeRunsUnderTheEnginesLimitAndADeathBySignalIsTold) {
  const auto soffice = velora_lib::programs::locate("soffice");
  ASSERT_TRUE(soffice);
  const fs::path bin = home.path() / "bin", noted = home.path() / "limit";
  velora_testing::spit(bin / "soffice", "#!/bin/sh\nulimit -v > '" + noted.string() + "'\nexec '" + *soffice +
                                            "' \"$@\"\n");
  velora_testing::spit(bin / "dying-soffice", "#!/bin/sh\nkill -KILL $$\n");
  for (const char* name : {"soffice", "dying-soffice"}) fs::permissions(bin / name, fs::perms::owner_all);
  const fs::path docx = copy("отчёт v1.2.docx");
  convert::testing::set_office_program(std::optional<std::string>((bin / "soffice").string()));
  auto converted = convert::convert_document(json{{"path", docx.string()}, {"format", "pdf"}}, nullptr);
  EXPECT_TRUE(converted) << converted.error();
  EXPECT_EQ(velora_testing::slurp(noted), std::to_string(velora_lib::programs::engine_address_space() / 1024) + "\n");
  convert::testing::set_office_program(std::optional<std::string>((bin / "dying-soffice").string()));
  auto died = convert::convert_document(json{{"path", docx.string()}, {"format", "odt"}}, nullptr);
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error(), "Конвертировать не вышло: Word: не установлен; LibreOffice: прерван сигналом 9 — вероятно, не "
                          "хватило памяти; ничего не сохранено");
  EXPECT_FALSE(fs::exists(home.path() / "docs" / "отчёт v1.2.odt"));
}

TEST_F(Office, AStandInThatOutlivesTheLimitOrACancelIsKilledWithItsChild) {
  const fs::path docx = copy("отчёт v1.2.docx");
  const fs::path target = home.path() / "docs" / "отчёт v1.2.pdf";
  velora_testing::spit(target, "previous result");
  // Like the real launcher: a script that starts the converter as its child and waits.
  const fs::path stand_in = home.path() / "soffice";
  const fs::path pid_file = home.path() / "pid";
  velora_testing::spit(stand_in, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nsleep 60 &\nwait\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  convert::testing::set_office_program(std::optional<std::string>(stand_in.string()));

  convert::testing::set_time_limit(500ms);
  auto r = convert::convert_document(json{{"path", docx.string()}, {"format", "pdf"}}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Конвертировать не вышло: Word: не установлен; LibreOffice: не завершил конвертацию за 0 с");
  pid_t pid = std::stoi(velora_testing::slurp(pid_file));
  EXPECT_TRUE(velora_testing::group_ends_within(pid, 10s));
  EXPECT_EQ(velora_testing::slurp(target), "previous result");

  // A stop from the page: the whole group goes at once and the user's file stays as it was.
  convert::testing::set_time_limit(std::nullopt);
  fs::remove(pid_file);
  velora_tools::cancel::CancelState state;
  auto guard = state.register_call("office");
  std::optional<std::expected<convert::Converted, std::string>> answer;
  std::thread call([&] { answer = convert::convert_document(json{{"path", docx.string()}, {"format", "pdf"}}, guard); });
  pid = 0;
  for (auto until = Clock::now() + 20s; Clock::now() < until && pid == 0; std::this_thread::sleep_for(5ms)) {
    std::ifstream in(pid_file);
    in >> pid;
  }
  ASSERT_GT(pid, 0);
  state.cancel("office");
  call.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "Выполнение остановлено пользователем");
  EXPECT_TRUE(velora_testing::group_ends_within(pid, 10s));
  EXPECT_EQ(velora_testing::slurp(target), "previous result");
}

// The program killed while LibreOffice converts for it (velora-tool answers the call as the program
// does). The launcher and the converter it starts end with it, instead of finishing a PDF nobody
// reads, and the next start's sweep removes the work folder the kill left in the temporary folder.
// The text is long enough that the converter alone would go on for many seconds after the kill.
TEST_F(Office, AKilledProgramTakesLibreOfficeAlongAndTheNextStartSweepsItsFolder) {
  const fs::path temp = home.path() / "tmp", docs = home.path() / "docs";
  fs::create_directories(temp);
  std::string text;
  for (int i = 1; i <= 30000; ++i) text += "Абзац " + std::to_string(i) + " длинного отчёта о работе за квартал.\n";
  velora_testing::spit(docs / "длинный отчёт.txt", text);
  const json request = {{"name", "convert_document"},
                        {"args", {{"path", (docs / "длинный отчёт.txt").string()}, {"format", "pdf"}}},
                        {"call_id", "killed"},
                        {"task_id", "killed"}};
  const std::string exe = std::string(VELORA_BINARY_DIR) + "/testing/velora_tool/velora-tool", line = request.dump();
  const pid_t tool = velora_testing::spawn_with({exe, line}, "TMPDIR", temp.string());
  ASSERT_GT(tool, 0);
  bool tool_ended = false;
  std::shared_ptr<void> cleanup(nullptr, [&](void*) {
    if (tool_ended) return;
    ::kill(tool, SIGKILL);
    ::waitpid(tool, nullptr, 0);
  });

  // With a fresh profile the converter starts twice: once to make the profile, then to convert.
  // The kill comes while the second one works, once it has made temporaries of its own.
  pid_t launcher = 0;
  std::set<pid_t> converters;
  auto converting = [&] {
    if (!launcher) launcher = velora_testing::child_named(tool, "oosplash");
    if (!launcher) return false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      const auto stat = velora_testing::proc_stat(entry.path());
      if (std::getline(comm, name) && name == "soffice.bin" && stat && stat->pgrp == launcher && stat->state != 'Z')
        converters.insert(std::stoi(entry.path().filename().string()));
    }
    if (converters.size() < 2) return false;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("lu")) return true;
    return false;
  };
  for (auto until = Clock::now() + 120s; Clock::now() < until && !converting();) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(converting()) << "LibreOffice never started converting";
  ::kill(tool, SIGKILL);
  ::waitpid(tool, nullptr, 0);
  tool_ended = true;
  EXPECT_TRUE(velora_testing::group_ends_within(launcher, 5s, true)) << "LibreOffice outlived the program";

  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(temp))
    if (e.path().filename().string().starts_with("velora-convert-")) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u) << "the kill did not fall inside the conversion";
  EXPECT_FALSE(fs::exists(docs / "длинный отчёт.pdf"));
  velora_tools::sweep_recorded_temporaries();
  EXPECT_FALSE(fs::exists(left.front()));
  std::vector<std::string> rest;
  for (const auto& e : fs::directory_iterator(temp)) rest.push_back(e.path().filename().string());
  EXPECT_EQ(rest, std::vector<std::string>{});
}

}  // namespace
