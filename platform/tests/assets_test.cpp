// The application protocol over a real brotli table: fallback order, policy completion with hashes
// and fresh nonces, percent-decoding, MIME types and undecodable entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "velora_platform/assets.hpp"

using namespace velora_platform::assets;

namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data:; connect-src 'self' ipc: "
    "http://ipc.localhost";

struct Fixture {
  std::vector<std::string> blobs;
  std::vector<Entry> entries;
  Table table;

  Fixture() {
    const std::pair<const char*, std::string> files[] = {
        {"/index.html", "<!doctype html><title>main</title>"},
        {"/panel.html", "<!doctype html><title>panel</title>"},
        {"/overlay.html", "<style nonce=\"__VELORA_STYLE_NONCE__\">a{}</style><b nonce=\"__VELORA_STYLE_NONCE__\">"},
        {"/assets/main-AB-12.js", "console.log(1)"},
        {"/fonts/x.woff2", std::string("wOF2\0\1", 6)},
        {"/broken.js", ""},
    };
    blobs.reserve(std::size(files));
    for (const auto& [key, body] : files) {
      blobs.push_back(std::string(key) == "/broken.js" ? std::string("not brotli at all") : brotli_compress(body));
      entries.push_back(Entry{key, reinterpret_cast<const unsigned char*>(blobs.back().data()), blobs.back().size()});
    }
    table = Table(entries, {{"/index.html", {}}, {"/panel.html", {}}, {"/overlay.html", {}}});
    table.set_global_hashes({{false, sha256_source("window.__VELORA_PROFILE__ = \"desktop\";")}});
  }
};

}  // namespace

TEST(AssetTable, GetDecompressesAndRejectsBadData) {
  Fixture f;
  EXPECT_EQ(f.table.get("/assets/main-AB-12.js"), "console.log(1)");
  EXPECT_EQ(f.table.get("/nope"), std::nullopt);
  EXPECT_EQ(f.table.get("/broken.js"), std::nullopt);
  EXPECT_EQ(f.table.iter().size(), 6u);
  auto h = f.table.csp_hashes("/index.html");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].value.size(), 53u);  // 'sha256-<44 base64>'
}

TEST(AssetProtocol, FallbackOrder) {
  Fixture f;
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/panel", "/panel.html"},
      {"/assets/main-AB-12.js/", "/assets/main-AB-12.js"},
      {"/assets/missing-chunk.js", "/index.html"},
      {"/some/client/route", "/index.html"},
      {"/assets/main%2DAB%2D12.js", "/assets/main-AB-12.js"},  // percent-encoded hyphens
      {"/broken.js", "/index.html"},                           // undecodable counts as absent
      {"/panel.html?x=1#y", "/panel.html"},
  };
  for (const auto& c : cases) {
    auto r = serve(f.table, c.path, kPolicy);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
  }
  Table empty;
  auto none = serve(empty, "/index.html", kPolicy);
  EXPECT_FALSE(none);
}

TEST(AssetProtocol, PolicyHashesAndNonces) {
  Fixture f;
  auto index = serve(f.table, "/index.html", kPolicy);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html");
  auto policy = parse_csp(index->csp);
  std::map<std::string, std::vector<std::string>> dirs(policy.begin(), policy.end());
  // The new script-src starts from default-src, then the global hash; style-src is unchanged.
  ASSERT_EQ(dirs["script-src"].size(), 2u);
  EXPECT_EQ(dirs["script-src"][0], "'self'");
  EXPECT_EQ(dirs["script-src"][1].rfind("'sha256-", 0), 0u);
  EXPECT_EQ(dirs["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(dirs["connect-src"], (std::vector<std::string>{"'self'", "ipc:", "http://ipc.localhost"}));

  auto o1 = serve(f.table, "/overlay.html", kPolicy);
  auto o2 = serve(f.table, "/overlay.html", kPolicy);
  ASSERT_TRUE(o1 && o2);
  EXPECT_EQ(o1->body.find("__VELORA_STYLE_NONCE__"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o1->body, m, std::regex("nonce=\"([A-Za-z0-9+/=]+)\"")));
  std::string nonce = m[1];
  EXPECT_EQ(o1->body.find(nonce, m.position(0) + m.length(0)) != std::string::npos, true);  // both replaced alike
  EXPECT_NE(o1->csp.find("style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "'"), std::string::npos);
  EXPECT_EQ(o2->body.find(nonce), std::string::npos);  // fresh per response

  auto js = serve(f.table, "/assets/main-AB-12.js", kPolicy);
  EXPECT_EQ(js->mime, "text/javascript");
  EXPECT_TRUE(js->csp.empty());
  EXPECT_EQ(serve(f.table, "/fonts/x.woff2", kPolicy)->mime, "font/woff2");
}

// A kept page and the assets it names are answered from memory: once the table's compressed bytes
// are gone, they are still served whole (nonces fresh per response), and what the page does not
// name, or names on another host, is not kept.
TEST(AssetTable, KeptPageAndItsAssetsComeFromMemory) {
  const std::pair<const char*, std::string> files[] = {
      {"/index.html",
       "<script type=\"module\" src=\"/assets/main.js\"></script><link rel=\"modulepreload\" href=\"/assets/locale.js?v=1\">"
       "<link href=\"//cdn.example/x.css\"><style nonce=\"__VELORA_STYLE_NONCE__\"></style>"},
      {"/assets/main.js", "main()"},
      {"/assets/locale.js", "locale()"},
      {"/assets/later.js", "later()"},
  };
  std::vector<std::string> blobs;
  blobs.reserve(std::size(files));
  std::vector<Entry> entries;
  for (const auto& [key, body] : files) {
    blobs.push_back(brotli_compress(body));
    entries.push_back(Entry{key, reinterpret_cast<const unsigned char*>(blobs.back().data()), blobs.back().size()});
  }
  const Table table(entries, {{"/index.html", {}}});
  const Table copy = table;
  table.keep_page("/index.html");
  table.keep_page("/absent.html");
  for (auto& b : blobs) std::fill(b.begin(), b.end(), '\0');

  EXPECT_EQ(copy.get("/assets/main.js"), "main()");
  EXPECT_EQ(table.get("/assets/locale.js"), "locale()");
  EXPECT_EQ(table.get("/assets/later.js"), std::nullopt);
  auto first = serve(table, "/", kPolicy), second = serve(table, "/index.html", kPolicy);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->key, "/index.html");
  EXPECT_NE(first->body.find("src=\"/assets/main.js\""), std::string::npos);
  EXPECT_EQ(first->body.find("__VELORA_STYLE_NONCE__"), std::string::npos);
  EXPECT_NE(first->body, second->body);
}

TEST(AssetProtocol, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode("a%2Db%20c"), "a-b c");
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("%D0%B0"), "\xD0\xB0");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz"), "%zz");
}
