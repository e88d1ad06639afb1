#pragma once
// The build flavour, fixed when the program is built: 0 production, 1 test stand, 2 end-to-end.

#include <cstdint>

#ifndef VELORA_FLAVOR
#define VELORA_FLAVOR 0
#endif

namespace velora_tools::flavor {

inline constexpr std::uint8_t kProduction = 0;
inline constexpr std::uint8_t kStand = 1;
inline constexpr std::uint8_t kEndToEnd = 2;

constexpr std::uint8_t current() { return VELORA_FLAVOR; }
constexpr bool is_stand() { return current() == kStand; }

}  // namespace velora_tools::flavor
