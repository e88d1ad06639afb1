// convert_file as a user reaches it: the real program under Xvfb, its main page calling
// execute_tool, a clip in the temporary HOME converted and answered with its artifact.

#include <gtest/gtest.h>

#include <filesystem>

#include "velora_testing/app_session.hpp"
#include "velora_tools/child_process.hpp"

using namespace velora_testing::shell_driver;
namespace fs = std::filesystem;
namespace cp = velora_tools::child_process;

TEST(ConvertE2E, MainPageConvertsAClip) {
  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "convert", .keyring = false});
  auto why = app.start({}, false);
  if (velora_testing::AppSession::missing_tool(why)) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  ASSERT_TRUE(app.driver().wait_page(30s)) << app.driver().webdriver("GET", "/url").dump();

  const fs::path clip = app.home() / "Видео" / "отпуск.mp4";
  fs::create_directories(clip.parent_path());
  auto made = cp::run(cp::Command{.program = "ffmpeg",
                                  .args = {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1",
                                           "-c:v", "libx264", "-preset", "ultrafast", clip.string()}},
                      cp::Watch{.limit = 120s});
  ASSERT_TRUE(made && made->code() == 0);

  json request = {{"name", "convert_file"},
                  {"args", {{"path", clip.string()}, {"format", "gif"}}},
                  {"call_id", "e2e-convert"},
                  {"task_id", "e2e"}};
  // A conversion through ffmpeg on a loaded machine takes longer than a quick command.
  json answer = app.ipc("execute_tool", {{"request", request}}, 60s);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const json& value = answer["value"];
  ASSERT_EQ(value["ok"], true) << answer.dump();
  const fs::path gif = clip.parent_path() / "отпуск.gif";
  EXPECT_EQ(value["data"]["paths"], json::array({gif.string()}));
  EXPECT_EQ(value["artifacts"], json::array({{{"name", "отпуск.gif"}, {"path", gif.string()}, {"kind", "image"}}}));
  EXPECT_TRUE(fs::is_regular_file(gif));
}
