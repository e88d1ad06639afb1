#pragma once
// A stand-in for the runtime's `node`: a shell script that records its arguments and the browser
// it was given beside the runtime, installs a fake "remotion" when run as npm, and otherwise answers
// as the control file beside the runtime says (after keeping or drawing from the project's bundle
// as the script does). "real" (the default) makes real stills and a real
// H.264 video with ffmpeg, so the artifacts can be probed.

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velora_lib/video.hpp"
#include "velora_testing/files.hpp"

namespace video_stub {

inline constexpr const char* kNodeScript = R"stub(#!/bin/sh
root=$(cd "$(dirname "$0")/../.." && pwd)
: > "$root/args.txt"
for a in "$@"; do printf '%s\n' "$a" >> "$root/args.txt"; done
printf 'VELORA_VIDEO_BROWSER=%s\n' "$VELORA_VIDEO_BROWSER" > "$root/env.txt"
case "$1" in
  *npm-cli.js) mkdir -p node_modules/remotion && echo '{"name":"remotion"}' > node_modules/remotion/package.json; exit 0;;
esac
# The kept bundle, as the script treats it: drawn from when the program says it is current, made
# anew in its folder otherwise; each run's choice is appended to bundles.txt.
if [ -n "$VELORA_VIDEO_BUNDLE" ]; then
  if [ "$VELORA_VIDEO_BUNDLE_READY" = 1 ] && [ -f "$VELORA_VIDEO_BUNDLE/index.html" ]; then
    echo reused >> "$root/bundles.txt"
  else
    rm -rf "$VELORA_VIDEO_BUNDLE" && mkdir -p "$VELORA_VIDEO_BUNDLE" && echo '<html></html>' > "$VELORA_VIDEO_BUNDLE/index.html"
    echo bundled >> "$root/bundles.txt"
  fi
else
  echo temporary >> "$root/bundles.txt"
fi
mode=$(cat "$root/control" 2>/dev/null || echo real)
# Whatever it answers, a render leaves its video where it was asked to, as the renderer does.
if [ "$2" = render ] && [ "$mode" != real ] && [ "$mode" != error ] && [ "$mode" != hang ]; then
  mkdir -p "$(dirname "$5")" && echo "video of $mode" > "$5"
fi
case "$mode" in
  done) echo '{"event":"progress","stage":"stills","progress":0.5}'; echo '{"event":"done","value":7}';;
  error) echo '{"event":"progress","stage":"bundle","progress":0.1}'; echo '{"event":"error","message":"x","stack":"at y"}'; exit 1;;
  progress) echo '{"event":"progress","stage":"render","progress":0.5}';;
  sized) echo '{"event":"done","bytes":3670016}';;
  silent0) exit 0;;
  stderr1) i=0; while [ $i -lt 40 ]; do echo "err line $i" >&2; i=$((i+1)); done; exit 1;;
  silent1) exit 1;;
  spaced) echo '{"event": "done", "spaced": true}'; exit 3;;
  many) i=0; while [ $i -lt 5000 ]; do echo "line $i"; i=$((i+1)); done; echo '{"event":"done","n":5000}';;
  signal) kill -9 $$;;
  hang) sleep 30;;
  browser)
    # As the renderer does: a browser in a session of its own, with a helper of its own, and
    # temporaries in the temporary folder.
    printf '%s\n' "${TMPDIR:-/tmp}" > "$root/tmpdir.txt"
    mkdir -p "${TMPDIR:-/tmp}/profile-$$" && echo x > "${TMPDIR:-/tmp}/profile-$$/frame.png"
    setsid sh -c 'sleep 300 & echo $! > "$1/helper.pid"; echo $$ > "$1/browser.pid"; exec sleep 300' sh "$root" &
    sleep 300;;
  real)
    command=$2; project=$3; comp=$4
    case "$command" in
      ensure-browser) echo '{"event":"done"}';;
      stills)
        shift 4
        mkdir -p "$project/out/stills"
        list=""
        for f in "$@"; do
          case "$f" in s:*) f=$(awk -v s="${f#s:}" 'BEGIN{printf "%d", s*30+0.5}');; esac
          p="$project/out/stills/$comp-f$(printf '%04d' "$f").png"
          ffmpeg -v error -y -f lavfi -i "color=c=blue:size=64x36" -frames:v 1 "$p" || exit 1
          list="$list${list:+,}{\"frame\":$f,\"path\":\"$p\"}"
        done
        echo "{\"event\":\"done\",\"composition\":{\"id\":\"$comp\"},\"stills\":[$list]}";;
      render)
        out=$5; cover="${out%.*}.jpg"
        mkdir -p "$(dirname "$out")"
        ffmpeg -v error -y -f lavfi -i "testsrc2=size=160x90:rate=30:duration=1" -c:v libx264 -pix_fmt yuv420p "$out" || exit 1
        ffmpeg -v error -y -f lavfi -i "color=c=red:size=160x90" -frames:v 1 "$cover" || exit 1
        echo "{\"event\":\"done\",\"composition\":{\"id\":\"$comp\"},\"output\":\"$out\",\"cover\":\"$cover\",\"bytes\":$(stat -c %s "$out")}";;
      *) echo "{\"event\":\"error\",\"message\":\"Неизвестная команда: $command\"}"; exit 1;;
    esac;;
esac
)stub";

// A "browser" that starts: only its path matters to the program.
inline std::filesystem::path make_browser(const std::filesystem::path& dir) {
  const auto p = dir / "chromium-stand-in";
  velora_testing::spit(p, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// A runtime that reads as ready, with the stand-in as its node.
inline void install_runtime(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  namespace video = velora_lib::video;
  fs::create_directories(root / "node" / "bin");
  fs::create_directories(root / "workspace" / "node_modules" / "remotion");
  velora_testing::spit(root / "workspace" / "node_modules" / "remotion" / "package.json", "{}");
  velora_testing::spit(video::node_exe(root), kNodeScript);
  ::chmod(video::node_exe(root).c_str(), 0755);
  nlohmann::json stamp{{"node", video::kNodeVersion},
                       {"lock", video::lock_fingerprint()},
                       {"browser", true},
                       {"fingerprint", video::runtime_fingerprint()}};
  velora_testing::spit(root / "velora-video.json", stamp.dump(2));
}

// One test's folders: "{dir}/home" as HOME, "{dir}/runtime" as the video runtime, and a stand-in
// browser in the folder, all gone after the test.
class Folders : public ::testing::Test {
 protected:
  explicit Folders(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / (prefix_ + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    root_ = dir_ / "runtime";
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("VELORA_VIDEO_RUNTIME_DIR", root_.c_str(), 1);
    ::setenv("VELORA_VIDEO_BROWSER", make_browser(dir_).c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_, root_;

 private:
  std::string prefix_;
};

}  // namespace video_stub
