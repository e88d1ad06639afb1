#include <gtest/gtest.h>

#include "velora_tools/command_line.hpp"

using namespace velora_tools::system;

namespace {

TEST(WipeGuard, RefusesRootAndHomeWipes) {
  const char* refused[] = {
      "rm -rf /",
      "rm -r ~",
      "sudo rm -fr $HOME/",
      "env A=1 rm -rf /*",
      "echo ok && rm -rf /",
      "bash -c 'rm -rf ~'",
      "sh -c sh -c sh -c rm -rf /",
      "dd if=/dev/zero of=/dev/disk2",
      "dd if=/dev/zero of=/dev/sdb",
      "format c:",
      "rd /s /q c:\\",
      "del /s c:\\*",
      "Remove-Item -Recurse -Force C:\\",
      "find / -name x -delete",
      "mkfs.ext4 /dev/sdb1",
      "sudo /bin/rm --recursive ~/.",
      "rm -rf \"$HOME\"",
      "rm -rf %USERPROFILE%\\*",
      "ls; rm --no-preserve-root /",
      "nohup time rm -Rf ~/* &",
  };
  for (const char* c : refused) {
    auto r = refuse_catastrophic(c);
    ASSERT_TRUE(r) << c;
    EXPECT_EQ(*r, kWipeRefusal);
  }
  const char* allowed[] = {
      "rm -rf /tmp/x",
      "rm -rf ./build",
      "find . -name x -delete",
      "remove-item -recurse ~\\documents",
      "rm ~",  // not recursive
      "sh -c sh -c sh -c sh -c rm -rf /",  // the fourth shell is not opened
      "echo rm -rf /",
      "cp -r / /backup",
      "dd if=/dev/sda of=disk.img",
      "format cc:",
      "rm -rf ~/documents",
      "",
  };
  for (const char* c : allowed) EXPECT_FALSE(refuse_catastrophic(c)) << c;
}

TEST(WipeGuard, TargetTable) {
  for (const char* t : {"/", "/*", "/.", "//", "~", "~/", "~/*", "~/.", "$home", "$home/", "${home}",
                        "$env:userprofile", "%userprofile%\\*", "c:", "c:\\", "c:/*"}) {
    EXPECT_TRUE(is_total_wipe_target(t)) << t;
  }
  for (const char* t : {".", "..", "/tmp", "~/documents", "c:\\temp", "cc:", "", "*", "-rf"}) {
    EXPECT_FALSE(is_total_wipe_target(t)) << t;
  }
}

TEST(CleanUp, PagerAndPauseRemoval) {
  struct {
    const char* in;
    const char* out;
    std::vector<std::string> marks;
  } cases[] = {
      {"ls | more", "ls", {"«| more»"}},
      {"git log | less -R", "git log", {"«| less -R»"}},
      {"ls | grep x", "ls | grep x", {}},
      {"a || more", "a || more", {}},
      {"echo 'a|more'", "echo 'a|more'", {}},
      {"| more", "| more", {}},
      {"dir ^| more", "dir ^| more", {}},
      {"build.cmd & pause", "build.cmd", {"«pause»"}},
      {"echo x; PAUSE > NUL", "echo x", {"«pause»"}},
      {"pause", "pause", {}},
      {"type f | more & pause", "type f | more", {"«pause»"}},
      {"cat f | MORE +5", "cat f", {"«| MORE +5»"}},
      {"Get-Process | Out-Host -Paging", "Get-Process | Out-Host -Paging", {}},
      {"pwsh -Command \"Get-Process | Out-Host -Paging\"", "pwsh -NonInteractive -Command \"Get-Process\"",
       {"«| Out-Host -Paging»"}},
      {"powershell -noninteractive -c \"dir\"", "powershell -noninteractive -c \"dir\"", {}},
      {"\"C:\\Program Files\\PowerShell\\7\\pwsh.exe\" -c \"dir; pause\"",
       "\"C:\\Program Files\\PowerShell\\7\\pwsh.exe\" -NonInteractive -c \"dir\"", {"«pause»"}},
      {"powershell -c \"dir C:\\ | oh -p\"", "powershell -NonInteractive -c \"dir C:\\ \"", {"«| oh -p»"}},
  };
  for (const auto& c : cases) {
    auto r = clean_up(c.in);
    EXPECT_EQ(r.command, c.out) << c.in;
    EXPECT_EQ(r.marks, c.marks) << c.in;
  }
}

TEST(CleanUp, PowershellPieces) {
  EXPECT_EQ(program_token("  \"a b\\pwsh.exe\" -c x"), std::make_pair(std::string("a b\\pwsh.exe"), std::size_t(16)));
  EXPECT_EQ(program_token("ls -la"), std::make_pair(std::string("ls"), std::size_t(2)));
  EXPECT_EQ(program_token("\"open"), std::make_pair(std::string("open"), std::size_t(5)));
  EXPECT_TRUE(is_powershell("C:\\x\\PowerShell.EXE.exe"));
  EXPECT_FALSE(is_powershell("pwsh2"));
  EXPECT_FALSE(powershell_body("pwsh \"a\" b"));
  EXPECT_FALSE(powershell_body("pwsh -c x\""));
  auto body = powershell_body("pwsh -c \"dir\"  ");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::make_pair(std::size_t(9), std::size_t(12)));
  EXPECT_EQ(rebuild_powershell("pwsh -c \"x\"", 9, 10, "dir C:\\  "), "pwsh -c \"dir C:\\ \"");
}

TEST(InteractiveMarker, FirstMatchingTestWins) {
  struct {
    const char* command;
    const char* marker;
  } cases[] = {{"$x = Read-Host 'name'", "Read-Host"},
               {"[Console]::ReadKey()", "ReadKey"},
               {"Get-Credential", "Get-Credential"},
               {"dir | oh -Paging", "Out-Host -Paging"},
               {"set /p X=", "set /p"},
               {"choice /c yn", "choice"},
               {"(pause)", "pause"},
               {"cat f | more", "more"},
               {"echo done", nullptr},
               {"echo furthermore", nullptr}};
  for (const auto& c : cases) {
    auto m = interactive_marker(c.command);
    if (c.marker) {
      EXPECT_EQ(m, c.marker) << c.command;
    } else {
      EXPECT_FALSE(m) << c.command;
    }
  }
}

}  // namespace
