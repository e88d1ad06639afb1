// Files to and from the phone against a loopback storage served by the backend's own address under
// /_local/remote/ (the rule a local backend uses), and the address and name rules as tables.

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <regex>
#include <thread>

#include "velora_lib/remote_files.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace rf = velora_lib::remote_files;
using nlohmann::json;

struct Storage {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mutex;
  std::vector<std::pair<std::string, httplib::Headers>> puts;
  std::vector<std::string> bodies;
  int redirected_hits = 0;

  Storage() {
    server.Put(R"(/_local/remote/up.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      puts.emplace_back(req.path, req.headers);
      bodies.push_back(req.body);
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      if (res.status == 302) res.set_header("Location", "/_local/remote/landing");
    });
    server.Get("/_local/remote/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello phone", "application/octet-stream");
    });
    server.Get("/_local/remote/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/_local/remote/landing");
    });
    server.Get("/_local/remote/landing", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++redirected_hits;
      res.set_content("landed", "text/plain");
    });
    server.Get("/_local/remote/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(rf::kSizeLimit + 1, 'x'), "application/octet-stream");
    });
    server.Get("/_local/remote/broken", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;  // cut the connection after the first piece
        sink.write("0123456789", 10);
        return true;
      });
    });
    server.set_keep_alive_max_count(1);  // no idle connection holds up the server's stop
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Storage() {
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

struct Files : ::testing::Test {
  velora_testing::TempHome home;
  Storage storage;
  int slot_requests = 0;
  json last_slot_request;

  rf::SlotRequest slot(json answer) {
    return [this, answer](const nlohmann::ordered_json& body) -> std::expected<velora_lib::backend::Value, velora_lib::backend::BackendError> {
      ++slot_requests;
      last_slot_request = json::parse(body.dump());
      return velora_lib::backend::Value(answer);
    };
  }
  json good_slot(const std::string& query = "sig=SECRET") const {
    return {{"fileId", "f-1"}, {"uploadUrl", storage.url("/_local/remote/up?" + query)}};
  }
  fs::path file(const std::string& name, std::uintmax_t size) {
    auto p = home.path() / name;
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
    return p;
  }
};

TEST_F(Files, UploadAtTheSizeEdgeAndOnlyThreeHeaders) {
  auto edge = file("report.PDF", rf::kSizeLimit);
  auto r = rf::upload_with(edge, slot(good_slot()), storage.base());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(rf::to_json(*r).dump(), R"({"fileId":"f-1","name":"report.PDF","size":52428800})");
  EXPECT_EQ(last_slot_request, json({{"contentType", "application/pdf"}, {"name", "report.PDF"}, {"size", rf::kSizeLimit}}));
  ASSERT_EQ(storage.puts.size(), 1u);
  EXPECT_EQ(storage.bodies[0].size(), rf::kSizeLimit);
  std::set<std::string> names;
  for (const auto& [k, v] : storage.puts[0].second) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    names.insert(k);
  }
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Content-Length", "Content-Type", "Host"}));
  EXPECT_EQ(storage.puts[0].second.find("Content-Type")->second, "application/pdf");
  EXPECT_EQ(storage.puts[0].second.find("Accept")->second, "*/*");

  auto over = file("over.bin", rf::kSizeLimit + 1);
  slot_requests = 0;
  EXPECT_EQ(rf::upload_with(over, slot(good_slot()), storage.base()).error(), "Файл больше 50 МБ");
  EXPECT_EQ(slot_requests, 0);
}

TEST_F(Files, UploadRefusalsKeepTheStorageUntouched) {
  auto some = file("notes.txt", 3);
  fs::create_directories(home.path() / "folder");
  auto link = home.path() / "to-folder";
  fs::create_directory_symlink(home.path() / "folder", link);
  auto spaces = file("   ", 1);
  struct Case {
    fs::path path;
    json answer;
    std::string error;
  } cases[] = {
      {home.path() / "missing.txt", good_slot(), "Файл не найден"},
      {home.path() / "folder", good_slot(), "Это папка — сначала упакуйте её в ZIP"},
      {link, good_slot(), "Это папка — сначала упакуйте её в ZIP"},
      {"/dev/null", good_slot(), "Это не обычный файл"},
      {spaces, good_slot(), "У пути нет имени файла"},
      {some, {{"fileId", ""}, {"uploadUrl", storage.url("/_local/remote/up")}}, "Сервер не выдал место для файла"},
      {some, json::array(), "Сервер не выдал место для файла"},
      {some, {{"fileId", "f"}}, "Сервер не выдал ссылку для загрузки"},
      {some, {{"fileId", "f"}, {"uploadUrl", "https://elsewhere.example/x"}}, "Сервер выдал для загрузки чужой адрес"},
      {some, good_slot("status=302"), "Хранилище не приняло файл (302)"},
  };
  for (const auto& c : cases) {
    auto before = storage.puts.size();
    auto r = rf::upload_with(c.path, slot(c.answer), storage.base());
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    if (c.error.find("302") == std::string::npos) {
      EXPECT_EQ(storage.puts.size(), before) << c.error;
    }
  }
  EXPECT_EQ(storage.redirected_hits, 0);
}

TEST_F(Files, TheSlotsContentTypeWinsUnlessItIsNoHeaderValue) {
  auto some = file("table.csv", 5);
  json png = good_slot();
  png["headers"] = {{"Content-Type", "image/png"}};
  ASSERT_TRUE(rf::upload_with(some, slot(png), storage.base()).has_value());
  EXPECT_EQ(last_slot_request["contentType"], "text/csv");
  EXPECT_EQ(storage.puts.back().second.find("Content-Type")->second, "image/png");
  json broken = good_slot();
  broken["headers"] = {{"Content-Type", "image/png\r\nX-Evil: 1"}};
  ASSERT_TRUE(rf::upload_with(some, slot(broken), storage.base()).has_value());
  EXPECT_EQ(storage.puts.back().second.find("Content-Type")->second, "text/csv");
  EXPECT_EQ(storage.puts.back().second.count("X-Evil"), 0u);
  auto empty = file("empty.md", 0);
  auto r = rf::upload_with(empty, slot(good_slot()), storage.base());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size, 0u);
  EXPECT_EQ(storage.bodies.back(), "");
}

TEST_F(Files, DownloadSavesUnderAFreshNameAndPrunesOnlyOldFiles) {
  auto dir = rf::remote_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, home.path() / ".velora" / "attachments" / "remote");
  auto aged = [&](const char* name, int days) {
    auto p = *dir / name;
    std::ofstream(p) << "old";
    auto t = std::chrono::file_clock::now() - std::chrono::hours(24 * days);
    fs::last_write_time(p, t);
    return p;
  };
  auto old31 = aged("old31", 31);
  auto old29 = aged("old29", 29);
  auto r = rf::download_to(storage.url("/_local/remote/file?sig=SECRET"), storage.base(), "../../etc/привет.txt", *dir);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(std::regex_match(r->name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-привет\\.txt")))
      << r->name;
  EXPECT_EQ(r->size, 11u);
  EXPECT_FALSE(fs::exists(old31));
  EXPECT_TRUE(fs::exists(old29));
}

TEST_F(Files, DownloadRefusalsLeaveNoFileAndNoAddressInTheText) {
  auto dir = *rf::remote_dir();
  // A port with nothing listening.
  int closed_port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    closed_port = ntohs(a.sin_port);
    ::close(fd);
  }
  std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/_local/remote/file?sig=SECRET";
  std::string refused_base = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  struct Case {
    std::string url, base, prefix;
  } cases[] = {
      {storage.url("/_local/remote/redirect?sig=SECRET"), storage.base(), "Хранилище не отдало файл (302)"},
      {storage.url("/_local/remote/missing?sig=SECRET"), storage.base(), "Хранилище не отдало файл (404)"},
      {storage.url("/_local/remote/big?sig=SECRET"), storage.base(), "Файл больше 50 МБ"},
      {storage.url("/_local/remote/broken?sig=SECRET"), storage.base(), "Связь оборвалась: "},
      {refused_url, refused_base, "Нет связи с хранилищем: "},
      {"https://evil.example/_local/remote/file", storage.base(), "Файл с телефона пришёл не из хранилища ВЕЛОРЫ"},
  };
  for (const auto& c : cases) {
    auto r = rf::download_to(c.url, c.base, "name.txt", dir);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    EXPECT_EQ(r.error().find("127.0.0.1"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
  }
  EXPECT_EQ(storage.redirected_hits, 0);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(FileUrls, StorageAndLocalBackendRules) {
  const std::string host = "storage.test";
  const std::string local = "http://127.0.0.1:8787/";
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://storage.test/a?X-Sig=1", true},
      {"https://bucket.storage.test/a", true},
      {"https://STORAGE.test/a", true},
      {"https://storage.test:443/a", true},
      {"https://evilstorage.test/a", false},
      {"http://storage.test/a", false},
      {"https://storage.test:8443/a", false},
      {"https://user@storage.test/a", false},
      {"https://:pw@storage.test/a", false},
      {"not a url", false},
      {"http://127.0.0.1:8787/_local/remote/x", true},
      {"http://127.0.0.1:8788/_local/remote/x", false},
      {"https://127.0.0.1:8787/_local/remote/x", false},
      {"http://127.0.0.1:8787/_local/other", false},
      {"http://127.0.0.1:8787/_local/remote/../x", false},
      {"http://127.0.0.1:8787/_local/remote/%2e%2e/x", false},
      {"http://127.0.0.1:8787/_local/remote/", true},
      {"http://u@127.0.0.1:8787/_local/remote/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rf::remote_file_url_allowed(c.url, local, host), c.allowed) << c.url;
}

TEST(FileNames, ContentTypesByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"report.PDF", "application/pdf"},      {"a/b/photo.JpEg", "image/jpeg"},
               {"archive.tar.gz", "application/octet-stream"}, {".bashrc", "application/octet-stream"},
               {"page.htm", "application/octet-stream"}, {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
               {"noext", "application/octet-stream"},  {"clip.MOV", "video/quicktime"},
               {"x.svg", "image/svg+xml"},             {"x.", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(rf::content_type_for(c.name), c.type) << c.name;
}

TEST(FileNames, WhatThePhoneSentBecomesOneSafeName) {
  auto saved = [](std::string_view name) {
    std::string s = rf::remote_file_name(name);
    EXPECT_EQ(s[36], '-');
    return s.substr(37);
  };
  struct Case {
    std::string in, out;
  } cases[] = {
      {"../../etc/passwd", "passwd"}, {"a/b\\c.txt", "c.txt"}, {"...", "файл"},          {"", "файл"},
      {"  .hidden.  ", "hidden"},     {"what?.txt", "what_.txt"}, {"a\tb.txt", "ab.txt"}, {"x:*<>|\".md", "x______.md"},
      {std::string(200, 'a') + ".pdf", std::string(116, 'a') + ".pdf"},
      {std::string(189, 'b') + ".abcdefghijk", std::string(120, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(saved(c.in), c.out) << c.in;

  // 120 Cyrillic letters would make a 277-byte name: cut on a character boundary to fit 255 bytes.
  std::string cyr;
  for (int i = 0; i < 116; ++i) cyr += "ж";
  cyr += ".pdf";
  std::string s = rf::remote_file_name(cyr);
  EXPECT_LE(s.size(), 255u);
  EXPECT_TRUE(s.ends_with("ж.pdf"));
  std::string plain;
  for (int i = 0; i < 120; ++i) plain += "я";
  s = rf::remote_file_name(plain);
  EXPECT_LE(s.size(), 255u);
  EXPECT_TRUE(s.ends_with("я"));
  EXPECT_GE(s.size(), 254u);
}

}  // namespace
