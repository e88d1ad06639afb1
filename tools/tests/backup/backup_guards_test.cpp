// The guards before a change and the refusals that keep tools and shell commands off the store.

#include <algorithm>
#include <fstream>

#include "backup/backup_fixture.hpp"

using namespace backup_test;

namespace {

std::string store_text(const fs::path& store, std::size_t count, std::string_view size) {
  return "Это резервное хранилище ВЕЛОРЫ (" + store.string() + "): копии файлов, которые она перезаписала или удалила; "
         "сейчас копий: " + std::to_string(count) + ", около " + std::string(size) +
         ". Удалять, переносить и менять его файлы нельзя ни инструментами, ни командами (run_command с Remove-Item, "
         "del, rm и т. п.) — хранилище чистится само: копии старше 90 дней удаляются, а когда оно больше 2 ГБ, "
         "удаляются копии старше 7 дней. Если человек просит освободить место — скажи ему, сколько занимает хранилище "
         "и что оно освободится само. Вернуть файл из копии — restore_file_backup, список копий — list_file_backups.";
}

std::string holds_text(const std::string& folder, const fs::path& store) {
  return "Папка " + folder + " содержит резервное хранилище ВЕЛОРЫ (" + store.string() +
         ") — удалить или перенести её целиком нельзя: копии поехали бы сами в себя. Действуй с её содержимым по "
         "отдельности, не трогая хранилище; оно чистится само (копии старше 90 дней, а сверх 2 ГБ — старше 7 дней).";
}

std::string upper_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

TEST_F(BackupFixture, GuardOverwriteOnWritableReadOnlyMissingAndFolder) {
  const fs::path file = make("doc.txt", "v1");
  auto id = backup::guard_overwrite(file, "write_file");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(id->has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(slurp(files() / **id), "v1");
  auto entries = backup::read_journal(store());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (backup::Entry{**id, kNow, "write_file", file.string(), "file", 2}));

  const fs::path locked = make("locked.txt", "v1");
  fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto refused = backup::guard_overwrite(locked, "edit_file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Файл " + locked.string() +
                                 " помечен «только для чтения» — изменять его нельзя. Сохраните результат отдельной "
                                 "копией рядом или снимите защиту с файла и повторите.");
  EXPECT_TRUE(fs::exists(locked));

  fs::create_directories(user("folder"));
  for (const fs::path& p : {user("missing.txt"), user("folder")}) {
    auto none = backup::guard_overwrite(p, "write_file");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value()) << p;
  }
  EXPECT_TRUE(fs::exists(user("folder")));
  EXPECT_EQ(backup::read_journal(store()).size(), 1u);
}

TEST_F(BackupFixture, GuardsRefuseEverySpellingOfTheStore) {
  const fs::path victim = make("v.txt", "x");
  ASSERT_TRUE(backup::guard_overwrite(victim, "write_file"));  // one entry of 1 byte
  const std::string id = backup::read_journal(store())[0].id;
  fs::create_symlink(store(), user("shortcut"));
  std::string backslashed = (store() / "journal.jsonl").string();
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  const fs::path inside[] = {
      store(),
      store() / "files" / id,
      fs::path(upper_ascii(store().string())) / "JOURNAL.JSONL",
      home.data_root() / "chats" / ".." / "backups" / "journal.jsonl",
      user("shortcut") / "journal.jsonl",
      fs::path(backslashed),
  };
  const std::string expected = store_text(store(), 1, "1 КБ");
  backup::ReplaceGuard batched("extract_archive");  // one for all: its kept folders must not blind it
  for (const fs::path& p : inside) {
    auto many = batched(p);
    ASSERT_FALSE(many) << p;
    EXPECT_EQ(many.error(), expected) << p;
    auto overwrite = backup::guard_overwrite(p, "write_file");
    ASSERT_FALSE(overwrite) << p;
    EXPECT_EQ(overwrite.error(), expected) << p;
    auto copy = backup::guard_copy(p, "word_save");
    ASSERT_FALSE(copy) << p;
    EXPECT_EQ(copy.error(), expected) << p;
    EXPECT_EQ(backup::refuse_store_target(p), expected) << p;
    EXPECT_EQ(backup::refuse_store_source(p), expected) << p;
  }
  EXPECT_TRUE(fs::exists(files() / id));
  EXPECT_EQ(backup::read_journal(store()).size(), 1u);

  // A folder holding the store cannot be moved or deleted; a sibling of the store can.
  EXPECT_EQ(backup::refuse_store_source(home.data_root()), holds_text(home.data_root().string(), store()));
  EXPECT_EQ(backup::refuse_store_source(home.path()), holds_text(home.path().string(), store()));
  EXPECT_EQ(backup::refuse_store_source(home.data_root() / "chats"), std::nullopt);
  EXPECT_EQ(backup::refuse_store_source(home.data_root() / "backups-old"), std::nullopt);
  EXPECT_EQ(backup::refuse_store_target(home.data_root()), std::nullopt);
  EXPECT_EQ(backup::refuse_store_target(user("new.txt")), std::nullopt);
}

TEST_F(BackupFixture, GuardCopyLeavesTheFileInPlace) {
  const fs::path file = make("book.xlsx", std::string(3000, 'q'));
  auto id = backup::guard_copy(file, "excel_save");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(id->has_value());
  EXPECT_EQ(slurp(file), std::string(3000, 'q'));
  EXPECT_EQ(slurp(files() / **id), std::string(3000, 'q'));
  EXPECT_EQ(backup::read_journal(store()),
            (std::vector<backup::Entry>{{**id, kNow, "excel_save", file.string(), "file", 3000}}));
  auto none = backup::guard_copy(user("absent.xlsx"), "excel_save");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(backup::store_refusal(store()), store_text(store(), 1, "3 КБ"));
}

// Saving over a symbolic link replaces the link with a file; undoing it must give the link back,
// pointing where it did, with its target untouched.
TEST_F(BackupFixture, GuardCopyOfALinkKeepsTheLinkAndUndoRecreatesIt) {
  const fs::path target = make("real.pdf", "the target's own bytes");
  const fs::path link = user("link.pdf");
  fs::create_symlink(target, link);
  auto id = backup::guard_copy(link, "convert_document");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(id->has_value());
  EXPECT_TRUE(fs::is_symlink(files() / **id));
  fs::remove(link);
  std::ofstream(link) << "the new result";

  auto restored = backup::restore_backup({{"backup_id", **id}, {"path", link.string()}});
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), target);
  EXPECT_EQ(slurp(target), "the target's own bytes");
}

TEST_F(BackupFixture, StoreRefusalSizeText) {
  fs::create_directories(store());
  struct Case {
    std::vector<std::uint64_t> sizes;
    const char* text;
  } cases[] = {
      {{}, "0 КБ"},
      {{3000}, "3 КБ"},
      {{1'048'575}, "1024 КБ"},
      {{1'048'576, 1}, "2 МБ"},
      {{1'073'741'824}, "1,0 ГБ"},
      {{805'306'368, 805'306'368}, "1,5 ГБ"},
  };
  for (const auto& c : cases) {
    std::vector<backup::Entry> entries;
    for (auto s : c.sizes) entries.push_back({"id" + std::to_string(entries.size()), 1, "o", "/p", "file", s});
    ASSERT_TRUE(backup::write_journal(store(), entries));
    EXPECT_EQ(backup::store_refusal(store()), store_text(store(), c.sizes.size(), c.text)) << c.text;
  }
}

TEST_F(BackupFixture, ShellCommandsNamingTheStore) {
  fs::create_directories(store());
  ASSERT_TRUE(backup::write_journal(store(), {{"a", 1, "o", "/p", "file", 10}, {"b", 1, "o", "/p", "file", 20}}));
  const std::string refusal = store_text(store(), 2, "1 КБ");
  const std::string home_text = home.path().string();
  const std::string refused[] = {
      "rm -rf ~/.velora/backups",
      "/usr/bin/RM ~/.velora/backups",
      "/usr/bin/RM.EXE ~/.velora/backups",
      "ls ~/.velora/backups; rm notes.txt",
      "cat ~/.velora/backups/journal.jsonl; rm notes.txt",
      "Remove-Item C:\\Users\\user\\.velora\\backups",
      "python3 -c \"import shutil; shutil.rmtree('" + home_text + "/.velora/backups/files')\"",
      "find " + store().string() + " -type f | xargs rm",
      "mv \"" + store().string() + "\" /tmp/elsewhere",
  };
  for (const std::string& command : refused) EXPECT_EQ(backup::refuse_store_command(command), refusal) << command;

  const std::string passing[] = {
      "ls ~/.velora/backups",
      "cat ~/.velora/backups/journal.jsonl",
      "du -sh ~/.velora/backups",
      "python3 -c \"import shutil; shutil.rmtree('/tmp/scratch')\"",
      "rm notes.txt",
      "rm -rf ~/.velora/chats",
      "rm -rf ~/Downloads/old; ls ~",
      "mv ~/a.txt ~/b.txt",
      "cp -r ~/.velora ~/velora-copy",
      "mv notes.txt ~/",
      "mv ~/Downloads/a.txt ~",
  };
  for (const std::string& command : passing) {
    EXPECT_EQ(backup::refuse_store_command(command), std::nullopt) << command;
  }
}

TEST_F(BackupFixture, ShellCommandsRemovingAFolderThatHoldsTheStore) {
  const std::string data_root = home.data_root().string();
  const std::string home_text = home.path().string();
  struct Case {
    std::string command;
    std::string folder;
  } cases[] = {
      {"rm -rf ~/.velora", data_root},
      {"rm -rf ~/.velora/", data_root},
      {"rm -rf $HOME/.velora/*", data_root},
      {"rm -rf ~", home_text},
      {"cd ~ && rm -rf .velora", ".velora"},
      {"mv " + data_root + " /tmp/old-data", data_root},
      {"rm -rf /", "/"},
      {"mv ~/.velora ~/old", data_root},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backup::refuse_store_command(c.command), holds_text(c.folder, store())) << c.command;
  }
}

TEST_F(BackupFixture, FolderHoldingTheStoreIsNamedAsSpelledOnDisk) {
  // Commands are matched lower-cased; the refusal must still name the real folder.
  const fs::path mixed = home.path() / "Mixed Case Home";
  fs::create_directories(mixed);
  const std::string old_home = std::getenv("HOME");
  ::setenv("HOME", mixed.c_str(), 1);
  const fs::path mixed_store = mixed / ".velora" / "backups";
  fs::create_directories(mixed_store);
  const auto refusal = backup::refuse_store_command("rm -rf ~");
  ::setenv("HOME", old_home.c_str(), 1);
  EXPECT_EQ(refusal, holds_text(mixed.string(), mixed_store));
}

// The guard of many writes keeps a folder's real path: a folder swapped for a link into the store
// between two writes, or a link at the end, is still seen; a file outside is kept as guard_replace
// keeps it.
TEST_F(BackupFixture, ReplaceGuardSeesAFolderSwappedForALinkToTheStore) {
  backup::ReplaceGuard guard("extract_archive");
  const fs::path file = make("dir/a.txt", "old");
  auto kept = guard(file);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ(slurp(files() / **kept), "old");
  EXPECT_EQ(slurp(file), "old");  // backed up where it stands, as guard_replace does
  auto fresh = guard(user("dir/new.txt"));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->has_value());

  fs::rename(user("dir"), user("dir-away"));
  fs::create_symlink(store(), user("dir"));
  const std::string expected = store_text(store(), 1, "1 КБ");
  for (const char* name : {"journal.jsonl", "new.txt"}) {
    auto refused = guard(user("dir") / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), expected);
  }
  fs::create_symlink(store() / "journal.jsonl", user("dir-away/link.jsonl"));
  auto through_link = guard(user("dir-away/link.jsonl"));
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), expected);
  EXPECT_EQ(backup::read_journal(store()).size(), 1u);
}
