// Whole reads and writes: more than a pipe holds goes through in pieces and arrives whole, a file
// reads back as written, and failures come back as errno's value.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "velora_base/fd_io.hpp"

namespace {

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

TEST(FdIo, MoreThanAPipeHoldsArrivesWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string sent = pattern(3 * 1024 * 1024 + 17);  // far past a pipe's buffer: short writes
  std::expected<std::string, int> got;
  std::thread reader([&] { got = velora_base::read_all(p[0]); });
  auto written = velora_base::write_all(p[1], sent);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, sent);
}

TEST(FdIo, FilesAndFailures) {
  const auto dir = std::filesystem::temp_directory_path() / ("velora-fd-io-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "bytes";
  const std::string bytes = pattern(200000) + std::string("\0tail", 5);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(velora_base::write_all(fd, bytes));
  ::close(fd);
  EXPECT_EQ(velora_base::read_file(file), bytes);

  fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(velora_base::write_all(fd, ""));
  ::close(fd);
  EXPECT_EQ(velora_base::read_file(file), std::string());

  EXPECT_EQ(velora_base::read_file(dir / "missing"), std::unexpected(ENOENT));
  EXPECT_EQ(velora_base::read_file(dir), std::unexpected(EISDIR));
  fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(velora_base::write_all(fd, "x"), std::unexpected(EBADF));  // open for reading only
  ::close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
