// The keyword model on the real ONNX Runtime (npm's onnxruntime-node), with models written by
// hand. Loader failures run in a child process: the first outcome is kept for the process's life.

#include <gtest/gtest.h>

#include <fstream>

#include "velora_lib/wake_word/model.hpp"
#include "velora_testing/temp_home.hpp"
#include "voice/wake_word/onnx_bytes.hpp"
#include "voice/wake_word/onnxruntime_path.hpp"

namespace {

namespace fs = std::filesystem;
using velora_lib::wake_word::model::WakeWordModel;

struct Model : ::testing::Test {
  velora_testing::TempHome home;
  fs::path runtime = test_onnxruntime();
  void SetUp() override {
    if (runtime.empty()) GTEST_SKIP() << "run `npm ci` in testing/onnxruntime (ONNXRUNTIME_NODE_INSTALL=skip)";
  }
  fs::path save(const std::string& name, const std::string& bytes) {
    auto p = home.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::vector<float> ramp() {
    std::vector<float> f(5880);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i % 10);
    return f;
  }
};

TEST_F(Model, Scores) {
  auto mean = WakeWordModel::load(runtime, save("mean.onnx", onnx_bytes::reduce_mean()));
  ASSERT_TRUE(mean) << mean.error();
  EXPECT_FLOAT_EQ(*(*mean)->score(ramp()), 4.5f);
  auto ones = std::vector<float>(5880, -2.0f);
  EXPECT_FLOAT_EQ(*(*mean)->score(ones), -2.0f);
  // The same session again and again.
  EXPECT_FLOAT_EQ(*(*mean)->score(ramp()), 4.5f);
  EXPECT_EQ((*mean)->score(std::vector<float>(5879)).error(), "model expects 5880 features, got 5879");

  struct {
    std::string bytes;
    float score;
  } returned[] = {{onnx_bytes::constant({}, {1.7f}), 1.7f},  // unchanged: no sigmoid, no clamp
                  {onnx_bytes::constant({}, {-3.0f}), -3.0f},
                  {onnx_bytes::constant({3}, {0.25f, 2.0f, 1.0f}), 0.25f},  // several values: the first
                  {onnx_bytes::identity(), 0.0f}};
  for (const auto& r : returned) {
    auto m = WakeWordModel::load(runtime, save("m.onnx", r.bytes));
    ASSERT_TRUE(m) << m.error();
    EXPECT_FLOAT_EQ(*(*m)->score(ramp()), r.score);
  }
  auto empty = WakeWordModel::load(runtime, save("e.onnx", onnx_bytes::constant({0}, {})));
  EXPECT_EQ((*empty)->score(ramp()).error(), "wake-word model returned an empty score tensor");
  auto other = WakeWordModel::load(runtime, save("o.onnx", onnx_bytes::constant({}, {1.0f}, "other")));
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->score(ramp()).error().find("score"), std::string::npos);

  // Loaded once: a later load with another runtime path uses the loaded one.
  EXPECT_TRUE(WakeWordModel::load(home.path() / "no-such-runtime.so", save("m2.onnx", onnx_bytes::reduce_mean())));
  auto bogus_model = WakeWordModel::load(runtime, save("bogus.onnx", "not a model"));
  ASSERT_FALSE(bogus_model);
  EXPECT_FALSE(bogus_model.error().empty());
}

using ModelDeathTest = Model;

TEST_F(ModelDeathTest, FailedRuntimeStaysFailed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto bogus = save("libbogus.so", "not a library");
  auto model = save("mean.onnx", onnx_bytes::reduce_mean());
  EXPECT_EXIT(
      {
        auto first = WakeWordModel::load(bogus, model);
        auto second = WakeWordModel::load(runtime, model);  // the real one now: the first outcome stays
        bool ok = !first && !second && first.error() == second.error() &&
                  first.error().rfind("failed to load from `" + bogus.string() + "`: ", 0) == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  const fs::path libm = "/lib/x86_64-linux-gnu/libm.so.6";
  EXPECT_EXIT(
      {
        auto r = WakeWordModel::load(libm, model);
        std::exit(!r && r.error() == libm.string() + " does not export `OrtGetApiBase`" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
