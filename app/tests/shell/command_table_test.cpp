// The command table against what start-up attaches to the router: every row of the table has its
// implementation, and no implementation is attached under a name the table lacks (the router
// would turn it away and the command would answer that it is unavailable).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velora_lib/commands.hpp"
#include "velora_lib/ipc.hpp"

namespace {

using namespace velora_lib;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CommandTable, EveryRowHasAHandlerAndEveryHandlerARow) {
  state::Registry states;
  ipc::Router router{states, nullptr};
  commands::register_all(router);

  std::vector<std::string> without_handler;
  for (const auto& c : ipc::command_table()) {
    if (!router.has_handler(c.name)) without_handler.emplace_back(c.name);
  }
  EXPECT_THAT(without_handler, IsEmpty());
  EXPECT_THAT(router.refused(), IsEmpty());

  // A name the table lacks is turned away and shows up in what the check reads.
  EXPECT_FALSE(router.handle("chat_store_lod", [](const ipc::Call&) -> ipc::Result { return nullptr; }));
  EXPECT_FALSE(router.has_handler("chat_store_lod"));
  EXPECT_THAT(router.refused(), ElementsAre("chat_store_lod"));
}

}  // namespace
