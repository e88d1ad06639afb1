// Clipboard through a real xclip under Xvfb, printing through a stub lp, installed applications
// from fixture desktop entries, and the office-application tools with the backup journal.

#include "velora_lib/desktop_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "velora_lib/com_bridge.hpp"
#include "velora_lib/excel_app.hpp"
#include "velora_lib/ui_automation.hpp"
#include "velora_lib/word_app.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_testing/x_session.hpp"
#include "velora_tools/backup.hpp"

namespace fs = std::filesystem;
namespace tools = velora_lib::desktop_tools;
using nlohmann::json;

namespace {

void write(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) chmod(p.c_str(), 0755);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Each test has an X server of its own: the clipboard belongs to the display, and what one test
// left on it (an xclip still serving a picture) is no other test's starting point.
class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.ok()); }
  velora_testing::XSession session_{{.window_manager = false}};
};

TEST_F(Clipboard, EmptyThenWrittenTextComesBackWhole) {
  auto empty = tools::clipboard_read();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (json{{"files", json::array()}, {"has_files", false}, {"has_text", false}, {"text", nullptr},
                          {"truncated", false}}));

  const std::string text = "Привет, буфер 😀\n  с пробелами  ";
  auto written = tools::clipboard_write(json{{"text", text}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["written_chars"], 31);
  auto back = tools::clipboard_read();
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["text"], text);
  EXPECT_EQ((*back)["has_text"], true);

  auto emoji = tools::clipboard_write(json{{"text", "😀"}});
  EXPECT_EQ((*emoji)["written_chars"], 1);
  EXPECT_EQ(tools::clipboard_write(json{{"text", "   "}}).error(),
            "Нужен строковый аргумент text, пришло: пустая строка");
}

TEST_F(Clipboard, TextIsCutAtTwoHundredThousandCharacters) {
  // Cyrillic letters: 400,000 bytes, still not cut.
  ASSERT_TRUE(tools::clipboard_write(json{{"text", repeat("ж", 200000)}}));
  auto whole = tools::clipboard_read();
  EXPECT_EQ((*whole)["truncated"], false);
  EXPECT_EQ((*whole)["text"].get<std::string>().size(), 400000u);

  ASSERT_TRUE(tools::clipboard_write(json{{"text", repeat("ж", 200000) + "z"}}));
  auto cut = tools::clipboard_read();
  EXPECT_EQ((*cut)["truncated"], true);
  EXPECT_EQ((*cut)["text"], repeat("ж", 200000));
}

// An xclip that answers before the selection is its own: the X server hears of the new owner only
// when the child serving it first runs, which on a loaded machine can be long after. A write
// answers once the clipboard holds its text, so the read right after it never gets the old one.
TEST_F(Clipboard, AWriteAnswersOnceTheClipboardHoldsItsText) {
  velora_testing::TempHome home;
  const fs::path bin = home.path() / "bin";
  const auto real = velora_testing::run_output({"sh", "-c", "command -v xclip"});
  ASSERT_TRUE(real && !real->empty());
  const std::string xclip = real->substr(0, real->find('\n'));
  // The slow child as a stand-in: the input is taken, the parent gone, the selection taken later.
  write(bin / "xclip",
        "#!/bin/sh\n"
        "case \" $* \" in *' -i'*) t=$(mktemp); cat > \"$t\"; (sleep 1; " + xclip +
            " \"$@\" < \"$t\"; rm -f \"$t\") >/dev/null 2>&1 & exit 0;; esac\n"
            "exec " + xclip + " \"$@\"\n",
        true);
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  std::vector<std::string> read_back;
  for (const char* text : {"первый", "второй"}) {
    auto written = tools::clipboard_write(json{{"text", text}});
    auto back = tools::clipboard_read();
    read_back.push_back(written && back ? (*back)["text"].dump() : written ? back.error() : written.error());
  }
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(read_back, (std::vector<std::string>{"\"первый\"", "\"второй\""}));
}

TEST_F(Clipboard, PastedPicturesAndCopiedFilesBecomePaths) {
  velora_testing::TempHome home;
  const fs::path png = home.path() / "shot.png";
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  write(png, bytes);
  // xclip stays behind to serve the selection, as a real copy would.
  auto put = [](const std::string& type, const fs::path& file) {
    std::string cmd = "xclip -selection clipboard -t " + type + " -i " + file.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  put("image/png", png);
  auto saved = tools::clipboard_file_paths();
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->size(), 1u);
  const fs::path path = (*saved)[0].get<std::string>();
  EXPECT_EQ(path.parent_path(), home.path() / ".velora" / "attachments");
  EXPECT_EQ(path.filename().string().rfind("vstavka-", 0), 0u) << path;
  EXPECT_EQ(path.extension(), ".png");
  EXPECT_EQ(read(path), bytes);

  const fs::path list = home.path() / "list.txt";
  write(list, "file:///home/u/%D0%90.txt\r\nhttps://example.org/\r\n");
  put("text/uri-list", list);
  EXPECT_EQ(*tools::clipboard_file_paths(), json::array({"/home/u/А.txt"}));

  ASSERT_TRUE(tools::clipboard_write(json{{"text", "plain words"}}));
  EXPECT_EQ(*tools::clipboard_file_paths(), json::array());
}

TEST(DesktopTools, ClipboardPathsFromEachKindOfContent) {
  velora_testing::TempHome home;
  auto source = [](std::vector<std::string> targets, std::map<std::string, std::string> data) {
    return tools::ClipboardSource{[targets] { return std::optional(targets); },
                                  [data](const std::string& t) -> std::optional<std::string> {
                                    auto it = data.find(t);
                                    return it == data.end() ? std::nullopt : std::optional(it->second);
                                  }};
  };
  EXPECT_EQ(*tools::clipboard_file_paths(tools::ClipboardSource{[] { return std::nullopt; }, nullptr}), json::array());
  EXPECT_EQ(*tools::clipboard_file_paths(source({"x-special/gnome-copied-files", "image/png"},
                                                {{"x-special/gnome-copied-files", "copy\nfile:///a/b.txt\nfile:///a/c"}})),
            json::array({"/a/b.txt", "/a/c"}));
  // Only web links on the list: nothing to attach, and no picture either.
  EXPECT_EQ(*tools::clipboard_file_paths(source({"text/uri-list"}, {{"text/uri-list", "https://example.org/a.png"}})),
            json::array());
  EXPECT_EQ(tools::clipboard_file_paths(source({"image/png"}, {{"image/png", ""}})).error(), "Вставленный файл пуст");
  EXPECT_EQ(tools::clipboard_file_paths(source({"image/png"}, {{"image/png", std::string(33554433, 'x')}})).error(),
            "Вставленный файл больше 32 МБ. Прикрепите его как файл с диска");
  auto jpeg = tools::clipboard_file_paths(source({"TARGETS", "image/jpeg"}, {{"image/jpeg", "jpg"}}));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(fs::path((*jpeg)[0].get<std::string>()).extension(), ".jpg");
}

TEST(DesktopTools, PrintGoesToLpWithTheAbsolutePath) {
  velora_testing::TempHome home;
  const fs::path bin = home.path() / "bin";
  write(bin / "lp", "#!/bin/sh\nif [ \"$1\" = \"" + (home.path() / "bad.pdf").string() +
                        "\" ]; then echo '  lp: Error - no default destination  ' >&2; exit 1; fi\n"
                        "printf '%s\\n' \"$@\" > \"" + (home.path() / "lp.args").string() + "\"\n",
        true);
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  write(home.path() / "doc.pdf", "%PDF-1.4");
  write(home.path() / "bad.pdf", "%PDF-1.4");

  auto ok = tools::print_file(json{{"path", (home.path() / "doc.pdf").string()}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["printed"], (home.path() / "doc.pdf").string());
  EXPECT_EQ(read(home.path() / "lp.args"), (home.path() / "doc.pdf").string() + "\n");
  EXPECT_EQ(tools::print_file(json{{"path", (home.path() / "bad.pdf").string()}}).error(),
            "Печать не удалась: lp: Error - no default destination");
  EXPECT_EQ(tools::print_file(json{{"path", home.path().string()}}).error(), "Файл не найден: " + home.path().string());

  setenv("PATH", (home.path() / "empty").c_str(), 1);
  auto missing = tools::print_file(json{{"path", (home.path() / "doc.pdf").string()}});
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Команда печати lp недоступна: ", 0), 0u);
}

TEST(DesktopTools, InstalledAppsComeFromDesktopEntriesByName) {
  velora_testing::TempHome home;
  const fs::path data = home.path() / "data", sys = home.path() / "sys";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_DATA_DIRS", sys.c_str(), 1);
  auto entry = [](const fs::path& p, const std::string& name, const std::string& extra = "") {
    write(p, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n" + extra + "[Desktop Action x]\nName=Other\n");
  };
  entry(data / "applications/telegram.desktop", "Telegram");
  entry(sys / "applications/telegram.desktop", "Telegram Old");  // hidden by the user's own entry
  entry(sys / "applications/libreoffice-startcenter.desktop", "LibreOffice");
  entry(sys / "applications/r7.desktop", "R7-Офис");
  entry(sys / "applications/hidden.desktop", "Hidden", "NoDisplay=true\n");
  for (int i = 0; i < 350; ++i) entry(sys / "applications/gen" / ("app" + std::to_string(i) + ".desktop"), "App " + std::to_string(i));
  auto r = tools::installed_apps();
  EXPECT_EQ(r["platform"], "linux");
  EXPECT_EQ(r["telegram"], (data / "applications/telegram.desktop").string());
  EXPECT_EQ(r["libreoffice"], (sys / "applications/libreoffice-startcenter.desktop").string());
  EXPECT_TRUE(r["office"]["excel"].is_null());
  EXPECT_EQ(r["programs"].size(), 300u);
  EXPECT_EQ(r["programs_total"], 353);
  EXPECT_EQ(r["r7_office"], true);  // "R7" sorts last of all, outside the first 300
  EXPECT_EQ(r["my_office"], false);
  EXPECT_EQ(r["onec"], json::array());
  for (auto& n : r["programs"]) EXPECT_NE(n, "Hidden");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");
}

// LibreOffice is found by its family of entries, whatever each is named: Debian's per-program
// entries and start centre, a versioned package of its own makers, a Flatpak.
TEST(DesktopTools, LibreOfficeIsFoundByItsFamilyOfEntries) {
  velora_testing::TempHome home;
  struct Desktop {
    std::string id, name, exec;
  };
  struct Case {
    const char* what;
    std::vector<Desktop> entries;
    std::string found;  // the id of the entry answered, "" for null
  };
  const std::vector<Case> cases = {
      {"Debian",
       {{"libreoffice-calc.desktop", "LibreOffice Calc", "libreoffice --calc %U"},
        {"libreoffice-startcenter.desktop", "LibreOffice Start Center", "libreoffice %U"},
        {"libreoffice-writer.desktop", "LibreOffice Writer", "libreoffice --writer %U"}},
       "libreoffice-startcenter.desktop"},
      {"Debian, two programs only",
       {{"libreoffice-writer.desktop", "LibreOffice Writer", "libreoffice --writer %U"},
        {"libreoffice-calc.desktop", "LibreOffice Calc", "libreoffice --calc %U"}},
       "libreoffice-calc.desktop"},
      {"the makers' own package", {{"libreoffice7.6-calc.desktop", "LibreOffice 7.6 Calc", "/opt/libreoffice7.6/program/soffice --calc %U"}},
       "libreoffice7.6-calc.desktop"},
      {"through env", {{"office.desktop", "Таблицы", "env SAL_USE_VCLPLUGIN=gtk3 libreoffice7.6 --calc"}}, "office.desktop"},
      {"Flatpak", {{"org.libreoffice.LibreOffice.desktop", "LibreOffice", "/usr/bin/flatpak run org.libreoffice.LibreOffice"}},
       "org.libreoffice.LibreOffice.desktop"},
      {"another office", {{"onlyoffice.desktop", "ONLYOFFICE", "onlyoffice-desktopeditors %U"}, {"libreofficekit.desktop", "Kit", "gtktiledviewer"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path sys = home.path() / c.what;
    setenv("XDG_DATA_HOME", (home.path() / "none").c_str(), 1);
    setenv("XDG_DATA_DIRS", sys.c_str(), 1);
    for (const auto& e : c.entries)
      write(sys / "applications" / e.id, "[Desktop Entry]\nType=Application\nName=" + e.name + "\nExec=" + e.exec + "\n");
    const json found = tools::installed_apps()["libreoffice"];
    EXPECT_EQ(found, c.found.empty() ? json(nullptr) : json((sys / "applications" / c.found).string()));
  }
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");
}

TEST(DesktopTools, DefaultAppNoteAndProgramPath) {
  for (const char* given : {"xlsx", " .XLSX ", ".Xlsx"}) {
    auto r = tools::default_app_for(json{{"extension", given}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["extension"], ".xlsx");
    EXPECT_EQ((*r)["available"], false);
  }
  for (const char* bad : {".", "two words", "a/b", "a\\b"})
    EXPECT_EQ(tools::default_app_for(json{{"extension", bad}}).error(), "Нужно расширение вида .xlsx") << bad;
  EXPECT_FALSE(tools::program_path("LibreOffice"));
  auto soffice = tools::program_path("libreoffice");
  if (fs::exists("/usr/lib/libreoffice/program/soffice")) {
    EXPECT_EQ(soffice, "/usr/lib/libreoffice/program/soffice");
  }
}

// ---- office-application tools ----

TEST(OfficeApps, EveryToolEndsInItsFixedTextAfterItsChecks) {
  velora_testing::TempHome home;
  const std::string com = velora_lib::com_bridge::kComMessage;
  const fs::path existing = home.path() / "book.xlsx";
  write(existing, "old book");
  const fs::path from = home.path() / "v1.docx", to = home.path() / "report.docx";
  write(from, "one");
  write(to, "two");
  write(home.path() / "report_сравнение.docx", "old comparison");
  struct Case {
    const char* tool;
    json args;
    std::string answer;
  };
  const Case cases[] = {
      {"excel_open_books", json::object(), com},
      {"excel_apply", json::object(), "Нужен непустой массив operations"},
      {"excel_apply", {{"operations", json::array()}}, "Нужен непустой массив operations"},
      {"excel_apply", {{"operations", json::object()}}, "Нужен непустой массив operations"},
      {"excel_apply", {{"operations", {{{"formula", "СУММ(A1:A3)"}}}}}, com},
      {"excel_save", {{"output", existing.string()}}, com},
      {"excel_save", {{"output", (home.path() / "new.xlsx").string()}}, com},
      {"excel_save", {{"output", "   "}}, com},
      {"word_edit", {{"operations", json::array()}}, "Нужен непустой массив operations"},
      {"word_compare", json::object(), "Нужен строковый аргумент from, пришло: ничего"},
      {"word_compare", {{"from", (home.path() / "a.docx").string()}, {"to", (home.path() / "b.docx").string()}},
       "Файл не найден: " + (home.path() / "a.docx").string()},
      {"word_compare", {{"from", from.string()}, {"to", to.string()}, {"output", to.string()}},
       "output совпадает с одной из сравниваемых редакций: результат сравнения — отдельный файл"},
      {"word_compare", {{"from", from.string()}, {"to", to.string()}}, com},
      {"word_compare",
       {{"from", from.string()}, {"to", to.string()}, {"output", (home.path() / "deep/er/out.docx").string()}},
       com},
  };
  for (const auto& c : cases) {
    auto r = velora_lib::excel_app::handles(c.tool) ? velora_lib::excel_app::execute(c.tool, c.args)
                                                     : velora_lib::word_app::execute(c.tool, c.args);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_EQ(r.error(), c.answer) << c.tool << " " << c.args.dump();
  }
  EXPECT_TRUE(fs::is_directory(home.path() / "deep/er"));
  EXPECT_EQ(read(existing), "old book");

  auto journal = velora_tools::backup::read_journal(home.data_root() / "backups");
  std::vector<std::string> ops;
  for (const auto& e : journal) ops.push_back(e.operation);
  EXPECT_EQ(ops, (std::vector<std::string>{"excel_save", "word_compare"}));

  EXPECT_EQ(velora_lib::ui_automation::execute("ui_click", json::object()).error(), velora_lib::ui_automation::kMessage);
  EXPECT_TRUE(velora_lib::ui_automation::handles("ui_tree"));
  EXPECT_FALSE(velora_lib::excel_app::handles("Excel_read"));
  EXPECT_EQ(velora_lib::excel_app::execute("excel_nope", json::object()).error(),
            "Неизвестный инструмент живого Excel: excel_nope");
  EXPECT_EQ(velora_lib::word_app::execute("word_nope", json::object()).error(),
            "Неизвестный инструмент живого Word: word_nope");
}

TEST(OfficeApps, OperationsGetEnglishFormulas) {
  using velora_lib::excel_app::normalize_operation;
  EXPECT_EQ(normalize_operation({{"formula", "СУММ(A1:A3)"}, {"cell", "B1"}}),
            (json{{"formula", "=SUM(A1:A3)"}, {"cell", "B1"}}));
  EXPECT_EQ(normalize_operation({{"value", "="}}), (json{{"value", "="}}));
  EXPECT_EQ(normalize_operation({{"value", 5}}), (json{{"value", 5}}));
  EXPECT_EQ(normalize_operation({{"value", "=ЕСЛИ(A1>0;1;0)"}}), (json{{"value", "=IF(A1>0,1,0)"}}));
  EXPECT_EQ(normalize_operation({{"rows", {{"=СУММ(A1;A2)", 3, "text", "="}, "=МАКС(A1)"}}}),
            (json{{"rows", {{"=SUM(A1,A2)", 3, "text", "="}, "=МАКС(A1)"}}}));
  EXPECT_EQ(normalize_operation(json::array({1})), json::array({1}));
}

}  // namespace
