// The tools on a Russian desktop: velora-tool sets its locale up as the program does, so run under
// LANG=ru_RU.UTF-8 it answers as the program would there. Every answer must be the one it gives
// under C.UTF-8: a workbook's numbers as LibreOffice reads them back, a query's sum and sort, a
// clip's duration and what depends on it, option texts with a decimal point, the system's error text,
// a folder's order.

#include <locale.h>
#include <sys/prctl.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/child_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace cp = velora_tools::child_process;

namespace {

constexpr const char* kDesktops[] = {"C.UTF-8", "ru_RU.UTF-8"};

std::string peer(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
  cp::Command c{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}, .env = std::move(env)};
  auto r = cp::run(c, cp::Watch{.limit = 300s});
  EXPECT_TRUE(r && r->code() == 0) << argv.front() << ": " << (r ? r->err : r.error());
  return r ? r->out : std::string();
}

class RussianDesktop : public ::testing::Test {
 protected:
  static inline fs::path dir;

  static void SetUpTestSuite() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir = fs::temp_directory_path() / ("velora-russian-desktop-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Two and a half seconds of picture and sound.
    peer({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2.5", "-f", "lavfi",
          "-i", "sine=frequency=440:duration=2.5", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
          "-shortest", (dir / "клип.mp4").string()});
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void SetUp() override {
    locale_t ru = ::newlocale(LC_ALL_MASK, "ru_RU.UTF-8", static_cast<locale_t>(nullptr));
    if (ru) ::freelocale(ru);
    ASSERT_TRUE(ru) << "the locale ru_RU.UTF-8 is not generated on this machine: run scripts/bootstrap, or "
                       "uncomment it in /etc/locale.gen and run locale-gen as root";
  }

  // The desktop's own folder, a home of its own holding a copy of the clip.
  fs::path home_of(const std::string& desktop) {
    const fs::path h = dir / desktop;
    if (!fs::exists(h)) {
      fs::create_directories(h);
      fs::copy_file(dir / "клип.mp4", h / "клип.mp4");
    }
    return h;
  }

  // velora-tool's answer on that desktop, its home written as $HOME.
  json tool(const std::string& desktop, const std::string& name, const json& args) {
    const std::string exe = std::string(VELORA_BINARY_DIR) + "/testing/velora_tool/velora-tool";
    const fs::path home = home_of(desktop);
    json request = {{"name", name}, {"args", args}, {"call_id", "ru"}, {"task_id", "ru"}};
    std::string text = request.dump();
    for (auto at = text.find("$HOME"); at != std::string::npos; at = text.find("$HOME")) text.replace(at, 5, home.string());
    cp::Command c{.program = exe,
                  .args = {text},
                  .env = {{"HOME", home.string()},
                          {"LANG", desktop},
                          {"LANGUAGE", desktop.starts_with("ru") ? "ru" : ""},
                          {"LC_ALL", ""},
                          {"LC_NUMERIC", ""},
                          {"LC_MESSAGES", ""}}};
    auto r = cp::run(c, cp::Watch{.limit = 600s});
    EXPECT_TRUE(r);
    if (!r) return {};
    std::string out = r->out;
    for (auto at = out.find(home.string()); at != std::string::npos; at = out.find(home.string()))
      out.replace(at, home.string().size(), "$HOME");
    json answer = json::parse(out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << r->out << r->err;
    return answer;
  }
};

TEST_F(RussianDesktop, AWorkbookItsQueryAndItsCsvKeepTheirNumbers) {
  const json book = {
      {"path", "$HOME/книга.xlsx"},
      {"sheets",
       {{{"name", "Данные"},
         {"headers", {"Товар", "Сумма"}},
         {"rows", json::array({json::array({"яблоко", 1234.5}), json::array({"Ёж", 0.2}), json::array({"абрикос", -0.000125}),
                               json::array({"ёлка", 10}), json::array({"Банан", 2.25})})}}}}};
  const json sum = {{"path", "$HOME/книга.xlsx"}, {"aggregate", {{{"column", "Сумма"}, {"fn", "sum"}}}}};
  const json sorted = {{"path", "$HOME/книга.xlsx"}, {"order_by", {"Товар"}}};
  std::map<std::string, std::vector<json>> answers;
  for (const std::string desktop : kDesktops) {
    SCOPED_TRACE(desktop);
    json made = tool(desktop, "create_xlsx", book);
    ASSERT_EQ(made["ok"], true) << made.dump();
    // LibreOffice, itself on a C desktop, reads the numbers back as they were given.
    const fs::path out = home_of(desktop) / "csv";
    peer({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--norestore",
          "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir", out.string(),
          (home_of(desktop) / "книга.xlsx").string()},
         {{"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(velora_testing::slurp(out / "книга.csv"),
              "Товар,Сумма\nяблоко,1234.5\nЁж,0.2\nабрикос,-0.000125\nёлка,10\nБанан,2.25\n");
    json total = tool(desktop, "table_query", sum);
    EXPECT_EQ(total["data"]["rows"], json::parse("[[1246.949875]]")) << total.dump();
    // Texts sort by their lowered UTF-8 bytes on every desktop: Latin before Cyrillic, «ё» after «я».
    json order = tool(desktop, "table_query", sorted);
    json names = json::array();
    for (const auto& row : order["data"]["rows"]) names.push_back(row[1]);
    EXPECT_EQ(names, json::parse(R"(["абрикос", "Банан", "яблоко", "Ёж", "ёлка"])")) << order.dump();
    // The CSV the program writes from the workbook, and the workbook it makes of that CSV.
    json csv = tool(desktop, "convert_document", {{"path", "$HOME/книга.xlsx"}, {"format", "csv"}});
    ASSERT_EQ(csv["ok"], true) << csv.dump();
    EXPECT_EQ(velora_testing::slurp(home_of(desktop) / "книга.csv"), velora_testing::slurp(out / "книга.csv"));
    answers[desktop] = {made, total, order};
  }
  EXPECT_EQ(answers["ru_RU.UTF-8"], answers["C.UTF-8"]);
}

TEST_F(RussianDesktop, AClipsDurationAndWhatDependsOnIt) {
  for (const std::string desktop : kDesktops) {
    SCOPED_TRACE(desktop);
    json converted = tool(desktop, "convert_file", {{"path", "$HOME/клип.mp4"}, {"format", "mkv"}});
    ASSERT_EQ(converted["ok"], true) << converted.dump();
    EXPECT_NEAR(converted["data"]["files"][0].value("duration_s", 0.0), 2.5, 0.1) << converted.dump();
    // Option texts with a decimal point (and a decimal comma) are read as numbers.
    json cut = tool(desktop, "convert_file",
                    {{"path", "$HOME/клип.mp4"}, {"action", "cut"}, {"options", {{"start", "0.5"}, {"end", "2,0"}}}});
    ASSERT_EQ(cut["ok"], true) << cut.dump();
    EXPECT_NEAR(cut["data"]["files"][0].value("duration_s", 0.0), 1.5, 0.1) << cut.dump();
    // Compressing to a size needs the duration.
    json small = tool(desktop, "convert_file", {{"path", "$HOME/клип.mp4"}, {"action", "compress"}, {"target_mb", 0.3}});
    ASSERT_EQ(small["ok"], true) << small.dump();
    EXPECT_LE(fs::file_size(home_of(desktop) / "клип (сжато).mp4"), 0.3 * 1048576 * 1.05 / 0.8);
  }
}

TEST_F(RussianDesktop, ErrorTextsAndAFoldersOrderStayTheSame) {
  for (const std::string desktop : kDesktops) {
    SCOPED_TRACE(desktop);
    const fs::path folder = home_of(desktop) / "папка";
    for (const char* name : {"яблоко.txt", "Ёж.txt", "ёлка.txt", "Банан.txt", "apple.txt", "Zebra.txt"})
      velora_testing::spit(folder / name, "x");
    json listed = tool(desktop, "list_directory", {{"path", "$HOME/папка"}});
    json names = json::array();
    for (const auto& e : listed["data"]["entries"]) names.push_back(e["name"]);
    EXPECT_EQ(names, json::parse(R"(["apple.txt", "Zebra.txt", "Банан.txt", "яблоко.txt", "Ёж.txt", "ёлка.txt"])"))
        << listed.dump();
    json read = tool(desktop, "read_file", {{"path", "$HOME/нет такого.txt"}});
    EXPECT_EQ(read["ok"], false);
    EXPECT_NE(read.value("error", "").find("No such file or directory (os error 2)"), std::string::npos) << read.dump();
    json list = tool(desktop, "list_directory", {{"path", "$HOME/нет такой папки"}});
    EXPECT_EQ(list["ok"], false);
    EXPECT_EQ(list.value("error", "").find("Нет такого"), std::string::npos) << list.dump();
  }
}

}  // namespace
