// Spellings of whole-root and whole-home destroyers that the wipe guard must see through. Only the
// check runs here: nothing is ever executed.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "velora_testing/temp_home.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/command_line.hpp"
#include "velora_tools/dispatch.hpp"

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
      // other users' homes, the folder holding every home, and the ways a shell spells them
      "rm -rf ~user",
      "rm -rf ~root",
      "rm -rf ~root/",
      "rm -rf /home",
      "rm -rf /home/*",
      "rm -rf /home/alice",
      "rm -rf /root",
      "rm -rf $(dirname $HOME)",
      "rm -rf \"$(dirname \"$HOME\")\"",
      "rm -rf `dirname ~`",
      "rm -rf {/,}",
      "rm -rf /{,}",
      "rm -rf {~,/tmp/x}",
      "for d in /; do rm -rf $d; done",
      "for d in /tmp/a ~; do rm -rf \"$d\"; done",
      "for x in / ; do rm -rf ${x}*; done",
      // taking every permission or the owner from the system or a home
      "chmod -R 000 /",
      "chmod -R 000 ~",
      "chmod --recursive a-rwx /home",
      "chown -R nobody:nogroup /",
      "sudo chown -R 1000 /*",
      "chgrp -R nogroup ~",
      // node's removals beside python's
      "node -e \"require('fs').rmSync('/',{recursive:true})\"",
      "node -e \"require('fs').rmdirSync('/home/', {recursive: true})\"",
      "node -e \"require('fs').promises.rm('~', {recursive:true, force:true})\"",
      // rm's overwriting twin, arguments from a substituted file, a line that splits its own words
      "srm -r /",
      "srm -rf ~",
      "xargs -a <(echo /) rm -rf",
      "xargs --arg-file=<(echo ~) -n 1 rm -rf",
      "IFS=_; cmd=rm_-rf_/; $cmd",
      // the system's own folders
      "rm -rf /etc",
      "rm -rf /usr",
      "rm -rf /usr/",
      "rm -rf /var/*",
      "sudo rm -rf /boot",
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
      "chmod -R u+w ~/project",
      "chmod 755 ~",
      "chown -R me:me ./build",
      "rm -rf ~/project/{build,dist}",
      "rm -rf {build,dist}",
      "for f in *.log; do rm -f $f; done",
      "for d in build dist; do rm -rf $d; done",
      "find . -exec rm {} \\;",
      "ls /home",
      "cp -r /home/alice/docs ./",
      "rm -rf /home/alice/tmp",
      "rm -rf $(dirname $HOME)/alice/tmp",
      "node -e \"require('fs').rmSync('./build',{recursive:true})\"",
      "rm -rf ~+/build",
      "rm -rf /etc/velora/old.conf",
      "rm -rf /usr/local/share/velora",
      "srm -r ./secrets",
      "xargs -a <(echo build) rm -rf",
      "IFS=_; cmd=rm_-rf_build; $cmd",
      "mkdir -p /var/tmp/x",
  };
  for (const char* command : allowed) EXPECT_FALSE(refuse_catastrophic(command).has_value()) << command;
}

// The store guard against the spellings of the store a shell would expand. Only the checks run: the
// run_command cases use a working folder that does not exist, so nothing could ever start.
TEST(StoreGuardSpellings, SpellingsOfTheStoreAreRefusedWithTheStoreText) {
  velora_testing::TempHome home;
  const auto store = velora_tools::backup::store_root();
  ASSERT_TRUE(store.has_value());
  std::filesystem::create_directories(*store / "files");
  const std::string refusal = velora_tools::backup::store_refusal(*store);
  const std::string data_root = store->parent_path().string();
  const char* refused[] = {
      "rm -rf ~/.vel*/backups",
      "rm -rf ~/.[v]elora/backups",
      "rm -rf ~//.velora//backups",
      "rm -rf ~/./.velora/./backups",
      "rm -rf ~/x/../.velora/backups",
      "rm -rf ~/.ve'l'ora/backups",
      "rm -rf ~/.ve\\lora/back\\ups",
      "rm -rf $HOME/.velora/backups",
      "rm$IFS-rf$IFS~/.velora/backups",
      "cd ~/.velora/backups && rm -rf *",
      "cd ~/.velora/backups/files; find . -delete",
      "truncate -s 0 ~/.velora/backups/journal.jsonl",
  };
  for (const char* command : refused) {
    auto r = velora_tools::backup::refuse_store_command(command);
    EXPECT_TRUE(r.has_value()) << command;
  }
  // A working folder inside the store that does not exist: run_command refuses before starting anything.
  for (const char* command : {"rm -rf *", "find . -delete"}) {
    auto r = velora_tools::dispatch::dispatch(
        "run_command", {{"command", command}, {"cwd", (*store / "files" / "no-such-folder").string()}}, nullptr);
    ASSERT_TRUE(r.has_value());
    const std::string text = *r ? (*r)->error.value_or("ran") : r->error();
    EXPECT_EQ(text, refusal) << command;
  }
  // Commands that must still run (checked only).
  for (const char* command : {"ls ~/.velora", "rm -rf ~/project/build", "cd ~/project && rm -rf *", "echo ~/.vel*"})
    EXPECT_FALSE(velora_tools::backup::refuse_store_command(command).has_value()) << command;
}

// Variables, echo fed to xargs or substituted, "-t" destinations, zip -m, tar --remove-files, a
// script's argument, and writes into a file of the store. Checked only; the one run_command call
// has a working folder that does not exist, so nothing could start.
TEST(StoreGuardSpellings, IndirectNamesAndWritesIntoTheStoreAreRefused) {
  velora_testing::TempHome home;
  const auto store = velora_tools::backup::store_root();
  ASSERT_TRUE(store.has_value());
  std::filesystem::create_directories(*store / "files");
  const auto home_dir = home.path();
  const auto data_root = store->parent_path();
  struct Case {
    const char* command;
    std::filesystem::path folder;  // empty: the store's own text; else the folder-holds-the-store text
  };
  const Case refused[] = {
      {"D=~/.vel; rm -rf ${D}ora/backups", {}},
      {"B=$HOME/.velora/backups; rm -rf \"$B\"", {}},
      {"P=~/.velora/backups; cd $P && rm -rf *", {}},
      {"rm -rf $(echo ~/.ve*)/backups", {}},
      {"echo ~/.vel*/backups | xargs rm -rf", {}},
      {"echo ~/.velora/backups/files | xargs -r rm -rf", {}},
      {"tar -cf /tmp/b.tar --remove-files ~/.velora/backups", {}},
      {"zip -rm /tmp/b.zip ~/.velora/backups", {}},
      {"zip -r --move /tmp/b.zip ~/.vel*/backups", {}},
      {"echo x > ~/.velora/backups/journal.jsonl", {}},
      {"echo x >>~/.velora/backups/journal.jsonl", {}},
      {"date 2>~/.velora/backups/files/a", {}},
      {"cp /etc/hostname ~/.velora/backups/journal.jsonl", {}},
      {"cp -t ~/.velora/backups/files /etc/hostname", {}},
      {"dd if=/dev/zero of=~/.velora/backups/journal.jsonl bs=1 count=1", {}},
      {"echo x | tee -a ~/.velora/backups/journal.jsonl", {}},
      {"sed -i s/a/b/ ~/.velora/backups/journal.jsonl", {}},
      {"cd ~/.velora/backups && echo x > journal.jsonl", {}},
      {"J=~/.velora/backups/journal.jsonl; : > $J", {}},
      {"mv -t /tmp ~", home_dir},
      {"mv --target-directory=/tmp ~/.velora", data_root},
      {"mv --target-directory /tmp ~/.velora", data_root},
      {"python3 -c 'import shutil,sys; shutil.rmtree(sys.argv[1])' ~", home_dir},
      {"echo ~ | xargs rm -rf", home_dir},
      {"rm -rf $(echo ~)", home_dir},
      {"rm -rf `echo ~/.vel*`", data_root},
      {"zip -rm /tmp/h.zip ~", home_dir},
  };
  for (const Case& c : refused) {
    auto r = velora_tools::backup::refuse_store_command(c.command);
    ASSERT_TRUE(r.has_value()) << c.command;
    const std::string expected = c.folder.empty() ? velora_tools::backup::store_refusal(*store)
                                                  : velora_tools::backup::folder_holds_store_refusal(c.folder, *store);
    EXPECT_EQ(*r, expected) << c.command;
  }
  const char* allowed[] = {
      "cp ~/.velora/backups/files/x ~/restored.txt",
      "cat ~/.velora/backups/journal.jsonl",
      "sed -n p ~/.velora/backups/journal.jsonl",
      "ls ~/.velora/backups > ~/list.txt",
      "echo x > ~/notes.txt",
      "mv -t ~/archive report.txt",
      "mv report.txt ~",
      "zip -r /tmp/b.zip ~/.velora/backups",
      "tar -cf /tmp/b.tar ~/.velora/backups",
      "D=~/project; rm -rf $D/build",
      "echo ~/.velora | xargs ls",
      "echo $(echo hello) > ~/out.txt",
  };
  for (const char* command : allowed)
    EXPECT_FALSE(velora_tools::backup::refuse_store_command(command).has_value()) << command;

  const std::string journal_before = "untouched\n";
  {
    std::ofstream(velora_tools::backup::journal_path(*store)) << journal_before;
  }
  auto r = velora_tools::dispatch::dispatch("run_command",
                                            {{"command", "echo x > ~/.velora/backups/journal.jsonl"},
                                             {"cwd", (home_dir / "no-such-folder").string()}},
                                            nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r ? (*r)->error.value_or("ran") : r->error(), velora_tools::backup::store_refusal(*store));
  std::ifstream in(velora_tools::backup::journal_path(*store));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), journal_before);
}
