// Files to and from the phone. Storage addresses carry their credentials in the query, so no
// address ever reaches an error text or the trace: failures are told by the transfer's own code.

#include "velora_lib/remote_files.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <glib.h>

#include "velora_base/disk_full.hpp"
#include "velora_base/fd_io.hpp"
#include "velora_base/text.hpp"
#include "velora_lib/state.hpp"
#include "velora_lib/websocket.hpp"
#include "velora_tools/data_root.hpp"
#include "velora_tools/args.hpp"

namespace velora_lib::remote_files {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string size_message() { return fmt::format("Файл больше {} МБ", kSizeLimit / 1048576); }

// ---- UTF-8 by code points (input repaired first) ----

std::u32string decode_utf8(std::string_view text) {
  std::string valid = backend::replace_invalid_utf8(text);
  std::u32string out;
  const char* p = valid.data();
  const char* end = p + valid.size();
  while (p < end) {
    gunichar c = g_utf8_get_char(p);
    out.push_back(c);
    p = g_utf8_next_char(p);
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    char buf[6];
    int n = g_unichar_to_utf8(c, buf);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void trim_white(std::u32string& s) {
  while (!s.empty() && white_space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && white_space(s[i])) ++i;
  s.erase(0, i);
}

void trim_trailing_dot_space(std::u32string& s) {
  while (!s.empty() && (s.back() == U'.' || s.back() == U' ')) s.pop_back();
}

// The extension after the last "." when it has 1 to 10 characters.
std::optional<std::u32string> short_extension(const std::u32string& name) {
  auto dot = name.rfind(U'.');
  if (dot == std::u32string::npos) return std::nullopt;
  std::u32string ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return std::nullopt;
  return ext;
}

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    for (auto& x : b) x = static_cast<unsigned char>(g_random_int());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// ---- the transfer client ----

struct Client {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

Client& client() {
  static Client* c = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* made = new Client;
    made->share = curl_share_init();
    // Connections are kept for reuse across calls; the share's parts are locked per kind.
    curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(made->share, CURLSHOPT_USERDATA, made);
    curl_share_setopt(made->share, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                        static_cast<Client*>(user)->locks[data].lock();
                      });
    curl_share_setopt(made->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
      static_cast<Client*>(user)->locks[data].unlock();
    });
    return made;
  }();
  return *c;
}

CURL* new_request(const std::string& url) {
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  curl_easy_setopt(h, CURLOPT_SHARE, client().share);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  static const std::string_view bundle = websocket::root_bundle();
  curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  return h;
}

struct Upload {
  const std::string* bytes;
  std::size_t at = 0;
};

std::size_t read_body(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  std::size_t take = std::min(size * n, u->bytes->size() - u->at);
  std::memcpy(buf, u->bytes->data() + u->at, take);
  u->at += take;
  return take;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// PUT with only Content-Type (and the length) besides curl's Accept.
std::expected<long, std::string> put(const std::string& url, const std::string& content_type, const std::string& bytes) {
  CURL* h = new_request(url);
  if (!h) return std::unexpected(fmt::format("Нет связи с хранилищем: {}", curl_easy_strerror(CURLE_FAILED_INIT)));
  Upload body{&bytes};
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(h, CURLOPT_READDATA, &body);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return std::unexpected(fmt::format("Нет связи с хранилищем: {}", curl_easy_strerror(rc)));
  return status;
}

struct Download {
  CURL* handle = nullptr;
  std::string body;
  bool headers_done = false;
  std::optional<std::string> refusal;  // our own reason to stop
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  std::string_view line(data, size * n);
  if (line != "\r\n" && line != "\n") return size * n;
  long status = 0;
  curl_easy_getinfo(d->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return size * n;  // an interim answer
  d->headers_done = true;
  if (status < 200 || status > 299) {
    d->refusal = fmt::format("Хранилище не отдало файл ({})", status);
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(d->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > static_cast<curl_off_t>(kSizeLimit)) {
    d->refusal = size_message();
    return 0;
  }
  // A body of announced size is held once, not copied as it grows.
  if (length > 0) d->body.reserve(static_cast<std::size_t>(length));
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  std::size_t len = size * n;
  if (d->body.size() + len > kSizeLimit) {
    d->refusal = size_message();
    return 0;
  }
  d->body.append(data, len);
  return len;
}

std::expected<std::string, std::string> get(const std::string& url) {
  Download d;
  d.handle = new_request(url);
  if (!d.handle) return std::unexpected(fmt::format("Нет связи с хранилищем: {}", curl_easy_strerror(CURLE_FAILED_INIT)));
  curl_easy_setopt(d.handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(d.handle, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(d.handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(d.handle, CURLOPT_WRITEDATA, &d);
  CURLcode rc = curl_easy_perform(d.handle);
  long status = 0;
  curl_easy_getinfo(d.handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(d.handle);
  if (d.refusal) return std::unexpected(*d.refusal);
  if (rc != CURLE_OK) {
    if (!d.headers_done) return std::unexpected(fmt::format("Нет связи с хранилищем: {}", curl_easy_strerror(rc)));
    return std::unexpected(fmt::format("Связь оборвалась: {}", curl_easy_strerror(rc)));
  }
  if (status < 200 || status > 299) return std::unexpected(fmt::format("Хранилище не отдало файл ({})", status));
  return std::move(d.body);
}

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

struct ParsedUrl {
  std::string scheme, host, path;
  std::optional<std::string> port;  // explicit and not the scheme's default
  std::string effective_port;
  bool user_info = false;
};

std::optional<ParsedUrl> parse(std::string_view text) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::string owned(text);
  if (curl_url_set(u, CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u, which, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  ParsedUrl p;
  p.scheme = lower_ascii(part(CURLUPART_SCHEME).value_or(""));
  p.host = lower_ascii(part(CURLUPART_HOST).value_or(""));
  p.path = part(CURLUPART_PATH).value_or("");
  p.user_info = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  p.effective_port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  auto explicit_port = part(CURLUPART_PORT);
  auto default_port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  // A default port written out is no port of its own.
  if (explicit_port) {
    CURLU* probe = curl_url();
    std::string base = p.scheme + "://x/";
    char* v = nullptr;
    std::optional<std::string> scheme_default;
    if (probe && curl_url_set(probe, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_get(probe, CURLUPART_PORT, &v, CURLU_DEFAULT_PORT) == CURLUE_OK && v) {
      scheme_default = v;
      curl_free(v);
    }
    if (probe) curl_url_cleanup(probe);
    if (explicit_port != scheme_default) p.port = explicit_port;
  }
  (void)default_port;
  return p;
}

// A percent-encoded dot segment would be resolved by the server after our path test.
bool has_encoded_dot_segment(const std::string& path) {
  std::string lower = lower_ascii(path);
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t end = lower.find('/', start);
    if (end == std::string::npos) end = lower.size();
    std::string_view seg(lower.data() + start, end - start);
    if (seg == "%2e" || seg == "%2e%2e" || seg == ".%2e" || seg == "%2e.") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string content_type_for(std::string_view name) {
  std::string_view file = name;
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  auto dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext = backend::replace_invalid_utf8(file.substr(dot + 1));
  gchar* lowered = g_utf8_strdown(ext.data(), static_cast<gssize>(ext.size()));
  ext = lowered ? lowered : "";
  g_free(lowered);
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"xml", "application/xml"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"zip", "application/zip"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
  };
  for (const auto& [e, type] : table) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::string_view storage_host() { return VELORA_STORAGE_HOST; }

bool remote_file_url_allowed(std::string_view url, std::string_view base_url, std::string_view storage) {
  auto a = parse(url);
  if (!a || a->user_info || a->host.empty() || has_encoded_dot_segment(a->path)) return false;
  std::string store = lower_ascii(std::string(storage));
  if (a->scheme == "https" && !a->port &&
      (a->host == store || (a->host.size() > store.size() && a->host.ends_with("." + store)))) {
    return true;
  }
  auto b = parse(base_url);
  if (!b || b->host.empty()) return false;
  return a->scheme == b->scheme && a->host == b->host && a->effective_port == b->effective_port &&
         a->path.size() >= 15 && a->path.starts_with("/_local/remote/");
}

std::expected<std::string, std::string> uploadable(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("Файл не найден");
  if (S_ISDIR(st.st_mode)) return std::unexpected("Это папка — сначала упакуйте её в ZIP");
  if (!S_ISREG(st.st_mode)) return std::unexpected("Это не обычный файл");
  if (static_cast<std::uint64_t>(st.st_size) > kSizeLimit) return std::unexpected(size_message());
  std::string name = backend::replace_invalid_utf8(path.filename().native());
  std::u32string check = decode_utf8(name);
  trim_white(check);
  if (check.empty()) return std::unexpected("У пути нет имени файла");
  return name;
}

ordered_json to_json(const UploadedFile& file) {
  ordered_json out;
  out["fileId"] = file.file_id;
  out["name"] = file.name;
  out["size"] = file.size;
  return out;
}

std::expected<UploadedFile, std::string> upload_with(const fs::path& path, const SlotRequest& ask,
                                                     std::string_view base_url, std::string_view storage) {
  auto name = uploadable(path);
  if (!name) return std::unexpected(name.error());
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("Файл не читается: {}", std::strerror(errno)));
    // Room for the size the file has now, so a small file does not cost the whole limit in memory
    // and a large one is not copied as it grows; one byte past the limit is enough to know the
    // file grew too big.
    std::error_code ec;
    const auto now = fs::file_size(path, ec);
    bytes.reserve(ec ? 0 : static_cast<std::size_t>(std::min<std::uintmax_t>(now, kSizeLimit) + 1));
    char piece[1 << 16];
    while (bytes.size() <= kSizeLimit) {
      in.read(piece, static_cast<std::streamsize>(std::min<std::size_t>(sizeof piece, kSizeLimit + 1 - bytes.size())));
      bytes.append(piece, static_cast<std::size_t>(in.gcount()));
      if (!in) break;
    }
    if (in.bad()) return std::unexpected(fmt::format("Файл не читается: {}", std::strerror(errno)));
  }
  if (bytes.size() > kSizeLimit) return std::unexpected(size_message());
  std::string type = content_type_for(*name);
  ordered_json slot_request;
  slot_request["contentType"] = type;
  slot_request["name"] = *name;
  slot_request["size"] = bytes.size();
  auto slot = ask(slot_request);
  if (!slot) return std::unexpected(slot.error().message);
  const auto& answer = *slot;
  std::string file_id;
  if (answer.is_object() && answer.contains("fileId") && answer["fileId"].is_string()) {
    file_id = answer["fileId"].get<std::string>();
  }
  if (file_id.empty()) return std::unexpected("Сервер не выдал место для файла");
  if (!answer.contains("uploadUrl") || !answer["uploadUrl"].is_string()) {
    return std::unexpected("Сервер не выдал ссылку для загрузки");
  }
  std::string upload_url = answer["uploadUrl"].get<std::string>();
  if (!remote_file_url_allowed(upload_url, base_url, storage)) return std::unexpected("Сервер выдал для загрузки чужой адрес");
  std::string put_type = type;
  if (answer.contains("headers") && answer["headers"].is_object()) {
    const auto& h = answer["headers"];
    if (h.contains("Content-Type") && h["Content-Type"].is_string() &&
        valid_header_value(h["Content-Type"].get_ref<const std::string&>())) {
      put_type = h["Content-Type"].get<std::string>();
    }
  }
  auto status = put(upload_url, put_type, bytes);
  if (!status) return std::unexpected(status.error());
  if (*status < 200 || *status > 299) return std::unexpected(fmt::format("Хранилище не приняло файл ({})", *status));
  return UploadedFile{file_id, *name, bytes.size()};
}

std::expected<fs::path, std::string> remote_dir() {
  auto attachments = velora_tools::app_subdir("attachments");
  if (!attachments) return std::unexpected("Не найдена папка данных ВЕЛОРЫ");
  fs::path dir = *attachments / "remote";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("Не удалось создать папку для файлов с телефона: {}", ec.message()));
  return dir;
}

std::string safe_file_name(std::string_view name) {
  std::u32string out;
  for (char32_t c : decode_utf8(name)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    if (c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|') c = U'_';
    out.push_back(c);
  }
  return encode_utf8(out);
}

std::string remote_file_name(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  std::u32string rest = decode_utf8(safe_file_name(last));
  trim_white(rest);
  std::size_t dots = 0;
  while (dots < rest.size() && rest[dots] == U'.') ++dots;
  rest.erase(0, dots);
  trim_trailing_dot_space(rest);
  trim_white(rest);
  if (rest.empty()) rest = U"файл";
  auto fit = [](const std::u32string& whole, std::size_t keep_chars, const std::optional<std::u32string>& ext) {
    std::u32string head = whole.substr(0, keep_chars);
    trim_trailing_dot_space(head);
    return ext ? head + U"." + *ext : head;
  };
  if (rest.size() > 120) {
    auto ext = short_extension(rest);
    rest = fit(rest, ext ? 119 - ext->size() : 120, ext);
  }
  std::string uuid = uuid_v4();
  std::string saved = uuid + "-" + encode_utf8(rest);
  // A file system name holds at most 255 bytes: long non-Latin names are cut further, on a
  // character boundary, keeping the extension.
  if (saved.size() > 255) {
    auto ext = short_extension(rest);
    std::size_t keep = ext ? rest.size() - ext->size() - 1 : rest.size();
    while (keep > 0) {
      --keep;
      std::string candidate = uuid + "-" + encode_utf8(fit(rest, keep, ext));
      if (candidate.size() <= 255) {
        saved = candidate;
        break;
      }
    }
  }
  return saved;
}

std::expected<attachments::AttachmentInfo, std::string> download_to(std::string_view url, std::string_view base_url,
                                                                    std::string_view name, const fs::path& folder,
                                                                    std::string_view storage) {
  if (!remote_file_url_allowed(url, base_url, storage)) return std::unexpected("Файл с телефона пришёл не из хранилища ВЕЛОРЫ");
  auto body = get(std::string(url));
  if (!body) return std::unexpected(body.error());
  std::string saved = remote_file_name(name);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("Не удалось создать папку: {}", ec.message()));
  attachments::prune_pasted(folder);
  fs::path target = folder / saved;
  const auto not_saved = [&](int err) {
    if (velora_base::is_disk_full(err)) return velora_base::disk_full_text(velora_base::text::repair_utf8(target.native()));
    return fmt::format("Не удалось сохранить файл: {}", std::strerror(err));
  };
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(not_saved(errno));
  if (auto written = velora_base::write_all(fd, *body); !written) {
    std::string text = not_saved(written.error());
    ::close(fd);
    ::unlink(target.c_str());
    return std::unexpected(text);
  }
  if (::close(fd) != 0) {
    std::string text = not_saved(errno);
    ::unlink(target.c_str());
    return std::unexpected(text);
  }
  return attachments::describe(target.string());
}

void register_commands(ipc::Router& router) {
  router.handle(
      "remote_upload_file",
      [](const ipc::Call& call) -> ipc::Result {
        auto backend = call.states.get<backend::BackendState>();
        // The page names the file in the listing's shown form.
        auto r = upload_with(
            velora_tools::args::unescape_path(call.args["path"].get<std::string>()),
            [&](const ordered_json& body) { return backend->call("POST", "/remote/v1/files", backend::Value(body)); },
            backend->base_url());
        if (!r) return std::unexpected(nlohmann::json(r.error()));
        return to_json(*r);
      },
      {ipc::needs<backend::BackendState>("state")});
  router.handle(
      "remote_download_file",
      [](const ipc::Call& call) -> ipc::Result {
        auto backend = call.states.get<backend::BackendState>();
        auto dir = remote_dir();
        if (!dir) return std::unexpected(nlohmann::json(dir.error()));
        auto r = download_to(call.args["url"].get<std::string>(), backend->base_url(),
                             call.args["name"].get<std::string>(), *dir);
        if (!r) return std::unexpected(nlohmann::json(r.error()));
        return attachments::to_json(*r);
      },
      {ipc::needs<backend::BackendState>("state")});
}

}  // namespace velora_lib::remote_files
