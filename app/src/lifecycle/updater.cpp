// Our updater: the manifest check, the streamed package download, the minisign check and the
// install that swaps the install root for the unpacked package.

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "velora_base/base64.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/auto_update.hpp"

namespace velora_lib::auto_update {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

struct Transfer {
  std::string status_line;  // "404 Not Found"
  long status = 0;
  std::string body;
  std::uint64_t limit = 0;  // the most of the body kept; more ends the transfer
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    t->status_line = std::string(rest);
  }
  return size * n;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + size * n > t->limit) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, size * n);
  return size * n;
}

std::string status_text(const Transfer& t) {
  return t.status_line.empty() ? std::to_string(t.status) : t.status_line;
}

void common_options(CURL* easy, const std::string& url, std::chrono::seconds timeout, char* error) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "velora-updater");
  // Redirects may only stay on http(s).
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

std::string curl_failure(CURLcode code, const char* error) {
  if (error && *error) return error;
  return curl_easy_strerror(code);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::expected<std::string, std::string> decode_b64(std::string_view text, const char* what) {
  auto r = velora_base::base64::decode(text);
  if (!r) return std::unexpected(fmt::format("{} is not valid base64: {}", what, r.error()));
  return *r;
}

}  // namespace

std::string platform_key() {
  struct utsname u{};
  std::string arch = ::uname(&u) == 0 ? u.machine : "x86_64";
  return "linux-" + arch;
}

// ---- signature ----

std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature_b64,
                                                  std::string_view pubkey_b64, std::string_view version,
                                                  std::string_view platform) {
  if (sodium_init() < 0) return std::unexpected("the signature library could not start");
  auto key_file = decode_b64(pubkey_b64, "the update public key");
  if (!key_file) return std::unexpected(key_file.error());
  auto key_lines = lines_of(*key_file);
  if (key_lines.size() < 2) return std::unexpected("the update public key is not a minisign key");
  auto key = decode_b64(key_lines[1], "the update public key");
  if (!key) return std::unexpected(key.error());
  if (key->size() != 42 || key->compare(0, 2, "Ed") != 0) return std::unexpected("the update public key is not a minisign key");

  auto sig_file = decode_b64(signature_b64, "the package signature");
  if (!sig_file) return std::unexpected(sig_file.error());
  auto sig_lines = lines_of(*sig_file);
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: ")) {
    return std::unexpected("the package signature is not a minisign signature");
  }
  auto sig = decode_b64(sig_lines[1], "the package signature");
  if (!sig) return std::unexpected(sig.error());
  auto global = decode_b64(sig_lines[3], "the package signature");
  if (!global) return std::unexpected(global.error());
  if (sig->size() != 74 || global->size() != crypto_sign_BYTES) {
    return std::unexpected("the package signature is not a minisign signature");
  }
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::unexpected("the package signature uses an unknown algorithm");
  if (sig->compare(2, 8, *key, 2, 8) != 0) {
    return std::unexpected("the package was signed with a different key than the one this build trusts");
  }
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  bool ok;
  if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof(digest), reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(signature, digest, sizeof(digest), pk) == 0;
  } else {
    ok = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk) == 0;
  }
  if (!ok) return std::unexpected("the package signature does not verify");

  const std::string trusted = sig_lines[2].substr(std::strlen("trusted comment: "));
  std::string signed_part = sig->substr(10, 64) + trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), pk) != 0) {
    return std::unexpected("the trusted comment of the package signature does not verify");
  }
  // The comment is ours: it names the version and the platform the package was built for.
  std::istringstream words(trusted);
  bool has_version = false, has_platform = false;
  for (std::string w; words >> w;) {
    has_version = has_version || w == fmt::format("version:{}", version);
    has_platform = has_platform || w == fmt::format("platform:{}", platform);
  }
  if (!has_version || !has_platform) {
    return std::unexpected(fmt::format("the package signature is not for version {} on {}", version, platform));
  }
  return {};
}

// ---- check and download ----

std::string endpoint_url(const UpdaterConfig& config, std::string_view arch) {
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"target", "linux"}, {"arch", arch}, {"current_version", config.current_version}, {"bundle_type", kBundleType}};
  std::string url = config.endpoint;
  for (const auto& [name, value] : fills) {
    url = replace_all(std::move(url), fmt::format("{{{{{}}}}}", name), value);
    // A template that went through a URL encoder once has its braces as %7B and %7D.
    for (const char* open : {"%7B%7B", "%7b%7b"})
      for (const char* close : {"%7D%7D", "%7d%7d"}) url = replace_all(std::move(url), fmt::format("{}{}{}", open, name, close), value);
  }
  return url;
}

std::expected<std::optional<UpdateDescriptor>, std::string> check(const UpdaterConfig& config,
                                                                  std::chrono::seconds timeout) {
  const std::string platform = platform_key();
  std::string arch = platform.substr(std::strlen("linux-"));
  const std::string url = endpoint_url(config, arch);
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected("the update check could not start");
  Transfer t;
  t.limit = config.max_manifest_bytes;
  char error[CURL_ERROR_SIZE] = {0};
  common_options(easy, url, timeout, error);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.status);
  curl_easy_cleanup(easy);
  if (t.too_large) {
    return std::unexpected(fmt::format("the update manifest is larger than {} bytes", config.max_manifest_bytes));
  }
  if (rc != CURLE_OK) return std::unexpected(fmt::format("update check failed: {}", curl_failure(rc, error)));
  if (t.status == 204) return std::optional<UpdateDescriptor>{};
  if (t.status < 200 || t.status > 299) return std::unexpected(fmt::format("update check failed with status: {}", status_text(t)));

  json manifest = json::parse(t.body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::unexpected("the update manifest is not valid JSON");
  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return std::unexpected("the update manifest has no version");
  if (parse_version(version->get<std::string>()) <= parse_version(config.current_version)) {
    return std::optional<UpdateDescriptor>{};
  }
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(platform) ||
      !(*platforms)[platform].is_object()) {
    return std::unexpected(fmt::format("the update manifest has no entry for platform {}", platform));
  }
  const json& entry = (*platforms)[platform];
  if (!entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") || !entry["signature"].is_string()) {
    return std::unexpected(fmt::format("the update manifest entry for {} lacks its url or signature", platform));
  }
  UpdateDescriptor d;
  d.version = version->get<std::string>();
  d.current_version = config.current_version;
  d.url = entry["url"].get<std::string>();
  d.signature = entry["signature"].get<std::string>();
  if (auto n = manifest.find("notes"); n != manifest.end() && n->is_string()) d.notes = n->get<std::string>();
  if (auto p = manifest.find("pub_date"); p != manifest.end() && p->is_string()) d.pub_date = p->get<std::string>();
  d.timeout = timeout;
  d.max_bytes = config.max_package_bytes;
  return d;
}

namespace {

struct Download {
  CURL* easy = nullptr;
  Transfer t;
  const ChunkFn* on_chunk = nullptr;
  bool refused = false;
};

constexpr std::uint64_t kReserveAtMost = 1ull << 30;

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::size_t len = size * n;
  if (d->t.status == 0) curl_easy_getinfo(d->easy, CURLINFO_RESPONSE_CODE, &d->t.status);
  // An error page is not a package: stop before it is reported as one.
  if (d->t.status < 200 || d->t.status > 299) {
    d->refused = true;
    return 0;
  }
  if (len == 0) return 0;
  curl_off_t declared = -1;
  curl_easy_getinfo(d->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  // A package past the limit is refused before it is held: at once when the server declares its
  // size, otherwise as soon as the body outgrows the limit.
  if ((declared > 0 && static_cast<std::uint64_t>(declared) > d->t.limit) || d->t.body.size() + len > d->t.limit) {
    d->t.too_large = true;
    return 0;
  }
  // One buffer of the declared size, not a string that doubles its way there.
  if (d->t.body.empty() && declared > 0) {
    d->t.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(declared), kReserveAtMost)));
  }
  d->t.body.append(data, len);
  (*d->on_chunk)(len, declared >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(declared)) : std::nullopt);
  return len;
}

}  // namespace

std::expected<std::string, std::string> download(const UpdateDescriptor& update, const std::string& pubkey,
                                                 const ChunkFn& on_chunk, const std::function<void()>& on_complete) {
  Download d;
  d.t.limit = update.max_bytes;
  d.easy = curl_easy_init();
  if (!d.easy) return std::unexpected("the download could not start");
  d.on_chunk = &on_chunk;
  char error[CURL_ERROR_SIZE] = {0};
  common_options(d.easy, update.url, update.timeout, error);
  curl_easy_setopt(d.easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(d.easy, CURLOPT_HEADERDATA, &d.t);
  curl_easy_setopt(d.easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(d.easy, CURLOPT_WRITEDATA, &d);
  CURLcode rc = curl_easy_perform(d.easy);
  long status = 0;
  curl_easy_getinfo(d.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(d.easy);
  d.t.status = status;
  if (d.refused || (rc == CURLE_OK && (status < 200 || status > 299))) {
    return std::unexpected(fmt::format("Download request failed with status: {}", status_text(d.t)));
  }
  if (d.t.too_large) return std::unexpected(fmt::format("the update package is larger than {} bytes", update.max_bytes));
  if (rc != CURLE_OK) return std::unexpected(fmt::format("download failed: {}", curl_failure(rc, error)));
  on_complete();
  if (auto ok = verify_signature(d.t.body, update.signature, pubkey, update.version, platform_key()); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(d.t.body);
}

// ---- install ----

namespace {

// The entry's path inside the root, or an error for one that would leave it.
std::expected<fs::path, std::string> inside(std::string_view name) {
  if (name.empty()) return fs::path();
  fs::path p(name);
  if (p.is_absolute()) return std::unexpected(fmt::format("the package holds an absolute path: {}", name));
  fs::path out;
  for (const auto& part : p) {
    if (part == "..") return std::unexpected(fmt::format("the package holds a path with \"..\": {}", name));
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

}  // namespace

std::expected<void, std::string> install_package(std::string_view package, const fs::path& install_root,
                                                 const std::string& executable_name) {
  const fs::path root = install_root.lexically_normal();
  const fs::path parent = root.parent_path();
  if (parent.empty() || root.filename().empty()) return std::unexpected("the install folder has no parent");
  const fs::path staging = parent / fmt::format(".{}.update-{}", root.filename().string(), ::getpid());
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec)) {
    return std::unexpected(fmt::format("cannot create {}: {}", staging.string(), ec.message()));
  }
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    std::error_code ignore;
    fs::remove_all(staging, ignore);
    return std::unexpected(std::move(message));
  };

  struct Archives {
    archive* in = archive_read_new();
    archive* out = archive_write_disk_new();
    ~Archives() {
      archive_read_free(in);
      archive_write_free(out);
    }
  } a;
  archive_read_support_filter_gzip(a.in);
  archive_read_support_format_tar(a.in);
  // Entries are checked above and written under the sibling by absolute path; libarchive still
  // refuses ".." and writing through a link.
  archive_write_disk_set_options(a.out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(a.in, package.data(), package.size()) != ARCHIVE_OK) {
    return fail(fmt::format("the update package is not a tar.gz: {}", archive_error_string(a.in)));
  }
  archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(a.in, &entry)) == ARCHIVE_OK) {
    auto rel = inside(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    if (!rel) return fail(rel.error());
    if (rel->empty()) continue;  // the root folder itself
    // A program folder holds files, folders and links. A pipe or a device node is nothing an
    // update needs (and, unpacked by root, a device node opens the machine's hardware), so it is
    // dropped; set-user-id, set-group-id and sticky bits are dropped from every mode.
    const auto type = archive_entry_filetype(entry);
    if (!archive_entry_hardlink(entry) && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      (void)archive_read_data_skip(a.in);
      continue;
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (const char* target = archive_entry_symlink(entry)) {
      fs::path t(target);
      auto resolved = (rel->parent_path() / t).lexically_normal();
      if (t.is_absolute() || resolved.empty() || *resolved.begin() == "..") {
        return fail(fmt::format("the package holds a link out of the install folder: {} -> {}", rel->string(), target));
      }
    }
    if (const char* link = archive_entry_hardlink(entry)) {
      auto target = inside(link);
      if (!target || target->empty()) return fail(target ? fmt::format("bad hard link in the package: {}", link) : target.error());
      archive_entry_set_hardlink(entry, (staging / *target).c_str());
    }
    archive_entry_set_pathname(entry, (staging / *rel).c_str());
    if (archive_write_header(a.out, entry) != ARCHIVE_OK) {
      return fail(fmt::format("cannot unpack {}: {}", rel->string(), archive_error_string(a.out)));
    }
    const void* buf;
    size_t size;
    la_int64_t offset;
    int dr;
    while ((dr = archive_read_data_block(a.in, &buf, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(a.out, buf, size, offset) != ARCHIVE_OK) {
        return fail(fmt::format("cannot unpack {}: {}", rel->string(), archive_error_string(a.out)));
      }
    }
    if (dr != ARCHIVE_EOF) return fail(fmt::format("the update package is damaged: {}", archive_error_string(a.in)));
    if (archive_write_finish_entry(a.out) != ARCHIVE_OK) {
      return fail(fmt::format("cannot unpack {}: {}", rel->string(), archive_error_string(a.out)));
    }
  }
  if (r != ARCHIVE_EOF) return fail(fmt::format("the update package is damaged: {}", archive_error_string(a.in)));

  // Each link is checked again as it resolves on disk, through the links unpacked beside it: a
  // link to "." and another through it to ".." look harmless one by one and leave the root together.
  const fs::path real_staging = fs::canonical(staging, ec);
  if (ec) return fail(fmt::format("cannot read back {}: {}", staging.string(), ec.message()));
  for (fs::recursive_directory_iterator it(staging, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::error_code rec;
    const fs::path resolved = fs::weakly_canonical(it->path(), rec);
    const auto rel = resolved.lexically_relative(real_staging);
    if (rec || rel.empty() || *rel.begin() == "..") {
      return fail(fmt::format("the package holds a link out of the install folder: {}",
                              it->path().lexically_relative(staging).string()));
    }
  }
  if (ec) return fail(fmt::format("cannot read back {}: {}", staging.string(), ec.message()));

  struct stat st{};
  const fs::path new_exe = staging / executable_name;
  if (::lstat(new_exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
    return fail(fmt::format("the update package holds no executable {}", executable_name));
  }
  // One step: the root holds either the whole old tree or the whole new one.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
    return fail(fmt::format("cannot swap in the new version: {}", std::strerror(errno)));
  }
  fs::remove_all(staging, ec);  // the old tree now
  return {};
}

}  // namespace velora_lib::auto_update
