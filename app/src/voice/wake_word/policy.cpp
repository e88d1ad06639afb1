#include "velora_lib/wake_word/policy.hpp"

#include <algorithm>
#include <limits>

namespace velora_lib::wake_word::policy {

DetectionPolicy::DetectionPolicy(const metadata::RuntimeConfig& config)
    : ring_(std::max<std::uint64_t>(config.vote_window, 1), false),
      votes_required_(config.votes_required),
      vote_window_(config.vote_window),
      cooldown_ms_(config.cooldown_ms) {}

Observation DetectionPolicy::observe(std::uint64_t now_ms, float score, float threshold) {
  const std::size_t room = ring_.size();
  if (count_ == room) {  // drop the oldest
    head_ = (head_ + 1) % room;
    --count_;
  }
  ring_[(head_ + count_) % room] = score > threshold;  // NaN compares false: no hit
  ++count_;
  std::uint64_t hits = 0;
  for (std::size_t i = 0; i < count_; ++i) hits += ring_[(head_ + i) % room] ? 1 : 0;
  bool fired = now_ms >= cooldown_end_ && hits >= votes_required_;
  if (fired) {
    cooldown_end_ = now_ms > std::numeric_limits<std::uint64_t>::max() - cooldown_ms_
                        ? std::numeric_limits<std::uint64_t>::max()
                        : now_ms + cooldown_ms_;
    head_ = 0;
    count_ = 0;
  }
  return Observation{hits, vote_window_, fired};
}

void DetectionPolicy::clear() {
  head_ = 0;
  count_ = 0;
  cooldown_end_ = 0;
}

}  // namespace velora_lib::wake_word::policy
