// find_duplicates: files grouped by content (equal size, then a fast hash of the first block to
// thin out candidates, then SHA-256 of the whole file) or by lower-cased name. Only reads.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "files/filetools_common.hpp"
#include "velora_tools/args.hpp"
#include "velora_tools/fileops.hpp"
#include "velora_tools/workspace.hpp"

namespace velora_tools::fileops {

namespace fs = std::filesystem;
namespace fd = velora_tools::filetools_detail;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFileCap = 20'000;
constexpr std::size_t kGroupsListed = 200;
constexpr std::size_t kReadSize = 1 << 20;
constexpr std::size_t kProbeSize = 64 << 10;
constexpr auto kBudget = std::chrono::seconds(15);

struct Collected {
  fs::path path;
  std::string rel;  // below the searched folder, through which the file is opened
  std::uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modified;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Group {
  std::uint64_t size = 0;
  std::vector<const Collected*> files;
  std::uint64_t wasted() const { return size * static_cast<std::uint64_t>(files.size() - 1); }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// XXH3 of the first block: files that differ there cannot be equal, so most never get read whole.
std::optional<std::uint64_t> probe(const fd::FolderWalk& root, const Collected& f, std::string& buffer) {
  Fd file{root.open_file(f.rel)};
  if (file.fd < 0) return std::nullopt;
  std::size_t got = 0;
  while (got < kProbeSize) {
    const ssize_t n = ::read(file.fd, buffer.data() + got, kProbeSize - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return XXH3_64bits(buffer.data(), got);
}

std::optional<std::string> sha256(const fd::FolderWalk& root, const Collected& f, std::string& buffer,
                                  Clock::time_point deadline) {
  Fd file{root.open_file(f.rel)};
  if (file.fd < 0) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  struct Free {
    EVP_MD_CTX* c;
    ~Free() { EVP_MD_CTX_free(c); }
  } free_ctx{ctx};
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) return std::nullopt;
  for (;;) {
    if (Clock::now() >= deadline) return std::nullopt;
    const ssize_t n = ::read(file.fd, buffer.data(), kReadSize);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::expected<json, std::string> find_duplicates(const json& args) {
  auto root = fd::existing_folder_arg(args);
  if (!root) return std::unexpected(root.error());
  bool by_name = false;
  if (const auto by = args.find("by"); by != args.end() && by->is_string()) {
    const auto& text = by->get_ref<const std::string&>();
    if (text == "name") by_name = true;
    else if (text != "content") return std::unexpected(std::string("by — content (по содержимому) или name (по имени)"));
  }
  std::uint64_t min_size = 1;
  if (const auto m = args.find("min_size"); m != args.end() && (m->is_number_unsigned() || (m->is_number_integer() && m->get<std::int64_t>() >= 0)))
    min_size = m->get<std::uint64_t>();
  bool recursive = true;
  if (const auto r = args.find("recursive"); r != args.end() && r->is_boolean()) recursive = r->get<bool>();
  const auto deadline = Clock::now() + kBudget;

  bool truncated = false;
  std::vector<Collected> files;
  // Walked and read through one descriptor of the folder, no link followed below it.
  auto walk = fd::FolderWalk::open(*root);
  if (!walk) return std::unexpected(walk.error());
  walk->walk([&](const fd::FolderWalk::Entry& e) {
    using Next = fd::FolderWalk::Next;
    if (Clock::now() >= deadline || files.size() >= kFileCap) {
      truncated = true;
      return Next::stop;
    }
    if (e.folder)
      return recursive && skip_machine_dirs(fs::path(std::string(e.name)), true, 1) ? Next::go_on : Next::skip;
    if (!e.regular) return Next::go_on;
    if (!e.st) {
      // A file whose status cannot be read counts when nothing bars a file of no size.
      if (min_size == 0) files.push_back({*root / e.rel, e.rel, 0, std::nullopt, 0, 0});
      return Next::go_on;
    }
    const auto size = static_cast<std::uint64_t>(e.st->st_size);
    if (size < min_size) return Next::go_on;
    const auto when = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(e.st->st_mtim.tv_sec) + std::chrono::nanoseconds(e.st->st_mtim.tv_nsec)));
    files.push_back({*root / e.rel, e.rel, size, when, e.st->st_dev, e.st->st_ino});
    return Next::go_on;
  });

  std::vector<Group> groups;
  if (by_name) {
    std::map<std::string, std::vector<const Collected*>> by_key;
    for (const auto& f : files) by_key[fd::lower(fd::path_text(f.path.filename()))].push_back(&f);
    for (auto& [key, list] : by_key) {
      if (list.size() < 2) continue;
      Group g;
      for (const auto* f : list) g.size = std::max(g.size, f->size);
      g.files = std::move(list);
      groups.push_back(std::move(g));
    }
  } else {
    std::map<std::uint64_t, std::vector<const Collected*>> by_size;
    for (const auto& f : files) by_size[f.size].push_back(&f);
    std::string buffer(kReadSize, '\0');
    for (auto& [size, list] : by_size) {
      if (list.size() < 2) continue;
      // Candidates whose first block is unlike every other's are dropped before SHA-256 is run:
      // for small files the block is the whole file, so most are read once and never digested.
      std::vector<const Collected*> candidates = list;
      if (size > 0) {
        std::map<std::uint64_t, int> seen;
        std::vector<std::pair<const Collected*, std::uint64_t>> probed;
        for (const auto* f : list) {
          if (Clock::now() >= deadline) {
            truncated = true;
            continue;
          }
          auto h = probe(*walk, *f, buffer);
          if (!h) {
            truncated = true;
            continue;
          }
          ++seen[*h];
          probed.emplace_back(f, *h);
        }
        candidates.clear();
        for (const auto& [f, h] : probed)
          if (seen[h] > 1) candidates.push_back(f);
      }
      std::map<std::string, std::vector<const Collected*>> by_digest;
      std::map<std::pair<dev_t, ino_t>, std::string> known;  // hard links are read once
      for (const auto* f : candidates) {
        std::optional<std::string> digest;
        if (f->ino != 0) {
          if (auto k = known.find({f->dev, f->ino}); k != known.end()) digest = k->second;
        }
        if (!digest) digest = sha256(*walk, *f, buffer, deadline);
        if (!digest) {
          truncated = true;
          continue;
        }
        if (f->ino != 0) known[{f->dev, f->ino}] = *digest;
        by_digest[*digest].push_back(f);
      }
      for (auto& [digest, same] : by_digest) {
        if (same.size() < 2) continue;
        groups.push_back({size, std::move(same)});
      }
    }
  }

  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.wasted() > b.wasted(); });
  std::uint64_t duplicate_files = 0, wasted = 0;
  json listed = json::array();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    duplicate_files += g.files.size() - 1;
    wasted += g.wasted();
    if (i >= kGroupsListed) continue;
    json members = json::array();
    for (const auto* f : g.files) members.push_back({{"modified", iso_time(f->modified)}, {"path", args::shown_path(f->path.native())}});
    listed.push_back({{"count", g.files.size()}, {"files", std::move(members)}, {"size", g.size}});
  }
  return json{{"by", by_name ? "name" : "content"},
              {"duplicate_files", duplicate_files},
              {"duplicate_groups", groups.size()},
              {"groups", std::move(listed)},
              {"groups_listed", std::min(groups.size(), kGroupsListed)},
              {"root", args::shown_path(root->native())},
              {"scanned", files.size()},
              {"truncated", truncated},
              {"wasted_bytes", wasted}};
}

}  // namespace velora_tools::fileops
