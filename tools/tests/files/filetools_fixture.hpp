#pragma once
// A temporary HOME (so the backup store is a fresh one) with a work folder for the file tools'
// suites, and small helpers to make and read files.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"

namespace filetools_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

using velora_testing::slurp;
using velora_testing::spit;

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class FileToolsTest : public ::testing::Test {
 protected:
  fs::path work() const { return home.path() / "work"; }
  fs::path at(std::string_view rel) const { return work() / fs::path(std::string(rel)); }
  fs::path make(std::string_view rel, std::string_view bytes) const {
    const fs::path p = at(rel);
    spit(p, bytes);
    return p;
  }
  fs::path store() const { return home.data_root() / "backups"; }
  void SetUp() override { fs::create_directories(work()); }

  velora_testing::TempHome home;
};

}  // namespace filetools_test
