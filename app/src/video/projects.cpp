// The three project tools: a project skeleton in a folder of the model's choice, stills of chosen
// frames, and the finished MP4 with its cover. The scenes themselves are written with the file tools.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "video_internal.hpp"
#include "velora_base/fd_io.hpp"
#include "velora_base/os_error.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/atomic_file.hpp"
#include "velora_tools/backup.hpp"
#include "velora_tools/cancel.hpp"
#include "velora_tools/trace.hpp"

namespace velora_lib::video {

// ---- the kept bundle ----
// The bundle a preview or render of a project is drawn from, kept between calls in the project's
// cache folder: bundling takes most of a short preview's time, and an unchanged project bundles to
// the same thing. The bundle is reused only under the key it was made for, and the key covers every
// file the bundler can read from the project (content and modification time) and the runtime that
// bundles it (the lock of its packages, its Node.js and the render script), so a bundle made from
// anything else is never drawn from.
namespace {

constexpr std::size_t kMaxKeyFiles = 20000;
constexpr int kMaxKeyDepth = 12;
// Larger files (videos and sounds in public/) count by size and modification time alone.
constexpr std::uintmax_t kHashedBytes = 64u * 1024 * 1024;

struct Digest {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Digest() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()); }
  // Each part with its length in front, so that no two different lists read alike.
  void part(std::string_view bytes) {
    add(fmt::format("{}:", bytes.size()));
    add(bytes);
  }
  std::string hex_digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
    return hex(out.data(), n);
  }
};

std::optional<std::string> file_digest(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Digest d;
  std::array<char, 1 << 16> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    if (in.gcount() > 0) d.add(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return std::nullopt;
  return d.hex_digest();
}

// A render's own results at the top of the project: the video and, beside it, its cover.
bool render_result(const fs::path& top_file) {
  const std::string ext = velora_base::text::ascii_lower(top_file.extension().native());
  if (ext == ".mp4") return true;
  if (ext != ".jpg") return false;
  std::error_code ec;
  fs::path video = top_file;
  return fs::exists(video.replace_extension(".mp4"), ec) || fs::exists(video.replace_extension(".MP4"), ec);
}

// Every file under `dir` as (path relative to the project, what it holds); false when the project
// cannot be taken in whole (a folder that cannot be read, a linked folder, too many files), so no
// key can vouch for it.
bool gather(const fs::path& project, const fs::path& dir, int depth, std::vector<std::pair<std::string, std::string>>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::path entry = it->path();
    const std::string name = entry.filename().native();
    if (depth == 0 && (name == "out" || name == kBundleCacheFolder)) continue;
    const auto link = it->symlink_status(ec);
    if (ec) return false;
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0) {
      if (fs::is_symlink(link)) continue;  // a link to nothing is nothing the bundler can read
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (fs::is_symlink(link) || depth >= kMaxKeyDepth) return false;
      if (!gather(project, entry, depth + 1, out)) return false;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (depth == 0 && render_result(entry)) continue;
    if (out.size() >= kMaxKeyFiles) return false;
    std::string what = fmt::format("{} {} {}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (static_cast<std::uintmax_t>(st.st_size) <= kHashedBytes) {
      auto digest = file_digest(entry);
      if (!digest) return false;
      what += " " + *digest;
    }
    out.emplace_back(entry.lexically_relative(project).native(), std::move(what));
  }
  return true;
}

// The cache is reached through descriptors only, never through a link: a project folder from a
// clone or an archive may carry a link, a pipe or a huge file under any of the cache's names.
constexpr off_t kMaxStampBytes = 64 * 1024;

std::optional<struct stat> entry_at(const HeldFolder& folder, const char* name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// A plain subfolder of a held folder; a link in its place is not followed.
std::optional<HeldFolder> subfolder(const HeldFolder& folder, const std::string& name) {
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return HeldFolder(fd, folder.shown() / name);
}

// Whatever stands under `name` goes, a link itself and never what it leads to.
void remove_entry(const HeldFolder& folder, const std::string& name) {
  if (::unlinkat(folder.fd(), name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (auto sub = subfolder(folder, name)) convert_file::remove_held_subfolder(folder, *sub);
}

bool has_index(const HeldFolder& cache) {
  auto bundle = subfolder(cache, "bundle");
  if (!bundle) return false;
  auto index = entry_at(*bundle, "index.html");
  return index && S_ISREG(index->st_mode);
}

// The stamp's key, read only from a small regular file: a pipe would never end, and a huge file
// would take the call's time and memory.
std::optional<std::string> stored_key(const HeldFolder& cache) {
  auto st = entry_at(cache, "bundle.json");
  if (!st || !S_ISREG(st->st_mode) || st->st_size > kMaxStampBytes) return std::nullopt;
  const int fd = ::openat(cache.fd(), "bundle.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer.data(), static_cast<std::size_t>(n));
      if (text.size() > static_cast<std::size_t>(kMaxStampBytes)) {
        text.clear();
        break;
      }
    }
  }
  ::close(fd);
  json stamp = json::parse(text, nullptr, false);
  if (stamp.is_discarded() || !stamp.is_object()) return std::nullopt;
  auto key = stamp.find("key");
  if (key == stamp.end() || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

}  // namespace

std::optional<std::string> bundle_key(const fs::path& project) {
  std::vector<std::pair<std::string, std::string>> files;
  if (!gather(project, project, 0, files)) return std::nullopt;
  std::sort(files.begin(), files.end());
  Digest d;
  d.part("velora-bundle-1");
  d.part(kNodeVersion);
  d.part(runtime_fingerprint());
  d.part(render_script_text());
  for (const auto& [path, what] : files) {
    d.part(path);
    d.part(what);
  }
  return d.hex_digest();
}

BundlePlan plan_bundle(const HeldFolder& cache, const fs::path& project) {
  BundlePlan plan;
  plan.folder = cache.shown() / "bundle";
  plan.key = bundle_key(project);
  const auto kept = stored_key(cache);
  plan.reuse = plan.key && kept && *kept == *plan.key && has_index(cache);
  if (!plan.reuse) {
    // Whatever stands there was made from something else: gone before the new bundle is made, and
    // the stamp with it, so a run that ends half-way leaves nothing that reads as current.
    remove_entry(cache, "bundle.json");
    remove_entry(cache, "bundle");
  }
  return plan;
}

void keep_bundle(const HeldFolder& cache, const BundlePlan& plan) {
  if (plan.reuse || !plan.key || !has_index(cache)) return;
  remove_entry(cache, "bundle.json.tmp");
  const int fd = ::openat(cache.fd(), "bundle.json.tmp", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const bool written =
      velora_base::write_all(fd, json{{"key", *plan.key}, {"made_at", utc_now_rfc3339()}}.dump(2)).has_value();
  ::close(fd);
  if (!written || ::renameat(cache.fd(), "bundle.json.tmp", cache.fd(), "bundle.json") != 0) {
    remove_entry(cache, "bundle.json.tmp");
  }
}


namespace {

constexpr std::string_view kMarker = "velora-video.json";
constexpr std::size_t kMaxFiles = 200;
constexpr int kMaxDepth = 4;

bool has_marker(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / std::string(kMarker), ec);
}

// Halves away from zero, as std::round does.
long long round_half_away(double x) { return static_cast<long long>(std::llround(x)); }

std::optional<long long> non_negative_integer(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<long long>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1u << 30));
  if (it->is_number_integer() && it->get<long long>() >= 0) return it->get<long long>();
  return std::nullopt;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(velora_base::os_error_text(errno));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  if (std::fclose(f) != 0) return std::unexpected(velora_base::os_error_text(errno));
  if (!ok) return std::unexpected(velora_base::os_error_text(err));
  return {};
}

void walk(const fs::path& project, const fs::path& dir, int depth, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator() && out.size() < kMaxFiles; it.increment(ec)) {
    if (ec) return;
    const auto status = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_symlink(status)) continue;
    if (fs::is_regular_file(status)) {
      std::string rel = lossy(it->path().lexically_relative(project));
      for (char& c : rel) {
        if (c == '\\') c = '/';
      }
      out.push_back(std::move(rel));
    } else if (fs::is_directory(status) && depth < kMaxDepth) {
      walk(project, it->path(), depth + 1, out);
    }
  }
}

std::string composition_of(const json& args) {
  auto it = args.find("composition");
  if (it != args.end() && it->is_string()) {
    std::string_view trimmed = velora_base::text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "Main";
}

std::string shortest(double x) {
  std::string text = fmt::format("{}", x);
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// The lock of a project's cache, taken without waiting: its file is opened in the held cache
// folder, never through a link, and must be a plain file.
class CacheLock {
 public:
  static std::optional<CacheLock> try_take(const HeldFolder& cache) {
    CacheLock lock(::openat(cache.fd(), ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (lock.fd_ < 0 || ::fstat(lock.fd_, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
      return std::nullopt;
    }
    return lock;
  }
  CacheLock(CacheLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CacheLock& operator=(CacheLock&&) = delete;
  ~CacheLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit CacheLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A run of the render script on a project: the runtime's shared lock for the whole run, and the
// project's cache lock, under which the kept bundle is judged, handed to the script (to draw from,
// or to make anew in its place) and stamped after a run that made it. A project whose cache folder
// cannot be made or is not a plain folder (a link, a file), or whose cache another run of it holds
// (a long render beside a preview), is bundled afresh by the script, as without a cache, rather
// than waiting; nothing of such a cache is touched.
class ProjectRun {
 public:
  static std::expected<ProjectRun, std::string> start(const fs::path& root, const fs::path& project,
                                                      const CancelGuardPtr& guard) {
    auto shared = RuntimeLock::take(root, false, guard.get());
    if (!shared) return std::unexpected(shared.error());
    ProjectRun run(root, project, std::move(*shared));
    const int project_fd = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (project_fd < 0) return run;
    const HeldFolder held_project(project_fd, project);
    auto cache = convert_file::make_held_subfolder(held_project, kBundleCacheFolder);
    if (!cache) return run;
    auto mine = CacheLock::try_take(*cache);
    if (!mine) return run;
    run.plan_ = plan_bundle(*cache, project);
    run.cache_.emplace(std::move(*cache));
    run.cache_lock_.emplace(std::move(*mine));
    return run;
  }

  std::expected<json, std::string> script(const std::vector<std::string>& command, std::uint32_t limit,
                                          const CancelGuardPtr& guard) {
    EnvList env;
    if (plan_) {
      env = {{"VELORA_VIDEO_BUNDLE", plan_->folder.native()}, {"VELORA_VIDEO_BUNDLE_READY", plan_->reuse ? "1" : "0"}};
    }
    auto value = runner(root_, command, root_ / "workspace", limit, guard, env);
    if (value && plan_) keep_bundle(*cache_, *plan_);
    return value;
  }

 private:
  ProjectRun(fs::path root, fs::path project, RuntimeLock shared)
      : root_(std::move(root)), project_(std::move(project)), shared_(std::move(shared)) {}
  fs::path root_, project_;
  RuntimeLock shared_;
  std::optional<HeldFolder> cache_;
  std::optional<CacheLock> cache_lock_;
  std::optional<BundlePlan> plan_;
};

}  // namespace

std::vector<std::string> project_files(const fs::path& project) {
  std::vector<std::string> out;
  for (const char* sub : {"src", "public"}) {
    if (out.size() >= kMaxFiles) break;
    walk(project, project / sub, 0, out);
  }
  return out;
}

std::expected<fs::path, std::string> require_project(const json& args) {
  auto text = velora_tools::args::string_arg(args, "path");
  if (!text) return std::unexpected(text.error());
  auto path = velora_tools::args::absolute(*text);
  if (!path) return std::unexpected(path.error());
  if (!has_marker(*path)) return std::unexpected(fmt::format("{} — не проект ролика: создай его video_project", velora_tools::args::shown_path(path->native())));
  return *path;
}

std::expected<json, std::string> video_project(const json& args) {
  auto text = velora_tools::args::string_arg(args, "path");
  if (!text) return std::unexpected(text.error());
  auto found = velora_tools::args::absolute(*text);
  if (!found) return std::unexpected(found.error());
  const fs::path project = *found;
  if (has_marker(project)) {
    return json{{"path", velora_tools::args::shown_path(project.native())},
                {"created", false},
                {"files", project_files(project)},
                {"next", "Проект уже есть: прочитай нужные файлы, правь edit_file, проверяй video_preview"}};
  }
  {
    std::error_code ec;
    if (fs::is_directory(project, ec)) {
      fs::directory_iterator it(project, ec);
      if (!ec && it != fs::directory_iterator()) {
        return std::unexpected(fmt::format(
            "Папка {} уже занята и это не проект ролика: выбери новую папку для проекта", velora_tools::args::shown_path(project.native())));
      }
    }
  }
  long long size[2];
  const char* names[2] = {"width", "height"};
  const long long defaults[2] = {1080, 1920};
  for (int i = 0; i < 2; ++i) {
    size[i] = non_negative_integer(args, names[i]).value_or(defaults[i]);
    if (size[i] < 16 || size[i] > 7680 || size[i] % 2 != 0) {
      return std::unexpected(fmt::format("{} — чётное число от 16 до 7680 пикселей", names[i]));
    }
  }
  long long fps = 30;
  if (auto given = non_negative_integer(args, "fps")) fps = std::clamp<long long>(*given, 1, 120);
  double seconds = 15;
  if (auto it = args.find("seconds"); it != args.end() && it->is_number()) seconds = it->get<double>();
  if (!std::isfinite(seconds)) seconds = 15;
  seconds = std::clamp(seconds, 1.0, 600.0);
  const long long frames = std::max<long long>(1, round_half_away(static_cast<double>(fps) * seconds));

  std::error_code ec;
  fs::create_directories(project / "src", ec);
  if (ec) return std::unexpected(velora_base::os_error_text(ec.value()));
  fs::create_directories(project / "public", ec);
  if (ec) return std::unexpected(velora_base::os_error_text(ec.value()));

  const std::string index =
      "import {registerRoot} from \"remotion\";\n"
      "import {Root} from \"./Root\";\n"
      "\n"
      "registerRoot(Root);\n";
  const std::string root = fmt::format(
      "import React from \"react\";\n"
      "import {{Composition}} from \"remotion\";\n"
      "import {{Main}} from \"./Main\";\n"
      "\n"
      "// Композиции ролика: id, размер кадра, fps и длительность в кадрах.\n"
      "export const Root: React.FC = () => {{\n"
      "  return (\n"
      "    <Composition\n"
      "      id=\"Main\"\n"
      "      component={{Main}}\n"
      "      width={{{}}}\n"
      "      height={{{}}}\n"
      "      fps={{{}}}\n"
      "      durationInFrames={{{}}}\n"
      "    />\n"
      "  );\n"
      "}};\n",
      size[0], size[1], fps, frames);
  const std::string main_tsx =
      "import React from \"react\";\n"
      "import {AbsoluteFill} from \"remotion\";\n"
      "\n"
      "// Сцены ролика — здесь. Кадр — useCurrentFrame(), движение — interpolate и spring.\n"
      "export const Main: React.FC = () => {\n"
      "  return <AbsoluteFill style={{backgroundColor: \"#101018\"}} />;\n"
      "};\n";
  const json marker{{"created_at", utc_now_rfc3339()}, {"kind", "velora-video-project"}, {"remotion", kProjectRemotionVersion}};
  for (auto [path, body] : {std::pair{project / "src" / "index.ts", index}, std::pair{project / "src" / "Root.tsx", root},
                            std::pair{project / "src" / "Main.tsx", main_tsx},
                            std::pair{project / std::string(kMarker), marker.dump(2)}}) {
    if (auto w = write_file(path, body); !w) return std::unexpected(w.error());
  }
  return json{{"path", velora_tools::args::shown_path(project.native())},
              {"created", true},
              {"composition",
               {{"id", "Main"}, {"width", size[0]}, {"height", size[1]}, {"fps", fps}, {"durationInFrames", frames}}},
              {"files", project_files(project)},
              {"next", "Картинки, логотип и звуки положи в public/ (copy_file) и бери через staticFile(\"имя\"); код "
                       "сцен — в src/"}};
}

std::expected<json, std::string> video_preview(const json& args, const CancelGuardPtr& guard) {
  auto root = require_ready();
  if (!root) return std::unexpected(root.error());
  auto project = require_project(args);
  if (!project) return std::unexpected(project.error());
  std::vector<std::string> command{"stills", project->native(), composition_of(args)};
  if (auto it = args.find("seconds"); it != args.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_number()) command.push_back("s:" + shortest(v.get<double>()));
    }
  }
  if (auto it = args.find("frames"); it != args.end() && it->is_array()) {
    int taken = 0;
    for (const auto& v : *it) {
      if (!v.is_number() || taken == 12) continue;
      const double x = v.get<double>();
      if (!std::isfinite(x)) continue;
      const long long frame = x < 0 ? 0 : round_half_away(std::min(x, 9.0e15));
      command.push_back(std::to_string(frame));
      ++taken;
    }
  }
  auto run = ProjectRun::start(*root, *project, guard);
  if (!run) return std::unexpected(run.error());
  return run->script(command, 600, guard);
}

std::expected<json, std::string> video_render(const json& args, const CancelGuardPtr& guard) {
  auto root = require_ready();
  if (!root) return std::unexpected(root.error());
  auto project = require_project(args);
  if (!project) return std::unexpected(project.error());
  const std::string composition = composition_of(args);

  fs::path output;
  if (auto it = args.find("output");
      it != args.end() && it->is_string() && !velora_base::text::trim(it->get_ref<const std::string&>()).empty()) {
    auto abs = velora_tools::args::absolute(it->get_ref<const std::string&>());
    if (!abs) return std::unexpected(abs.error());
    output = *abs;
  } else {
    fs::path folder = *project;
    while (folder.has_parent_path() && folder.filename().empty()) folder = folder.parent_path();
    std::string name = folder.filename().native();
    if (!velora_base::text::is_valid_utf8(name) || name.empty()) name = "ролик";
    output = *project / (name + ".mp4");
  }
  if (velora_base::text::ascii_lower(output.extension().native()) != ".mp4") {
    return std::unexpected(std::string("output — путь к файлу .mp4"));
  }
  auto run = ProjectRun::start(*root, *project, guard);
  if (!run) return std::unexpected(run.error());
  // The renderer writes the video and its cover into a hidden work folder beside the result, and
  // they are put in place only once the video is whole and the call still wants it: a stopped or
  // failed render leaves the old video and cover where they were, and a program killed meanwhile
  // leaves the folder to the next start's sweep (it is entered among the writes in flight).
  if (auto made = velora_tools::args::ensure_parent(output); !made) return std::unexpected(made.error());
  const fs::path work = output.parent_path() / (".velora-convert-" + convert_file::uuid_hex());
  velora_tools::TemporaryRecord recorded;
  recorded.enter(work);
  std::error_code ec;
  if (!fs::create_directory(work, ec)) {
    return std::unexpected(fmt::format("Папка для ролика не создана ({}): {}",
                                       velora_tools::args::shown_path(output.parent_path().native()),
                                       velora_base::os_error_text(ec ? ec.value() : EEXIST)));
  }
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{work};
  const fs::path rendered = work / output.filename();
  auto value = run->script({"render", project->native(), composition, rendered.native()}, 2400, guard);
  if (!value) return std::unexpected(value.error());
  if (!fs::is_regular_file(rendered, ec)) {
    return std::unexpected(fmt::format("Рендер закончился, но ролик {} не появился", velora_tools::args::shown_path(output.native())));
  }
  // The last moment a stop keeps the render out of the person's folder.
  if (velora_tools::cancel::stopped(guard)) return std::unexpected(std::string(kStoppedText));
  auto place = [](const fs::path& from, const fs::path& to) -> std::expected<std::optional<std::string>, std::string> {
    auto kept = velora_tools::backup::guard_overwrite(to, "video_render");
    if (!kept) return kept;
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int err = errno;
      return std::unexpected(fmt::format("Не удалось положить {} на место: {}{}", velora_tools::args::shown_path(to.native()),
                                         velora_base::os_error_text(err),
                                         *kept ? fmt::format("; прежний — в копии {}", **kept) : std::string()));
    }
    return kept;
  };
  auto backup = place(rendered, output);
  if (!backup) return std::unexpected(backup.error());
  const fs::path cover_made = rendered.parent_path() / (rendered.stem().native() + ".jpg");
  const fs::path cover = output.parent_path() / (output.stem().native() + ".jpg");
  if (fs::is_regular_file(cover_made, ec)) {
    // The video is in place: a cover that cannot follow costs only the cover.
    if (auto placed = place(cover_made, cover); !placed) velora_tools::trace::note("video", placed.error());
  }
  if (value->is_object()) {
    auto bytes = value->find("bytes");
    if (bytes != value->end() && (bytes->is_number_unsigned() || (bytes->is_number_integer() && bytes->get<long long>() >= 0))) {
      const double mb = static_cast<double>(bytes->get<std::uint64_t>()) / 1048576.0;
      (*value)["size_mb"] = static_cast<double>(round_half_away(mb * 10)) / 10;
    }
    if (*backup) (*value)["backup_id"] = **backup;
    // The file written, as the listing names it: the script only knows the name as text.
    if (value->contains("output")) (*value)["output"] = velora_tools::args::shown_path(output.native());
    if (value->contains("cover")) (*value)["cover"] = velora_tools::args::shown_path(cover.native());
  }
  return value;
}

}  // namespace velora_lib::video
