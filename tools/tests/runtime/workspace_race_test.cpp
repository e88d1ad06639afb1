// The workspace guard against a folder swapped for a link between the check and the tool's work: a
// guarded call reaches what it writes, moves or deletes through the folders held since the check.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "pdf/pdf_fixture.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/zip_package.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using velora_testing::slurp;
using velora_testing::spit;
using velora_tools::dispatch::ToolRequest;

namespace {

class GuardRace : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(home.path());
    fs::create_directories(work() / "sub");
    fs::create_directories(outside());
  }
  fs::path work() const { return root / "work"; }
  fs::path outside() const { return root / "outside"; }

  // precheck then dispatch on one thread, as the router does; true when the tool answered ok.
  bool call(const std::string& name, json args) {
    ToolRequest request;
    request.name = name;
    request.args = std::move(args);
    request.workspace_guard = work().string();
    const bool ok = [&] {
      if (velora_tools::dispatch::precheck(request, nullptr)) return false;
      auto answer = velora_tools::dispatch::dispatch(request.name, request.args, nullptr);
      return answer && *answer && (*answer)->ok;
    }();
    ++ended;
    return ok;
  }
  // Every item below `folder` with a file's content ("" for a folder).
  static std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> items;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      items[e.path().lexically_relative(folder)] = e.is_regular_file() ? slurp(e.path()) : std::string();
    return items;
  }
  std::set<std::string> outside_listing() const {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside())) names.insert(e.path().lexically_relative(outside()));
    return names;
  }

  // Runs `calls` while another thread keeps swapping "sub" for a link to the outside folder and
  // back; "sub" is a folder again afterwards. After every eight calls raced, the swapper rests, "sub" a
  // folder, until two more have ended: one of them ran whole in the rest, so some call gets through
  // however a loaded machine schedules the two threads.
  template <class F>
  void while_swapping(F&& calls) {
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      for (int raced_from = 0; !stop;) {
        ::rename((work() / "sub").c_str(), (work() / "aside").c_str());
        ::symlink(outside().c_str(), (work() / "sub").c_str());
        std::this_thread::yield();
        ::unlink((work() / "sub").c_str());
        ::rename((work() / "aside").c_str(), (work() / "sub").c_str());
        std::this_thread::yield();
        if (ended >= raced_from + 8) {
          const int from = ended;
          while (!stop && ended < from + 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
          raced_from = ended;
        }
      }
    });
    calls();
    stop = true;
    swapper.join();
    if (fs::is_symlink(work() / "sub")) {
      fs::remove(work() / "sub");
      fs::rename(work() / "aside", work() / "sub");
    }
  }

  velora_testing::TempHome home;
  fs::path root;
  std::atomic<int> ended{0};  // calls ended, got through or not
};

// Checked while "sub" was a folder, run after it became a link to a folder outside: every tool
// refuses instead of acting through the link.
TEST_F(GuardRace, FolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  spit(work() / "sub" / "victim.txt", "inside");
  spit(outside() / "victim.txt", "outside");
  spit(work() / "sub" / "from.txt", "to move");
  spit(outside() / "from.txt", "outside from");
  const auto before = outside_listing();

  struct Case {
    std::string tool;
    json args;
  };
  const std::string sub = (work() / "sub").string();
  const std::vector<Case> cases = {
      {"write_file", {{"path", sub + "/new.txt"}, {"content", "x"}}},
      {"write_file", {{"path", sub + "/deeper/new.txt"}, {"content", "x"}}},
      {"write_file", {{"path", sub + "/victim.txt"}, {"content", "x"}}},
      {"delete_file", {{"path", sub + "/victim.txt"}}},
      {"move_file", {{"from", sub + "/from.txt"}, {"to", (work() / "moved.txt").string()}}},
      {"move_file", {{"from", (work() / "sub2.txt").string()}, {"to", sub + "/in.txt"}}},
      {"rename_file", {{"path", sub + "/victim.txt"}, {"new_name", "renamed.txt"}}},
      {"create_directory", {{"path", sub + "/made"}}},
      {"csv_write", {{"path", sub + "/t.csv"}, {"rows", json::array({json::array({"a", 1})})}}},
      {"copy_file", {{"from", (work() / "sub2.txt").string()}, {"to", sub + "/copy.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    spit(work() / "sub2.txt", "second");
    ToolRequest request;
    request.name = c.tool;
    request.args = c.args;
    request.workspace_guard = work().string();
    ASSERT_FALSE(velora_tools::dispatch::precheck(request, nullptr));
    // The swap, after the check.
    fs::rename(work() / "sub", work() / "aside");
    fs::create_directory_symlink(outside(), work() / "sub");
    auto answer = velora_tools::dispatch::dispatch(request.name, request.args, nullptr);
    fs::remove(work() / "sub");
    fs::rename(work() / "aside", work() / "sub");
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(*answer && (*answer)->ok);
    const std::string error = *answer ? (*answer)->error.value_or("") : answer->error();
    EXPECT_TRUE(error.ends_with("Действие требует подтверждения пользователя.")) << error;
    EXPECT_EQ(outside_listing(), before);
    EXPECT_EQ(slurp(outside() / "victim.txt"), "outside");
  }
  // Unswapped, the same calls work, missing folders included.
  EXPECT_TRUE(call("write_file", {{"path", sub + "/deeper/new.txt"}, {"content", "x"}}));
  EXPECT_EQ(slurp(work() / "sub" / "deeper" / "new.txt"), "x");
  EXPECT_TRUE(call("delete_file", {{"path", sub + "/victim.txt"}}));
  EXPECT_FALSE(fs::exists(work() / "sub" / "victim.txt"));
  EXPECT_TRUE(call("create_directory", {{"path", sub + "/a/b/c"}}));
  EXPECT_TRUE(fs::is_directory(work() / "sub" / "a" / "b" / "c"));
  // A link inside the workspace to another place inside it still works.
  fs::create_directory_symlink(work() / "sub", work() / "alias");
  EXPECT_TRUE(call("write_file", {{"path", (work() / "alias" / "via.txt").string()}, {"content", "v"}}));
  EXPECT_EQ(slurp(work() / "sub" / "via.txt"), "v");
  EXPECT_EQ(outside_listing(), before);
}

// A thread swaps the folder for a link and back as fast as it can while writes, deletes and moves
// run: some calls are refused, none lands outside.
TEST_F(GuardRace, NothingLandsOutsideWhileAFolderIsSwappedInALoop) {
  constexpr int kRounds = 150;
  for (int i = 0; i < kRounds; ++i) {
    spit(work() / "sub" / ("victim" + std::to_string(i)), "inside");
    spit(outside() / ("victim" + std::to_string(i)), "outside");
  }
  const auto before = outside_listing();

  int done = 0;
  const std::string sub = (work() / "sub").string();
  while_swapping([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string n = std::to_string(i);
      done += call("write_file", {{"path", sub + "/w" + n + ".txt"}, {"content", "w"}});
      done += call("delete_file", {{"path", sub + "/victim" + n}});
      done += call("write_file", {{"path", sub + "/d" + n + "/x.txt"}, {"content", "w"}});
      spit(work() / ("m" + n), "m");
      done += call("move_file", {{"from", (work() / ("m" + n)).string()}, {"to", sub + "/m" + n}});
    }
  });
  EXPECT_EQ(outside_listing(), before);
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(slurp(outside() / ("victim" + std::to_string(i))), "outside");
  EXPECT_GT(done, 0) << "no call ever got through; the race proves nothing";
}

// The writers that hand a file name to a library (workbooks, Word documents, archives, PDF) and the
// editors' temporaries: checked while "sub" was a folder, run after it became a link to a folder
// outside. Each refuses, and nothing outside changes; unswapped, each lands its file and leaves no
// temporary behind.
TEST_F(GuardRace, LibraryWritersDoNotFollowASwappedFolder) {
  const fs::path src = work() / "src";
  fs::create_directories(src);
  spit(src / "a.txt", "packed");
  const std::string pdf = pdf_test::make_pdf(pdf_test::text_pages({"P1", "P2"}));
  spit(src / "doc.pdf", pdf);
  ASSERT_TRUE(call("create_xlsx", {{"path", (src / "book.xlsx").string()},
                                   {"sheets", json::array({{{"name", "S"}, {"rows", json::array({json::array({1, 2})})}}})}}));
  ASSERT_TRUE(call("create_docx", {{"path", (src / "doc.docx").string()}, {"paragraphs", json::array({"old text"})}}));
  ASSERT_TRUE(call("create_archive", {{"destination", (src / "a.zip").string()}, {"paths", json::array({(src / "a.txt").string()})}}));
  const bool have_7z = std::system(("cd '" + src.string() + "' && 7z a -bd a.7z a.txt >/dev/null 2>&1").c_str()) == 0;
  // The same documents stand inside and outside, so an edit in place reads a good file either way.
  for (const char* name : {"book.xlsx", "doc.docx", "doc.pdf"}) {
    fs::copy_file(src / name, work() / "sub" / name);
    fs::copy_file(src / name, outside() / name);
  }
  spit(outside() / "victim.xlsx", "outside");
  spit(work() / "sub" / "victim.xlsx", "inside");
  const auto before = contents(outside());

  struct Case {
    std::string tool;
    json args;
    std::string lands;  // the file below sub an unswapped call writes
  };
  const std::string sub = (work() / "sub").string();
  const auto in = [&](const char* name) { return (src / name).string(); };
  const json one_row = json::array({{{"rows", json::array({json::array({"x"})})}}});
  std::vector<Case> cases = {
      {"create_xlsx", {{"path", sub + "/new.xlsx"}, {"sheets", one_row}}, "new.xlsx"},
      {"create_xlsx", {{"path", sub + "/victim.xlsx"}, {"sheets", one_row}}, "victim.xlsx"},
      {"create_xlsx", {{"path", sub + "/deeper/new.xlsx"}, {"sheets", one_row}}, "deeper/new.xlsx"},
      {"create_docx", {{"path", sub + "/new.docx"}, {"paragraphs", json::array({"x"})}}, "new.docx"},
      {"create_archive", {{"destination", sub + "/new.zip"}, {"paths", json::array({in("a.txt")})}}, "new.zip"},
      {"extract_archive", {{"path", in("a.zip")}, {"destination", sub}}, "a.txt"},
      {"extract_archive", {{"path", in("a.zip")}, {"destination", sub + "/unpacked"}}, "unpacked/a.txt"},
      {"pdf_pages", {{"operation", "rotate"}, {"path", sub + "/doc.pdf"}, {"angle", 90}}, "doc.pdf"},
      {"pdf_pages", {{"operation", "extract"}, {"path", in("doc.pdf")}, {"pages", "1"}, {"destination", sub + "/part.pdf"}},
       "part.pdf"},
      // split makes its output folder first: through the held folder too, never through the link.
      {"pdf_pages", {{"operation", "split"}, {"path", in("doc.pdf")}, {"destination", sub + "/parts"}},
       "parts/doc_стр2.pdf"},
      {"xlsx_edit",
       {{"path", sub + "/book.xlsx"}, {"operations", json::array({{{"op", "set_cell"}, {"cell", "C1"}, {"value", 3}}})}},
       "book.xlsx"},
      {"xlsx_edit",
       {{"path", in("book.xlsx")},
        {"output", sub + "/edited.xlsx"},
        {"operations", json::array({{{"op", "set_cell"}, {"cell", "C1"}, {"value", 3}}})}},
       "edited.xlsx"},
      {"docx_edit",
       {{"path", sub + "/doc.docx"}, {"operations", json::array({{{"op", "replace"}, {"find", "old"}, {"replace", "new"}}})}},
       "doc.docx"},
      {"docx_edit",
       {{"path", in("doc.docx")},
        {"output", sub + "/edited.docx"},
        {"operations", json::array({{{"op", "replace"}, {"find", "old"}, {"replace", "new"}}})}},
       "edited.docx"},
  };
  if (have_7z) cases.push_back({"extract_archive", {{"path", in("a.7z")}, {"destination", sub + "/from7z"}}, "from7z/a.txt"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    ToolRequest request;
    request.name = c.tool;
    request.args = c.args;
    request.workspace_guard = work().string();
    ASSERT_FALSE(velora_tools::dispatch::precheck(request, nullptr));
    // The swap, after the check.
    fs::rename(work() / "sub", work() / "aside");
    fs::create_directory_symlink(outside(), work() / "sub");
    auto answer = velora_tools::dispatch::dispatch(request.name, request.args, nullptr);
    fs::remove(work() / "sub");
    fs::rename(work() / "aside", work() / "sub");
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(*answer && (*answer)->ok);
    const std::string error = *answer ? (*answer)->error.value_or("") : answer->error();
    EXPECT_TRUE(error.ends_with("Действие требует подтверждения пользователя.")) << error;
    EXPECT_TRUE(contents(outside()) == before) << "something outside changed: " << testing::PrintToString(outside_listing());
  }

  // Unswapped, the same calls land inside and leave only what they wrote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    EXPECT_TRUE(call(c.tool, c.args));
    EXPECT_TRUE(fs::is_regular_file(work() / "sub" / c.lands));
  }
  EXPECT_NE(slurp(work() / "sub" / "victim.xlsx"), "inside");
  for (const auto& e : fs::recursive_directory_iterator(work()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  EXPECT_TRUE(contents(outside()) == before) << "something outside changed: " << testing::PrintToString(outside_listing());
}

// A thread swaps the folder for a link and back while the library writers run: some calls are
// refused, none lands outside.
TEST_F(GuardRace, NoLibraryWriteLandsOutsideWhileAFolderIsSwappedInALoop) {
  constexpr int kRounds = 40;
  spit(work() / "a.txt", "packed");
  ASSERT_TRUE(call("create_archive", {{"destination", (work() / "a.zip").string()},
                                      {"paths", json::array({(work() / "a.txt").string()})}}));
  const auto before = outside_listing();

  int done = 0;
  const std::string sub = (work() / "sub").string();
  while_swapping([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string n = std::to_string(i);
      done += call("create_xlsx", {{"path", sub + "/b" + n + ".xlsx"},
                                   {"sheets", json::array({{{"rows", json::array({json::array({i})})}}})}});
      done += call("create_docx", {{"path", sub + "/d" + n + ".docx"}, {"paragraphs", json::array({n})}});
      done += call("create_archive", {{"destination", sub + "/z" + n + ".zip"}, {"paths", json::array({(work() / "a.txt").string()})}});
      done += call("extract_archive", {{"path", (work() / "a.zip").string()}, {"destination", sub + "/x" + n}});
    }
  });
  EXPECT_EQ(outside_listing(), before);
  EXPECT_GT(done, 0) << "no call ever got through; the race proves nothing";
}

// What a tool answered, ok or not, and everything it left below the working folder, as one text.
std::string answer_text(const std::optional<std::expected<velora_tools::dispatch::ToolResponse, std::string>>& answer) {
  if (!answer) return "no answer";
  if (!*answer) return answer->error();
  const auto& r = **answer;
  return (r.ok ? std::string("ok ") : std::string("failed ")) + r.error.value_or("") + " " +
         (r.data ? r.data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : std::string());
}

// The readers, each checked while "sub" was a folder and run after it became a link to a folder
// outside that holds files of the same names with other words in them: a call below "sub" is
// refused with the guard's text, a walk of the working folder does not go through the link, and no
// outside word reaches an answer or a file the call wrote. Unswapped, every one of them reads what
// is inside.
TEST_F(GuardRace, ReadersDoNotReadThroughASwappedFolder) {
  const fs::path sub = work() / "sub";
  const auto direct = [](const std::string& name, json args) {
    ToolRequest request;
    request.name = name;
    request.args = std::move(args);
    auto answer = velora_tools::dispatch::dispatch(request.name, request.args, nullptr);
    ASSERT_TRUE(answer && *answer && (*answer)->ok) << name << ": " << answer_text(answer);
  };
  // The same names inside and outside, and files only the outside folder has.
  for (const auto& [folder, word] : {std::pair{sub, std::string("INSIDEWORD")}, std::pair{outside(), std::string("OUTSIDEWORD")}}) {
    spit(folder / "note.txt", word + " mark");
    spit(folder / "t.csv", "name;value\n" + word + ";1\n");
    spit(folder / "doc.pdf", pdf_test::make_pdf(pdf_test::text_pages({word.c_str()})));
    direct("create_docx", {{"path", (folder / "doc.docx").string()}, {"paragraphs", json::array({word})}});
    direct("create_xlsx", {{"path", (folder / "book.xlsx").string()},
                           {"sheets", json::array({{{"name", "S"}, {"rows", json::array({json::array({word, 1})})}}})}});
    spit(folder / "packed.txt", word);
    direct("create_archive", {{"destination", (folder / "a.zip").string()}, {"paths", json::array({(folder / "packed.txt").string()})}});
  }
  spit(outside() / "only-outside-one.txt", "OUTSIDEWORD twin");
  spit(outside() / "only-outside-two.txt", "OUTSIDEWORD twin");
  const fs::path src = work() / "src";
  fs::create_directories(src);
  fs::copy_file(sub / "doc.docx", src / "doc.docx");
  const std::string s = sub.string(), w = work().string();
  const json one_replace = json::array({{{"op", "replace"}, {"find", "WORD"}, {"replace", "W"}}});

  struct Case {
    std::string tool;
    json args;
    bool refused;  // below "sub": refused; a walk of the working folder answers without the outside
  };
  const std::vector<Case> cases = {
      {"read_file", {{"path", s + "/note.txt"}}, true},
      {"edit_file", {{"path", s + "/note.txt"}, {"edits", json::array({{{"old", "mark"}, {"new", "m"}}})}, {"output", w + "/edited.txt"}}, true},
      {"copy_file", {{"from", s + "/note.txt"}, {"to", w + "/copied.txt"}}, true},
      {"file_info", {{"path", s + "/note.txt"}}, true},
      {"list_directory", {{"path", s}}, true},
      {"list_directory", {{"path", w}}, false},
      {"search_files", {{"path", s}}, true},
      {"search_files", {{"path", w}, {"contains", "word"}}, false},
      {"search_files", {{"path", w}, {"name_contains", "only"}}, false},
      {"find_duplicates", {{"path", s}}, true},
      {"find_duplicates", {{"path", w}}, false},
      {"batch_rename", {{"path", s}, {"find", "note"}, {"replace", "x"}}, true},
      {"read_docx", {{"path", s + "/doc.docx"}}, true},
      {"docx_compare", {{"from", (src / "doc.docx").string()}, {"to", s + "/doc.docx"}}, true},
      {"docx_edit", {{"path", s + "/doc.docx"}, {"output", w + "/edited.docx"}, {"operations", one_replace}}, true},
      {"csv_read", {{"path", s + "/t.csv"}}, true},
      {"table_query", {{"path", s + "/t.csv"}}, true},
      {"read_xlsx", {{"path", s + "/book.xlsx"}}, true},
      {"xlsx_inspect", {{"path", s + "/book.xlsx"}}, true},
      {"table_query", {{"path", s + "/book.xlsx"}}, true},
      {"xlsx_edit",
       {{"path", s + "/book.xlsx"}, {"output", w + "/edited.xlsx"}, {"operations", json::array({{{"op", "set_cell"}, {"cell", "C1"}, {"value", 3}}})}},
       true},
      {"read_pdf", {{"path", s + "/doc.pdf"}}, true},
      {"pdf_pages", {{"operation", "extract"}, {"path", s + "/doc.pdf"}, {"pages", "1"}, {"destination", w + "/part.pdf"}}, true},
      {"create_archive", {{"destination", w + "/packed.zip"}, {"paths", json::array({s + "/note.txt"})}}, true},
      {"create_archive", {{"destination", w + "/folder.zip"}, {"paths", json::array({s})}}, true},
      {"extract_archive", {{"path", s + "/a.zip"}, {"destination", w + "/unpacked"}}, true},
  };
  // Every file the calls leave below the working folder, its bytes and, for a package, what it holds.
  const auto left_behind = [&] {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(work())) {
      if (!e.is_regular_file() || e.path().parent_path() == sub || e.path().parent_path() == work() / "aside") continue;
      all += slurp(e.path());
      const auto ext = e.path().extension();
      if (ext == ".zip" || ext == ".docx" || ext == ".xlsx") {
        auto package = velora_tools::zip::Package::open(e.path());
        const auto entries = package ? package->entries() : std::unexpected(std::string());
        if (entries)
          for (const auto& entry : *entries) all += package->read(entry.name).value_or("");
      }
    }
    return all;
  };
  const auto before = contents(outside());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    ToolRequest request;
    request.name = c.tool;
    request.args = c.args;
    request.workspace_guard = work().string();
    ASSERT_FALSE(velora_tools::dispatch::precheck(request, nullptr));
    // The swap, after the check.
    fs::rename(sub, work() / "aside");
    fs::create_directory_symlink(outside(), sub);
    auto answer = velora_tools::dispatch::dispatch(request.name, request.args, nullptr);
    fs::remove(sub);
    fs::rename(work() / "aside", sub);
    const std::string text = answer_text(answer);
    EXPECT_EQ(text.find("OUTSIDE"), std::string::npos) << text;
    EXPECT_EQ(text.find("only-outside"), std::string::npos) << text;
    if (c.refused) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_FALSE(*answer && (*answer)->ok) << text;
      const std::string error = *answer ? (*answer)->error.value_or("") : answer->error();
      EXPECT_TRUE(error.ends_with("Действие требует подтверждения пользователя.")) << text;
    }
    EXPECT_EQ(left_behind().find("OUTSIDE"), std::string::npos);
  }
  EXPECT_TRUE(contents(outside()) == before) << "something outside changed";

  // Unswapped, each reads (or writes from) what is inside.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    ToolRequest request;
    request.name = c.tool;
    request.args = c.args;
    request.workspace_guard = work().string();
    ASSERT_FALSE(velora_tools::dispatch::precheck(request, nullptr));
    auto answer = velora_tools::dispatch::dispatch(request.name, request.args, nullptr);
    EXPECT_TRUE(answer && *answer && (*answer)->ok) << answer_text(answer);
  }
  const std::string read = slurp(work() / "copied.txt") + slurp(work() / "edited.txt") + slurp(work() / "unpacked" / "packed.txt");
  EXPECT_EQ(read, "INSIDEWORD markINSIDEWORD mINSIDEWORD");
  EXPECT_EQ(left_behind().find("OUTSIDE"), std::string::npos);
}

// An outside unpacker runs for a while after the check: the destination swapped for a link while it
// unpacks must not receive its files. The stand-in unpacker swaps the folder itself, writes into the
// output folder it was given and records where the file really landed.
TEST_F(GuardRace, AnOutsideUnpackerDoesNotFollowADestinationSwappedWhileItRuns) {
  const fs::path bin = root / "bin", dest = work() / "sub" / "dest", landed = root / "landed.txt";
  fs::create_directories(bin);
  fs::create_directories(dest);
  spit(work() / "a.rar", "Rar!");
  spit(bin / "7zz", "#!/bin/sh\n"
                    "for a in \"$@\"; do case \"$a\" in -o*) out=\"${a#-o}\";; esac; done\n"
                    "mv '" + dest.string() + "' '" + dest.string() + ".real' && ln -s '" + outside().string() + "' '" +
                    dest.string() + "'\n"
                    "mkdir -p \"$out\" && printf unpacked > \"$out/a.txt\" && readlink -f \"$out/a.txt\" > '" +
                    landed.string() + "'\n");
  fs::permissions(bin / "7zz", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  call("extract_archive", {{"path", (work() / "a.rar").string()}, {"destination", dest.string()}});
  ::setenv("PATH", path.c_str(), 1);

  const std::string where = slurp(landed);
  ASSERT_FALSE(where.empty()) << "the stand-in unpacker did not run";
  EXPECT_EQ(where.rfind(outside().string(), 0), std::string::npos) << where;
  EXPECT_EQ(where.rfind((work() / "sub" / "dest.real").string(), 0), 0u) << where;
  EXPECT_TRUE(outside_listing().empty());
}

}  // namespace
