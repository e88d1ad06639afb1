// Detection votes: hits in the window, the cooldown, clearing.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velora_lib/wake_word/policy.hpp"

namespace {

using velora_lib::wake_word::metadata::RuntimeConfig;
using velora_lib::wake_word::policy::DetectionPolicy;

TEST(DetectionPolicy, VotesAndCooldown) {
  DetectionPolicy p(RuntimeConfig{80, 2, 3, 1000, 0.5f});
  struct Step {
    std::uint64_t now;
    float score;
    std::uint64_t votes;
    bool fired;
  } steps[] = {
      {0, 0.9f, 1, false},   {80, 0.6f, 2, true},                            // window emptied, cooldown to 1,080
      {160, 0.9f, 1, false}, {240, 0.9f, 2, false}, {320, 0.9f, 3, false},  // held back by the cooldown
      {1040, 0.9f, 3, false}, {1120, 0.9f, 3, true},                        // 1,120 is not before 1,080
      {1200, 0.5f, 0, false},                                               // equal to the threshold: no hit
      {1280, NAN, 0, false},
  };
  for (const auto& s : steps) {
    auto r = p.observe(s.now, s.score, 0.5f);
    EXPECT_EQ(r.votes, s.votes) << s.now;
    EXPECT_EQ(r.fired, s.fired) << s.now;
    EXPECT_EQ(r.vote_window, 3u);
  }
  EXPECT_FALSE(p.observe(1300, 0.9f, NAN).votes);
}

TEST(DetectionPolicy, WindowSlides) {
  DetectionPolicy p(RuntimeConfig{80, 2, 3, 0, 0.5f});
  std::uint64_t t = 0;
  for (float s : {0.9f, 0.1f, 0.1f, 0.9f}) EXPECT_EQ(p.observe(t += 80, s, 0.5f).votes, 1u);
  // Cooldown 0 and two votes: consecutive inferences cannot both fire (the window is emptied).
  EXPECT_TRUE(p.observe(t += 80, 0.9f, 0.5f).fired);
  EXPECT_FALSE(p.observe(t += 80, 0.9f, 0.5f).fired);
  EXPECT_TRUE(p.observe(t += 80, 0.9f, 0.5f).fired);
}

TEST(DetectionPolicy, SingleVoteSaturatingCooldownAndClearing) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  DetectionPolicy p(RuntimeConfig{80, 1, 3, 1000, 0.5f});
  EXPECT_TRUE(p.observe(max - 10, 0.9f, 0.5f).fired);  // cooldown end saturates at the largest value
  EXPECT_FALSE(p.observe(max - 1, 0.9f, 0.5f).fired);
  EXPECT_TRUE(p.observe(max, 0.9f, 0.5f).fired);
  DetectionPolicy q(RuntimeConfig{80, 1, 3, 1000, 0.5f});
  EXPECT_TRUE(q.observe(100, 0.9f, 0.5f).fired);
  EXPECT_FALSE(q.observe(200, 0.9f, 0.5f).fired);
  q.clear();  // clearing during a cooldown removes it
  EXPECT_TRUE(q.observe(300, 0.9f, 0.5f).fired);
}

}  // namespace
