// The interface's locale formatters are tested under Node; the pages run them in the system web
// view, whose ICU is another build. This suite evaluates the same Intl calls in the real main window
// (Xvfb, WebKitWebDriver) and in Node and requires the same bytes, so a difference in spaces or
// symbols fails here rather than on a screen.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "velora_testing/app_test.hpp"

using namespace velora_testing::shell_driver;

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Code points of a text, so a no-break space shows as U+00A0 in a failure.
std::string code_points(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) cp = c & 0x07, len = 4;
    else if (c >= 0xE0) cp = c & 0x0F, len = 3;
    else if (c >= 0xC0) cp = c & 0x1F, len = 2;
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    char buf[16];
    std::snprintf(buf, sizeof buf, cp < 0x80 ? "%c" : " U+%04X ", cp < 0x80 ? static_cast<int>(cp) : cp);
    out += buf;
    i += len;
  }
  return out;
}

json node_answers(const std::string& probe, std::string& why) {
  if (!on_path("node")) {
    why = "node is not installed";
    return nullptr;
  }
  auto script = std::filesystem::temp_directory_path() / ("velora-intl-probe-" + std::to_string(::getpid()) + ".js");
  std::ofstream(script) << "process.stdout.write(JSON.stringify(" << probe << "));\n";
  std::string output;
  if (FILE* pipe = ::popen(("node " + script.string()).c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    ::pclose(pipe);
  }
  std::filesystem::remove(script);
  auto doc = json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) why = "node gave no answer: " + output;
  return doc;
}

TEST(IntlE2E, WebViewFormatsLikeNode) {
  const std::string probe = read_file(std::filesystem::path(VELORA_SOURCE_DIR) / "testing/intl/intl_probe.js");
  ASSERT_FALSE(probe.empty());
  std::string why;
  json expected = node_answers(probe, why);
  if (why.find("not installed") != std::string::npos) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  ASSERT_GE(expected.size(), 25u) << expected.dump();

  velora_testing::AppSession app(velora_testing::AppOptions{.suite = "intl", .backend = false, .keyring = false});
  VELORA_E2E_REQUIRE_STARTED(app.start({}, false));
  ASSERT_TRUE(app.driver().wait_page(30s));

  // The probe opens with comment lines: the parenthesis keeps "return" from ending the statement.
  json actual = app.driver().script("return (" + probe + "\n);");
  ASSERT_TRUE(actual.is_object()) << actual.dump();
  EXPECT_EQ(actual.size(), expected.size());
  for (const auto& [name, value] : expected.items()) {
    ASSERT_TRUE(actual.contains(name)) << name;
    const std::string want = value.get<std::string>();
    const std::string got = actual[name].get<std::string>();
    EXPECT_EQ(got, want) << name << "\n  web view: " << code_points(got) << "\n  node:     " << code_points(want);
  }
}

}  // namespace
