// read_file, write_file and edit_file on real files, with the real backup store.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "files/filetools_fixture.hpp"
#include "files/text_edits.hpp"
#include "runtime/stop_at_look.hpp"
#include "velora_base/disk_full.hpp"
#include "velora_testing/peak_memory.hpp"
#include "velora_testing/small_volume.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/dispatch.hpp"
#include "velora_tools/filesystem.hpp"

namespace {

using namespace filetools_test;
namespace filesystem = velora_tools::filesystem;
namespace backup = velora_tools::backup;
namespace fd_test_hooks = velora_tools::filetools_detail::test_hooks;
namespace cancel = velora_tools::cancel;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the shadow memory makes a resident figure meaningless
#else
constexpr bool kSanitized = false;
#endif

class TextFiles : public FileToolsTest {
 protected:
  json read(const fs::path& path, json extra = json::object()) {
    extra["path"] = path.string();
    auto r = filesystem::read_file(extra);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
  }
  std::string read_error(json args) {
    auto r = filesystem::read_file(args);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error();
  }
  // Restores a backup over the path and returns the bytes it brought back.
  std::string restored(const fs::path& path, const std::string& id) {
    auto r = backup::restore_backup(json{{"backup_id", id}, {"path", path.string()}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return slurp(path);
  }
};

TEST_F(TextFiles, SameTextFromThreeEncodings) {
  // "Счёт №5" in UTF-8, Windows-1251 and UTF-16LE with a mark.
  make("utf8.txt", "Счёт №5\n");
  make("cp1251.txt", "\xD1\xF7\xB8\xF2 \xB9" "5\n");
  make("utf16.txt", std::string("\xFF\xFE\x21\x04\x47\x04\x51\x04\x42\x04\x20\x00\x16\x21\x35\x00\x0A\x00", 18));
  const json a = read(at("utf8.txt")), b = read(at("cp1251.txt")), c = read(at("utf16.txt"));
  EXPECT_EQ(a["content"], "Счёт №5\n");
  EXPECT_EQ(b["content"], a["content"]);
  EXPECT_EQ(c["content"], a["content"]);
  EXPECT_EQ(a["encoding"], "utf-8");
  EXPECT_EQ(b["encoding"], "windows-1251");
  EXPECT_EQ(c["encoding"], "windows-1251");
  EXPECT_EQ(c["bytes"], 18);
  EXPECT_EQ(a["path"], at("utf8.txt").string());
}

TEST_F(TextFiles, ADosTextIsReadInItsCodePage) {
  make("dos.txt", "\x91\xE7\xF1\xE2 \xFC" "5\n");  // "Счёт №5" in IBM866
  const json r = read(at("dos.txt"));
  EXPECT_EQ(r["content"], "Счёт №5\n");
  EXPECT_EQ(r["encoding"], "cp866");
}

// A letter kept in an old Unix mail archive, in KOI8-R, and the same text in capitals.
TEST_F(TextFiles, AKoi8rTextIsReadInItsCodePage) {
  const std::string letter =
      "From petrov@relcom.ru Tue Oct 14 09:12:40 1997\nSubject: akt\n\n"
      "Добрый день! Акт сверки за сентябрь подписан, оригинал отправлю почтой.\n";
  const std::string capitals = "СЧЁТ НА ОПЛАТУ ЗА СЕНТЯБРЬ\n";
  for (const std::string& text : {letter, capitals}) {
    const fs::path file = make("koi8.txt", velora_testing::in_code_page(text, "KOI8-R"));
    const json r = read(file);
    EXPECT_EQ(r["content"], text);
    EXPECT_EQ(r["encoding"], "koi8-r");
  }
}

TEST_F(TextFiles, LineWindows) {
  make("ab.txt", "a\nb\n");
  make("crlf.txt", "one\r\ntwo\r\nthree");
  struct Case {
    const char* file;
    json extra;
    std::string content;
    std::uint64_t start, returned, total;
  };
  const Case cases[] = {
      {"ab.txt", {{"offset", 2}}, "b", 2, 1, 2},
      {"ab.txt", {{"offset", 5}}, "", 5, 0, 2},
      {"ab.txt", {{"offset", 0}}, "a\nb", 1, 2, 2},
      {"ab.txt", {{"limit", 0}}, "a", 1, 1, 2},
      {"crlf.txt", {{"offset", 2}, {"limit", 5}}, "two\nthree", 2, 2, 3},
  };
  for (const auto& c : cases) {
    const json r = read(at(c.file), c.extra);
    EXPECT_EQ(r["content"], c.content) << c.extra.dump();
    EXPECT_EQ(r["start_line"], c.start) << c.extra.dump();
    EXPECT_EQ(r["lines_returned"], c.returned) << c.extra.dump();
    EXPECT_EQ(r["total_lines"], c.total) << c.extra.dump();
  }
  // Offsets of other JSON types are ignored: the whole text, no window keys.
  for (const json& offset : {json("3"), json(3.0), json(-1)}) {
    const json r = read(at("crlf.txt"), {{"offset", offset}});
    EXPECT_EQ(r["content"], "one\r\ntwo\r\nthree");
    EXPECT_FALSE(r.contains("start_line"));
  }
}

TEST_F(TextFiles, ReadRefusals) {
  make("big.txt", std::string(filesystem::kReadCap + 1, 'x'));
  make("exact.txt", std::string(filesystem::kReadCap, 'x'));
  EXPECT_EQ(read_error({{"path", at("big.txt").string()}}), "Файл больше лимита 5 МБ");
  EXPECT_EQ(read(at("exact.txt"))["bytes"], filesystem::kReadCap);

  const std::string missing = read_error({{"path", at("none.txt").string()}});
  EXPECT_EQ(missing, "No such file or directory (os error 2)");
  EXPECT_EQ(read_error({{"path", work().string()}}), "Не удалось прочитать файл: Is a directory (os error 21)");
  EXPECT_EQ(read_error(json::object()), "Нужен строковый аргумент path, пришло: ничего");

  // Pipes and devices answer at once instead of blocking or reading forever.
  ASSERT_EQ(::mkfifo(at("pipe.txt").c_str(), 0644), 0);
  for (const std::string& p : {at("pipe.txt").string(), std::string("/dev/zero"), std::string("/dev/null")}) {
    EXPECT_EQ(read_error({{"path", p}}), p + " — не файл, а канал или устройство; такие не читаю");
  }

  // A binary file is decoded like any other bytes and stays as it was.
  const std::string binary("\x89PNG\r\n\x1a\n\x00\x00\xff", 11);
  make("image.bin", binary);
  EXPECT_EQ(read(at("image.bin"))["encoding"], "windows-1251");
  EXPECT_EQ(slurp(at("image.bin")), binary);
}

TEST_F(TextFiles, WriteCreatesBacksUpAndRestores) {
  const fs::path fresh = at("deep/er/new.txt");
  auto first = filesystem::write_file({{"path", fresh.string()}, {"content", "первый"}});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->path, fresh.string());
  EXPECT_FALSE(first->backup_id.has_value());
  EXPECT_EQ(slurp(fresh), "первый");

  const std::string old_bytes("old\r\n\xD1\xF7\xB8\xF2\x00tail", 14);
  const fs::path target = make("report.txt", old_bytes);
  auto second = filesystem::write_file({{"path", target.string()}, {"content", "new"}});
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(second->backup_id.has_value());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(restored(target, *second->backup_id), old_bytes);
  // Nothing temporary is left beside the file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(work())) ++entries;
  EXPECT_EQ(entries, 2u);  // deep/ and report.txt
}

TEST_F(TextFiles, WriteMarksAndRefusals) {
  for (const char* name : {"a.ps1", "A.PS1", "m.psm1"}) {
    ASSERT_TRUE(filesystem::write_file({{"path", at(name).string()}, {"content", "Write-Host 1"}}));
    EXPECT_EQ(slurp(at(name)), "\xEF\xBB\xBFWrite-Host 1") << name;
  }
  ASSERT_TRUE(filesystem::write_file({{"path", at("b.ps1").string()}, {"content", "\xEF\xBB\xBFx"}}));
  EXPECT_EQ(slurp(at("b.ps1")), "\xEF\xBB\xBFx");
  ASSERT_TRUE(filesystem::write_file({{"path", at("a.txt").string()}, {"content", "x"}}));
  EXPECT_EQ(slurp(at("a.txt")), "x");

  auto blank = filesystem::write_file({{"path", at("blank.txt").string()}, {"content", "  \n "}});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), "Нужен строковый аргумент content, пришло: пустая строка");
  EXPECT_FALSE(fs::exists(at("blank.txt")));

  // A read-only file is refused by its mode bits and stays untouched, backup store included.
  const fs::path locked = make("locked.txt", "keep");
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  auto refused = filesystem::write_file({{"path", locked.string()}, {"content", "change"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Файл " + locked.string() + " помечен «только для чтения»")) << refused.error();
  EXPECT_EQ(slurp(locked), "keep");
  EXPECT_EQ(mode_of(locked), 0444u);
  EXPECT_TRUE(backup::read_journal(store()).empty());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(work())) ++entries;
  EXPECT_EQ(entries, 6u);  // no temporary sibling left behind
}

TEST_F(TextFiles, WritesKeepPermissionBits) {
  const fs::path script = make("run.sh", "#!/bin/sh\necho old\n");
  ASSERT_EQ(::chmod(script.c_str(), 0751), 0);
  ASSERT_TRUE(filesystem::write_file({{"path", script.string()}, {"content", "#!/bin/sh\necho new\n"}}));
  EXPECT_EQ(mode_of(script), 0751u);
  ASSERT_TRUE(filesystem::edit_file({{"path", script.string()}, {"edits", {{{"old", "new"}, {"new", "newer"}}}}}));
  EXPECT_EQ(mode_of(script), 0751u);
  EXPECT_EQ(slurp(script), "#!/bin/sh\necho newer\n");
}

TEST_F(TextFiles, EditReplacesAllOrNothing) {
  const fs::path file = make("x.txt", "xx");
  auto twice = filesystem::edit_file({{"path", file.string()}, {"edits", {{{"old", "x"}, {"new", "y"}}}}});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(),
            "Правка 1: фрагмент old встречается 2 раз — добавь соседние строки, чтобы он стал уникальным, или "
            "replace_all=true");
  EXPECT_EQ(slurp(file), "xx");

  auto all = filesystem::edit_file(
      {{"path", file.string()}, {"edits", {{{"old", "x"}, {"new", "y"}, {"replace_all", true}}}}});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->result, json({{"replaced", 2}}));
  ASSERT_TRUE(all->backup_id.has_value());
  EXPECT_EQ(slurp(file), "yy");
  EXPECT_EQ(restored(file, *all->backup_id), "xx");

  make("aaa.txt", "aaa");
  auto overlap = filesystem::edit_file({{"path", at("aaa.txt").string()}, {"edits", {{{"old", "aa"}, {"new", "b"}}}}});
  ASSERT_TRUE(overlap.has_value());
  EXPECT_EQ(slurp(at("aaa.txt")), "ba");

  // The second edit fails: the file stays and nothing is backed up.
  const fs::path two = make("two.txt", "alpha beta");
  const auto journal_before = backup::read_journal(store()).size();
  auto failed = filesystem::edit_file({{"path", two.string()},
                                       {"edits", {{{"old", "alpha"}, {"new", "A"}}, {{"old", "gamma"}, {"new", "G"}}}}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "Правка 2: фрагмент old не найден — перечитай файл read_file и возьми текст дословно, с пробелами и "
            "отступами");
  EXPECT_EQ(slurp(two), "alpha beta");
  EXPECT_EQ(backup::read_journal(store()).size(), journal_before);
  auto both = filesystem::edit_file({{"path", two.string()},
                                     {"edits", {{{"old", "alpha"}, {"new", "A"}}, {{"old", "beta"}, {"new", "B"}}}}});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->result["replaced"], 2);
  EXPECT_EQ(slurp(two), "A B");
}

TEST_F(TextFiles, EditArgumentMessages) {
  const fs::path file = make("f.txt", "text");
  struct Case {
    json edits;
    std::string error;
  };
  const Case cases[] = {
      {json::array(), "edits — непустой список правок {old, new}"},
      {json::object(), "edits — непустой список правок {old, new}"},
      {json::array({"not an object"}), "Правка 1: нет old"},
      {json::array({{{"old", "t"}}}), "Правка 1: нет new"},
      {json::array({{{"old", ""}, {"new", "x"}}}), "Правка 1: old пустой — новый файл пишет write_file"},
  };
  for (const auto& c : cases) {
    auto r = filesystem::edit_file({{"path", file.string()}, {"edits", c.edits}});
    ASSERT_FALSE(r.has_value()) << c.edits.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(slurp(file), "text");

  // Not UTF-8: refused, unchanged.
  const std::string cp1251 = "\xD1\xF7\xB8\xF2";
  const fs::path legacy = make("legacy.txt", cp1251);
  auto r = filesystem::edit_file({{"path", legacy.string()}, {"edits", {{{"old", "x"}, {"new", "y"}}}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Не прочитать " + legacy.string() + ": ")) << r.error();
  EXPECT_EQ(slurp(legacy), cp1251);
  auto missing = filesystem::edit_file({{"path", at("none.txt").string()}, {"edits", {{{"old", "x"}, {"new", "y"}}}}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Не прочитать " + at("none.txt").string() + ": No such file or directory (os error 2)");
}

TEST_F(TextFiles, EditKeepsLineEndingsAndMarkAndWritesToOutput) {
  const fs::path crlf = make("crlf.txt", "\xEF\xBB\xBFone\r\ntwo\r\nthree\r\n");
  auto r = filesystem::edit_file(
      {{"path", crlf.string()}, {"edits", {{{"old", "one\ntwo"}, {"new", "1\n2\r\n2b"}}}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(slurp(crlf), "\xEF\xBB\xBF" "1\r\n2\r\n2b\r\nthree\r\n");

  const fs::path source = make("src.txt", "hello world");
  const fs::path existing = make("out/result.txt", "previous");
  auto out = filesystem::edit_file({{"path", source.string()},
                                    {"output", existing.string()},
                                    {"edits", {{{"old", "world"}, {"new", "мир"}}}}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->path, existing.string());
  ASSERT_TRUE(out->backup_id.has_value());
  EXPECT_EQ(slurp(source), "hello world");
  EXPECT_EQ(slurp(existing), "hello мир");
  EXPECT_EQ(restored(existing, *out->backup_id), "previous");

  // A blank output means the source itself.
  auto same = filesystem::edit_file(
      {{"path", source.string()}, {"output", "  "}, {"edits", {{{"old", "hello"}, {"new", "bye"}}}}});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(slurp(source), "bye world");
}

// The text is read in pieces: every case comes out the same whatever the pieces, a fragment, a
// character or a line ending cut by their edges included.
TEST_F(TextFiles, EditsComeOutTheSameWhateverPiecesTheTextIsReadIn) {
  struct Case {
    std::string text;
    json edits;
    std::string result;  // the text written, or the call's error when `error`
    bool error = false;
  };
  const std::string not_found =
      "Правка {}: фрагмент old не найден — перечитай файл read_file и возьми текст дословно, с пробелами и отступами";
  const auto missing = [&](int n) { return fmt::format(fmt::runtime(not_found), n); };
  const Case cases[] = {
      {"abcdefgh", {{{"old", "cdef"}, {"new", "X"}}}, "abXgh"},
      {"привет, мир", {{{"old", "мир"}, {"new", "world"}}}, "привет, world"},
      {"ёжик в тумане", {{{"old", "в"}, {"new", "во"}}}, "ёжик во тумане"},
      {"aaaa", {{{"old", "aa"}, {"new", "b"}, {"replace_all", true}}}, "bb"},
      {"aaa", {{{"old", "aa"}, {"new", "b"}}}, "ba"},
      {"x y x y x",
       {{{"old", "x"}, {"new", "z"}}},
       "Правка 1: фрагмент old встречается 3 раз — добавь соседние строки, чтобы он стал уникальным, или "
       "replace_all=true",
       true},
      // The second edit finds what the first one made, across what it wrote.
      {"abc", {{{"old", "b"}, {"new", "XY"}}, {{"old", "aX"}, {"new", "Q"}}}, "QYc"},
      {"one two", {{{"old", "one"}, {"new", "1"}}, {{"old", "one"}, {"new", "2"}}}, missing(2), true},
      // A longer replacement, every time.
      {"a-b-c", {{{"old", "-"}, {"new", "——"}, {"replace_all", true}}}, "a——b——c"},
      // Line endings of the file, told across pieces.
      {"one\r\ntwo\r\nthree", {{{"old", "one\ntwo"}, {"new", "1\n2"}}}, "1\r\n2\r\nthree"},
      {"a\r\nb", {{{"old", "b"}, {"new", "c\nd"}}}, "a\r\nc\nd"},
      // In a file of both endings, a fragment found in its given form is taken as it is.
      {"a\nb\r\nc", {{{"old", "a\nb"}, {"new", "x\ny"}}}, "x\ny\r\nc"},
      {"\xEF\xBB\xBFmark", {{{"old", "mark"}, {"new", "знак"}}}, "\xEF\xBB\xBFзнак"},
      {"", {{{"old", "x"}, {"new", "y"}}}, missing(1), true},
      {"short", {{{"old", "shorter"}, {"new", "y"}}}, missing(1), true},
      // Fragments whose start comes back inside them: a search that matched part of one goes on
      // from the part that may still begin it.
      {"aaaab", {{{"old", "aab"}, {"new", "X"}}}, "aaX"},
      {"abababac", {{{"old", "ababac"}, {"new", "X"}}}, "abX"},
      {"abcabcabdx", {{{"old", "abcabd"}, {"new", "X"}}, {{"old", "Xx"}, {"new", "Y"}}}, "abcY"},
      {"aaaaaaa", {{{"old", "aaab"}, {"new", "X"}}}, missing(1), true},
      {"ёлка, ёж, её", {{{"old", "ё"}, {"new", "е"}, {"replace_all", true}}}, "елка, еж, ее"},
  };
  for (const std::size_t piece : {1, 2, 3, 5, 7, 0}) {
    fd_test_hooks::set_text_piece(piece);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("piece {}: {}", piece, c.edits.dump()));
      const fs::path file = make("pieces.txt", c.text);
      auto r = filesystem::edit_file({{"path", file.string()}, {"edits", c.edits}});
      if (c.error) {
        ASSERT_FALSE(r.has_value()) << slurp(file);
        EXPECT_EQ(r.error(), c.result);
        EXPECT_EQ(slurp(file), c.text);
      } else {
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(slurp(file), c.result);
      }
    }
    // A character cut short at the very end, or broken in the middle: not UTF-8, whatever the pieces.
    for (const std::string& bad : {std::string("abc\xD0"), std::string("ab\xE2\x82xyz"), std::string("\xC0\xAF")}) {
      const fs::path file = make("bad.txt", bad);
      auto r = filesystem::edit_file({{"path", file.string()}, {"edits", {{{"old", "x"}, {"new", "y"}}}}});
      ASSERT_FALSE(r.has_value()) << piece;
      EXPECT_EQ(r.error(), "Не прочитать " + file.string() + ": файл не в кодировке UTF-8 (stream did not contain valid UTF-8)");
      EXPECT_EQ(slurp(file), bad);
    }
  }
  fd_test_hooks::set_text_piece(0);
}

// A log of tens of megabytes is edited in the memory of a few pieces, not of the file (and of its
// edited copy beside it); the ordinary small text beside it is edited as ever.
TEST_F(TextFiles, ALargeLogIsEditedWithoutHoldingIt) {
  const fs::path log = at("service.log");
  constexpr int kLines = 600'000;  // about 48 MB
  {
    std::ofstream out(log, std::ios::binary);
    for (int i = 0; i < kLines; ++i)
      out << fmt::format("2024-09-{:02} 12:{:02}:{:02} INFO запрос {:07} обработан за 12 мс, ответ 200\n", 1 + i % 28,
                         i % 60, i % 59, i);
  }
  const auto size = fs::file_size(log);
  ASSERT_GT(size, 40u << 20);
  const std::string line = fmt::format("запрос {:07} обработан", kLines / 2);
  velora_testing::PeakFromNow peak;
  auto r = filesystem::edit_file({{"path", log.string()}, {"edits", {{{"old", line}, {"new", "запрос снят"}}}}});
  const long rise_mb = peak.rise_kib() / 1024;
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->result, json({{"replaced", 1}}));
  if (!kSanitized) {
    EXPECT_LT(rise_mb, 16) << "the edit held the text of the file";
  }
  const std::string edited = slurp(log);
  EXPECT_EQ(edited.size(), size - line.size() + std::string("запрос снят").size());
  EXPECT_EQ(edited.find(line), std::string::npos);
  EXPECT_NE(edited.find(fmt::format("запрос {:07} обработан", kLines / 2 + 1)), std::string::npos);
  ASSERT_TRUE(r->backup_id.has_value());
  // An ambiguous fragment of the same file is counted to its end, and nothing changes.
  auto many = filesystem::edit_file({{"path", log.string()}, {"edits", {{{"old", "INFO"}, {"new", "info"}}}}});
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error(), fmt::format("Правка 1: фрагмент old встречается {} раз — добавь соседние строки, чтобы он стал "
                                      "уникальным, или replace_all=true",
                                      kLines));
  EXPECT_EQ(fs::file_size(log), edited.size());

  const fs::path small = make("small.txt", "alpha\nbeta\n");
  auto plain = filesystem::edit_file({{"path", small.string()}, {"edits", {{{"old", "beta"}, {"new", "gamma"}}}}});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(slurp(small), "alpha\ngamma\n");
}

// The fragment search looks at each byte of the text a bounded number of times, however much of the
// fragment the text repeats: many copies of one letter and then another, over a text of that
// letter, absent and present at its end, is searched in the steps an ordinary fragment takes.
TEST_F(TextFiles, TheFragmentSearchIsLinearInTheText) {
  fd_test_hooks::set_text_piece(4096);
  const std::string crafted = std::string(2000, 'a') + "b";
  const std::string letters(1 << 20, 'a');
  const std::string prose = [] {
    std::string text;
    while (text.size() < (1u << 20)) text += "Съешь же ещё этих мягких французских булок, да выпей чаю. ";
    return text;
  }();
  struct Case {
    std::string what;
    std::string text;
    std::string old;
    bool present;
  };
  const Case cases[] = {
      {"absent", letters, crafted, false},
      {"at the end", letters + crafted, crafted, true},
      {"ordinary", prose + "конец", "конец", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = make("letters.txt", c.text);
    const auto before = fd_test_hooks::search_steps();
    auto r = filesystem::edit_file({{"path", file.string()}, {"edits", {{{"old", c.old}, {"new", "X"}}}}});
    const auto steps = fd_test_hooks::search_steps() - before;
    EXPECT_EQ(r.has_value(), c.present) << (r ? "" : r.error());
    // One reading for the check, and one more to write: at most two looks at a byte in each.
    EXPECT_LE(steps, 2 * 2 * c.text.size());
    EXPECT_EQ(slurp(file), c.present ? c.text.substr(0, c.text.size() - c.old.size()) + "X" : c.text);
  }
  fd_test_hooks::set_text_piece(0);
}

// A result more than a hundred times its file and past the floor (lowered here from 64 MiB) is
// refused naming the file and the size it would reach, in place and into `output`, with nothing
// written or kept; one a hundred times its file but under the floor, or twice its file, is right,
// both ways. A result that does not fit its volume is not begun: a full disk's sentence.
TEST_F(TextFiles, AnOutsizedResultIsRefusedAndADoublingIsNot) {
  fd_test_hooks::set_result_floor(64 << 10);
  const std::string source(500, 'a');  // 500 bytes
  struct Case {
    std::string what;
    std::size_t letters;  // of the file
    std::string by;       // each letter replaced by
    bool output;
    std::string refusal;  // empty: right
  };
  const std::string ratio =
      "Правки не записаны: {} стал бы размером 74 КБ — больше чем в 100 раз крупнее исходного (1 КБ). Проверь old, "
      "new и replace_all";
  const Case cases[] = {
      {"150 times, past the floor", 500, std::string(150, 'b'), false, ratio},
      {"150 times, past the floor, into output", 500, std::string(150, 'b'), true, ratio},
      {"150 times, under the floor", 100, std::string(150, 'b'), false, ""},
      {"doubled", 500, "bb", false, ""},
      {"doubled into output", 500, "bb", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text(c.letters, 'a');
    const fs::path file = make("grow/file.txt", text);
    const fs::path output = at("grow/out.txt");
    fs::remove(output);
    const auto lines = backup::read_journal(store()).size();
    json args = {{"path", file.string()}, {"edits", {{{"old", "a"}, {"new", c.by}, {"replace_all", true}}}}};
    if (c.output) args["output"] = output.string();
    const fs::path target = c.output ? output : file;
    auto r = filesystem::edit_file(args);
    std::string grown;
    for (std::size_t i = 0; i < c.letters; ++i) grown += c.by;
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(slurp(target), grown);
      EXPECT_EQ(r->result, json({{"replaced", c.letters}}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), fmt::format(fmt::runtime(c.refusal), target.string()));
      EXPECT_EQ(slurp(file), text);
      EXPECT_FALSE(fs::exists(output));
      EXPECT_EQ(backup::read_journal(store()).size(), lines);
    }
    for (const auto& e : fs::directory_iterator(at("grow")))
      EXPECT_FALSE(e.path().filename().string().starts_with(".velora-")) << e.path();
  }
  fd_test_hooks::set_result_floor(0);

  velora_testing::SharedSmallVolume disk{1 << 20};
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  const fs::path small = disk.path() / "small.txt";
  spit(small, std::string(8000, 'a'));
  ASSERT_TRUE(disk.fill(8192));
  const json triple = {{"path", small.string()}, {"edits", {{{"old", "a"}, {"new", "aaa"}, {"replace_all", true}}}}};
  auto full = filesystem::edit_file(triple);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), velora_base::disk_full_text(small.string()));
  EXPECT_EQ(slurp(small), std::string(8000, 'a'));
  disk.free_all();
  auto roomy = filesystem::edit_file(triple);
  ASSERT_TRUE(roomy.has_value()) << roomy.error();
  EXPECT_EQ(slurp(small), std::string(24000, 'a'));
}

namespace {

std::vector<std::string> left_beside(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".velora-")) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// A stop at any place an edit looks at it (between the pieces of each of its readings, while it
// writes, and right before its result would take the file's place) ends it with the stop's answer:
// the file is byte for byte as it was, nothing is left beside it and no version of it is kept,
// while an edit that another call made there meanwhile stays. Without the stop, that other edit
// makes the first one refuse: a result is put in place only while the file is the one it was made
// from. Run to its end, the same edit is right, with one version; in place and into `output` alike.
TEST_F(TextFiles, AStoppedEditChangesNothingAndALaterEditStays) {
  fd_test_hooks::set_text_piece(32 << 10);
  std::string text, replaced;  // the file, and what the edit makes of it
  for (int i = 0; text.size() < (256u << 10); ++i) {
    text += fmt::format("строка {:06} — запись журнала\n", i);
    replaced += fmt::format("строка {:06} — строчка записи журнала\n", i);
  }
  const std::string seventh = "строка 000007 —";
  std::string edited = text;  // what the other call makes of it
  edited.replace(edited.find(seventh), seventh.size(), "седьмая строка —");
  const fs::path file = at("журнал.txt");
  const fs::path output = at("копии/журнал.txt");
  const auto other_call = [&] {
    auto r = velora_tools::dispatch::dispatch(
        "edit_file", {{"path", file.string()}, {"edits", {{{"old", seventh}, {"new", "седьмая строка —"}}}}}, nullptr);
    EXPECT_TRUE(r && *r && (*r)->ok) << (r && *r ? (*r)->to_json().dump() : "");
  };
  for (const bool into_output : {false, true}) {
    SCOPED_TRACE(into_output ? "into output" : "in place");
    json args = {{"path", file.string()}, {"edits", {{{"old", "запись"}, {"new", "строчка записи"}, {"replace_all", true}}}}};
    if (into_output) args["output"] = output.string();
    const fs::path target = into_output ? output : file;
    const auto fresh = [&] {
      spit(file, text);
      spit(output, "прежняя копия");
      return backup::read_journal(store());
    };
    // The call's error text ("" for an answer that went through), and how often it looked.
    const auto run = [&](std::size_t at, bool stop) {
      cancel::CancelState state;
      auto guard = state.register_call("edit");
      velora_testing::StopAtLook look(state, "edit", at, at > 0 ? std::function<void()>(other_call) : nullptr, stop);
      auto answer = velora_tools::dispatch::dispatch("edit_file", args, guard);
      EXPECT_TRUE(answer.has_value());
      std::string error = !answer ? "no answer" : !*answer ? answer->error() : (*answer)->error.value_or("");
      return std::make_pair(error, look.looks());
    };

    auto journal = fresh();
    const auto [done, looks] = run(0, false);
    ASSERT_EQ(done, "");
    EXPECT_EQ(slurp(target), replaced);
    EXPECT_EQ(backup::read_journal(store()).size(), journal.size() + 1);
    // The pieces of a check and of the writing, at the least.
    ASSERT_GT(looks, 2 * 8u);

    for (const bool stop : {true, false}) {
      for (std::size_t at = 1; at <= looks; ++at) {
        SCOPED_TRACE(fmt::format("{} at look {} of {}", stop ? "stopped" : "changed", at, looks));
        journal = fresh();
        const auto [error, seen] = run(at, stop);
        ASSERT_GE(seen, at);
        EXPECT_EQ(error,
                  stop ? std::string(cancel::kStoppedText)
                       : fmt::format("Правки не записаны: {} изменился, пока шла правка, — перечитай его read_file и "
                                     "повтори правку",
                                     file.string()));
        EXPECT_EQ(slurp(file), edited);
        EXPECT_EQ(slurp(output), "прежняя копия");
        EXPECT_EQ(left_beside(file.parent_path()), std::vector<std::string>{});
        EXPECT_EQ(left_beside(output.parent_path()), std::vector<std::string>{});
        // The other call's version of the file alone.
        const auto now = backup::read_journal(store());
        ASSERT_EQ(now.size(), journal.size() + 1);
        EXPECT_EQ(now.back().original_path, file.string());
      }
    }
  }
  fd_test_hooks::set_text_piece(0);
}

}  // namespace
