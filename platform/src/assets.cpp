#include "velora_platform/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <regex>

#include "velora_base/base64.hpp"
#include "velora_base/text.hpp"

namespace velora_platform::assets {

struct Table::Kept {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> texts;
};

Table::Table(std::span<const Entry> entries, std::map<std::string, std::vector<PolicyHash>> page_hashes)
    : entries_(entries), kept_(std::make_shared<Kept>()) {
  for (auto& [k, v] : page_hashes) page_hashes_.emplace(k, std::move(v));
}

std::optional<std::string> Table::get(std::string_view key) const {
  if (kept_) {
    std::lock_guard lock(kept_->mutex);
    if (auto it = kept_->texts.find(key); it != kept_->texts.end()) return it->second;
  }
  for (const auto& e : entries_) {
    if (e.key == key) return brotli_decompress({e.data, e.size});
  }
  return std::nullopt;
}

void Table::keep_page(std::string_view key) const {
  if (!kept_) return;
  auto page = get(key);
  if (!page) return;
  std::vector<std::pair<std::string, std::string>> texts;
  // The page's own local loads: src="/…" and href="/…" (not "//host/…").
  static const std::regex named(R"re(\b(?:src|href)\s*=\s*"(/[^/"][^"]*)")re");
  for (std::sregex_iterator it(page->begin(), page->end(), named), end; it != end; ++it) {
    std::string asset = (*it)[1].str();
    if (auto q = asset.find_first_of("?#"); q != std::string::npos) asset.erase(q);
    if (auto text = get(asset)) texts.emplace_back(std::move(asset), std::move(*text));
  }
  texts.emplace_back(std::string(key), std::move(*page));
  {
    std::lock_guard lock(kept_->mutex);
    for (auto& [k, v] : texts) kept_->texts.emplace(std::move(k), std::move(v));
  }
  // The page's nonces come from OpenSSL's generator: set up here, not at the first request.
  unsigned char seed[16];
  (void)RAND_bytes(seed, sizeof seed);
}

std::vector<PolicyHash> Table::csp_hashes(std::string_view key) const {
  std::vector<PolicyHash> out;
  if (auto it = page_hashes_.find(key); it != page_hashes_.end()) out = it->second;
  out.insert(out.end(), global_hashes_.begin(), global_hashes_.end());
  return out;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = data.data();
  size_t avail_in = data.size();
  std::array<uint8_t, 65536> buf{};
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (true) {
    uint8_t* next_out = buf.data();
    size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string brotli_compress(std::string_view data, int quality) {
  size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  if (cap == 0) cap = data.size() + 1024;
  std::string out(cap, '\0');
  size_t size = cap;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

namespace {

std::string base64(const unsigned char* data, size_t len) {
  return velora_base::base64::encode(std::string_view(reinterpret_cast<const char*>(data), len));
}

std::string fresh_nonce() {
  std::array<unsigned char, 16> raw{};
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  return base64(raw.data(), raw.size());
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string sha256_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::string percent_decode(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexval(text[i + 1]), lo = hexval(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  return velora_base::text::repair_utf8(raw);
}

std::string mime_for(std::string_view key, std::string_view content) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},           {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},          {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".woff2", "font/woff2"},       {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},           {".wasm", "application/wasm"},
      {".txt", "text/plain"},        {".map", "application/json"},   {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},         {".onnx", "application/octet-stream"}};
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(lower, ext)) return std::string(type);
  }
  // No known extension: look at the content.
  auto first = content.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && content[first] == '<') return "text/html";
  if (content.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  return "application/octet-stream";
}

std::vector<std::pair<std::string, std::vector<std::string>>> parse_csp(std::string_view policy) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  size_t pos = 0;
  while (pos <= policy.size()) {
    size_t end = policy.find(';', pos);
    std::string_view part = policy.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
      size_t j = i;
      while (j < part.size() && !std::isspace(static_cast<unsigned char>(part[j]))) ++j;
      if (j > i) words.emplace_back(part.substr(i, j - i));
      i = j;
    }
    if (!words.empty()) {
      std::string name = words.front();
      words.erase(words.begin());
      out.emplace_back(std::move(name), std::move(words));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

std::string format_csp(const std::vector<std::pair<std::string, std::vector<std::string>>>& policy) {
  std::string out;
  for (const auto& [name, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

namespace {

std::vector<std::string>& directive(std::vector<std::pair<std::string, std::vector<std::string>>>& policy,
                                    const std::string& name) {
  for (auto& [n, s] : policy) {
    if (n == name) return s;
  }
  // A directive that is not there yet starts from default-src, or adding a hash would shut out
  // every source default-src allowed (the page's own module scripts first of all).
  std::vector<std::string> seed;
  for (auto& [n, s] : policy) {
    if (n == "default-src") seed = s;
  }
  policy.emplace_back(name, std::move(seed));
  return policy.back().second;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::expected<Response, std::string> serve(const Table& table, std::string_view request_path,
                                           std::string_view configured_csp) {
  std::string_view p = request_path;
  if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty()) path = "index.html";
  if (!path.empty() && path.front() == '/') path.erase(0, 1);

  Response resp;
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  std::optional<std::string> body;
  for (const auto& key : candidates) {
    body = table.get(key);
    if (body) {
      resp.key = key;
      break;
    }
    resp.fallbacks.push_back(key);
  }
  if (!body) return std::unexpected("asset not found: " + std::string(request_path));

  resp.mime = mime_for(resp.key, *body);
  if (ends_with(resp.key, ".html") && !configured_csp.empty()) {
    std::string page = velora_base::text::repair_utf8(*body);
    auto policy = parse_csp(configured_csp);
    auto hashes = table.csp_hashes(resp.key);
    for (bool style : {false, true}) {
      std::vector<std::string> sources;
      for (const auto& h : hashes) {
        if (h.style == style) sources.push_back(h.value);
      }
      auto placeholder = style ? kStyleNoncePlaceholder : kScriptNoncePlaceholder;
      if (page.find(placeholder) != std::string::npos) {
        std::string nonce = fresh_nonce();
        replace_all(page, placeholder, nonce);
        sources.insert(sources.begin(), "'nonce-" + nonce + "'");
      }
      if (sources.empty()) continue;
      auto& dir = directive(policy, style ? "style-src" : "script-src");
      for (auto& s : sources) {
        if (std::find(dir.begin(), dir.end(), s) == dir.end()) dir.push_back(std::move(s));
      }
    }
    resp.csp = format_csp(policy);
    resp.body = std::move(page);
  } else {
    resp.body = std::move(*body);
  }
  return resp;
}

}  // namespace velora_platform::assets
