// look_at_screen on a real Xvfb of 1440 × 900 with the fake backend answering targets: the
// picture sent, targets mapped to desktop points, the aimed second look and the precision hint.
#include <gtest/gtest.h>

#include <filesystem>

#include "vision/vision_support.hpp"
#include "velora_lib/vision.hpp"
#include "velora_testing/x_session.hpp"

using velora_test::Json;
using velora_testing::FakeReply;
using velora_testing::XSession;
namespace vis = velora_lib::vision;

namespace {

const std::string kHint =
    "1 пиксель снимка = 1.4 точки экрана. Для клика по строке, ссылке или мелкой кнопке этого мало: ошибка "
    "распознавания умножается на это же число. Переспроси look_at_screen с region из refine_region и кликай по "
    "координатам оттуда.";

FakeReply reply(Json targets) {
  return FakeReply::json(200, {{"answer", "Кнопка видна"}, {"model", "fake-vision"}, {"targets", std::move(targets)}});
}

struct LookAtScreen : ::testing::Test {
  static void SetUpTestSuite() { session_ = new XSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(session_ && session_->ok()); }

  vis::Answer look(std::optional<std::string> call_id = "c7") {
    return vis::execute(v.app, "look_at_screen", {{"question", "Где кнопка OK?"}}, nullptr, "task-1", call_id);
  }

  static XSession* session_;
  velora_test::VisionHarness v;
};
XSession* LookAtScreen::session_ = nullptr;

TEST_F(LookAtScreen, OneTargetIsAimedAtWithASecondLook) {
  // The edges count as inside; past them, or not a number, a target is dropped.
  v.h.fake.script("POST", "/v1/vision",
                  reply({{{"label", "OK"}, {"x", 512}, {"y", 320}}, {{"x", 1025}, {"y", 10}}, {{"x", "5"}, {"y", 5}}}));
  v.h.fake.script("POST", "/v1/vision", reply({{{"label", "OK"}, {"x", 100}, {"y", 50}}}));
  auto r = look();
  ASSERT_TRUE(r.has_value()) << r.error();
  const Json& d = r->first;
  auto bodies = v.vision_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The first look: the whole display, 1024 pixels wide, a PNG under 2 MiB, no options.
  EXPECT_EQ(bodies[0]["image_mime"], "image/png");
  EXPECT_EQ(bodies[0]["image_width"], 1024);
  EXPECT_EQ(bodies[0]["image_height"], 640);
  EXPECT_FALSE(bodies[0].contains("mode"));
  EXPECT_EQ(bodies[0]["question"], "Где кнопка OK?");
  EXPECT_EQ(bodies[0]["call_id"], "c7");
  auto sent = velora_test::decode_sent(bodies[0]);
  EXPECT_EQ(sent.width, 1024);
  EXPECT_EQ(sent.height, 640);
  // The aimed look: 480 × 320 points around the target, at full resolution.
  EXPECT_EQ(bodies[1]["call_id"], "c7:aim");
  EXPECT_EQ(bodies[1]["image_width"], 480);
  EXPECT_EQ(bodies[1]["image_height"], 320);
  EXPECT_NE(bodies[1]["question"].get<std::string>().find("Найди на нём «OK»"), std::string::npos);

  EXPECT_EQ(d["answer"], "Кнопка видна");
  EXPECT_EQ(d["coordinates"], "click_x и click_y — точки экрана, передавай их в mouse_click как есть");
  EXPECT_EQ(d["screenshot"]["point_scale"], 1.40625);
  EXPECT_EQ(d["screenshot"]["path"], r->second.at(0));
  ASSERT_EQ(r->second.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(r->second[1]));
  // 720 × 450 was the coarse point; the region is centred on it.
  EXPECT_EQ(d["aim"]["region"], Json({{"x", 480.0}, {"y", 290.0}, {"width", 480.0}, {"height", 320.0}}));
  EXPECT_EQ(d["aim"]["region"].dump(), R"({"height":320.0,"width":480.0,"x":480.0,"y":290.0})");
  EXPECT_EQ(d["aim"]["was_points_per_pixel"], 1.4);
  EXPECT_EQ(d["aim"]["now_points_per_pixel"], 1.0);
  EXPECT_EQ(d["aim"]["refined"], true);
  EXPECT_EQ(d["targets"], Json::array({{{"label", "OK"}, {"click_x", 580.0}, {"click_y", 340.0}}}));
  EXPECT_FALSE(d.contains("precision"));
}

TEST_F(LookAtScreen, TwoTargetsOrAFailedAimGiveThePrecisionHint) {
  v.h.fake.script("POST", "/v1/vision", reply({{{"label", "A"}, {"x", 0}, {"y", 0}}, {{"x", 1024}, {"y", 640}}}));
  auto two = look();
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(v.h.fake.count("/v1/vision"), 1u);
  EXPECT_EQ(two->first["targets"],
            Json::array({{{"label", "A"}, {"click_x", 0.0}, {"click_y", 0.0}}, {{"label", ""}, {"click_x", 1440.0}, {"click_y", 900.0}}}));
  EXPECT_EQ(two->first["precision"], kHint);
  // A target at the left edge: the region starts at the area's origin.
  EXPECT_EQ(two->first["refine_region"], Json({{"x", 0.0}, {"y", 0.0}, {"width", 480.0}, {"height", 320.0}}));
  EXPECT_FALSE(two->first.contains("aim"));
  EXPECT_EQ(two->second.size(), 1u);

  // The aimed look fails: noted in the trace, the first answer with the hint.
  v.h.fake.clear_requests();
  v.h.fake.script("POST", "/v1/vision", reply({{{"label", "B"}, {"x", 1000}, {"y", 600}}}));
  v.h.fake.script("POST", "/v1/vision", FakeReply::error(400, "bad_request", "не разобрал"));
  auto failed = look(std::nullopt);
  ASSERT_TRUE(failed.has_value()) << failed.error();
  EXPECT_EQ(v.vision_bodies().at(1)["call_id"], ":aim");
  EXPECT_EQ(failed->first["precision"], kHint);
  EXPECT_EQ(failed->first["refine_region"], Json({{"x", 960.0}, {"y", 580.0}, {"width", 480.0}, {"height", 320.0}}));
  EXPECT_EQ(failed->first["targets"], Json::array({{{"label", "B"}, {"click_x", 1406.3}, {"click_y", 843.8}}}));
  EXPECT_NE(v.trace_log().find("-- vision: прицел не удался: не разобрал"), std::string::npos);

  // The aimed look finds nothing: the hint again, no aim.
  v.h.fake.script("POST", "/v1/vision", reply({{{"x", 10}, {"y", 10}}}));
  v.h.fake.script("POST", "/v1/vision", reply(Json::array()));
  auto empty = look();
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->first["precision"], kHint);
  EXPECT_FALSE(empty->first.contains("aim"));
  EXPECT_NE(v.h.fake.requests("/v1/vision").back().json()["question"].get<std::string>().find("предыдущего чтения"),
            std::string::npos);
}

}  // namespace
