// The program installer with stand-in apt-get and pkexec first on PATH: what they were asked, how
// the answer is judged (by finding the program afterwards, whatever the exit code), the texts when
// nothing can install, and a cancel that kills the installer's whole group. Program lookup and the
// needs-program and confirmation answers of convert_file run with the lookup's folders replaced.

#include <signal.h>
#include <sys/prctl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "velora_lib/convert_file.hpp"
#include "velora_lib/programs.hpp"
#include "velora_testing/process_group.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/cancel.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace programs = velora_lib::programs;

namespace {

using Clock = std::chrono::steady_clock;

using velora_testing::group_alive;

class Installer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void SetUp() override {
    bin = home.path() / "bin";
    fs::create_directories(bin);
    if (const char* p = std::getenv("PATH")) old_path = p;
    ::setenv("PATH", bin.c_str(), 1);
    programs::testing::set_fixed_folders(std::vector<fs::path>{});
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    programs::testing::set_fixed_folders(std::nullopt);
    programs::testing::set_root(std::nullopt);
  }
  // A stand-in script in the PATH folder; only the shell's builtins and absolute paths inside.
  void script(const std::string& name, const std::string& body) {
    velora_testing::spit(bin / name, "#!/bin/sh\n" + body);
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // The "installed" program appears when the stand-in writes it.
  std::string installs(const std::string& program) {
    return "printf '#!/bin/sh\\n' > '" + (bin / program).string() + "'; /bin/chmod 755 '" + (bin / program).string() +
           "'\n";
  }
  std::string record() { return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (home.path() / "argv").string() + "'\n"; }
  std::string argv() { return velora_testing::slurp(home.path() / "argv"); }

  velora_testing::TempHome home;
  fs::path bin;
  std::string old_path;
};

TEST_F(Installer, AptAsRootAndPkexecOtherwise) {
  programs::testing::set_root(true);
  script("apt-get", record() + installs("pandoc") + "exit 1\n");  // fails, but the program is there
  auto as_root = programs::install_program(json{{"id", " Pandoc "}}, nullptr);
  ASSERT_TRUE(as_root) << as_root.error();
  EXPECT_EQ((*as_root)["id"], "pandoc");
  EXPECT_EQ((*as_root)["already_installed"], false);
  EXPECT_EQ((*as_root)["path"], (bin / "pandoc").string());
  EXPECT_EQ(argv(), "install\n-y\n--no-install-recommends\npandoc\n");

  // Found now: nothing is run again.
  fs::remove(home.path() / "argv");
  auto again = programs::install_program(json{{"id", "pandoc"}}, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["already_installed"], true);
  EXPECT_EQ((*again)["note"], "Pandoc уже стоит — ставить не нужно; convert_file найдёт её сам.");
  EXPECT_FALSE(fs::exists(home.path() / "argv"));

  programs::testing::set_root(false);
  script("pkexec", record() + installs("soffice"));
  auto office = programs::install_program(json{{"id", "libreoffice"}}, nullptr);
  ASSERT_TRUE(office) << office.error();
  EXPECT_EQ((*office)["uac_asked"], true);
  EXPECT_EQ((*office)["admin"], true);
  // One elevated run of the install script, so the password is asked once.
  EXPECT_TRUE(argv().starts_with("env\nDEBIAN_FRONTEND=noninteractive\n/bin/sh\n-c\n")) << argv();
  EXPECT_TRUE(argv().ends_with("\nvelora-install\n/usr/bin/apt-get\nlibreoffice-writer-nogui\nlibreoffice-calc-nogui\n"
                               "libreoffice-impress-nogui\n"))
      << argv();
}

TEST_F(Installer, StaleListsAreRefreshedOnceAndPkexecsOwnEndsAreToldApart) {
  programs::testing::set_root(true);
  // A fresh machine: the lists know nothing until they are refreshed.
  const fs::path log = home.path() / "apt.log";
  script("apt-get", "echo \"$1\" >> '" + log.string() + "'\n[ \"$1\" = update ] && exit 0\n"
                    "if /bin/grep -q update '" + log.string() + "'; then " + installs("pandoc") + "exit 0; fi\n"
                    "echo 'E: Unable to locate package pandoc' >&2\nexit 100\n");
  auto fresh = programs::install_program(json{{"id", "pandoc"}}, nullptr);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(velora_testing::slurp(log), "install\nupdate\ninstall\n");

  programs::testing::set_root(false);
  struct Case {
    int code;
    std::string error;
  } cases[] = {
      {126, "FFmpeg не поставилась: окно с паролем администратора закрыли без ввода. Спроси человека, ставить ли "
            "программу, и если да — повтори install_program и попроси ввести пароль"},
      {127, "FFmpeg не поставилась: система не дала прав администратора (пароль не принят или нет агента, который "
            "спросит пароль). Попроси человека выполнить в терминале: sudo apt-get install ffmpeg — и потом повтори "
            "задачу"},
  };
  for (const auto& c : cases) {
    script("pkexec", "echo 'Error executing command as another user: Not authorized' >&2\nexit " +
                         std::to_string(c.code) + "\n");
    auto r = programs::install_program(json{{"id", "ffmpeg"}}, nullptr);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(Installer, FailuresAndTexts) {
  programs::testing::set_root(true);
  script("apt-get", "[ \"$1\" = update ] && exit 0\necho 'E: Unable to locate package ffmpeg' >&2\nexit 0\n");
  auto zero = programs::install_program(json{{"id", "ffmpeg"}}, nullptr);
  EXPECT_EQ(zero.error(),
            "FFmpeg не поставилась (код 0). Вывод apt-get: E: Unable to locate package ffmpeg Страница загрузки: "
            "https://ffmpeg.org/download.html");
  script("apt-get", "exit 1\n");
  EXPECT_EQ(programs::install_program(json{{"id", "ffmpeg"}}, nullptr).error(),
            "FFmpeg не поставилась (код 1). Страница загрузки: https://ffmpeg.org/download.html");
  EXPECT_EQ(programs::install_program(json{{"id", "7-zip"}}, nullptr).error(),
            "Нет такой программы в каталоге: 7-zip. Есть: ffmpeg, poppler, pandoc, imagemagick, 7zip, libreoffice, "
            "calibre, djvulibre, unar");
  programs::testing::set_root(false);
  EXPECT_EQ(programs::install_program(json{{"id", "calibre"}}, nullptr).error(),
            "Поставить Calibre нечем: нужны права администратора, а pkexec на этом компьютере нет. Попроси человека "
            "выполнить в терминале: sudo apt-get install calibre — и потом повтори задачу. Страница загрузки: "
            "https://calibre-ebook.com/download_linux");
  EXPECT_TRUE(programs::install_program(json{{"id", 5}}, nullptr).error().starts_with("Нужен строковый аргумент id"));
}

TEST_F(Installer, AStopOrTheLimitEndsTheWaitButTheInstallRunsToItsEnd) {
  programs::testing::set_root(true);
  const fs::path pid_file = home.path() / "pid";
  // apt-get killed mid-install could leave dpkg's work half done: it is left to finish.
  script("apt-get", "echo $$ > '" + pid_file.string() + "'\n/bin/sleep 2\n" + installs("ddjvu"));
  struct Case {
    bool stop;
    std::string error;
  } cases[] = {
      {true, "Выполнение остановлено пользователем. Установка DjVuLibre уже идёт и закончится сама: прерывать apt "
             "посреди установки нельзя — это может испортить пакеты системы"},
      {false, "DjVuLibre ставится дольше 0 с. Установка идёт дальше сама; позже вызови install_program ещё раз — он "
              "скажет, встала ли программа"},
  };
  for (const auto& c : cases) {
    fs::remove(pid_file);
    fs::remove(bin / "ddjvu");
    programs::testing::set_install_limit(c.stop ? std::nullopt : std::optional<double>(0.3));
    velora_tools::cancel::CancelState state;
    auto guard = state.register_call("install");
    std::optional<std::expected<json, std::string>> answer;
    std::thread call([&] { answer = programs::install_program(json{{"id", "djvulibre"}}, guard); });
    pid_t pid = 0;
    for (auto until = Clock::now() + 20s; Clock::now() < until && pid == 0; std::this_thread::sleep_for(5ms)) {
      std::ifstream in(pid_file);
      in >> pid;
    }
    ASSERT_GT(pid, 0);
    if (c.stop) state.cancel("install");
    call.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), c.error);
    EXPECT_EQ(::kill(pid, 0), 0) << "the install was cut short";
    for (auto until = Clock::now() + 30s; Clock::now() < until && !fs::exists(bin / "ddjvu");) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(bin / "ddjvu"));
  }
  programs::testing::set_install_limit(std::nullopt);
}

TEST_F(Installer, LookupCacheAndItsFolders) {
  fs::create_directory(bin / "pdftoppm");  // a folder by the name is skipped
  fs::path other = home.path() / "other";
  fs::create_directories(other);
  ::setenv("PATH", (bin.string() + ":" + other.string()).c_str(), 1);
  velora_testing::spit(other / "pdftoppm", "");
  EXPECT_EQ(programs::locate("PDFTOPPM"), (other / "pdftoppm").string());
  // Deleted: searched again and not found.
  fs::remove(other / "pdftoppm");
  EXPECT_EQ(programs::locate("pdftoppm"), std::nullopt);
  // A dangling link counts as found; "magick" falls back to convert; "msedge" to Chromium.
  fs::create_symlink(home.path() / "nowhere", other / "pandoc");
  EXPECT_EQ(programs::locate("pandoc"), (other / "pandoc").string());
  velora_testing::spit(other / "convert", "");
  EXPECT_EQ(programs::locate("magick"), (other / "convert").string());
  velora_testing::spit(other / "chromium-headless-shell", "");
  EXPECT_EQ(programs::locate("msedge"), (other / "chromium-headless-shell").string());
}

TEST_F(Installer, ConvertFileAsksForProgramsAndConfirmation) {
  namespace cf = velora_lib::convert_file;
  fs::path photos = home.path() / "Фото";
  fs::create_directories(photos);
  for (int i = 0; i < 21; ++i) velora_testing::spit(photos / ("p" + std::to_string(i) + ".heic"), "x");
  // Nothing installed: the first entry names the program to install.
  auto needs = cf::convert_file(json{{"path", (photos / "p0.heic").string()}, {"format", "jpg"}}, nullptr);
  ASSERT_TRUE(needs) << needs.error();
  EXPECT_EQ(needs->data["needs_program"]["id"], "imagemagick");
  EXPECT_EQ(needs->data["done"], false);
  EXPECT_TRUE(needs->paths.empty());

  struct Case {
    json confirm;
    bool asks;
  } cases[] = {{nullptr, true}, {20, true}, {21.0, true}, {21, false}, {-1, false}};
  for (const auto& c : cases) {
    // Given with a trailing "/", the folder keeps its name in the question.
    json args = {{"path", photos.string() + "/"}, {"format", "jpg"}};
    if (!c.confirm.is_null()) args["confirm_count"] = c.confirm;
    auto r = cf::convert_file(args, nullptr);
    ASSERT_TRUE(r) << r.error();
    if (c.asks) {
      EXPECT_EQ(r->data["needs_confirmation"]["count"], 21) << c.confirm;
      EXPECT_TRUE(r->data["message"].get<std::string>().starts_with("В «Фото» 21 файл для перевода в JPG."));
    } else {
      EXPECT_EQ(r->data["needs_program"]["id"], "imagemagick") << c.confirm;
    }
  }
  // Merging 21 pictures needs no confirmation.
  auto merge = cf::convert_file(json{{"path", photos.string()}, {"action", "merge"}}, nullptr);
  ASSERT_TRUE(merge);
  EXPECT_FALSE(merge->data.contains("needs_confirmation"));
  // A folder with neither 7z nor bsdtar: install 7-Zip.
  auto pack = cf::convert_file(json{{"path", photos.string()}, {"format", "7z"}}, nullptr);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->data["needs_program"]["id"], "7zip");
}

TEST_F(Installer, AnOutputFolderSwappedForALinkMidBatchGetsNothingOutside) {
  // A stand-in ImageMagick that, on its first run, moves the output folder away and puts a link to
  // another folder in its place, then writes its result where it was told.
  const fs::path out = home.path() / "out";
  const fs::path outside = home.path() / "outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  script("convert", "for a; do last=\"$a\"; done\ncase \"$last\" in *:/*) last=\"${last#*:}\";; esac\n"
                    "if [ ! -e '" + (home.path() / "swapped").string() + "' ]; then : > '" +
                    (home.path() / "swapped").string() + "'; /bin/mv '" + out.string() + "' '" + out.string() +
                    "-moved'; /bin/ln -s '" + outside.string() + "' '" + out.string() + "'; fi\n"
                    "printf picture > \"$last\"\n");
  json paths = json::array();
  for (int i = 0; i < 5; ++i) {
    velora_testing::spit(home.path() / ("p" + std::to_string(i) + ".png"), "x");
    paths.push_back((home.path() / ("p" + std::to_string(i) + ".png")).string());
  }
  auto r = velora_lib::convert_file::convert_file(json{{"paths", paths}, {"format", "jpg"}, {"output", out.string()}},
                                                  nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->data["count"], 5);
  EXPECT_TRUE(fs::is_empty(outside));
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(home.path() / "out-moved")) {
    EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
    ++kept;
  }
  EXPECT_EQ(kept, 5u);
}

TEST_F(Installer, FolderPackedWithBsdtarWhenSevenZipIsMissing) {
  if (!fs::exists("/usr/bin/bsdtar")) GTEST_SKIP() << "bsdtar is not installed (scripts/bootstrap installs libarchive-tools)";
  fs::create_symlink("/usr/bin/bsdtar", bin / "bsdtar");
  const fs::path folder = home.path() / "-папка";
  fs::create_directories(folder / "sub");
  velora_testing::spit(folder / "a.txt", "a");
  velora_testing::spit(folder / "sub" / "b.txt", "b");
  velora_testing::spit(home.path() / "-папка.7z", "taken");
  auto r = velora_lib::convert_file::convert_file(json{{"path", folder.string()}, {"format", "7z"}}, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->data["engine"], "bsdtar");
  EXPECT_EQ(r->data["files"][0]["files_inside"], 2);
  EXPECT_EQ(r->paths, (std::vector<std::string>{(home.path() / "-папка (2).7z").string()}));
  EXPECT_EQ(velora_testing::slurp(home.path() / "-папка.7z"), "taken");
  EXPECT_EQ(r->data["summary"][0], "папка -папка (2 файла) → -папка (2).7z (" +
                                       r->data["files"][0]["size_text"].get<std::string>() + ")");
  std::string listing;
  std::FILE* p = ::popen(("/usr/bin/bsdtar -tf '" + r->paths[0] + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) listing += buf;
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_NE(listing.find("-папка/sub/b.txt"), std::string::npos) << listing;

  // Packed into itself: the archive being written is neither packed nor counted.
  auto into = velora_lib::convert_file::convert_file(
      json{{"path", (folder / "").string()}, {"format", "7z"}, {"output", folder.string()}}, nullptr);
  ASSERT_TRUE(into) << into.error();
  EXPECT_EQ(into->data["files"][0]["files_inside"], 2);
  EXPECT_EQ(into->paths, (std::vector<std::string>{(folder / "-папка.7z").string()}));
  listing.clear();
  p = ::popen(("/usr/bin/bsdtar -tf '" + into->paths[0] + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  while (std::fgets(buf, sizeof buf, p)) listing += buf;
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(listing.find(".velora-convert-"), std::string::npos) << listing;
}

}  // namespace
