// Updates against a loopback server: manifests and packages are served by cpp-httplib, keys and
// signatures are made by the minisign program itself, packages are real tar.gz files, and the
// install swaps a temporary install root.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "velora_base/base64.hpp"
#include "velora_lib/auto_update.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_lib/state.hpp"
#include "velora_testing/temp_home.hpp"
#include "velora_tools/trace.hpp"

namespace au = velora_lib::auto_update;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// One tar.gz built entry by entry, so a test can put in what no honest packer would.
struct Entry {
  std::string path;
  std::string content;
  int mode = 0644;
  std::string symlink;  // a link when set
  unsigned type = 0;    // another kind of entry (AE_IFIFO, AE_IFCHR) when set
};
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    if (e.type != 0) {
      archive_entry_set_filetype(entry, e.type);
      archive_entry_set_perm(entry, e.mode);
      if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));  // /dev/null's numbers
    } else if (!e.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.symlink.empty() && e.type == 0) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

const std::string kPlatform = au::platform_key();

// Keys from the minisign program: `-W` keeps the secret key without a password.
struct Keys {
  fs::path dir;
  std::string pub_b64;  // the public key file as base64 (152 characters)
  Keys(const fs::path& where) : dir(where) {
    fs::create_directories(dir);
    EXPECT_EQ(run("minisign -G -W -p " + (dir / "k.pub").string() + " -s " + (dir / "k.sec").string()), 0);
    pub_b64 = velora_base::base64::encode(read_file(dir / "k.pub"));
  }
  // The .minisig file of `data` as base64.
  std::string sign(const std::string& data, const std::string& comment, bool legacy = false) const {
    const auto file = dir / "package.tar.gz";
    write_file(file, data);
    fs::remove(dir / "package.tar.gz.minisig");
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir / "k.sec").string() + " -m " +
                  file.string() + " -t '" + comment + "'"),
              0);
    return velora_base::base64::encode(read_file(dir / "package.tar.gz.minisig"));
  }
};

class Updates : public ::testing::Test {
 protected:
  velora_testing::TempHome home;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<int> manifest_requests{0};
  std::mutex mutex;
  json manifest;
  std::string package;
  bool chunked = false;
  int package_status = 200;
  std::uint64_t package_limit = 1ull << 30;
  std::function<void()> before_package;  // runs inside the package handler (holds a download open)
  httplib::Params asked;                  // the query of the last manifest request

  void SetUp() override {
    velora_tools::trace::test_hooks::reset();  // the trace log of this test's HOME
    if (run("command -v minisign") != 0) GTEST_SKIP() << "minisign is not installed";
    server.Get(R"(/updater/(.*)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
      ++manifest_requests;
      std::lock_guard lock(mutex);
      asked = req.params;
      if (req.matches[1] != kPlatform) {
        res.status = 404;
        return;
      }
      res.set_content(manifest.is_string() ? manifest.get<std::string>() : manifest.dump(), "application/json");
    });
    server.Get("/package.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      if (before_package) before_package();
      std::lock_guard lock(mutex);
      res.status = package_status;
      if (package_status != 200) {
        res.set_content("", "text/plain");
        return;
      }
      if (chunked) {
        auto body = std::make_shared<std::string>(package);
        res.set_chunked_content_provider("application/gzip", [body](size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          size_t n = std::min<size_t>(4096, body->size() - offset);
          sink.write(body->data() + offset, n);
          return true;
        });
      } else {
        res.set_content(package, "application/gzip");
      }
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 400 && !server.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    if (!thread.joinable()) return;
    server.stop();
    thread.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  void offer(const std::string& version, const std::string& bytes, const std::string& signature) {
    std::lock_guard lock(mutex);
    package = bytes;
    manifest = {{"version", version},
                {"notes", "fixes"},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms", {{kPlatform, {{"url", base() + "/package.tar.gz"}, {"signature", signature}}}}}};
  }

  au::Platform platform(const std::string& pubkey, const fs::path& root = {}) {
    au::Platform p;
    p.config = {base() + "/updater/{{target}}-{{arch}}.json", pubkey, "1.6.7"};
    p.config.max_package_bytes = package_limit;
    p.executable = [root]() -> std::expected<fs::path, std::string> { return root / "velora"; };
    p.bundle_of = [](const fs::path& exe) -> std::expected<fs::path, std::string> { return exe.parent_path(); };
    return p;
  }
};

std::vector<json> prepare(au::AutoUpdateState& state, std::expected<std::optional<au::StagedInfo>, std::string>& result) {
  std::vector<json> events;
  std::mutex m;
  result = au::auto_update_prepare(state, [&](const json& e) {
    std::lock_guard lock(m);
    events.push_back(e);
  });
  return events;
}

TEST_F(Updates, StagesASignedPackageAndReportsItsDownload) {
  Keys keys(home.path() / "keys");
  const std::string bytes = tar_gz({{"velora", std::string(100000, 'b'), 0755}});
  offer("1.6.8", bytes, keys.sign(bytes, "version:1.6.8 platform:" + kPlatform));
  au::AutoUpdateState state(platform(keys.pub_b64));
  ASSERT_EQ(keys.pub_b64.size(), 152u);

  std::expected<std::optional<au::StagedInfo>, std::string> r;
  auto events = prepare(state, r);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->to_json().dump(), R"({"version":"1.6.8","currentVersion":"1.6.7"})");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", bytes.size()}, {"version", "1.6.8"}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  std::size_t total = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, bytes.size());
  EXPECT_FALSE(state.downloading.load());

  // Staged: a later prepare answers at once, without a request and without events, even when a
  // newer version is offered meanwhile.
  const int requests = manifest_requests.load();
  offer("1.7.0", bytes, keys.sign(bytes, "version:1.7.0 platform:" + kPlatform));
  events = prepare(state, r);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, "1.6.8");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(manifest_requests.load(), requests);
}

TEST_F(Updates, ChunkedLegacyAndEmptyAndNothingNewer) {
  Keys keys(home.path() / "keys");
  const std::string bytes = tar_gz({{"velora", "#!/bin/sh\n", 0755}});
  // A chunked body has no declared length; a legacy (not prehashed) signature verifies too.
  chunked = true;
  offer("1.6.8", bytes, keys.sign(bytes, "version:1.6.8 platform:" + kPlatform, true));
  {
    au::AutoUpdateState state(platform(keys.pub_b64));
    std::expected<std::optional<au::StagedInfo>, std::string> r;
    auto events = prepare(state, r);
    ASSERT_TRUE(r && *r) << (r ? "" : r.error());
    EXPECT_TRUE(events.front()["data"]["contentLength"].is_null());
  }
  // An empty body sends only Finished (and then fails its signature check).
  chunked = false;
  offer("1.6.8", "", keys.sign("", "version:1.6.8 platform:" + kPlatform));
  {
    au::AutoUpdateState state(platform(keys.pub_b64));
    std::expected<std::optional<au::StagedInfo>, std::string> r;
    auto events = prepare(state, r);
    EXPECT_EQ(events, (std::vector<json>{json{{"event", "Finished"}}}));
  }
  // The running version or older: no update, no event.
  for (const char* v : {"1.6.7", "v1.6.6", "1.6.7-beta.9"}) {
    offer(v, bytes, keys.sign(bytes, std::string("version:") + v + " platform:" + kPlatform));
    au::AutoUpdateState state(platform(keys.pub_b64));
    std::expected<std::optional<au::StagedInfo>, std::string> r;
    auto events = prepare(state, r);
    ASSERT_TRUE(r) << v;
    EXPECT_FALSE(*r) << v;
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(state.downloading.load());
  }
}

// The endpoint's placeholders, as written or percent-encoded by a tool that took the template for a
// URL, are all filled before the check goes out.
TEST_F(Updates, TheCheckFillsEveryPlaceholderOfItsEndpoint) {
  const std::string arch = kPlatform.substr(std::string("linux-").size());
  struct Case {
    std::string endpoint, url;
  };
  const std::vector<Case> cases = {
      {"https://u/updater/{{target}}-{{arch}}.json", "https://u/updater/linux-" + arch + ".json"},
      {"https://u/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}", "https://u/linux/" + arch + "/1.6.7?b=tar.gz"},
      {"https://u/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
       "https://u/linux/" + arch + "/1.6.7/tar.gz"},
      {"https://u/{{current_version}}-{{current_version}}/{{other}}", "https://u/1.6.7-1.6.7/{{other}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(au::endpoint_url({c.endpoint, "", "1.6.7"}, arch), c.url) << c.endpoint;

  offer("1.6.7", "", "");
  au::UpdaterConfig config{base() + "/updater/{{target}}-{{arch}}.json?from={{current_version}}&kind=%7B%7Bbundle_type%7D%7D", "",
                           "1.6.7"};
  auto checked = au::check(config, 10s);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(*checked);
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, (httplib::Params{{"from", "1.6.7"}, {"kind", "tar.gz"}}));
}

TEST_F(Updates, RefusesWhatDoesNotVerifyAndStagesNothing) {
  Keys keys(home.path() / "keys");
  Keys other(home.path() / "other");
  const std::string bytes = tar_gz({{"velora", std::string(5000, 'x'), 0755}});
  const std::string good = keys.sign(bytes, "version:1.6.8 platform:" + kPlatform);
  std::string flipped = bytes;
  flipped[flipped.size() / 2] ^= 0x01;
  // The trusted comment edited in the signature file: the global signature no longer matches.
  std::string sig_text = *velora_base::base64::decode(good);
  sig_text.replace(sig_text.find("version:1.6.8"), 13, "version:1.6.9");
  const std::string edited = velora_base::base64::encode(sig_text);

  struct Case {
    const char* name;
    std::string body;
    std::string signature;
    std::string key;
    std::string error_has;
  };
  const std::vector<Case> cases = {
      {"flipped byte", flipped, good, keys.pub_b64, "does not verify"},
      {"another key", bytes, other.sign(bytes, "version:1.6.8 platform:" + kPlatform), keys.pub_b64, "different key"},
      {"edited trusted comment", bytes, edited, keys.pub_b64, "trusted comment"},
      {"an older package replayed", bytes, keys.sign(bytes, "version:1.6.5 platform:" + kPlatform), keys.pub_b64,
       "not for version 1.6.8"},
      {"another platform", bytes, keys.sign(bytes, "version:1.6.8 platform:windows-x86_64"), keys.pub_b64,
       "not for version 1.6.8"},
      {"signature not base64", bytes, "@@@", keys.pub_b64, "not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("1.6.8", c.body, c.signature);
    au::AutoUpdateState state(platform(c.key));
    std::expected<std::optional<au::StagedInfo>, std::string> r;
    auto events = prepare(state, r);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
    EXPECT_FALSE(state.staged_info());
    EXPECT_EQ(events.back(), (json{{"event", "Finished"}})) << "the check comes after the whole body";
  }
}

TEST_F(Updates, ManifestAndTransportFailuresHaveTheirTexts) {
  Keys keys(home.path() / "keys");
  const std::string bytes = tar_gz({{"velora", "x", 0755}});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_has;
    bool streamed = false;  // part of the body may have arrived (and been reported) before the refusal
  };
  const std::vector<Case> cases = {
      {"not json", [&] { manifest = "<html>"; }, "not valid JSON"},
      {"no platform", [&] { manifest = {{"version", "2.0.0"}, {"platforms", {{"darwin-aarch64", {{"url", "x"}, {"signature", "y"}}}}}}; },
       "no entry for platform " + kPlatform},
      {"manifest over its limit", [&] { manifest = std::string(2u << 20, ' ') + "{}"; }, "the update manifest is larger than 1048576 bytes"},
      {"package 404",
       [&] {
         offer("1.6.8", bytes, keys.sign(bytes, "version:1.6.8 platform:" + kPlatform));
         package_status = 404;
       },
       "Download request failed with status: 404 Not Found"},
      // Refused on the declared size, and without one as the body outgrows the limit.
      {"package over its limit",
       [&] {
         offer("1.6.8", bytes, keys.sign(bytes, "version:1.6.8 platform:" + kPlatform));
         package_limit = bytes.size() - 1;
       },
       "the update package is larger than " + std::to_string(bytes.size() - 1) + " bytes"},
      {"streamed package over its limit",
       [&] {
         offer("1.6.8", bytes, keys.sign(bytes, "version:1.6.8 platform:" + kPlatform));
         package_limit = bytes.size() - 1;
         chunked = true;
       },
       "the update package is larger than " + std::to_string(bytes.size() - 1) + " bytes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      package_status = 200;
      chunked = false;
    }
    package_limit = 1ull << 30;
    c.arrange();
    au::AutoUpdateState state(platform(keys.pub_b64));
    std::expected<std::optional<au::StagedInfo>, std::string> r;
    auto events = prepare(state, r);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
    if (c.streamed) {
      EXPECT_TRUE(events.empty() || events.back() != json({{"event", "Finished"}}));
    } else {
      EXPECT_TRUE(events.empty());
    }
    EXPECT_FALSE(state.downloading.load());
  }
  // The trace log tells the failure too.
  EXPECT_NE(read_file(home.data_root() / "logs" / "native-trace.log").find("автообновление: "), std::string::npos);
}

TEST_F(Updates, OnePrepareAtATime) {
  Keys keys(home.path() / "keys");
  const std::string bytes = tar_gz({{"velora", "x", 0755}});
  offer("1.6.8", bytes, keys.sign(bytes, "version:1.6.8 platform:" + kPlatform));
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  before_package = [&] {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  au::AutoUpdateState state(platform(keys.pub_b64));
  auto running = std::async(std::launch::async, [&] {
    std::expected<std::optional<au::StagedInfo>, std::string> r;
    prepare(state, r);
    return r;
  });
  entered.get_future().wait();
  std::expected<std::optional<au::StagedInfo>, std::string> second;
  prepare(state, second);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "update download already in progress");
  release.set_value();
  auto r = running.get();
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(state.downloading.load());
}

// ---- install ----

class Install : public Updates {
 protected:
  fs::path root;
  std::vector<fs::path> restarted;

  void SetUp() override {
    Updates::SetUp();
    root = home.path() / "opt" / "velora";
    write_file(root / "velora", "#!/bin/sh\necho old\n");
    fs::permissions(root / "velora", fs::perms::owner_all);
    write_file(root / "lib" / "old.so", "old");
  }

  std::unique_ptr<au::AutoUpdateState> staged_state(const std::string& version, const std::string& bytes, Keys& keys) {
    offer(version, bytes, keys.sign(bytes, "version:" + version + " platform:" + kPlatform));
    auto p = platform(keys.pub_b64, root);
    p.restart = [this](const fs::path& program) { restarted.push_back(program); };
    auto state = std::make_unique<au::AutoUpdateState>(std::move(p));
    std::expected<std::optional<au::StagedInfo>, std::string> r;
    prepare(*state, r);
    EXPECT_TRUE(r && *r) << (r ? "" : r.error());
    return state;
  }
};

TEST_F(Install, SwapsTheRootRestartsIntoItAndLeavesAnOutcome) {
  Keys keys(home.path() / "keys");
  const std::string bytes =
      tar_gz({{"./velora", "#!/bin/sh\necho new\n", 0755}, {"lib/new.so", "new"}, {"lib/link.so", "", 0, "new.so"}});
  auto state = staged_state("1.6.8", bytes, keys);

  EXPECT_EQ(au::auto_update_install_now(*state, "Manual").error(), "unknown install reason: Manual");
  auto installed = au::auto_update_install_now(*state, "manual");
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0], root / "velora");
  EXPECT_EQ(read_file(root / "lib" / "link.so"), "new");
  EXPECT_FALSE(fs::exists(root / "lib" / "old.so"));
  // Only the install root is left beside it: the old tree is gone.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(root.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"velora"});
  // The new executable really runs.
  FILE* p = ::popen((root / "velora").c_str(), "r");
  char line[32] = {0};
  ASSERT_TRUE(p && std::fgets(line, sizeof(line), p));
  ::pclose(p);
  EXPECT_STREQ(line, "new\n");

  // The next run reads the outcome once.
  auto outcome = au::auto_update_take_outcome("1.6.8");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->dump(), R"({"version":"1.6.8","from":"1.6.7","when":"manual","installed":true,"error":null})");
  EXPECT_FALSE(au::auto_update_take_outcome("1.6.8"));
  // Nothing staged any more.
  EXPECT_EQ(au::auto_update_install_now(*state, "manual").error(), "update_not_staged");
}

TEST_F(Install, BadPackagesFailWithTheOldRootIntact) {
  Keys keys(home.path() / "keys");
  const std::vector<std::pair<const char*, std::vector<Entry>>> cases = {
      {"absolute path", {{"velora", "x", 0755}, {"/tmp/velora-escape", "x"}}},
      {"dot-dot", {{"velora", "x", 0755}, {"lib/../../escape", "x"}}},
      {"link out of the root", {{"velora", "x", 0755}, {"lib/evil", "", 0, "../../../etc/passwd"}}},
      {"absolute link", {{"velora", "x", 0755}, {"lib/evil", "", 0, "/etc/passwd"}}},
      // Each harmless alone; on disk "up" is the folder above the root.
      {"link out through another link", {{"velora", "x", 0755}, {"d", "", 0, "."}, {"up", "", 0, "d/.."}}},
      {"no executable", {{"README", "x"}}},
      {"not an archive", {}},
  };
  for (const auto& [name, entries] : cases) {
    SCOPED_TRACE(name);
    const std::string bytes = entries.empty() ? std::string("plain text, signed but no archive") : tar_gz(entries);
    auto state = staged_state("1.6.8", bytes, keys);
    auto r = au::auto_update_install_now(*state, "manual");
    ASSERT_FALSE(r);
    EXPECT_TRUE(restarted.empty());
    EXPECT_EQ(read_file(root / "velora"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(read_file(root / "lib" / "old.so"), "old");
    EXPECT_FALSE(fs::exists(home.path() / "opt" / "escape"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator()), 1);
    // The failed install leaves no outcome record and the package is not staged again.
    EXPECT_FALSE(fs::exists(home.data_root() / "auto-update.json"));
    EXPECT_FALSE(state->installing.load());
    EXPECT_EQ(au::auto_update_install_now(*state, "manual").error(), "update_not_staged");
  }
}

// Unpacked by root, a package keeps no set-user-id bit and makes no pipe or device node.
TEST_F(Install, SpecialBitsAndNodesAreDropped) {
  Keys keys(home.path() / "keys");
  const std::string bytes = tar_gz({{"velora", "#!/bin/sh\necho new\n", 04755},
                                    {"lib/helper", "x", 06750},
                                    {"lib/pipe", "", 0644, "", AE_IFIFO},
                                    {"lib/null", "", 0666, "", AE_IFCHR}});
  auto state = staged_state("1.6.8", bytes, keys);
  auto installed = au::auto_update_install_now(*state, "manual");
  ASSERT_TRUE(installed) << installed.error();
  struct stat st{};
  ASSERT_EQ(::stat((root / "velora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root / "lib" / "helper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "lib" / "pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "lib" / "null")));
}

TEST_F(Install, StartupInstallChecksTheFolderFirst) {
  Keys keys(home.path() / "keys");
  const std::string bytes = tar_gz({{"velora", "#!/bin/sh\n", 0755}});
  auto state = staged_state("1.6.8", bytes, keys);
  // A bundle whose parent is a file: the probe cannot be made there (root or not).
  write_file(home.path() / "blocker", "a file");
  state->platform.bundle_of = [this](const fs::path&) -> std::expected<fs::path, std::string> {
    return home.path() / "blocker" / "velora";
  };
  auto r = au::auto_update_install_now(*state, "startup");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update_needs_admin: permission — " + (home.path() / "blocker").string() + " недоступен для записи");
  EXPECT_TRUE(state->staged_info()) << "the package stays staged";
  // A writable folder passes the probe and leaves no probe file behind.
  state->platform.bundle_of = [](const fs::path& exe) -> std::expected<fs::path, std::string> { return exe.parent_path(); };
  auto installed = au::auto_update_install_now(*state, "startup");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(restarted.size(), 1u);
  for (const auto& e : fs::directory_iterator(root.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".velora-update-probe-"));
  }
}

TEST_F(Install, ExitInstallFollowsTheFacts) {
  Keys keys(home.path() / "keys");
  const std::string bytes = tar_gz({{"velora", "#!/bin/sh\necho new\n", 0755}});
  auto state = staged_state("1.6.8", bytes, keys);
  bool hidden = false;
  state->platform.hide_windows = [&] { hidden = true; };
  // Not allowed by the page: no install, no record, one note naming the six facts.
  au::on_exit(state.get());
  EXPECT_FALSE(fs::exists(home.data_root() / "auto-update.json"));
  EXPECT_NE(read_file(home.data_root() / "logs" / "native-trace.log")
                .find("при выходе не ставлю: ExitFacts { staged: true, allowed_by_ui: false, user_exit: false, "
                      "requires_user_exit: false, installing: false, active_tasks: false }"),
            std::string::npos);
  state->allowed_by_ui.store(true);
  au::on_exit(state.get());
  EXPECT_TRUE(hidden);
  EXPECT_EQ(read_file(root / "velora"), "#!/bin/sh\necho new\n");
  EXPECT_TRUE(restarted.empty()) << "an install at exit does not restart";
  auto outcome = au::auto_update_take_outcome("1.6.7");
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["when"], "exit");
  EXPECT_EQ((*outcome)["installed"], false) << "read while the old version still runs";
}

// ---- versions and the outcome record ----

TEST(Versions, ParseLikeTheTable) {
  const std::vector<std::pair<std::string, au::Version>> cases = {
      {" v1.6.8 ", {1, 6, 8}}, {"vv2.0", {2, 0, 0}},   {"1.6.8-beta.2", {1, 6, 8}}, {"1.7+build.5", {1, 7, 0}},
      {"1.x.3", {1, 0, 3}},    {"2.0.0.9", {2, 0, 0}}, {"V1.2.3", {0, 2, 3}},       {"", {0, 0, 0}},
      {"1.2.18446744073709551616", {1, 2, 0}},         {"1.2.18446744073709551615", {1, 2, 18446744073709551615ull}},
  };
  for (const auto& [text, v] : cases) EXPECT_EQ(au::parse_version(text), v) << text;
}

TEST(Outcome, RecordsReadOnceAndStrictly) {
  velora_testing::TempHome home;
  const auto file = home.data_root() / "auto-update.json";
  struct Case {
    std::string text;
    std::string running;
    std::optional<std::string> answer;  // none: null, and the file stays
  };
  const std::vector<Case> cases = {
      {R"({"version":"1.6.8","from":"1.6.7","when":"exit"})", "1.6.8",
       R"({"version":"1.6.8","from":"1.6.7","when":"exit","installed":true,"error":null})"},
      {R"({"version":"1.6.8","from":"1.6.7","when":"exit"})", "1.6.7",
       R"({"version":"1.6.8","from":"1.6.7","when":"exit","installed":false,"error":null})"},
      {R"({"version":"1.6.8","from":"1.6.7","when":"startup","error":"disk full","x":1})", "1.6.8",
       R"({"version":"1.6.8","from":"1.6.7","when":"startup","installed":true,"error":"disk full"})"},
      {R"({"version":"1.6.8","from":"1.6.7","when":"later"})", "1.6.8", std::nullopt},
      {R"({"version":"1.6.8","when":"exit"})", "1.6.8", std::nullopt},
      {"not json", "1.6.8", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto r = au::auto_update_take_outcome(c.running);
    if (c.answer) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->dump(), *c.answer);
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_FALSE(r) << c.text;
      EXPECT_EQ(read_file(file), c.text);
    }
  }
  au::write_outcome({"2.0.0", "1.6.7", au::InstallWhen::manual, std::nullopt});
  EXPECT_EQ(read_file(file), R"({"version":"2.0.0","from":"1.6.7","when":"manual"})");
  // A folder in the record's place is no record: null, and it is left alone.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(au::auto_update_take_outcome("2.0.0"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
