#pragma once
// Detection votes: a score above the threshold is a hit; enough hits among the last inferences
// fire a detection, after which a cooldown keeps the same utterance from firing again.

#include <cstdint>
#include <vector>

#include "velora_lib/wake_word/metadata.hpp"

namespace velora_lib::wake_word::policy {

struct Observation {
  std::uint64_t votes = 0;        // hits in the window, the new entry included
  std::uint64_t vote_window = 0;  // the configured window
  bool fired = false;
};

class DetectionPolicy {
 public:
  explicit DetectionPolicy(const metadata::RuntimeConfig& config);
  // `now_ms`: the caller's clock (milliseconds since the capture started), never decreasing.
  Observation observe(std::uint64_t now_ms, float score, float threshold);
  // Empties the window and lifts the cooldown.
  void clear();

 private:
  std::vector<bool> ring_;  // room for vote_window entries, oldest at head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t votes_required_;
  std::uint64_t vote_window_;
  std::uint64_t cooldown_ms_;
  std::uint64_t cooldown_end_ = 0;
};

}  // namespace velora_lib::wake_word::policy
