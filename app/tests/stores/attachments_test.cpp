// Attachments on a fresh HOME: the pasted-file name rule, base64 faults, the size limits, pruning
// to the nanosecond, a failed write leaving nothing, previews and descriptions of odd paths.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <ctime>
#include <filesystem>
#include <regex>

#include "velora_lib/attachments.hpp"
#include "velora_testing/files.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_base/base64.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velora_lib::attachments;
using velora_testing::slurp;
using velora_testing::spit;

void age(const fs::path& p, std::int64_t seconds, long nanos = 0) {
  struct timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec -= seconds;
  t.tv_nsec -= nanos;
  while (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    t.tv_sec -= 1;
  }
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Attachments, PastedNameRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"Снимок экрана 2024-05-01 в 10.11.12.png", "Снимок экрана 2024-05-01 в 101112", },
      {"photo.JPEG", "photo"},
      {"archive.tar.gz", "archivetar"},
      {"x.abcdefghij", "x"},
      {"", "vstavka"},
      {"...", "vstavka"},
      {"..", "vstavka"},
      {".bashrc", "bashrc"},
      {"Отчёт.docx", "Отчёт"},
      {std::string(50, 'z') + ".txt", std::string(40, 'z')},
      {"  spaced  .pdf", "spaced"},
      {"dir/sub/report.csv", "report"},
      {"a\xff" "b.png", "ab"},
      {"①②.png", "①②"},  // numeric in the Unicode sense
  };
  const std::pair<std::string, std::string> exts[] = {
      {"Снимок экрана 2024-05-01 в 10.11.12.png", "png"}, {"photo.JPEG", "jpeg"}, {"archive.tar.gz", "gz"},
      {"x.abcdefghij", "abcdefgh"}, {"", "bin"}, {"...", "bin"}, {"..", "bin"}, {".bashrc", "bin"},
      {"a.тхт", "bin"}, {"a.M-P_4", "mp4"},
  };
  for (const auto& [name, stem] : cases) {
    const std::string got = pasted_file_name(name);
    const std::regex shape("^(.*)-\\d{8}-\\d{6}-[0-9a-f]{6}\\.([a-z0-9]+)$");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got, m, shape)) << got;
    EXPECT_EQ(m[1].str(), stem) << name;
  }
  for (const auto& [name, ext] : exts) {
    const std::string got = pasted_file_name(name);
    EXPECT_EQ(got.substr(got.rfind('.') + 1), ext) << name;
  }
}

TEST(Attachments, SavePastedAndItsFaults) {
  velora_testing::TempHome home;
  auto saved = save_pasted("Снимок 10.11.12.png", velora_base::base64::encode("PNGDATA"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->kind, AttachmentKind::File);
  EXPECT_EQ(saved->size, std::optional<std::uint64_t>(7));
  EXPECT_TRUE(saved->image);
  EXPECT_EQ(fs::path(saved->path).parent_path(), home.data_root() / "attachments");
  EXPECT_EQ(slurp(saved->path), "PNGDATA");
  EXPECT_EQ(to_json(*saved).dump().substr(0, 9), "{\"path\":\"");

  const std::pair<std::string, std::string> faults[] = {
      {"Zg=", "Не удалось разобрать вставленные данные: длина 3 не кратна 4"},
      {"Zh==", "Не удалось разобрать вставленные данные: неканоническое"},
      {"Zm9v\nYmFy", "Не удалось разобрать вставленные данные: недопустимый байт 0x0A в позиции 4"},
      {"data:image/png;base64,Zm9v", "Не удалось разобрать вставленные данные: недопустимый символ «:»"},
      {"", "Вставленный файл пуст"},
  };
  for (const auto& [data, text] : faults) {
    auto r = save_pasted("a.png", data);
    ASSERT_FALSE(r) << data;
    EXPECT_EQ(r.error().substr(0, text.size()), text) << r.error();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(home.data_root() / "attachments"), fs::directory_iterator{}), 1);
}

TEST(Attachments, PastedSizeBoundary) {
  velora_testing::TempHome home;
  const std::string exact(kMaxPastedBytes, 'x');
  auto ok = save_pasted("big.bin", velora_base::base64::encode(exact));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size, std::optional<std::uint64_t>(kMaxPastedBytes));
  auto over = save_pasted("big.bin", velora_base::base64::encode(exact + "y"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Вставленный файл больше 32 МБ. Прикрепите его как файл с диска");
}

TEST(Attachments, PruneAtTheExactAgeAndFailedWriteLeavesNothing) {
  velora_testing::TempHome home;
  const auto dir = home.data_root() / "attachments";
  spit(dir / "kept.png", "k");
  spit(dir / "gone.png", "g");
  spit(dir / "sub" / "old.png", "o");
  age(dir / "kept.png", kPastedKeepSeconds - 2);  // the paste below runs a moment later
  age(dir / "gone.png", kPastedKeepSeconds, 1);
  age(dir / "sub" / "old.png", kPastedKeepSeconds * 3);
  age(dir / "sub", kPastedKeepSeconds * 3);
  ASSERT_TRUE(save_pasted("n.png", "bmV3"));
  EXPECT_TRUE(fs::exists(dir / "kept.png"));
  EXPECT_FALSE(fs::exists(dir / "gone.png"));
  EXPECT_TRUE(fs::exists(dir / "sub" / "old.png"));

  // A file-size limit makes the write fail half-way: nothing half-written stays.
  const auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator{});
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto r = save_pasted("half.png", velora_base::base64::encode(std::string(100000, 'h')));
    const bool right = !r && r.error().rfind("Не удалось сохранить вставленный файл: File too large (os error 27)", 0) == 0;
    _exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), before);
}

TEST(Attachments, PreviewsAndDescriptions) {
  velora_testing::TempHome home;
  const auto d = home.path();
  spit(d / "empty.png", "");
  spit(d / "tiny.PNG", "abc");
  spit(d / "photo.heic", "abc");
  std::string exact(kMaxPreviewBytes, '\x89');
  spit(d / "max.png", exact);
  spit(d / "over.gif", exact + "x");
  fs::create_symlink(d / "tiny.PNG", d / "link.webp");
  fs::create_directories(d / "pics.png");

  EXPECT_EQ(preview_data_url(d / "empty.png"), std::nullopt);
  EXPECT_EQ(preview_data_url(d / "tiny.PNG"), std::optional<std::string>("data:image/png;base64,YWJj"));
  EXPECT_EQ(preview_data_url(d / "photo.heic"), std::nullopt);
  EXPECT_EQ(preview_data_url(d / "link.webp"), std::optional<std::string>("data:image/webp;base64,YWJj"));
  EXPECT_EQ(preview_data_url(d / "over.gif"), std::nullopt);
  EXPECT_EQ(preview_data_url(d / "pics.png"), std::nullopt);
  EXPECT_EQ(preview_data_url(d / "missing.png"), std::nullopt);
  auto max = preview_data_url(d / "max.png");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), std::string("data:image/png;base64,").size() + velora_base::base64::encoded_size(exact.size()));

  auto infos = describe_attachments({(d / "pics.png").string(), (d / "nope.txt").string(), (d / "tiny.PNG").string(), "/"});
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(to_json(infos[0]).dump(), nlohmann::ordered_json({{"path", (d / "pics.png").string()}, {"name", "pics.png"},
                                                              {"kind", "directory"}, {"size", nullptr}, {"image", false}})
                                          .dump());
  EXPECT_EQ(infos[1].kind, AttachmentKind::Missing);
  EXPECT_EQ(infos[1].name, "nope.txt");
  EXPECT_EQ(infos[1].size, std::nullopt);
  EXPECT_EQ(infos[2].kind, AttachmentKind::File);
  EXPECT_EQ(infos[2].size, std::optional<std::uint64_t>(3));
  EXPECT_TRUE(infos[2].image);
  EXPECT_EQ(infos[3].name, "/");
  EXPECT_EQ(infos[3].kind, AttachmentKind::Directory);

  // A file named in an old code page is described by the form the listing names it by, and that form
  // is read back as the file; the file literally named with the escape's text stays its own.
  spit(d / "\xCE\xF2.txt", "abc");
  spit(d / "\\xCE.txt", "abcdef");
  const std::string shown_byte = (d / "\\xCE\\xF2.txt").string(), shown_literal = (d / "\\x5CxCE.txt").string();
  auto named = describe_attachments({shown_byte, shown_literal});
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].path, shown_byte);
  EXPECT_EQ(named[0].name, "\\xCE\\xF2.txt");
  EXPECT_EQ(named[0].size, std::optional<std::uint64_t>(3));
  EXPECT_EQ(named[1].path, shown_literal);
  EXPECT_EQ(named[1].size, std::optional<std::uint64_t>(6));
}

}  // namespace
