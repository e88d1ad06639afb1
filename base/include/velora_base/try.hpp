#pragma once
// Forwarding an error unchanged, for code that passes many of them up: VELORA_TRY(name, expr)
// declares `auto name = expr;` (a std::expected) and, when it holds an error, returns that error
// from the calling function. The caller's error type must take the value's error as it is.

#include <expected>
#include <utility>

#define VELORA_TRY(name, ...) \
  auto name = (__VA_ARGS__);  \
  if (!name) return std::unexpected(std::move(name).error())
