// look_at_image and the vision request with its retry, against the fake backend over loopback
// through the real backend client: what arrives at /v1/vision is what the model would see.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "velora_testing/png.hpp"
#include "vision/vision_support.hpp"
#include "velora_lib/gateway_tools.hpp"
#include "velora_lib/vision.hpp"
#include "velora_tools/vision.hpp"

using namespace std::chrono_literals;
using velora_test::decode_sent;
using velora_test::Json;
using velora_test::make_image;
using velora_test::noise_image;
using velora_test::save;
using velora_testing::FakeReply;
namespace fs = std::filesystem;
namespace tv = velora_tools::vision;

namespace {

struct LookAtImage : ::testing::Test {
  velora_test::VisionHarness v;
  fs::path dir = v.h.home.path() / "pictures";

  void SetUp() override { fs::create_directories(dir); }

  std::string file(const std::string& name) { return (dir / name).string(); }

  velora_lib::vision::Answer look(Json args, std::optional<std::string> call_id = "c1",
                                  const velora_tools::cancel::CancelGuard* guard = nullptr) {
    if (!args.contains("question")) args["question"] = "Что на картинке?";
    return velora_lib::vision::execute(v.app, "look_at_image", args, guard, "task-1", call_id);
  }
};

TEST_F(LookAtImage, EachFormatArrivesDecodedFlattenedAndUpright) {
  // A transparent top-left pixel over opaque red elsewhere.
  save(make_image(40, 30, 4, [](int x, int y, int b) { return (x == 0 && y == 0) ? (b == 3 ? 0 : 10) : (b == 0 || b == 3 ? 255 : 0); }),
       file("alpha.png"));
  // Stored 200 × 100 with the EXIF orientation "rotate 90° clockwise to view" (6).
  VipsImage* wide = make_image(200, 100, 3, [](int x, int, int) { return x < 100 ? 0 : 255; });
  vips_image_set_int(wide, "orientation", 6);
  save(wide, file("photo.jpg"));
  save(make_image(64, 48, 3, [](int x, int, int b) { return b == 1 ? x * 4 : 0; }), file("pic.webp"));
  save(make_image(50, 20, 3, [](int, int y, int) { return y * 10; }), file("anim.gif"));
  save(make_image(33, 17, 3, [](int, int, int b) { return b * 100; }), file("old.bmp"));

  struct Case {
    std::string name, mime;
    int original_w, original_h;
  };
  std::vector<Case> cases = {{"alpha.png", "image/png", 40, 30},
                             {"photo.jpg", "image/jpeg", 100, 200},
                             {"pic.webp", "image/jpeg", 64, 48},
                             {"anim.gif", "image/png", 50, 20},
                             {"old.bmp", "image/png", 33, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v.h.fake.clear_requests();
    auto r = look({{"path", file(c.name)}});
    ASSERT_TRUE(r.has_value()) << r.error();
    const Json& data = r->first;
    EXPECT_EQ(data["answer"], "На изображении окно программы.");
    EXPECT_EQ(data["model"], "fake-vision");
    EXPECT_EQ(data["truncated"], false);
    EXPECT_EQ(data["image"]["original_width"], c.original_w);
    EXPECT_EQ(data["image"]["original_height"], c.original_h);
    EXPECT_EQ(data["image"]["mime"], c.mime);
    EXPECT_FALSE(data["image"].contains("rotate"));
    ASSERT_EQ(r->second.size(), 1u);
    EXPECT_EQ(fs::path(r->second[0]).extension(), c.mime == "image/png" ? ".png" : ".jpg");
    EXPECT_EQ(fs::file_size(r->second[0]), data["image"]["sent_bytes"].get<std::size_t>());

    auto bodies = v.vision_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const Json& body = bodies[0];
    EXPECT_EQ(body["task_id"], "task-1");
    EXPECT_EQ(body["call_id"], "c1");
    EXPECT_EQ(body["question"], "Что на картинке?");
    EXPECT_EQ(body["mode"], "answer");
    EXPECT_EQ(body["detail"], "high");
    EXPECT_EQ(body["max_tokens"], 4096);
    EXPECT_EQ(body["image_mime"], c.mime);
    auto sent = decode_sent(body);
    EXPECT_EQ(sent.width, body["image_width"].get<int>());
    EXPECT_EQ(sent.height, body["image_height"].get<int>());
    EXPECT_EQ(sent.width, c.original_w);
    EXPECT_LE(sent.bytes, tv::kEncodedCap);
    EXPECT_TRUE(sent.bands == 1 || sent.bands == 3) << sent.bands;
    if (c.name == "alpha.png") {
      ASSERT_EQ(sent.bands, 3);
      EXPECT_EQ(sent.pixels[0], 255);  // the transparent pixel arrives white
      EXPECT_EQ(sent.pixels[1], 255);
      EXPECT_EQ(sent.pixels[2], 255);
      EXPECT_EQ(sent.pixels[3], 255);  // its opaque neighbour stays red
      EXPECT_EQ(sent.pixels[4], 0);
    }
    if (c.name == "photo.jpg") {
      // Upright: the stored left half (black) is now the top.
      EXPECT_LT(sent.pixels[(10 * sent.width + 50) * sent.bands], 30);
      EXPECT_GT(sent.pixels[(190 * sent.width + 50) * sent.bands], 220);
    }
  }
}

TEST_F(LookAtImage, RotateAndRegionFollowTheirRulesAndTexts) {
  save(make_image(1000, 801, 3, [](int x, int y, int) { return (x + y) % 256; }), file("page.png"));
  const std::string help =
      "region — фрагмент в долях от 0 до 1 от изображения (уже повёрнутого rotate): {\"x\": 0, \"y\": 0.5, "
      "\"width\": 1, \"height\": 0.5} — нижняя половина";
  struct Refusal {
    Json extra;
    std::string error;
  };
  std::vector<Refusal> refusals = {
      {{{"rotate", 45}}, "rotate — поворот по часовой стрелке: 0, 90, 180 или 270 градусов, пришло 45"},
      {{{"rotate", 90.5}}, "rotate — поворот по часовой стрелке: 0, 90, 180 или 270 градусов, пришло 90.5"},
      {{{"rotate", "90"}}, "rotate — поворот по часовой стрелке: 0, 90, 180 или 270 градусов, пришло \"90\""},
      {{{"mode", "ocr"}}, "mode «ocr» неизвестен: answer — ответ на вопрос, text — дословная расшифровка всего текста изображения"},
      {{{"mode", 3}}, "mode — строка (answer — ответ на вопрос, text — дословная расшифровка всего текста изображения), пришло 3"},
      {{{"region", {{"x", 0}, {"y", 0}, {"width", 1}}}}, "region не разобран: " + help},
      {{{"region", "top"}}, "region не разобран: " + help},
      {{{"region", {{"x", 20}, {"y", 0}, {"width", 1}, {"height", 1}}}}, "region задаётся долями изображения, а не пикселями: " + help},
      {{{"region", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 1}}}}, "У region нулевая ширина или высота: " + help},
      {{{"region", {{"x", 1}, {"y", 0}, {"width", 0.5}, {"height", 1}}}}, "region лежит вне изображения 1000×801: " + help},
      {{{"region", {{"x", 0}, {"y", 0}, {"width", 0.015}, {"height", 0.5}}}},
       "region слишком мал: 15×401 px из 1000×801 — возьми фрагмент крупнее; " + help},
  };
  for (const auto& c : refusals) {
    Json args = {{"path", file("page.png")}};
    for (auto& [k, val] : c.extra.items()) args[k] = val;
    auto r = look(args);
    ASSERT_FALSE(r.has_value()) << c.extra;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(v.h.fake.count("/v1/vision"), 0u);

  // The bottom half: rows 400..800 (floor of 400.5), enlarged by 1600 / 1000.
  auto half = look({{"path", file("page.png")}, {"region", {{"x", 0}, {"y", 0.5}, {"width", 1}, {"height", 0.5}}}});
  ASSERT_TRUE(half.has_value()) << half.error();
  EXPECT_EQ(half->first["image"]["region"], Json({{"x", 0.0}, {"y", 0.4994}, {"width", 1.0}, {"height", 0.5006}}));
  EXPECT_EQ(half->first["image"]["sent_width"], 1600);
  EXPECT_EQ(half->first["image"]["sent_height"], 642);

  // -90 is 270; the region then applies to the rotated 801 × 1000 picture. A 300 × 200 cut is
  // enlarged three times.
  v.h.fake.clear_requests();
  auto turned = look({{"path", file("page.png")},
                      {"rotate", -90},
                      {"region", {{"x", 0}, {"y", 0}, {"width", 300.0 / 801}, {"height", 0.2}}}});
  ASSERT_TRUE(turned.has_value()) << turned.error();
  EXPECT_EQ(turned->first["image"]["rotate"], 270);
  EXPECT_EQ(turned->first["image"]["original_width"], 1000);
  auto sent = decode_sent(v.vision_bodies().at(0));
  EXPECT_EQ(sent.width, 900);
  EXPECT_EQ(sent.height, 600);

  // Text mode asks for a transcription with its own options and note.
  v.h.fake.clear_requests();
  v.h.fake.script("POST", "/v1/vision", FakeReply::json(200, {{"answer", "строка"}, {"finish_reason", "length"}}));
  auto text = look({{"path", file("page.png")}, {"mode", " text "}, {"rotate", nullptr}, {"region", nullptr}});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(v.vision_bodies().at(0)["max_tokens"], 8192);
  EXPECT_EQ(v.vision_bodies().at(0)["mode"], "text");
  EXPECT_EQ(text->first["truncated"], true);
  EXPECT_EQ(text->first["model"], nullptr);
  EXPECT_EQ(text->first["note"], tv::file_note(true, true));
  EXPECT_NE(text->first["note"].get<std::string>().find("Ответ оборвался по лимиту длины"), std::string::npos);
}

TEST_F(LookAtImage, CeilingSideLimitAndJpegLadderKeepTheSentPictureWithinLimits) {
  // 5000 × 4000 is over the 12.6 megapixel ceiling.
  save(make_image(5000, 4000, 3, [](int x, int y, int b) { return (x / 50 + y / 40 + b) % 2 ? 200 : 40; }), file("big.png"));
  auto big = look({{"path", file("big.png")}});
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(big->first["image"]["original_width"], 5000);
  auto sent = decode_sent(v.vision_bodies().back());
  EXPECT_EQ(sent.width, 3968);
  EXPECT_EQ(sent.height, 3174);
  EXPECT_NE(v.trace_log().find("-- vision: 5000×4000 больше потолка — уменьшаю до 3968×3174"), std::string::npos);

  // 70000 × 100 is under the ceiling but over the side limit.
  save(make_image(70000, 100, 1, [](int x, int, int) { return x % 256; }), file("strip.png"));
  auto strip = look({{"path", file("strip.png")}});
  ASSERT_TRUE(strip.has_value()) << strip.error();
  sent = decode_sent(v.vision_bodies().back());
  EXPECT_EQ(sent.width, 65535);
  EXPECT_EQ(sent.height, 93);

  // Noise does not compress: PNG, then JPEG 90, 80, 70, then shrinking passes at quality 70.
  save(noise_image(3000, 2000), file("noise.png"));
  auto noise = look({{"path", file("noise.png")}});
  ASSERT_TRUE(noise.has_value()) << noise.error();
  const Json& image = noise->first["image"];
  EXPECT_EQ(image["mime"], "image/jpeg");
  EXPECT_LE(image["sent_bytes"].get<std::size_t>(), tv::kEncodedCap);
  EXPECT_LT(image["sent_width"].get<int>(), 3000);
  sent = decode_sent(v.vision_bodies().back());
  EXPECT_EQ(sent.width, image["sent_width"].get<int>());
  EXPECT_EQ(sent.height, image["sent_height"].get<int>());
  EXPECT_LE(sent.bytes, tv::kEncodedCap);
  const std::string log = v.trace_log();
  EXPECT_NE(log.find("при 3000×2000 — кодирую JPEG"), std::string::npos);
  EXPECT_NE(log.find("— уменьшаю до 2400×1600"), std::string::npos);
}

TEST_F(LookAtImage, BadFilesAreRefusedWithTheirTexts) {
  std::ofstream(file("notes.png")) << "это не картинка\n";
  save(make_image(300, 200, 3, [](int x, int, int) { return x % 256; }), file("full.png"));
  {
    std::ifstream in(file("full.png"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(file("cut.png"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  // A PNG whose header declares 60000 × 60000 pixels: refused from the header alone.
  auto png_with_size = [](std::uint32_t w, std::uint32_t h) {
    std::string ihdr = "IHDR";
    for (std::uint32_t v : {w, h}) {
      for (int s = 24; s >= 0; s -= 8) ihdr += char((v >> s) & 0xff);
    }
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    // One stored deflate block holding a single zero byte: far too little for the declared size.
    const std::string idat = std::string("IDAT") + std::string("\x78\x01\x01\x01\x00\xfe\xff\x00\x00\x01\x00\x01", 12);
    using velora_testing::png_chunk;
    return std::string("\x89PNG\r\n\x1a\n") + png_chunk(ihdr) + png_chunk(idat) + png_chunk("IEND");
  };
  std::ofstream(file("bomb.png"), std::ios::binary) << png_with_size(60000, 60000);
  std::ofstream(file("flat.png"), std::ios::binary) << png_with_size(0, 10);
  fs::create_directories(dir / "folder.png");
  {
    std::ofstream huge(file("huge.png"), std::ios::binary);
  }
  ASSERT_EQ(::truncate(file("huge.png").c_str(), 40ll * 1024 * 1024 + 1), 0);
  {
    std::ofstream exact(file("exact.png"), std::ios::binary);
  }
  ASSERT_EQ(::truncate(file("exact.png").c_str(), 40ll * 1024 * 1024), 0);

  const std::string unreadable = "не читается как изображение (png, jpg, webp, bmp, gif): ";
  struct Case {
    std::string name, starts;
  };
  std::vector<Case> cases = {
      {"notes.png", "Файл " + file("notes.png") + " " + unreadable + "формат не распознан"},
      {"cut.png", "Файл " + file("cut.png") + " " + unreadable},
      {"bomb.png", "Файл " + file("bomb.png") + " " + unreadable + tv::kLimitsText},
      {"flat.png", "Файл " + file("flat.png") + " " + unreadable},
      {"folder.png", "Это не файл: " + file("folder.png")},
      {"missing.png", "Файл не найден: " + file("missing.png") + " (No such file or directory)"},
      {"huge.png", "Файл " + file("huge.png") + " слишком большой для изображения (40 МБ)"},
      // Exactly 40 MiB passes the size check and fails as zeros.
      {"exact.png", "Файл " + file("exact.png") + " " + unreadable + "формат не распознан"},
  };
  for (const auto& c : cases) {
    auto r = look({{"path", file(c.name)}});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << c.name << ": " << r.error();
  }
  EXPECT_EQ(v.h.fake.count("/v1/vision"), 0u);

  // The common entry's own refusals.
  velora_lib::state::Registry empty;
  EXPECT_EQ(velora_lib::vision::execute(empty, "look_at_image", {{"path", file("full.png")}, {"question", "?"}}, nullptr, "t", "c").error(),
            tv::kNoBackendText);
  EXPECT_EQ(velora_lib::vision::execute(v.app, "look_at_image", {{"path", file("full.png")}, {"question", "  "}}, nullptr, "t", "c").error(),
            "Нужен аргумент question: что именно найти или прочитать на снимке или изображении");
  EXPECT_EQ(velora_lib::vision::execute(v.app, "look_at_image", {{"path", file("full.png")}, {"question", "?"}}, nullptr, " ", "c").error(),
            "Чтение изображений недоступно вне задачи: нет task_id");
  EXPECT_EQ(velora_lib::vision::execute(v.app, "look_at_video", {{"question", "?"}}, nullptr, "t", "c").error(),
            "Неизвестный vision tool: look_at_video");
}

// ---- ask_model ----

struct AskModel : ::testing::Test {
  velora_test::VisionHarness v;
  velora_lib::backend::BackendGateway gateway{v.h.state};
  tv::EncodedImage image{"\x89PNG-bytes", "image/png", 10, 10};

  void SetUp() override { tv::test_hooks::set_retry_pause(300ms); }
  void TearDown() override { tv::test_hooks::set_retry_pause(2000ms); }

  std::expected<Json, std::string> ask(velora_tools::gateway::Gateway& g, const velora_tools::cancel::CancelGuard* guard = nullptr) {
    return tv::ask_model(g, image, "Что это?", {}, guard, "task-1", "c1");
  }
};

// The first call goes to a closed port (connection refused), every later one to the fake.
struct RefusedFirst : velora_tools::gateway::Gateway {
  velora_lib::backend::BackendGateway refused, real;
  int calls = 0;
  RefusedFirst(std::shared_ptr<velora_lib::backend::BackendState> dead, std::shared_ptr<velora_lib::backend::BackendState> live)
      : refused(std::move(dead)), real(std::move(live)) {}
  std::expected<Json, velora_tools::gateway::GatewayError> vision(velora_tools::gateway::VisionRequest r,
                                                                  const velora_tools::cancel::CancelGuard* g) override {
    return ++calls == 1 ? refused.vision(std::move(r), g) : real.vision(std::move(r), g);
  }
  std::expected<Json, velora_tools::gateway::GatewayError> search(velora_tools::gateway::SearchRequest r,
                                                                  const velora_tools::cancel::CancelGuard* g) override {
    return real.search(std::move(r), g);
  }
};

TEST_F(AskModel, ProviderAndNetworkFailuresAreRetriedOnce) {
  const std::string provider = "Модель зрения на стороне ВЕЛОРЫ сейчас сбоит — интернет у человека в порядке.";
  struct Case {
    std::vector<FakeReply> replies;
    std::size_t requests;
    std::optional<std::string> error;  // nothing: the retry's answer
  };
  std::vector<Case> cases = {
      {{FakeReply::error(503, "provider_error", "перегрузка")}, 2, std::nullopt},
      {{FakeReply::error(500, "provider_error", "сбой")}, 2, std::nullopt},
      {{FakeReply::error(500, "internal", "сломалось")}, 1, "сломалось"},
      {{FakeReply::error(408, "timeout", "долго")}, 1, "долго"},
      {{FakeReply::error(503, "provider_error", "перегрузка"), FakeReply::error(409, "call_in_flight", "ещё идёт")}, 2,
       provider + " Повтор через пару секунд не помог. (перегрузка)"},
      {{FakeReply::error(502, "bad_gateway", "первый"), FakeReply::error(409, "conflict", "ещё идёт", Json{{"reason", "call_in_flight"}})}, 2,
       provider + " Повтор через пару секунд не помог. (первый)"},
      {{FakeReply::error(503, "provider_error", "первый"), FakeReply::error(504, "gateway_timeout", "второй")}, 2,
       provider + " Повтор через пару секунд не помог. (второй)"},
      {{FakeReply::error(503, "provider_error", "первый"), FakeReply::error(400, "bad_request", "плохой запрос")}, 2, "плохой запрос"},
  };
  for (const auto& c : cases) {
    v.h.fake.clear_requests();
    for (const auto& reply : c.replies) v.h.fake.script("POST", "/v1/vision", reply);
    auto r = ask(gateway);
    EXPECT_EQ(v.h.fake.count("/v1/vision"), c.requests);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(tv::answer_text(*r), "На изображении окно программы.");
    }
    v.h.fake.clear_scripts();
  }
  // Both requests carry the same ids.
  v.h.fake.clear_requests();
  v.h.fake.script("POST", "/v1/vision", FakeReply::error(503, "provider_error", "x"));
  ASSERT_TRUE(ask(gateway).has_value());
  auto bodies = v.vision_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["call_id"], bodies[1]["call_id"]);

  // A refused connection is a network failure: retried, the second try answers.
  auto dead = velora_lib::backend::BackendState::with_settings("dev-1", "1.6.7", "http://127.0.0.1:1", velora_test::kKey,
                                                                v.h.keychain.store());
  RefusedFirst flaky(dead, v.h.state);
  v.h.fake.clear_requests();
  auto r = ask(flaky);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(flaky.calls, 2);
  EXPECT_EQ(v.h.fake.count("/v1/vision"), 1u);
}

TEST_F(AskModel, AStopEndsTheCallWithoutAnotherRequest) {
  tv::test_hooks::set_retry_pause(2000ms);
  auto guard = v.cancel.register_call("c1");
  v.h.fake.script("POST", "/v1/vision", FakeReply::error(503, "provider_error", "перегрузка"));
  auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(400ms);
    v.cancel.cancel("c1");
  });
  auto r = ask(gateway, guard.get());
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Чтение изображения остановлено пользователем");
  EXPECT_EQ(v.h.fake.count("/v1/vision"), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

  // A stop while the request runs abandons it: the call returns while the answer is still held.
  auto second = v.cancel.register_call("c2");
  v.h.fake.clear_requests();
  v.h.fake.set_hold("/v1/vision", true);
  std::thread again([&] {
    while (v.h.fake.count("/v1/vision") == 0) std::this_thread::sleep_for(10ms);
    v.cancel.cancel("c2");
  });
  auto s = ask(gateway, second.get());
  again.join();
  v.h.fake.set_hold("/v1/vision", false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "Чтение изображения остановлено пользователем");
}

}  // namespace
