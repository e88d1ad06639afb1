#include "velora_platform/file_drops.hpp"

#include <gtest/gtest.h>

using velora_platform::file_paths_from_uri_list;

TEST(FileDrops, UriListsBecomeLocalPaths) {
  struct Case {
    const char* text;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"file:///home/u/a.txt\r\nfile:///home/u/%D0%9E%D1%82%D1%87%D1%91%D1%82%20%E2%84%961.xlsx\r\n",
       {"/home/u/a.txt", "/home/u/Отчёт №1.xlsx"}},
      {"# a comment\nhttps://example.org/x.png\nfile:///tmp/dir/\nsmb://server/share\n", {"/tmp/dir/"}},
      {"copy\nfile:///home/u/one\nfile:///home/u/two", {"/home/u/one", "/home/u/two"}},
      {"cut\nfile://remotehost/etc/passwd\nfile:not-a-uri\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(file_paths_from_uri_list(c.text), c.paths) << c.text;
}
