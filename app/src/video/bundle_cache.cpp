// The bundle a preview or render of a project is drawn from, kept between calls in the project's
// cache folder: bundling takes most of a short preview's time, and an unchanged project bundles to
// the same thing. The bundle is reused only under the key it was made for, and the key covers every
// file the bundler can read from the project (content and modification time) and the runtime that
// bundles it (the lock of its packages, its Node.js and the render script), so a bundle made from
// anything else is never drawn from.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "video_internal.hpp"
#include "velora_base/text.hpp"

namespace velora_lib::video {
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

std::optional<std::string> stored_key(const fs::path& cache) {
  std::ifstream in(cache / "bundle.json", std::ios::binary);
  if (!in) return std::nullopt;
  json stamp = json::parse(in, nullptr, false);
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

std::expected<BundlePlan, std::string> plan_bundle(const fs::path& project) {
  const fs::path cache = project / kBundleCacheFolder;
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return std::unexpected(fmt::format("Не создать {}: {}", lossy(cache), ec.message()));
  BundlePlan plan;
  plan.folder = cache / "bundle";
  plan.key = bundle_key(project);
  const auto kept = stored_key(cache);
  plan.reuse = plan.key && kept && *kept == *plan.key && fs::is_regular_file(plan.folder / "index.html", ec);
  if (!plan.reuse) {
    // Whatever stands there was made from something else: gone before the new bundle is made, and
    // the stamp with it, so a run that ends half-way leaves nothing that reads as current.
    fs::remove(cache / "bundle.json", ec);
    fs::remove_all(plan.folder, ec);
  }
  return plan;
}

void keep_bundle(const fs::path& project, const BundlePlan& plan) {
  if (plan.reuse || !plan.key) return;
  std::error_code ec;
  if (!fs::is_regular_file(plan.folder / "index.html", ec)) return;
  const fs::path cache = project / kBundleCacheFolder;
  const fs::path temp = cache / "bundle.json.tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << json{{"key", *plan.key}, {"made_at", utc_now_rfc3339()}}.dump(2);
    if (!out) return;
  }
  fs::rename(temp, cache / "bundle.json", ec);
}

}  // namespace velora_lib::video
