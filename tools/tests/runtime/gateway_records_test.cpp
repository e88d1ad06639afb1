#include <gtest/gtest.h>

#include "velora_tools/gateway.hpp"

using namespace velora_tools::gateway;

namespace {

TEST(GatewayRecords, BodiesCarryOptionalMembersOnlyWhenPresent) {
  SearchRequest bare{"курс рубля", std::nullopt, std::nullopt, 5};
  EXPECT_EQ(std::move(bare).into_body().dump(), R"({"query":"курс рубля","count":5})");
  SearchRequest with_ids{"q", "t1", "c1", 3};
  EXPECT_EQ(std::move(with_ids).into_body().dump(), R"({"query":"q","count":3,"task_id":"t1","call_id":"c1"})");

  VisionRequest plain{"t", "c", "что на экране?", "aGk=", "image/png", std::nullopt, std::nullopt, std::nullopt, 640, 480};
  EXPECT_EQ(std::move(plain).into_body().dump(),
            R"({"task_id":"t","call_id":"c","question":"что на экране?","image_base64":"aGk=","image_mime":"image/png","image_width":640,"image_height":480})");
  VisionRequest full{"t", "c", "q", "x", "image/jpeg", "ocr", "high", 300u, 1, 2};
  auto body = std::move(full).into_body();
  EXPECT_EQ(body.size(), 10u);
  EXPECT_EQ(body["max_tokens"], 300);
  EXPECT_EQ(std::prev(body.end()).key(), "max_tokens");

  auto stopped = GatewayError::stopped();
  EXPECT_EQ(stopped.code, "stopped");
  EXPECT_EQ(stopped.message, "Выполнение остановлено пользователем");
  EXPECT_EQ(stopped.status, 0);
  EXPECT_FALSE(stopped.details);
  EXPECT_EQ(GatewayError::make("timeout", "Сервер не ответил", 504).status, 504);
}

}  // namespace
