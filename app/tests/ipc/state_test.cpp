// Managed state by type: one instance per type; fetching a type never registered, or registering
// one twice, ends the process with the shell's message.

#include <gtest/gtest.h>

#include "velora_lib/state.hpp"

namespace demo {
struct Tracker {
  int n = 0;
};
struct Other {};
}  // namespace demo

TEST(ManagedState, OneInstancePerType) {
  velora_lib::state::Registry r;
  auto t = std::make_shared<demo::Tracker>();
  r.manage(t);
  EXPECT_EQ(r.get<demo::Tracker>().get(), t.get());
  EXPECT_EQ(r.try_get<demo::Other>(), nullptr);
  EXPECT_EQ(r.size(), 1u);
  // The suites are compiled inside a namespace of their own, which the qualified name then starts with.
  EXPECT_TRUE(velora_lib::state::type_name<demo::Tracker>().ends_with("demo::Tracker"))
      << velora_lib::state::type_name<demo::Tracker>();
}

TEST(ManagedStateDeathTest, MisuseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        velora_lib::state::Registry r;
        r.get<demo::Other>();
      },
      "state\\(\\) called before manage\\(\\) for [a-z_:]*demo::Other");
  EXPECT_DEATH(
      {
        velora_lib::state::Registry r;
        r.manage(std::make_shared<demo::Tracker>());
        r.manage(std::make_shared<demo::Tracker>());
      },
      "state for type '[a-z_:]*demo::Tracker' is already being managed");
}
