// Writers killed at random points: a child process writes through each writer and is killed with
// SIGKILL somewhere in the middle. The path must then hold the old or the new content, never a part;
// the journal must still read; and the next write must sweep what the killed one left behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/dispatch.hpp"

namespace fs = std::filesystem;
using velora_testing::slurp;
using velora_testing::spit;

namespace {

bool run(const std::string& tool, const nlohmann::json& args) {
  auto result = velora_tools::dispatch::dispatch(tool, args, nullptr);
  return result && *result && (*result)->ok;
}

std::string lines(char fill, std::size_t count) {
  std::string text;
  text.reserve(count * 64);
  for (std::size_t i = 0; i < count; ++i) text += std::string(60, fill) + ";" + std::to_string(i % 10) + "\r\n";
  return text;
}

struct Writer {
  const char* name;
  std::function<nlohmann::json(const fs::path& target)> args;
};

bool is_leftover(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.starts_with(".velora-write-") || name.starts_with(".velora-restore-");
}

}  // namespace

TEST(KillDuringWrite, PathHoldsOldOrNewAndNothingStaysBehind) {
  velora_testing::TempHome home;
  const fs::path dir = home.path() / "work";
  const std::string old_text = lines('a', 60000);  // about 4 MB
  const std::string new_text = lines('b', 60000);
  spit(dir / "source.txt", new_text);
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 60000; ++i) rows.push_back({std::string(60, 'c'), i});

  std::string restore_id;
  const std::vector<Writer> writers = {
      {"write_file", [&](const fs::path& t) { return nlohmann::json{{"path", t.string()}, {"content", new_text}}; }},
      {"edit_file",
       [&](const fs::path& t) {
         return nlohmann::json{
             {"path", t.string()},
             {"edits", {{{"old", std::string(60, 'a')}, {"new", std::string(60, 'b')}, {"replace_all", true}}}}};
       }},
      {"csv_write", [&](const fs::path& t) { return nlohmann::json{{"path", t.string()}, {"rows", rows}}; }},
      {"copy_file",
       [&](const fs::path& t) { return nlohmann::json{{"from", (dir / "source.txt").string()}, {"to", t.string()}}; }},
      {"restore_file_backup",
       [&](const fs::path& t) { return nlohmann::json{{"backup_id", restore_id}, {"path", t.string()}}; }},
  };

  std::mt19937 rng(20261216);
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    const fs::path target = dir / (std::string(writer.name) + ".txt");
    if (std::string(writer.name) == "restore_file_backup") {
      // The backup holds the new text; the path holds the old one.
      spit(target, new_text);
      ASSERT_TRUE(run("write_file", {{"path", target.string()}, {"content", old_text}}));
      const auto entries = velora_tools::backup::read_journal(*velora_tools::backup::store_root());
      restore_id = entries.back().id;
    } else {
      spit(target, old_text);
    }
    // What a finished write leaves, from the same writer on a copy.
    const fs::path reference = dir / "reference" / target.filename();
    spit(reference, old_text);
    if (std::string(writer.name) != "restore_file_backup") {
      ASSERT_TRUE(run(writer.name, writer.args(reference)));
    } else {
      spit(reference, new_text);
    }
    const std::string finished = slurp(reference);
    ASSERT_NE(finished, old_text);

    // A child writing through the writer: it says on `started` when it begins and, once done, how
    // long the write took (microseconds). The kills fall inside the shortest of three such writes,
    // however fast or slow this machine and build make the writer.
    auto writing = [&](int& started) -> pid_t {
      int pipe_ends[2];
      if (::pipe(pipe_ends) != 0) return -1;
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(pipe_ends[0]);
        const auto begun = std::chrono::steady_clock::now();
        std::int64_t took = 0;
        if (::write(pipe_ends[1], &took, sizeof took) != sizeof took) ::_exit(2);
        const bool ok = run(writer.name, writer.args(target));
        took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun).count();
        if (::write(pipe_ends[1], &took, sizeof took) != sizeof took) ::_exit(2);
        ::_exit(ok ? 0 : 1);
      }
      ::close(pipe_ends[1]);
      started = pipe_ends[0];
      std::int64_t first = 0;
      if (child < 0 || ::read(started, &first, sizeof first) != sizeof first) return -1;
      return child;
    };
    std::int64_t span = std::numeric_limits<std::int64_t>::max();
    for (int timing = 0; timing < 3; ++timing) {
      int started = -1;
      const pid_t timed = writing(started);
      ASSERT_GT(timed, 0);
      std::int64_t took = 0;
      ASSERT_EQ(::read(started, &took, sizeof took), static_cast<ssize_t>(sizeof took));
      ::close(started);
      int status = 0;
      ::waitpid(timed, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      span = std::min(span, std::max<std::int64_t>(took, 1));
      ASSERT_EQ(slurp(target), finished);
      spit(target, old_text);
    }

    int kills = 0;
    for (int round = 0; round < 12; ++round) {
      int started = -1;
      const pid_t child = writing(started);
      ASSERT_GT(child, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, span)(rng)));
      ::kill(child, SIGKILL);
      ::close(started);
      int status = 0;
      ::waitpid(child, &status, 0);
      kills += WIFSIGNALED(status);
      const std::string now = slurp(target);
      ASSERT_TRUE(now == old_text || now == finished) << "a part was left: " << now.size() << " bytes";
      if (now == finished) spit(target, old_text);  // back to the old text for the next round
      // Every complete line of the journal still reads.
      const auto journal = velora_tools::backup::journal_path(*velora_tools::backup::store_root());
      const std::string text = slurp(journal);
      std::size_t complete = 0;
      for (char c : text) complete += c == '\n';
      EXPECT_GE(velora_tools::backup::read_journal(*velora_tools::backup::store_root()).size() + 1, complete);
    }
    EXPECT_GT(kills, 0) << "no write was ever cut short; the rounds prove nothing";

    // What the kills left is an hour old by now; the next write in that folder removes it.
    for (const auto& item : fs::directory_iterator(dir))
      if (is_leftover(item.path()))
        fs::last_write_time(item.path(), fs::file_time_type::clock::now() - std::chrono::hours(2));
    ASSERT_TRUE(run("write_file", {{"path", (dir / "next.txt").string()}, {"content", writer.name}}));
    for (const auto& item : fs::directory_iterator(dir))
      EXPECT_FALSE(is_leftover(item.path())) << item.path();
  }
}

namespace {

// The names of the store's copies in and out, wherever they lie below `root`.
std::vector<fs::path> copies_below(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".velora-restore-") || name.starts_with(".velora-backup-")) {
      found.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  return found;
}

}  // namespace

// An undo killed while it copies the old version out of the store (and, for a folder, the current one
// in) leaves its copies at hidden names; the next start removes them however young they are.
TEST(KillDuringRestore, TheNextStartRemovesWhatTheUndoLeft) {
  velora_testing::TempHome home;
  const fs::path dir = home.path() / "work";
  const fs::path store_files = home.data_root() / "backups" / "files";
  const std::string old_text = lines('a', 400000);  // about 25 MB
  const std::string new_text = "the new text";
  struct Case {
    const char* name;
    const char* wait_for;  // the copy whose appearance starts the kill
  };
  for (const Case& c : {Case{"file", ".velora-restore-"}, Case{"folder", ".velora-backup-"}}) {
    SCOPED_TRACE(c.name);
    const bool folder = std::string(c.name) == "folder";
    const fs::path target = dir / c.name;
    std::string backup_id;
    if (folder) {
      for (int i = 0; i < 64; ++i) spit(target / fmt::format("part-{}.txt", i), lines('a', 4000));
      ASSERT_TRUE(run("delete_file", {{"path", target.string()}}));
      for (int i = 0; i < 64; ++i) spit(target / fmt::format("part-{}.txt", i), lines('b', 4000));
    } else {
      spit(target, old_text);
      ASSERT_TRUE(run("write_file", {{"path", target.string()}, {"content", new_text}}));
    }
    backup_id = velora_tools::backup::read_journal(*velora_tools::backup::store_root()).back().id;

    int left_behind = 0;
    for (int round = 0; round < 10 && left_behind < 3; ++round) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::_exit(run("restore_file_backup", {{"backup_id", backup_id}, {"path", target.string()}}) ? 0 : 1);
      }
      // Killed the moment its copy shows: the kill falls inside the copy however fast the machine is.
      bool seen = false;
      int status = 0;
      while (!seen && ::waitpid(child, &status, WNOHANG) == 0) {
        for (const auto& p : copies_below(folder ? store_files : dir))
          seen = seen || p.filename().string().starts_with(c.wait_for);
      }
      if (seen) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
      }
      const bool killed = WIFSIGNALED(status);
      const auto left = copies_below(dir).size() + copies_below(store_files).size();
      left_behind += killed && left > 0;
      velora_tools::sweep_recorded_temporaries();
      EXPECT_TRUE(copies_below(dir).empty()) << "round " << round;
      EXPECT_TRUE(copies_below(store_files).empty()) << "round " << round;
      // The path holds one whole version, never a part of one.
      if (!folder) {
        const auto size = fs::file_size(target);
        EXPECT_TRUE(size == new_text.size() || size == old_text.size()) << size;
      }
    }
    EXPECT_GT(left_behind, 0) << "no undo was ever cut short inside its copy; the rounds prove nothing";
  }
}
