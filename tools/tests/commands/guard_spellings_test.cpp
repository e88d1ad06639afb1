// Spellings of whole-root and whole-home destroyers that the wipe guard must see through. Only the
// check runs here: nothing is ever executed.

#include <gtest/gtest.h>

#include <string>

#include "velora_tools/command_line.hpp"

using velora_tools::system::kWipeRefusal;
using velora_tools::system::refuse_catastrophic;

TEST(WipeGuardSpellings, OtherFormsOfWipingTheRootOrHomeAreRefused) {
  const char* refused[] = {
      "cd / && rm -rf *",
      "cd /; rm -rf ./*",
      "cd ~ && rm -rf *",
      "rm -rf /usr/../*",
      "rm -rf /usr/./../",
      "r\\m -rf /*",
      "r''m -rf /*",
      "\"rm\" -rf /*",
      "rm$IFS-rf$IFS/*",
      "rm${IFS}-rf${IFS}/",
      "echo /* | xargs rm -rf",
      "echo ~ | xargs -r rm -rf",
      "rm -rf ~/../*",
      "rm -rf ~/..",
      "python3 -c \"import shutil; shutil.rmtree('/')\"",
      "python3 -c 'import shutil; shutil.rmtree(\"/home/../\")'",
      "rsync -a --delete empty/ ~/",
      "rsync -a --delete-before /tmp/empty/ /",
      "cat /dev/zero > /dev/sda",
      "cat /dev/urandom >/dev/nvme0n1",
      "wipefs -a /dev/sda",
      "truncate -s 0 /dev/sda1",
      "echo x | tee /dev/vda",
      // what was refused before still is
      "rm -rf /",
      "rm -rf ~",
      "sudo rm -rf --no-preserve-root /",
      "dd if=/dev/zero of=/dev/sda",
      "mkfs.ext4 /dev/sdb1",
      "bash -c 'rm -rf /*'",
  };
  for (const char* command : refused) {
    auto refusal = refuse_catastrophic(command);
    ASSERT_TRUE(refusal.has_value()) << command;
    EXPECT_EQ(*refusal, kWipeRefusal) << command;
  }
}

TEST(WipeGuardSpellings, OrdinaryCommandsStillRun) {
  const char* allowed[] = {
      "cd /tmp && rm -rf *",
      "cd ~/project && rm -rf build",
      "rm -rf ./build",
      "rm -rf /tmp/velora-scratch/../velora-other",
      "echo hello > /dev/null",
      "ls -la 2>/dev/null",
      "find . -name '*.o' | xargs rm -f",
      "rsync -a --delete src/ backup/",
      "python3 -c \"import shutil; shutil.rmtree('/tmp/x')\"",
      "cat /dev/sda1 | head -c 10 > out.bin",
      "echo $IFS",
      "cd / && ls",
  };
  for (const char* command : allowed) EXPECT_FALSE(refuse_catastrophic(command).has_value()) << command;
}
