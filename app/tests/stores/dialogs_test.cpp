// The dialog commands headless, through the shell's dialog seam: the title in the language of the
// moment, the suggested name, the filter named by the upper-cased extension, the starting folder
// only when it is a folder, answers with invalid UTF-8 repaired, and cancels.

#include <gtest/gtest.h>

#include <filesystem>

#include "velora_lib/attachments.hpp"
#include "velora_lib/commands.hpp"
#include "velora_lib/i18n.hpp"
#include "velora_platform/shell.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using velora_platform::FileDialog;
using velora_platform::Shell;

struct Seam {
  std::vector<FileDialog> seen;
  std::vector<std::string> answer;
  Seam() {
    Shell::set_file_dialog_runner([this](const FileDialog& d) -> velora_platform::FileDialogResult {
      seen.push_back(d);
      return answer;
    });
  }
  ~Seam() {
    Shell::set_file_dialog_runner(nullptr);
    velora_lib::i18n::set_ui_locale("ru");
  }
};

TEST(Dialogs, SaveFileTitleNameAndFilter) {
  velora_testing::TempHome home;
  Seam seam;
  velora_lib::i18n::set_ui_locale("ru");
  seam.answer = {"/tmp/out.xlsx"};
  EXPECT_EQ(velora_lib::commands::select_save_file("Отчёт.xlsx", "xlsx").value(), std::optional<std::string>("/tmp/out.xlsx"));
  velora_lib::i18n::set_ui_locale("en");  // a change just before the next dialog
  seam.answer = {};
  EXPECT_EQ(velora_lib::commands::select_save_file("a", std::string("")).value(), std::nullopt);
  EXPECT_EQ(velora_lib::commands::select_save_file("b", std::nullopt).value(), std::nullopt);
  EXPECT_TRUE(velora_lib::commands::select_save_file("c", "straße").has_value());
  ASSERT_EQ(seam.seen.size(), 4u);
  EXPECT_EQ(seam.seen[0].kind, FileDialog::Kind::Save);
  EXPECT_EQ(seam.seen[0].title, "Куда сохранить файл");
  EXPECT_EQ(seam.seen[0].suggested_name, "Отчёт.xlsx");
  ASSERT_TRUE(seam.seen[0].filter);
  EXPECT_EQ(seam.seen[0].filter->name, "XLSX");
  EXPECT_EQ(seam.seen[0].filter->extensions, std::vector<std::string>{"xlsx"});
  // The panel opens among the user's files: home here, as the temporary home has no documents folder.
  EXPECT_EQ(seam.seen[0].start_folder, std::optional<std::string>(home.path().string()));
  EXPECT_EQ(seam.seen[1].title, "Where to save the file");
  EXPECT_FALSE(seam.seen[1].filter);
  EXPECT_FALSE(seam.seen[2].filter);
  EXPECT_EQ(seam.seen[3].filter->name, "STRASSE");  // full Unicode upper-casing
  EXPECT_EQ(seam.seen[3].filter->extensions, std::vector<std::string>{"straße"});
}

TEST(Dialogs, SaveFileStartsInTheDocumentsFolder) {
  velora_testing::TempHome home;
  Seam seam;
  fs::create_directories(home.path() / ".config");
  fs::create_directories(home.path() / "Документы");
  velora_testing::spit(home.path() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Документы\"\n");
  EXPECT_EQ(velora_lib::commands::select_save_file("Мои финансы — декабрь 2026.xlsx", "xlsx").value(), std::nullopt);
  ASSERT_EQ(seam.seen.size(), 1u);
  EXPECT_EQ(seam.seen[0].start_folder, std::optional<std::string>((home.path() / "Документы").string()));
}

TEST(Dialogs, APageTitleNamesWhatTheDialogIsFor) {
  velora_testing::TempHome home;
  Seam seam;
  velora_lib::i18n::set_ui_locale("ru");
  EXPECT_EQ(velora_lib::commands::select_directory(std::nullopt, "Куда выгрузить заметки").value(), std::nullopt);
  EXPECT_EQ(velora_lib::commands::select_directory(std::nullopt, "  ").value(), std::nullopt);
  EXPECT_EQ(velora_lib::attachments::select_attachment_files(std::nullopt, "Выберите чек или выписку").value(), std::vector<std::string>{});
  EXPECT_EQ(velora_lib::attachments::select_attachment_files(std::nullopt, std::string(300, 'x')).value(), std::vector<std::string>{});
  ASSERT_EQ(seam.seen.size(), 4u);
  EXPECT_EQ(seam.seen[0].title, "Куда выгрузить заметки");
  EXPECT_EQ(seam.seen[1].title, "Выберите рабочую папку");  // a blank title is none
  EXPECT_EQ(seam.seen[2].title, "Выберите чек или выписку");
  EXPECT_EQ(seam.seen[3].title, std::string(120, 'x'));
}

TEST(Dialogs, FoldersAndFilesStartOnlyInAFolder) {
  velora_testing::TempHome home;
  Seam seam;
  const auto folder = home.path() / "work";
  fs::create_directories(folder);
  velora_testing::spit(home.path() / "file.txt", "x");
  fs::create_directory_symlink(folder, home.path() / "link");
  fs::create_directories(home.path() / "old\xC0");
  const std::optional<std::string> starts[] = {folder.string(), (home.path() / "file.txt").string(),
                                               (home.path() / "nowhere").string(), std::nullopt,
                                               (home.path() / "link").string(), (home.path() / "old\\xC0").string()};
  // A folder named in its shown form starts the dialog in the folder it stands for.
  const std::optional<std::string> expected[] = {folder.string(), std::nullopt, std::nullopt, std::nullopt,
                                                 (home.path() / "link").string(), (home.path() / "old\xC0").string()};
  seam.answer = {"/home/u/bad\xff-name"};
  for (const auto& s : starts) {
    // The chosen folder as the listing names it, so it reaches that folder as the working folder.
    EXPECT_EQ(velora_lib::commands::select_directory(s).value(), std::optional<std::string>("/home/u/bad\\xFF-name"));
  }
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    EXPECT_EQ(seam.seen[i].kind, FileDialog::Kind::Folder);
    EXPECT_EQ(seam.seen[i].title, "Выберите рабочую папку");
    EXPECT_EQ(seam.seen[i].start_folder, expected[i]) << i;
  }

  seam.seen.clear();
  seam.answer = {"/a/one.png", "/a/two\xfe.png"};
  EXPECT_EQ(velora_lib::attachments::select_attachment_files(folder.string()).value(),
            (std::vector<std::string>{"/a/one.png", "/a/two\\xFE.png"}));
  velora_lib::i18n::set_ui_locale("en");
  seam.answer = {};
  EXPECT_EQ(velora_lib::attachments::select_attachment_files(std::nullopt).value(), std::vector<std::string>{});
  EXPECT_EQ(velora_lib::attachments::select_attachment_directory((home.path() / "file.txt").string()).value(),
            std::nullopt);
  ASSERT_EQ(seam.seen.size(), 3u);
  EXPECT_EQ(seam.seen[0].kind, FileDialog::Kind::Files);
  EXPECT_EQ(seam.seen[0].title, "Выберите файлы или фото");
  EXPECT_EQ(seam.seen[0].start_folder, std::optional<std::string>(folder.string()));
  EXPECT_FALSE(seam.seen[0].filter);
  EXPECT_EQ(seam.seen[1].title, "Choose files or photos");
  EXPECT_EQ(seam.seen[2].kind, FileDialog::Kind::Folder);
  EXPECT_EQ(seam.seen[2].title, "Choose a folder");
  EXPECT_EQ(seam.seen[2].start_folder, std::nullopt);
}

TEST(Dialogs, WithoutAShellTheCallFailsWithItsText) {
  auto r = velora_lib::commands::select_directory(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the window shell is not running");
}

}  // namespace
