#pragma once
// The embedded front end: a constant table of brotli-compressed files keyed by path, and the
// application protocol that serves pages from it with their content-security policy completed.
// Plain C++ (no GTK) so the serving rules are tested headless.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velora_platform::assets {

// Placeholders a page may carry; each response replaces them with a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VELORA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELORA_STYLE_NONCE__";

struct Entry {
  std::string_view key;    // "/index.html"
  const unsigned char* data;  // one brotli stream
  std::size_t size;
};

// A policy source computed at build time: "'sha256-…'" for script-src or style-src.
struct PolicyHash {
  bool style = false;
  std::string value;
};

class Table {
 public:
  Table() = default;
  Table(std::span<const Entry> entries, std::map<std::string, std::vector<PolicyHash>> page_hashes);

  // Uncompressed bytes of an entry; nothing for an absent key or data that does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // Decompresses a page and the scripts, stylesheets and icons it names by absolute path, and keeps
  // them, so that get() answers them from memory: the window's first document and what its first
  // frame loads then cost the main loop no decompression. Safe beside get() on another thread;
  // copies of the table share what is kept.
  void keep_page(std::string_view key) const;
  // Every (key, compressed bytes) pair.
  std::span<const Entry> iter() const { return entries_; }
  // The page's own hashes followed by the global ones.
  std::vector<PolicyHash> csp_hashes(std::string_view key) const;

  void set_global_hashes(std::vector<PolicyHash> hashes) { global_hashes_ = std::move(hashes); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Kept;
  std::span<const Entry> entries_;
  std::shared_ptr<Kept> kept_;
  std::map<std::string, std::vector<PolicyHash>, std::less<>> page_hashes_;
  std::vector<PolicyHash> global_hashes_;
};

// Brotli helpers (also used by the build step and the tests).
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data);
std::string brotli_compress(std::string_view data, int quality = 11);

// "'sha256-<base64>'" of a script text, as it stands in a policy.
std::string sha256_source(std::string_view text);

struct Response {
  std::string key;        // the table key that answered
  std::string body;
  std::string mime;
  std::string csp;        // empty when the response carries no policy
  std::vector<std::string> fallbacks;  // the keys tried before the one that answered (for the log)
};

// Serve one request path of the application protocol: exact key, key + ".html", key + "/index.html",
// then "/index.html"; html pages get nonces and the policy header. Error text when nothing answers.
std::expected<Response, std::string> serve(const Table& table, std::string_view request_path,
                                           std::string_view configured_csp);

// Percent-decoding with invalid UTF-8 replaced by U+FFFD.
std::string percent_decode(std::string_view text);
std::string mime_for(std::string_view key, std::string_view content);

// The policy as ordered (directive, sources) pairs and back.
std::vector<std::pair<std::string, std::vector<std::string>>> parse_csp(std::string_view policy);
std::string format_csp(const std::vector<std::pair<std::string, std::vector<std::string>>>& policy);

}  // namespace velora_platform::assets
