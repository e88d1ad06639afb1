// The project tools: the skeleton's rules, the frames and output a preview or render passes to the
// script, and the whole road through velora-tool on a runtime whose `node` is a stand-in making real
// stills and a real video (probed with ffprobe).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "velora_lib/video.hpp"
#include "velora_testing/files.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/child_process.hpp"
#include "video/video_stub.hpp"

namespace fs = std::filesystem;
namespace video = velora_lib::video;
using nlohmann::json;
using namespace std::chrono_literals;
namespace cp = velora_tools::child_process;
using velora_testing::slurp;
using velora_testing::spit;

namespace {

class VideoProjects : public video_stub::Folders {
 protected:
  VideoProjects() : Folders("velora-video-pr-") {}

  std::vector<std::string> script_args() const {
    std::vector<std::string> out;
    std::string all = slurp(root_ / "args.txt");
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(all.substr(start, end - start));
    }
    return out;
  }
};

TEST_F(VideoProjects, SkeletonRules) {
  struct Case {
    const char* name;
    json args;  // "path" is added
    std::string error;
    json composition;  // width, height, fps, durationInFrames
  };
  const std::vector<Case> cases = {
      {"defaults", json::object(), "", {1080, 1920, 30, 450}},
      {"odd width", {{"width", 1081}}, "width — чётное число от 16 до 7680 пикселей", nullptr},
      {"small height", {{"height", 14}}, "height — чётное число от 16 до 7680 пикселей", nullptr},
      {"big width", {{"width", 7682}}, "width — чётное число от 16 до 7680 пикселей", nullptr},
      {"fractional and text sizes", {{"width", 1080.0}, {"height", "720"}}, "", {1080, 1920, 30, 450}},
      {"negative width", {{"width", -2}}, "", {1080, 1920, 30, 450}},
      {"fps 0", {{"fps", 0}, {"seconds", 2}}, "", {1080, 1920, 1, 2}},
      {"fps 240", {{"fps", 240}, {"seconds", 1}}, "", {1080, 1920, 120, 120}},
      {"short", {{"seconds", 0.2}}, "", {1080, 1920, 30, 30}},
      {"long", {{"seconds", 1000}}, "", {1080, 1920, 30, 18000}},
      {"halves away", {{"seconds", 2.5}, {"fps", 25}}, "", {1080, 1920, 25, 63}},
      {"seconds as text", {{"seconds", "5"}, {"width", 640}, {"height", 360}}, "", {640, 360, 30, 450}},
      {"seconds as list", {{"seconds", json::array({3})}, {"fps", true}}, "", {1080, 1920, 30, 450}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / ("p" + std::to_string(n++));
    json args = c.args;
    args["path"] = p.string();
    auto r = video::video_project(args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(fs::exists(p / "velora-video.json"));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["created"], true);
    const json& comp = (*r)["composition"];
    EXPECT_EQ(json({comp["width"], comp["height"], comp["fps"], comp["durationInFrames"]}), c.composition);
    const std::string root_tsx = slurp(p / "src" / "Root.tsx");
    EXPECT_NE(root_tsx.find("durationInFrames={" + c.composition[3].dump() + "}"), std::string::npos);
  }

  // The files, the marker, and the existing project's answer (its arguments are not looked at).
  const fs::path p0 = dir_ / "p0";
  const json marker = json::parse(slurp(p0 / "velora-video.json"));
  // The marker: its three keys in alphabetical order, two-space indented.
  EXPECT_EQ(marker["kind"], "velora-video-project");
  EXPECT_EQ(marker["remotion"], "4.0.532");
  EXPECT_EQ(marker.size(), 3u);
  EXPECT_TRUE(std::regex_match(marker["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(slurp(p0 / "velora-video.json"), marker.dump(2));
  EXPECT_NE(slurp(p0 / "src" / "Main.tsx").find("#101018"), std::string::npos);
  auto again = video::video_project(json{{"path", p0.string()}, {"width", 7}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["created"], false);
  std::vector<std::string> files = (*again)["files"];
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"src/Main.tsx", "src/Root.tsx", "src/index.ts"}));

  // An occupied folder, even by a hidden file alone.
  fs::create_directories(dir_ / "busy");
  spit(dir_ / "busy" / ".hidden", "x");
  auto busy = video::video_project(json{{"path", (dir_ / "busy").string()}});
  EXPECT_EQ(busy.error(), "Папка " + (dir_ / "busy").string() +
                              " уже занята и это не проект ролика: выбери новую папку для проекта");
  EXPECT_EQ(video::video_project(json{{"path", "  "}}).error().rfind("Нужен строковый аргумент path", 0), 0u);
  // A folder that cannot be written.
  fs::create_directories(dir_ / "ro");
  ::chmod((dir_ / "ro").c_str(), 0555);
  if (::geteuid() != 0) {
    EXPECT_FALSE(video::video_project(json{{"path", (dir_ / "ro" / "v").string()}}));
  }
  ::chmod((dir_ / "ro").c_str(), 0755);
}

TEST_F(VideoProjects, FileListLimits) {
  const fs::path p = dir_ / "deep";
  ASSERT_TRUE(video::video_project(json{{"path", p.string()}}));
  fs::path d = p / "public";
  for (int i = 1; i <= 6; ++i) {
    d /= "d" + std::to_string(i);
    fs::create_directories(d);
    spit(d / "f.txt", "x");
  }
  fs::create_symlink(p / "src" / "Main.tsx", p / "public" / "link.tsx");
  fs::create_directory_symlink(p / "src", p / "public" / "srclink");
  auto files = video::project_files(p);
  // d1..d4 lie within four levels below public; d5 and d6 do not; links are neither listed nor followed.
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.starts_with("public/"); }), 4);
  for (const auto& f : files) EXPECT_EQ(f.find("link"), std::string::npos) << f;
  for (int i = 0; i < 250; ++i) spit(p / "src" / ("s" + std::to_string(i) + ".ts"), "");
  EXPECT_EQ(video::project_files(p).size(), 200u);
}

TEST_F(VideoProjects, PreviewAndRenderPassWhatTheScriptNeeds) {
  video_stub::install_runtime(root_);
  const fs::path p = dir_ / "clip";
  ASSERT_TRUE(video::video_project(json{{"path", p.string()}}));
  spit(root_ / "control", "done");

  EXPECT_EQ(video::video_preview(json{{"path", (dir_ / "none").string()}}, nullptr).error(),
            (dir_ / "none").string() + " — не проект ролика: создай его video_project");

  json frames = json::array({-5, 10.5, "7", 2.4});
  for (int i = 0; i < 12; ++i) frames.push_back(100 + i);
  ASSERT_TRUE(video::video_preview(
      json{{"path", p.string()}, {"composition", "  Intro "}, {"seconds", json::array({2.5, 3, "x"})}, {"frames", frames}},
      nullptr));
  auto args = script_args();
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[1], "stills");
  EXPECT_EQ(args[2], p.string());
  EXPECT_EQ(args[3], "Intro");
  const std::vector<std::string> rest(args.begin() + 4, args.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"s:2.5", "s:3", "0", "11", "2", "100", "101", "102", "103", "104", "105", "106",
                                            "107", "108"}));
  ASSERT_TRUE(video::video_preview(json{{"path", p.string()}, {"seconds", "no"}, {"frames", 3}}, nullptr));
  EXPECT_EQ(script_args().size(), 4u);
  EXPECT_EQ(script_args()[3], "Main");

  // Render output rules.
  EXPECT_EQ(video::video_render(json{{"path", p.string()}, {"output", "clip.mov"}}, nullptr).error(),
            "output — путь к файлу .mp4");
  EXPECT_EQ(video::video_render(json{{"path", p.string()}, {"output", (dir_ / "noext").string()}}, nullptr).error(),
            "output — путь к файлу .mp4");
  // The renderer writes into a hidden folder beside the result, and the result is put in place.
  const auto rendered_beside = [&](const fs::path& result) {
    const fs::path asked = script_args()[4];
    EXPECT_EQ(asked.filename(), result.filename());
    EXPECT_EQ(asked.parent_path().parent_path(), result.parent_path());
    EXPECT_TRUE(asked.parent_path().filename().string().starts_with(".velora-convert-")) << asked;
    EXPECT_FALSE(fs::exists(asked.parent_path()));
    EXPECT_EQ(slurp(result), "video of done\n");
  };
  spit(root_ / "control", "done");
  ASSERT_TRUE(video::video_render(json{{"path", p.string()}, {"output", "rel/clip.MP4"}}, nullptr));
  rendered_beside(fs::current_path() / "rel" / "clip.MP4");
  fs::remove_all(fs::current_path() / "rel");
  ASSERT_TRUE(video::video_render(json{{"path", p.string()}, {"output", "  "}}, nullptr));
  rendered_beside(p / "clip.mp4");
  fs::remove(p / "clip.mp4");
  spit(root_ / "control", "sized");
  auto sized = video::video_render(json{{"path", p.string()}}, nullptr);
  ASSERT_TRUE(sized) << sized.error();
  EXPECT_EQ((*sized)["size_mb"], 3.5);
  EXPECT_FALSE(sized->contains("backup_id"));
}

// A render that fails, or is stopped while it runs, leaves the old video where it was and no trace
// of itself: no work folder, no backup taken, nothing in the journal. One that ends puts the new
// video in place and keeps the old one in the store.
TEST_F(VideoProjects, AFailedOrStoppedRenderLeavesTheOldVideo) {
  video_stub::install_runtime(root_);
  const fs::path p = dir_ / "clip";
  ASSERT_TRUE(video::video_project(json{{"path", p.string()}}));
  const fs::path video_file = p / "clip.mp4";
  spit(video_file, "the old video");
  const auto beside = [&] {
    std::vector<std::string> names;
    // The bundle's cache is the project's own, made by any run.
    for (const auto& e : fs::directory_iterator(p))
      if (e.path().filename() != ".velora-cache") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto names_before = beside();
  const auto journal = dir_ / "home" / ".velora" / "backups" / "journal.jsonl";
  const auto lines = [&] { return fs::exists(journal) ? slurp(journal) : std::string(); };

  spit(root_ / "control", "error");
  EXPECT_FALSE(video::video_render(json{{"path", p.string()}}, nullptr));
  EXPECT_EQ(slurp(video_file), "the old video");
  EXPECT_EQ(beside(), names_before);
  EXPECT_EQ(lines(), "");

  spit(root_ / "control", "hang");
  velora_tools::cancel::CancelState state;
  auto guard = state.register_call("render");
  std::optional<std::expected<json, std::string>> answer;
  std::thread call([&] { answer = video::video_render(json{{"path", p.string()}}, guard); });
  // Stopped once the renderer is at work.
  for (int i = 0; i < 6000 && slurp(root_ / "args.txt").find("render") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  state.cancel("render");
  call.join();
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(slurp(video_file), "the old video");
  EXPECT_EQ(beside(), names_before);
  EXPECT_EQ(lines(), "");

  spit(root_ / "control", "done");
  auto done = video::video_render(json{{"path", p.string()}}, nullptr);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(slurp(video_file), "video of done\n");
  EXPECT_TRUE(done->contains("backup_id"));
  EXPECT_EQ(beside(), names_before);
}

// Bundling is most of a short preview: the bundle is kept in the project's cache folder and drawn
// from while nothing it was made from has changed, and made anew otherwise.
TEST_F(VideoProjects, TheBundleIsKeptWhileTheProjectIsUnchanged) {
  video_stub::install_runtime(root_);
  const fs::path p = dir_ / "clip";
  ASSERT_TRUE(video::video_project(json{{"path", p.string()}}));
  const fs::path kept = p / ".velora-cache" / "bundle";
  auto last_choice = [&] {
    const std::string all = slurp(root_ / "bundles.txt");
    const auto end = all.find_last_not_of('\n');
    return all.substr(all.rfind('\n', end) + 1, end - all.rfind('\n', end));
  };
  auto preview = [&] { return video::video_preview(json{{"path", p.string()}}, nullptr); };
  auto same_time_other_text = [&](const fs::path& f, const std::string& text) {
    const auto when = fs::last_write_time(f);
    spit(f, text);
    fs::last_write_time(f, when);
  };
  struct Step {
    const char* name;
    std::function<void()> before;
    const char* control;  // what the stand-in script answers
    bool ok;
    const char* choice;   // "bundled" or "reused"
  };
  const std::vector<Step> steps = {
      {"first preview", [] {}, "done", true, "bundled"},
      {"unchanged", [] {}, "done", true, "reused"},
      {"stills, a render's video and cover, and the cache are not what is bundled",
       [&] {
         fs::create_directories(p / "out" / "stills");
         spit(p / "out" / "stills" / "Main-f0000.png", "png");
         spit(p / "clip.mp4", "video");
         spit(p / "clip.jpg", "cover");
       },
       "done", true, "reused"},
      {"a scene changed (same size, same time)",
       [&] { same_time_other_text(p / "src" / "Main.tsx", std::string(slurp(p / "src" / "Main.tsx")).replace(0, 6, "IMPORT")); },
       "done", true, "bundled"},
      {"unchanged again", [] {}, "done", true, "reused"},
      {"a picture added to public", [&] { spit(p / "public" / "logo.png", "logo"); }, "done", true, "bundled"},
      {"a file beside src that the code may import", [&] { spit(p / "data.json", "{}"); }, "done", true, "bundled"},
      {"a run that fails after a change", [&] { spit(p / "public" / "logo.png", "logo 2"); }, "error", false, "bundled"},
      {"after a failed run nothing reads as current", [] {}, "done", true, "bundled"},
      {"the kept bundle gone under its stamp", [&] { fs::remove_all(kept); }, "done", true, "bundled"},
      {"a stamp of something else", [&] { spit(p / ".velora-cache" / "bundle.json", R"({"key":"other"})"); }, "done", true,
       "bundled"},
      {"and kept from there", [] {}, "done", true, "reused"},
  };
  for (const auto& step : steps) {
    step.before();
    spit(root_ / "control", step.control);
    EXPECT_EQ(bool(preview()), step.ok) << step.name;
    EXPECT_EQ(last_choice(), step.choice) << step.name;
    EXPECT_TRUE(fs::is_regular_file(kept / "index.html")) << step.name;
  }
  // A render draws from the same bundle, and the project's file list does not show the cache.
  ASSERT_TRUE(video::video_render(json{{"path", p.string()}}, nullptr));
  EXPECT_EQ(last_choice(), "reused");
  spit(p / "clip.mp4", "the new video");  // what a real render leaves beside its cover
  // While another run holds the project's cache (a long render), a preview does not wait for it:
  // it bundles on its own, as without a cache, and leaves the kept bundle alone.
  {
    const int fd = ::open((p / ".velora-cache" / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_TRUE(preview());
    EXPECT_EQ(last_choice(), "temporary");
    ::close(fd);
  }
  EXPECT_TRUE(preview());
  EXPECT_EQ(last_choice(), "reused");
  for (const auto& f : video::project_files(p)) EXPECT_EQ(f.find(".velora-cache"), std::string::npos) << f;
}

// A project folder from a clone or an archive may carry a cache of its own making: links that
// lead out of the project, a pipe or a huge file where the stamp should be. A preview leaves
// everything outside the project as it was, never waits on the pipe, never reads the huge stamp,
// and still previews (bundling afresh).
TEST_F(VideoProjects, AHostileCacheLeadsNothingOutsideTheProject) {
  video_stub::install_runtime(root_);
  spit(root_ / "control", "done");
  // What lies outside: the user's own file and a folder that looks like a cache.
  const fs::path outside = dir_ / "outside";
  auto fill_outside = [&] {
    fs::remove_all(outside);
    fs::create_directories(outside / "bundle");
    spit(outside / "mine.txt", "the user's own text\n");
    spit(outside / "bundle.json", R"({"key":"the user's"})");
    spit(outside / "bundle" / "index.html", "<p>the user's page</p>");
  };
  auto outside_now = [&] {
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(outside)) {
      seen[e.path().lexically_relative(outside).string()] =
          fs::is_symlink(e.symlink_status()) ? "link" : e.is_regular_file() ? slurp(e.path()) : "folder";
    }
    return seen;
  };
  auto last_choice = [&] {
    const std::string all = slurp(root_ / "bundles.txt");
    const auto end = all.find_last_not_of('\n');
    return all.substr(all.rfind('\n', end) + 1, end - all.rfind('\n', end));
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& cache)> plant;
    const char* choice;  // how the preview after the planting bundles
  };
  const std::vector<Case> cases = {
      {"the cache folder is a link to a folder outside",
       [&](const fs::path& cache) { fs::create_directory_symlink(outside, cache); }, "temporary"},
      {"the cache folder is a file", [&](const fs::path& cache) { spit(cache, "not a folder"); }, "temporary"},
      {"the stamp's temporary is a link to the user's file",
       [&](const fs::path& cache) {
         fs::create_directories(cache);
         fs::create_symlink(outside / "mine.txt", cache / "bundle.json.tmp");
       },
       "bundled"},
      {"the stamp is a link to the user's file",
       [&](const fs::path& cache) {
         fs::create_directories(cache);
         fs::create_symlink(outside / "bundle.json", cache / "bundle.json");
       },
       "bundled"},
      {"the lock is a link to a file not there yet",
       [&](const fs::path& cache) {
         fs::create_directories(cache);
         fs::create_symlink(outside / "planted.lock", cache / ".lock");
       },
       "temporary"},
      {"the bundle folder is a link to a folder outside",
       [&](const fs::path& cache) {
         fs::create_directories(cache);
         fs::create_directory_symlink(outside / "bundle", cache / "bundle");
       },
       "bundled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill_outside();
    const auto before = outside_now();
    const fs::path p = dir_ / ("clone" + std::to_string(n++));
    ASSERT_TRUE(video::video_project(json{{"path", p.string()}}));
    c.plant(p / ".velora-cache");
    auto made = video::video_preview(json{{"path", p.string()}}, nullptr);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    EXPECT_EQ(last_choice(), c.choice);
    // A second preview: a cache rebuilt inside the project is drawn from; a refused one is not.
    EXPECT_TRUE(video::video_preview(json{{"path", p.string()}}, nullptr));
    EXPECT_EQ(last_choice(), std::string(c.choice) == "bundled" ? "reused" : "temporary");
    EXPECT_EQ(outside_now(), before);
  }

  // A pipe where the stamp should be: nobody ever waits on it. A writer that finds a reader
  // waiting lets it go (so the test ends either way) and is remembered. Once the preview has put
  // its own stamp in the pipe's place, the writer's open finds that regular file: no reader there.
  {
    const fs::path p = dir_ / "piped";
    ASSERT_TRUE(video::video_project(json{{"path", p.string()}}));
    fs::create_directories(p / ".velora-cache");
    const fs::path pipe = p / ".velora-cache" / "bundle.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<bool> done{false}, waited{false};
    std::thread writer([&] {
      while (!done) {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          struct stat opened {};
          if (::fstat(fd, &opened) == 0 && S_ISFIFO(opened.st_mode)) waited = true;
          ::close(fd);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    auto made = video::video_preview(json{{"path", p.string()}}, nullptr);
    done = true;
    writer.join();
    EXPECT_TRUE(made) << (made ? "" : made.error());
    EXPECT_FALSE(waited) << "the preview waited on a pipe in the project's cache";
    EXPECT_EQ(last_choice(), "bundled");
  }

  // A stamp of 48 MiB is not read: whatever the process reads during the preview stays far below.
  {
    const fs::path p = dir_ / "huge";
    ASSERT_TRUE(video::video_project(json{{"path", p.string()}}));
    fs::create_directories(p / ".velora-cache");
    {
      std::ofstream huge(p / ".velora-cache" / "bundle.json", std::ios::binary);
      huge << "{\"key\":\"" << std::string(48u << 20, 'a') << "\"}";
    }
    auto read_so_far = [] {
      std::istringstream io(slurp("/proc/self/io"));
      std::string name;
      long long value = 0;
      while (io >> name >> value) {
        if (name == "rchar:") return value;
      }
      return -1LL;
    };
    const long long before = read_so_far();
    auto made = video::video_preview(json{{"path", p.string()}}, nullptr);
    const long long read = read_so_far() - before;
    EXPECT_TRUE(made) << (made ? "" : made.error());
    EXPECT_LT(read, 8 << 20) << "bytes read during the preview";
    EXPECT_EQ(last_choice(), "bundled");
  }
}

TEST_F(VideoProjects, ThroughVeloraToolWithRealArtifacts) {
  const std::string exe = std::string(VELORA_BINARY_DIR) + "/testing/velora_tool/velora-tool";
  auto tool = [&](const std::string& name, const json& args) {
    json request = {{"name", name}, {"args", args}, {"call_id", "v"}, {"task_id", "v"}};
    cp::Command c{.program = exe, .args = {request.dump()}};
    auto r = cp::run(c, cp::Watch{.limit = 300s});
    EXPECT_TRUE(r);
    json answer = r ? json::parse(r->out, nullptr, false) : json();
    EXPECT_FALSE(answer.is_discarded()) << (r ? r->out + r->err : "");
    return answer;
  };
  auto probe = [](const fs::path& p) {
    cp::Command c{.program = "ffprobe",
                  .args = {"-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height", "-of", "json",
                           p.string()}};
    auto r = cp::run(c, cp::Watch{.limit = 60s});
    return r && r->code() == 0 ? json::parse(r->out, nullptr, false)["streams"][0] : json();
  };

  auto status = tool("video_status", json::object());
  EXPECT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["data"]["ready"], false);
  EXPECT_EQ(tool("video_preview", json{{"path", dir_.string()}})["error"], video::kNotReadyText);

  video_stub::install_runtime(root_);
  EXPECT_EQ(tool("video_status", json::object())["data"]["ready"], true);
  const fs::path p = dir_ / "ролик";
  auto made = tool("video_project", json{{"path", p.string()}, {"width", 640}, {"height", 360}});
  ASSERT_EQ(made["ok"], true) << made.dump();

  auto stills = tool("video_preview", json{{"path", p.string()}, {"frames", {0, 15}}});
  ASSERT_EQ(stills["ok"], true) << stills.dump();
  ASSERT_EQ(stills["artifacts"].size(), 2u) << stills.dump();
  for (const auto& a : stills["artifacts"]) {
    EXPECT_EQ(a["kind"], "image");
    EXPECT_EQ(probe(a["path"].get<std::string>())["codec_name"], "png");
  }

  spit(p / "ролик.mp4", "an older video");
  auto rendered = tool("video_render", json{{"path", p.string()}});
  ASSERT_EQ(rendered["ok"], true) << rendered.dump();
  const json& data = rendered["data"];
  EXPECT_EQ(data["output"], (p / "ролик.mp4").string());
  EXPECT_TRUE(data.contains("backup_id")) << data.dump();
  EXPECT_TRUE(data["size_mb"].is_number());
  ASSERT_EQ(rendered["artifacts"].size(), 2u);
  EXPECT_EQ(rendered["artifacts"][0]["kind"], "file");
  EXPECT_EQ(rendered["artifacts"][1]["kind"], "image");
  const json video_stream = probe(data["output"].get<std::string>());
  EXPECT_EQ(video_stream["codec_name"], "h264");
  EXPECT_EQ(video_stream["width"], 160);
  EXPECT_EQ(probe(data["cover"].get<std::string>())["codec_name"], "mjpeg");
  EXPECT_EQ(data["cover"], (p / "ролик.jpg").string());
}

}  // namespace
