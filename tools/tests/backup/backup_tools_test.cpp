// The agent tools delete_file, list_file_backups and restore_file_backup.

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "backup/backup_fixture.hpp"
#include "runtime/stop_at_look.hpp"
#include "velora_base/text.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/dispatch.hpp"

using namespace backup_test;
using nlohmann::json;

namespace {

std::vector<std::string> listed_ids(const json& result) {
  std::vector<std::string> ids;
  for (const auto& b : result.at("backups")) ids.push_back(b.at("backup_id").get<std::string>());
  return ids;
}

}  // namespace

TEST_F(BackupFixture, DeleteFileMovesFilesAndFoldersIntoTheStore) {
  const fs::path file = make("notes.txt", "abc");
  auto result = backup::delete_file({{"path", file.string()}});
  ASSERT_TRUE(result) << result.error();
  const std::string id = result->at("backup_id");
  EXPECT_EQ(result->dump(), json({{"backup_id", id},
                                  {"deleted", file.string()},
                                  {"kind", "file"},
                                  {"note", "Перемещено в резервное хранилище; restore_file_backup вернёт на место"}})
                                .dump());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(slurp(files() / id), "abc");

  make("proj/a.txt", "1234");
  make("proj/src/b.txt", "12");
  auto folder = backup::delete_file({{"path", user("proj").string()}});
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->at("kind"), "directory");
  EXPECT_EQ(backup::read_journal(store()).back().bytes, 6u);
  EXPECT_EQ(backup::read_journal(store()).back().operation, "delete_file");
  EXPECT_FALSE(fs::exists(user("proj")));
}

TEST_F(BackupFixture, DeleteFileRefusals) {
  auto missing = backup::delete_file({{"path", user("ghost.txt").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Не найдено: " + user("ghost.txt").string());

  const fs::path locked = make("locked.txt", "x");
  fs::permissions(locked, fs::perms::owner_read);
  auto read_only = backup::delete_file({{"path", locked.string()}});
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error(), "Файл " + locked.string() +
                                   " помечен «только для чтения» — удалять его нельзя. Сохраните результат отдельной "
                                   "копией рядом или снимите защиту с файла и повторите.");
  EXPECT_TRUE(fs::exists(locked));

  // A read-only folder is not checked: it is moved like any other.
  fs::create_directories(user("ro-dir"));
  fs::permissions(user("ro-dir"), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(backup::delete_file({{"path", user("ro-dir").string()}}));

  auto root = backup::delete_file({{"path", home.data_root().string()}});
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().starts_with("Папка " + home.data_root().string() + " содержит резервное хранилище"));
  auto journal_file = backup::delete_file({{"path", journal().string()}});
  ASSERT_FALSE(journal_file);
  EXPECT_TRUE(journal_file.error().starts_with("Это резервное хранилище ВЕЛОРЫ (" + store().string() + ")"));
  EXPECT_TRUE(fs::exists(journal()));

  auto no_path = backup::delete_file(json::object());
  ASSERT_FALSE(no_path);
  EXPECT_TRUE(no_path.error().starts_with("Нужен строковый аргумент path")) << no_path.error();
}

TEST_F(BackupFixture, ListNewestFirstWithLimits) {
  fs::create_directories(store());
  std::vector<backup::Entry> entries;
  for (int i = 0; i < 120; ++i) {
    entries.push_back({"e" + std::to_string(i), kNow - 1000 + i, "write_file", "/w/f" + std::to_string(i % 3) + ".txt",
                       "file", static_cast<std::uint64_t>(i)});
  }
  // Two backups of the same second: the later journal line is listed first.
  entries.push_back({"same-a", kNow, "edit_file", "/w/same.txt", "file", 1});
  entries.push_back({"same-b", kNow, "edit_file", "/w/same.txt", "file", 2});
  ASSERT_TRUE(backup::write_journal(store(), entries));

  auto all = backup::list_backups(json::object());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->at("count"), 20);
  EXPECT_EQ(all->at("total"), 122);
  auto ids = listed_ids(*all);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3), (std::vector<std::string>{"same-b", "same-a", "e119"}));
  EXPECT_EQ(all->at("backups")[0].dump(), json({{"backup_id", "same-b"},
                                               {"bytes", 2},
                                               {"kind", "file"},
                                               {"operation", "edit_file"},
                                               {"path", "/w/same.txt"},
                                               {"time", "2023-11-15 01:13"}})
                                             .dump());

  struct Case {
    json limit;
    std::size_t count;
  } cases[] = {{0, 1}, {5, 5}, {5.5, 20}, {"5", 20}, {-3, 20}, {500, 100}, {100, 100}, {nullptr, 20}};
  for (const auto& c : cases) {
    auto r = backup::list_backups({{"limit", c.limit}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("count"), c.count) << c.limit.dump();
    EXPECT_EQ(r->at("backups").size(), c.count) << c.limit.dump();
  }
}

TEST_F(BackupFixture, ListFiltersOneFileInAnySpelling) {
  const fs::path a = make("Docs/Report.txt", "1");
  const fs::path inner = make("Docs/sub/inner.txt", "2");
  ASSERT_TRUE(backup::guard_overwrite(a, "write_file"));
  ASSERT_TRUE(backup::guard_overwrite(inner, "write_file"));
  std::string other_case = a.string();
  std::transform(other_case.begin(), other_case.end(), other_case.begin(), ::toupper);
  for (const std::string& spelling : {a.string(), other_case}) {
    auto r = backup::list_backups({{"path", spelling}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("total"), 1) << spelling;
    EXPECT_EQ(r->at("backups")[0].at("path"), a.string());
  }
  auto folder = backup::list_backups({{"path", user("Docs").string()}});
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->at("total"), 0);
  auto blank = backup::list_backups({{"path", "  "}});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->at("total"), 2);
}

TEST_F(BackupFixture, RestoreDisplacesTheCurrentVersionSoTheRestoreCanBeUndone) {
  const fs::path file = make("letter.txt", "version 1");
  auto first = backup::guard_overwrite(file, "write_file");
  ASSERT_TRUE(first && first->has_value());
  spit(file, "version 2");

  now = kNow + 60;
  auto restored = backup::restore_backup({{"backup_id", **first}, {"path", file.string()}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->path, file.string());
  ASSERT_TRUE(restored->backup_id.has_value());
  EXPECT_EQ(slurp(file), "version 1");
  const auto entries = backup::read_journal(store());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].operation, "restore_file_backup");
  EXPECT_EQ(entries[1].id, *restored->backup_id);
  EXPECT_TRUE(fs::exists(files() / **first));  // the restored version stays in the store

  auto undone = backup::restore_backup({{"backup_id", *restored->backup_id}, {"path", file.string()}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(slurp(file), "version 2");
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".velora-restore-")) << e.path();
  }
}

TEST_F(BackupFixture, RestoreAfterDeletionRecreatesFoldersAndThroughTheDispatcher) {
  const fs::path file = make("deep/er/data.csv", "a;b\n");
  auto deleted = backup::delete_file({{"path", file.string()}});
  ASSERT_TRUE(deleted);
  fs::remove_all(user("deep"));

  auto answer = velora_tools::dispatch::dispatch(
      "restore_file_backup", {{"backup_id", deleted->at("backup_id")}, {"path", file.string()}}, nullptr);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error();
  const auto response = (*answer)->to_json();
  EXPECT_EQ(response["ok"], true);
  EXPECT_EQ(response["data"], json({{"path", file.string()}}));
  EXPECT_EQ(response["artifacts"][0]["kind"], "file");
  EXPECT_EQ(slurp(file), "a;b\n");

  // A folder comes back whole.
  make("album/1.txt", "one");
  make("album/inner/2.txt", "two");
  auto folder = backup::delete_file({{"path", user("album").string()}});
  ASSERT_TRUE(folder);
  auto back = backup::restore_backup({{"backup_id", folder->at("backup_id")}, {"path", user("album").string()}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->backup_id.has_value());
  EXPECT_EQ(slurp(user("album/inner/2.txt")), "two");

  // Over a folder that changed since, and over a file standing where the folder was: the item at the
  // path is swapped whole, and what it displaced comes back with the id the restore reports.
  make("album/3.txt", "three");
  auto over_folder = backup::restore_backup({{"backup_id", folder->at("backup_id")}, {"path", user("album").string()}});
  ASSERT_TRUE(over_folder) << over_folder.error();
  ASSERT_TRUE(over_folder->backup_id.has_value());
  EXPECT_FALSE(fs::exists(user("album/3.txt")));
  EXPECT_EQ(slurp(user("album/1.txt")), "one");
  fs::remove_all(user("album"));
  spit(user("album"), "a file now");
  auto over_file = backup::restore_backup({{"backup_id", folder->at("backup_id")}, {"path", user("album").string()}});
  ASSERT_TRUE(over_file) << over_file.error();
  EXPECT_EQ(slurp(user("album/inner/2.txt")), "two");
  auto undone = backup::restore_backup({{"backup_id", *over_folder->backup_id}, {"path", user("album").string()}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(slurp(user("album/3.txt")), "three");
  auto file_back = backup::restore_backup({{"backup_id", *over_file->backup_id}, {"path", user("album").string()}});
  ASSERT_TRUE(file_back) << file_back.error();
  EXPECT_EQ(slurp(user("album")), "a file now");
  for (const auto& e : fs::directory_iterator(user(""))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".velora-restore-")) << e.path();
  }
}

// A stop at any place a restore looks at it (before it begins, between the blocks of its copy out
// of the store or the files of a folder's, and before the put in place) leaves the path byte for
// byte as it was, nothing beside it and no version made of what stands there. Not stopped, the same
// restore puts the version back byte for byte, what stood there kept as a version of its own.
TEST_F(BackupFixture, AStoppedRestoreChangesNothing) {
  std::string big(24u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const fs::path file = make("большой.bin", big);
  auto kept = backup::guard_overwrite(file, "write_file");
  ASSERT_TRUE(kept && kept->has_value());
  spit(file, "написано позже");
  make("album/1.txt", "one");
  make("album/inner/2.txt", "two");
  make("album/inner/3.txt", "three");
  auto folder = backup::delete_file({{"path", user("album").string()}});
  ASSERT_TRUE(folder);
  make("album/new.txt", "новый");
  // The path's content: a file's bytes, or a folder's names and bytes.
  const auto content = [](const fs::path& path) {
    if (!fs::is_directory(path)) return slurp(path);
    std::string out;
    std::vector<fs::path> all{fs::recursive_directory_iterator(path), fs::recursive_directory_iterator()};
    std::sort(all.begin(), all.end());
    for (const auto& p : all) out += p.string() + "=" + (fs::is_directory(p) ? "" : slurp(p)) + ";";
    return out;
  };
  struct Case {
    std::string what;
    fs::path path;
    std::string id;
    std::size_t least_looks;  // a stop between the blocks or the files of the copy among them
  };
  const Case cases[] = {
      {"a file of 24 MiB", file, **kept, 4},
      {"a folder", user("album"), folder->at("backup_id").get<std::string>(), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = content(c.path);
    const auto journal = backup::read_journal(store());
    const auto items = std::distance(fs::directory_iterator(files()), fs::directory_iterator());
    std::size_t at = 1;
    for (;; ++at) {
      SCOPED_TRACE(at);
      ASSERT_LT(at, 100u);
      velora_tools::cancel::CancelState state;
      auto guard = state.register_call("restore");
      velora_testing::StopAtLook look(state, "restore", at);
      auto answer = velora_tools::dispatch::dispatch(
          "restore_file_backup", {{"backup_id", c.id}, {"path", c.path.string()}}, guard);
      ASSERT_TRUE(answer.has_value());
      if (look.looks() < at) {
        // Looked fewer times than the stop waited for: it ran to its end.
        ASSERT_TRUE(answer->has_value()) << answer->error();
        break;
      }
      ASSERT_FALSE(answer->has_value());
      EXPECT_EQ(answer->error(), velora_tools::cancel::kStoppedText);
      EXPECT_EQ(content(c.path), before);
      for (const auto& e : fs::directory_iterator(user("")))
        EXPECT_FALSE(e.path().filename().string().starts_with(".velora-")) << e.path();
      EXPECT_EQ(backup::read_journal(store()), journal);
      EXPECT_EQ(std::distance(fs::directory_iterator(files()), fs::directory_iterator()), items);
    }
    EXPECT_GT(at, c.least_looks);
    const auto after = backup::read_journal(store());
    ASSERT_EQ(after.size(), journal.size() + 1);
    EXPECT_EQ(after.back().operation, "restore_file_backup");
    if (c.path == file) {
      EXPECT_EQ(slurp(file), big);
    } else {
      EXPECT_EQ(slurp(user("album/inner/3.txt")), "three");
      EXPECT_FALSE(fs::exists(user("album/new.txt")));
    }
  }
}

TEST_F(BackupFixture, RestoreRefusals) {
  const fs::path file = make("Plan.txt", "v1");
  auto id_or = backup::guard_overwrite(file, "write_file");
  ASSERT_TRUE(id_or && id_or->has_value());
  const std::string id = **id_or;
  spit(file, "v2");
  const fs::path other = make("other.txt", "other");

  auto unknown = backup::restore_backup({{"backup_id", "nope"}, {"path", file.string()}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Резервная копия nope не найдена. Список — в list_file_backups");

  const std::string mismatch = "path не совпадает с файлом этой копии — она принадлежит " + file.string();
  std::string lower_case = file.string();
  lower_case.replace(lower_case.size() - 8, 8, "plan.txt");
  for (const std::string& wrong : {other.string(), lower_case}) {
    auto r = backup::restore_backup({{"backup_id", id}, {"path", wrong}});
    ASSERT_FALSE(r) << wrong;
    EXPECT_EQ(r.error(), mismatch) << wrong;
  }
  EXPECT_EQ(slurp(other), "other");
  EXPECT_EQ(slurp(file), "v2");
  EXPECT_FALSE(fs::exists(fs::path(lower_case)));

  // Equivalent spellings of the same path are accepted.
  const std::string dotted = (file.parent_path() / "." / file.filename()).string();
  ASSERT_TRUE(backup::restore_backup({{"backup_id", id}, {"path", dotted}}));
  EXPECT_EQ(slurp(file), "v1");

  // The stored item was pruned while its journal line survived.
  fs::remove(files() / id);
  auto evicted = backup::restore_backup({{"backup_id", id}, {"path", file.string()}});
  ASSERT_FALSE(evicted);
  EXPECT_EQ(evicted.error(), "Копия " + id + " уже вытеснена при очистке хранилища и недоступна");

  auto no_id = backup::restore_backup({{"path", file.string()}});
  ASSERT_FALSE(no_id);
  EXPECT_TRUE(no_id.error().starts_with("Нужен строковый аргумент backup_id")) << no_id.error();
}

// An earlier build wrote the journal's paths and the name part of its ids as lossy text (a byte
// outside UTF-8 became U+FFFD) and marked nothing. Each such line lists for, and restores onto, the
// file whose lossy name it is, and onto no other: not the neighbour whose byte a literal "\xE9" in
// another name would stand for in the shown form, not a file only spelled like the line.
class EarlierJournal : public BackupFixture {
 protected:
  struct Named {
    std::string label;
    std::string name;  // the file's own bytes
  };
  // A journal line and a stored item as the earlier build made them, for the file `name` in `folder`.
  std::string old_version(const fs::path& folder, const std::string& name, const std::string& content, int n) {
    const std::string id = fmt::format("20231115-011320-0000000{}-{}", n, velora_base::text::repair_utf8(name));
    // The earlier build's line: the six members in their order, no mark of the form.
    const nlohmann::ordered_json line = {{"id", id},
                       {"created_at", kNow},
                       {"operation", "write_file"},
                       {"original_path", velora_base::text::repair_utf8((folder / name).native())},
                       {"kind", "file"},
                       {"bytes", content.size()}};
    fs::create_directories(files());
    spit(files() / id, content);
    std::ofstream(journal(), std::ios::app) << line.dump() << "\n";
    return id;
  }
  static std::string shown(const fs::path& path) { return velora_tools::args::shown_path(path.native()); }
  json listed_for(const fs::path& path) {
    auto r = backup::list_backups({{"path", shown(path)}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
};

TEST_F(EarlierJournal, EachLineListsAndRestoresOntoItsOwnFile) {
  const fs::path folder = user("names");
  const std::vector<Named> kinds = {
      {"literal", "\\xE9.txt"},                            // UTF-8 text that reads as an escape
      {"neighbour", "\xE9.txt"},                           // the byte that escape stands for
      {"cp1251", "\xCF\xF0\xE8\xE2\xE5\xF2.txt"},          // "Привет" in the old code page
      {"utf8", "Отчёт.txt"},                               // an ordinary name
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    spit(folder / kinds[i].name, kinds[i].label + " now");
    ids.push_back(old_version(folder, kinds[i].name, kinds[i].label + " before", static_cast<int>(i)));
  }
  const std::string journal_before = slurp(journal());

  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const fs::path file = folder / kinds[i].name;
    SCOPED_TRACE(kinds[i].label);
    const json listed = listed_for(file);
    ASSERT_EQ(listed["total"], 1) << listed.dump();
    EXPECT_EQ(listed["backups"][0]["backup_id"], ids[i]);
    // The listing names the file so that the name leads back to it.
    EXPECT_EQ(listed["backups"][0]["path"], shown(file));

    auto restored = backup::restore_backup({{"backup_id", ids[i]}, {"path", shown(file)}});
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->path, shown(file));
    EXPECT_EQ(slurp(file), kinds[i].label + " before");
    // Every other file, the literal name's neighbour among them, is as it was.
    for (std::size_t k = i + 1; k < kinds.size(); ++k) EXPECT_EQ(slurp(folder / kinds[k].name), kinds[k].label + " now");
  }
  // The earlier build's lines stay as they were written; the restores' own versions come after them.
  EXPECT_TRUE(slurp(journal()).starts_with(journal_before));
  const auto entries = backup::read_journal(store());
  ASSERT_EQ(entries.size(), 2 * kinds.size());
  for (std::size_t i = kinds.size(); i < entries.size(); ++i) EXPECT_EQ(entries[i].name_form, backup::NameForm::shown);
}

TEST_F(EarlierJournal, ALineIsNeverRestoredOntoAnotherFile) {
  const fs::path folder = user("names");
  spit(folder / "\\xE9.txt", "literal now");
  spit(folder / "\xE9.txt", "neighbour now");
  spit(folder / "\xE8.txt", "twin now");  // the same lossy name as the neighbour
  const std::string literal = old_version(folder, "\\xE9.txt", "literal before", 1);
  const std::string shared = old_version(folder, "\xE9.txt", "neighbour before", 2);
  spit(folder / "\xC0\xC1\xC2.txt", "single now");
  const std::string single = old_version(folder, "\xC0\xC1\xC2.txt", "single before", 3);
  const std::string gone = old_version(folder, "\xCF\xF0.txt", "gone before", 4);
  const std::string lossy_gone = velora_base::text::repair_utf8((folder / "\xCF\xF0.txt").native());
  const auto refusal = [&](const std::string& id, const std::string& path) {
    auto r = backup::restore_backup({{"backup_id", id}, {"path", path}});
    return r ? std::string("restored") : r.error();
  };
  const std::string not_its = "path не совпадает с файлом этой копии — она принадлежит ";

  struct Case {
    std::string what, id, path, said;
  } cases[] = {
      // The literal name's version onto the neighbour its text would stand for as an escape.
      {"literal onto neighbour", literal, shown(folder / "\xE9.txt"), not_its + shown(folder / "\\xE9.txt")},
      // A line that two files fit is given to neither.
      {"shared name", shared, shown(folder / "\xE9.txt"),
       "Копия " + shared + " записана прежней версией программы, и её имя " + (folder / "\xEF\xBF\xBD.txt").string() +
           " подходит сразу к нескольким файлам: "},
      // The line's own text names a file with U+FFFD in its name, not the one file the line fits.
      {"spelled like the line", single, (folder / "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt").string(),
       not_its + shown(folder / "\xC0\xC1\xC2.txt")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(refusal(c.id, c.path).starts_with(c.said)) << c.what << ": " << refusal(c.id, c.path);
  }
  const std::string both = refusal(shared, shown(folder / "\xE8.txt"));
  EXPECT_NE(both.find(shown(folder / "\xE9.txt")), std::string::npos) << both;
  EXPECT_NE(both.find(shown(folder / "\xE8.txt")), std::string::npos) << both;
  EXPECT_EQ(slurp(folder / "\\xE9.txt"), "literal now");
  EXPECT_EQ(slurp(folder / "\xE9.txt"), "neighbour now");
  EXPECT_EQ(slurp(folder / "\xE8.txt"), "twin now");
  EXPECT_EQ(slurp(folder / "\xC0\xC1\xC2.txt"), "single now");
  EXPECT_FALSE(fs::exists(folder / "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt"));

  // A file deleted under a name no longer known comes back under the line's own text, the only
  // name left of it, while no other file fits the line.
  const json listed = backup::list_backups(json::object()).value();
  const auto row = std::find_if(listed["backups"].begin(), listed["backups"].end(),
                                [&](const json& b) { return b["backup_id"] == gone; });
  ASSERT_NE(row, listed["backups"].end());
  EXPECT_EQ((*row)["path"], lossy_gone);
  EXPECT_EQ(refusal(gone, lossy_gone), "restored");
  EXPECT_EQ(slurp(fs::path(lossy_gone)), "gone before");
}
