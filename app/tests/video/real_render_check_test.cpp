// The real render, end to end through velora-tool: setup (a no-op when the runtime is complete),
// a one-second project, a still and the video, checked with ffprobe. It needs the real runtime
// (Node.js and the render packages from the npm registry, Chromium from the system), so it runs only
// when asked: VELORA_VIDEO_CHECK_RUNTIME names the runtime folder to use (scripts/test sets it when
// a runtime is already set up, or when VELORA_VIDEO_CHECK=1 asks for one to be set up).

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velora_tools/child_process.hpp"

namespace fs = std::filesystem;
namespace cp = velora_tools::child_process;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::uintmax_t bytes_under(const fs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
  }
  return total;
}

TEST(RealRender, OneSecondProjectFromSetupToVideo) {
  const char* runtime = std::getenv("VELORA_VIDEO_CHECK_RUNTIME");
  if (!runtime || !*runtime) GTEST_SKIP() << "opt-in: scripts/test runs it when the video runtime is set up or VELORA_VIDEO_CHECK=1";
  const fs::path work = fs::temp_directory_path() / ("velora-real-render-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);

  const std::string exe = std::string(VELORA_BINARY_DIR) + "/testing/velora_tool/velora-tool";
  auto tool = [&](const std::string& name, const json& args) {
    json request = {{"name", name}, {"args", args}, {"call_id", "r"}, {"task_id", "r"}};
    cp::Command c{.program = exe, .args = {request.dump()}, .env = {{"VELORA_VIDEO_RUNTIME_DIR", runtime}}};
    auto r = cp::run(c, cp::Watch{.limit = 1800s});
    EXPECT_TRUE(r && r->end == cp::End::Exited) << (r ? r->err : r.error());
    json answer = r ? json::parse(r->out, nullptr, false) : json();
    EXPECT_FALSE(answer.is_discarded()) << (r ? r->out + r->err : "");
    return answer;
  };
  auto probe = [](const fs::path& p) {
    cp::Command c{.program = "ffprobe",
                  .args = {"-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height:format=duration",
                           "-of", "json", p.string()}};
    auto r = cp::run(c, cp::Watch{.limit = 60s});
    return r && r->code() == 0 ? json::parse(r->out, nullptr, false) : json();
  };

  auto setup = tool("video_setup", json::object());
  ASSERT_EQ(setup["ok"], true) << setup.dump();
  auto status = tool("video_status", json::object());
  ASSERT_EQ(status["data"]["ready"], true) << status.dump();
  // The size promised before the download is what the runtime takes.
  EXPECT_LE(bytes_under(runtime), status["data"]["disk_mb"].get<std::uintmax_t>() * 1024 * 1024);

  const fs::path project = work / "ролик";
  auto made = tool("video_project", json{{"path", project.string()}, {"width", 640}, {"height", 360}, {"seconds", 1}});
  ASSERT_EQ(made["ok"], true) << made.dump();

  auto still = tool("video_preview", json{{"path", project.string()}, {"frames", {15}}});
  ASSERT_EQ(still["ok"], true) << still.dump();
  ASSERT_EQ(still["artifacts"].size(), 1u) << still.dump();
  json picture = probe(still["artifacts"][0]["path"].get<std::string>());
  EXPECT_EQ(picture["streams"][0]["codec_name"], "png") << picture.dump();
  EXPECT_EQ(picture["streams"][0]["width"], 640);

  auto rendered = tool("video_render", json{{"path", project.string()}});
  ASSERT_EQ(rendered["ok"], true) << rendered.dump();
  json video = probe(rendered["data"]["output"].get<std::string>());
  ASSERT_TRUE(video.is_object()) << rendered.dump();
  EXPECT_EQ(video["streams"][0]["codec_name"], "h264") << video.dump();
  EXPECT_EQ(video["streams"][0]["width"], 640);
  EXPECT_EQ(video["streams"][0]["height"], 360);
  const double seconds = std::stod(video["format"]["duration"].get<std::string>());
  EXPECT_NEAR(seconds, 1.0, 0.2);
  fs::remove_all(work);
}

}  // namespace
