// The desktop's own file dialogs in the real program under Xvfb: the page asks for each kind, the
// dialog appears with its title, and synthetic keys from xdotool answer it. A typed path and Return
// resolve with that path; Escape resolves with null (save, folder) or [] (files).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "velora_testing/app_test.hpp"

using namespace velora_testing::shell_driver;
using velora_testing::AppOptions;
using velora_testing::AppSession;

namespace {

namespace fs = std::filesystem;

// xdotool with these arguments: its output, "" when it failed.
std::string xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return velora_testing::run_output(args).value_or("");
}

class DialogsE2E : public ::testing::Test {
 protected:
  static inline std::unique_ptr<AppSession> app;
  static inline Driver* driver = nullptr;
  static inline std::string skip_reason;
  static inline double next_id = 4e12 + 500;
  static inline std::string open_dialog;

  static void SetUpTestSuite() {
    app = std::make_unique<AppSession>(AppOptions{.suite = "dialogs", .backend = false, .keyring = false, .tools = {"xdotool"}});
    skip_reason = app->start({}, false);
    if (!skip_reason.empty()) return;
    driver = &app->driver();
    if (!driver->wait_page(30s)) skip_reason = "the main page did not load";
    // The launch is decided at start (by the main page, or by the watchdog after 12 s), and the
    // main window is then shown and focused: let that happen before any dialog opens, so it cannot
    // take the keys meant for one.
    Driver::wait_for([] { return app->ipc("launch_probe")["value"]["launch_decided"] == true; }, 20s);
    std::this_thread::sleep_for(500ms);
  }
  static void TearDownTestSuite() {
    app.reset();
  }
  void SetUp() override { VELORA_E2E_REQUIRE_STARTED(skip_reason); }

  // Sets the interface language, then posts a command without waiting (the dialog blocks its
  // answer) and returns its id. The dialog's title follows the language of that moment.
  static double post(const std::string& cmd, const json& args, const std::string& locale = "ru") {
    auto set = driver->ipc({{"id", next_id++}, {"cmd", "set_ui_locale"}, {"args", {{"locale", locale}}}});
    EXPECT_EQ(set["ok"], true) << set.dump();
    const double id = next_id++;
    json msg = {{"id", id}, {"cmd", cmd}, {"args", args}};
    driver->script("window.webkit.messageHandlers.velora.postMessage(" + msg.dump() + "); return 1;");
    return id;
  }

  static json answer(double id, std::chrono::milliseconds limit = 15s) {
    json a;
    Driver::wait_for(
        [&] {
          a = driver->script("return window.__E2E__.answers[" + json(id).dump() + "] || null");
          return !a.is_null();
        },
        limit);
    return a;
  }

  // The dialog's window, found by its title; focused so that synthetic keys reach it.
  static std::string dialog(const std::string& title) {
    std::string id;
    Driver::wait_for(
        [&] {
          auto out = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
          id = out.substr(0, out.find('\n'));
          return !id.empty();
        },
        15s);
    if (!id.empty()) {
      std::this_thread::sleep_for(1500ms);  // mapped, drawn and listing its folder before keys arrive
      xdotool({"windowfocus", id});
      std::this_thread::sleep_for(300ms);
    }
    open_dialog = id;
    return id;
  }

  // Keys go to the open dialog, focused again first: the launch watchdog may show and focus the
  // main window while a dialog is open.
  static void keys(const std::vector<std::string>& xdotool_args) {
    if (!open_dialog.empty()) xdotool({"windowfocus", open_dialog});
    xdotool(xdotool_args);
    std::this_thread::sleep_for(200ms);
  }

  // Types a path into the dialog's location entry and confirms it; typed again when the dialog
  // lost the focus on the way.
  // A save panel's name entry has the focus already; the choosers open their location entry first.
  static void type_path_and_return(const std::string& path, bool open_location = true) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (open_location) keys({"key", "--clearmodifiers", "ctrl+l"});
      keys({"key", "--clearmodifiers", "ctrl+a"});
      xdotool({"type", "--delay", "20", path});
      std::this_thread::sleep_for(800ms);  // let the entry's completion settle
      if (xdotool({"getwindowfocus"}).find(open_dialog) == 0) break;
    }
    keys({"key", "Return"});
  }

  // The answer to a typed path. The entry's completion can take a Return (closing its popup, or
  // opening a folder it completed to "name/" before the folder itself is chosen); further Returns
  // then confirm.
  static json typed_answer(double id) {
    json a = answer(id, 4s);
    for (int i = 0; i < 3 && a.is_null(); ++i) {
      keys({"key", "Return"});
      a = answer(id, 4s);
    }
    return a;
  }
};

TEST_F(DialogsE2E, SavePanel) {
  const auto target = app->home() / "saved-by-user.txt";
  double id = post("select_save_file", {{"defaultName", "report.txt"}, {"extension", "txt"}});
  ASSERT_NE(dialog("Куда сохранить файл"), "") << "no save dialog";
  type_path_and_return(target.string(), false);
  EXPECT_EQ(typed_answer(id), json({{"ok", true}, {"value", target.string()}}));

  id = post("select_save_file", {{"defaultName", "report.txt"}, {"extension", nullptr}}, "en");
  ASSERT_NE(dialog("Where to save the file"), "");
  keys({"key", "Escape"});
  EXPECT_EQ(answer(id), json({{"ok", true}, {"value", nullptr}}));
}

TEST_F(DialogsE2E, FolderChooser) {
  const auto folder = app->home() / "chosen-folder";
  fs::create_directories(folder);
  double id = post("select_directory", {{"defaultPath", app->home().string()}});
  ASSERT_NE(dialog("Выберите рабочую папку"), "") << "no folder dialog";
  type_path_and_return(folder.string());
  EXPECT_EQ(typed_answer(id), json({{"ok", true}, {"value", folder.string()}}));

  id = post("select_attachment_directory", {{"defaultPath", nullptr}});
  ASSERT_NE(dialog("Выберите папку"), "");
  keys({"key", "Escape"});
  EXPECT_EQ(answer(id), json({{"ok", true}, {"value", nullptr}}));
}

TEST_F(DialogsE2E, FilesChooser) {
  const auto file = app->home() / "picked.txt";
  std::ofstream(file) << "x";
  double id = post("select_attachment_files", {{"defaultPath", app->home().string()}});
  ASSERT_NE(dialog("Выберите файлы или фото"), "") << "no files dialog";
  type_path_and_return(file.string());
  EXPECT_EQ(typed_answer(id), json({{"ok", true}, {"value", json::array({file.string()})}}));

  id = post("select_attachment_files", {{"defaultPath", nullptr}}, "en");
  ASSERT_NE(dialog("Choose files or photos"), "");
  keys({"key", "Escape"});
  EXPECT_EQ(answer(id), json({{"ok", true}, {"value", json::array()}}));
}

}  // namespace
