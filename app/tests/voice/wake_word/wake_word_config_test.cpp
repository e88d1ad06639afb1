// The settings file, the metadata file, the effective threshold and the number texts they share.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "velora_lib/wake_word/config.hpp"
#include "velora_lib/wake_word/metadata.hpp"
#include "velora_testing/temp_home.hpp"
#include "voice/wake_word/number_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velora_lib::wake_word;
using config::WakeWordSettings;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WakeWordSettings, GoodFilesLoad) {
  velora_testing::TempHome home;
  auto p = home.path() / "wake-word.json";
  EXPECT_EQ(config::load_settings(p), WakeWordSettings{});  // no file

  write(p, R"({"enabled": true})");
  WakeWordSettings only_enabled;
  only_enabled.enabled = true;
  EXPECT_EQ(config::load_settings(p), only_enabled);

  write(p, R"( {"enabled":true,"deviceId":"alsa:hw:1","sensitivity":255,"logInferences":true,
               "thresholdOverride":0.85,"future":{"x":[1,2]}} )");
  auto s = config::load_settings(p);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.device_id, "alsa:hw:1");
  EXPECT_EQ(s.sensitivity, 255);
  EXPECT_TRUE(s.log_inferences);
  EXPECT_EQ(s.threshold_override, 0.85f);
  // The unknown key is gone after the next save.
  ASSERT_TRUE(config::save_settings(p, s));
  EXPECT_EQ(read(p).find("future"), std::string::npos);
}

TEST(WakeWordSettings, BadFilesLoadAsDefaultsAndStayUntouched) {
  velora_testing::TempHome home;
  auto p = home.path() / "wake-word.json";
  for (std::string text : {R"({"enabled": true, "sensitivity": 300})", R"({"enabled": true, "sensitivity": -1})",
                           R"({"enabled": true, "sensitivity": 50.0})", R"({"enabled": true, "sensitivity": 5e1})",
                           R"({"enabled": true, "enabled": true})", R"({"enabled": true} {"enabled": true})",
                           "", "   ", R"({"enabled": "yes"})", R"([{"enabled": true}])",
                           R"({"enabled": true, "deviceId": 5})", "{\"enabled\": true, \"deviceId\": \"\xff\"}"}) {
    write(p, text);
    EXPECT_EQ(config::load_settings(p), WakeWordSettings{}) << text;
    EXPECT_EQ(read(p), text);
  }
}

TEST(WakeWordSettings, WriterIsExact) {
  EXPECT_EQ(config::write_settings({}),
            "{\n  \"enabled\": false,\n  \"deviceId\": null,\n  \"sensitivity\": 50,\n  \"logInferences\": false,\n"
            "  \"thresholdOverride\": null\n}");
  WakeWordSettings s{true, "alsa:Mic \"A\"", 100, true, 0.85f};
  EXPECT_EQ(config::write_settings(s),
            "{\n  \"enabled\": true,\n  \"deviceId\": \"alsa:Mic \\\"A\\\"\",\n  \"sensitivity\": 100,\n"
            "  \"logInferences\": true,\n  \"thresholdOverride\": 0.85\n}");
  // Every written override reads back as the same 32-bit value.
  for (float v : {0.5f, 0.9999f, 0.7f, 1e-7f, 0.1f + 0.2f}) {
    s.threshold_override = v;
    EXPECT_EQ(config::parse_settings(config::write_settings(s))->threshold_override, v);
  }
}

TEST(WakeWordSettings, SaveCreatesTheFolderAndReplacesTheWholeFile) {
  velora_testing::TempHome home;
  auto p = home.path() / "cfg" / "app.velora.desktop" / "wake-word.json";
  WakeWordSettings s;
  s.enabled = true;
  ASSERT_TRUE(config::save_settings(p, s));
  EXPECT_EQ(config::load_settings(p), s);
  write(p, std::string(4000, ' ') + "{}");
  ASSERT_TRUE(config::save_settings(p, {}));
  EXPECT_EQ(read(p), config::write_settings({}));
  // Nothing of the writer's temporaries stays beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(p.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
  // A folder in the file's place: the system's text, without a prefix.
  fs::remove(p);
  fs::create_directories(p);
  auto r = config::save_settings(p, {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

// ---- metadata ----

std::string metadata_text(const std::string& runtime_extra = "", const std::string& features_extra = "") {
  std::string features = R"("sample_rate": 16000, "window_samples": 24000, "n_fft": 512, "win_length": 512,
    "hop_length": 160, "n_mels": 40, "f_min": 80.0, "f_max": 7600.0, "center": false,
    "mel_scale": "slaney", "mel_norm": "slaney", "log_floor": 1e-10)";
  std::string runtime = R"("stride_ms": 80, "votes_required": 2, "vote_window": 3, "cooldown_ms": 1000,
    "default_threshold": 0.5)";
  // Later keys replace earlier ones through a rewrite of the JSON (no duplicates in the file).
  auto merge = [](const std::string& base, const std::string& extra) {
    auto obj = nlohmann::json::parse("{" + base + "}");
    if (!extra.empty()) obj.update(nlohmann::json::parse("{" + extra + "}"));
    return obj;
  };
  nlohmann::json top;
  top["features"] = merge(features, features_extra);
  top["runtime"] = merge(runtime, runtime_extra);
  return top.dump();
}

std::string load_error(const fs::path& p, const std::string& text) {
  write(p, text);
  auto m = metadata::WakeWordMetadata::load(p);
  return m ? std::string("ok") : m.error();
}

TEST(WakeWordMetadata, ChecksAreCollectedInOrder) {
  velora_testing::TempHome home;
  auto p = home.path() / "m.json";
  const std::string P = p.string();
  EXPECT_EQ(load_error(p, metadata_text()), "ok");
  struct Case {
    std::string runtime, features, expected;
  } cases[] = {
      {R"("vote_window": 20, "votes_required": 30)", "", P + ": vote_window 20 вне диапазона 1..=16"},
      {R"("vote_window": 3, "votes_required": 4)", "", P + ": votes_required 4 вне диапазона 1..=3"},
      {R"("stride_ms": 5, "cooldown_ms": 60001)", R"("n_mels": 64)",
       P + ": stride_ms 5 вне диапазона 10..=1000; cooldown_ms 60001 больше 60000; n_mels: в metadata 64, в сборке 40"},
      {"", R"("mel_scale": "htk")", P + ": mel_scale: в metadata \"htk\", в сборке \"slaney\""},
      {"", R"("center": true)", P + ": center: в metadata true, в сборке false"},
      {"", R"("f_min": 80)", "ok"},
      {"", R"("f_max": 8000, "log_floor": 1e-9)",
       P + ": f_max: в metadata 8000.0, в сборке 7600.0; log_floor: в metadata 1e-9, в сборке 1e-10"},
      {"", R"("f_min": 1.5e16)", P + ": f_min: в metadata 1.5e16, в сборке 80.0"},
      {R"("default_threshold": 1)", "", P + ": default_threshold 1 вне диапазона (0, 1)"},
      {R"("default_threshold": 0.0000001)", "", "ok"},
      {R"("default_threshold": 0.999)", "", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(p, metadata_text(c.runtime, c.features)), c.expected) << c.runtime << c.features;
  EXPECT_EQ(load_error(p, metadata_text(R"("default_threshold": -2.5)")),
            P + ": default_threshold -2.5 вне диапазона (0, 1)");
}

TEST(WakeWordMetadata, JsonErrors) {
  velora_testing::TempHome home;
  auto p = home.path() / "m.json";
  const std::string prefix = p.string() + ": некорректный JSON — ";
  auto json_error = [&](const std::string& text) {
    auto e = load_error(p, text);
    EXPECT_EQ(e.rfind(prefix, 0), 0u) << e;
    return e.substr(std::min(e.size(), prefix.size()));
  };
  auto no_runtime = nlohmann::json::parse(metadata_text());
  no_runtime.erase("runtime");
  EXPECT_NE(json_error(no_runtime.dump()).find("runtime"), std::string::npos);
  EXPECT_NE(json_error(metadata_text("", R"("sample_rate": 16000.0)")).find("sample_rate"), std::string::npos);
  EXPECT_NE(json_error(metadata_text(R"("stride_ms": -80)")).find("stride_ms"), std::string::npos);
  auto text = metadata_text();
  EXPECT_NE(json_error(text.substr(0, text.size() - 1) + R"(, "runtime": {}})").find("runtime"), std::string::npos);
  json_error(text + " x");
  json_error("");
  auto missing = metadata::WakeWordMetadata::load(home.path() / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("не удалось прочитать " + (home.path() / "none.json").string() + ": ", 0), 0u);
}

TEST(WakeWordMetadata, PageForm) {
  metadata::RuntimeConfig c{80, 2, 3, 1000, 0.85f};
  EXPECT_EQ(metadata::to_json(c).dump(),
            R"({"strideMs":80,"votesRequired":2,"voteWindow":3,"cooldownMs":1000,"defaultThreshold":0.85})");
}

TEST(WakeWordMetadata, EffectiveThreshold) {
  using metadata::effective_threshold;
  EXPECT_EQ(effective_threshold(0.8f, 0, 0.9f), 0.9f);
  EXPECT_EQ(effective_threshold(0.8f, 100, 0.9f), 0.9f);
  EXPECT_NEAR(effective_threshold(0.8f, 50, std::nullopt), 0.8f, 1e-6);
  EXPECT_NEAR(effective_threshold(0.8f, 75, std::nullopt), 0.5954f, 1e-4);
  EXPECT_NEAR(effective_threshold(0.5f, 100, std::nullopt), 0.1192f, 1e-4);
  EXPECT_NEAR(effective_threshold(0.5f, 0, std::nullopt), 0.8808f, 1e-4);
  EXPECT_EQ(effective_threshold(0.5f, 255, std::nullopt), effective_threshold(0.5f, 100, std::nullopt));
  EXPECT_EQ(effective_threshold(1e-30f, 0, std::nullopt) >= 0.000001f, true);
}

TEST(WakeWordNumbers, Texts) {
  namespace nt = number_text;
  struct {
    float v;
    const char *plain, *debug;
  } cases[] = {{0.5f, "0.5", "0.5"},    {2.0f, "2", "2.0"},          {1e-10f, "0.0000000001", "1e-10"},
               {0.3f, "0.3", "0.3"},    {0.9999f, "0.9999", "0.9999"}, {1.5e16f, "15000000000000000", "1.5e16"},
               {-2.5f, "-2.5", "-2.5"}, {0.0001f, "0.0001", "0.0001"}, {123.25f, "123.25", "123.25"}};
  for (const auto& c : cases) {
    EXPECT_EQ(nt::plain(c.v), c.plain);
    EXPECT_EQ(nt::debug(c.v), c.debug);
  }
  EXPECT_EQ(nt::debug(80.0), "80.0");
  EXPECT_EQ(nt::debug(7600.0), "7600.0");
  EXPECT_EQ(nt::debug(0.0), "0.0");
}

}  // namespace
