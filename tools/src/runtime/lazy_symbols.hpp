#pragma once
// A table of entry points filled from a library opened at its first use, so a program that never
// needs the library never maps it. Either every symbol is found or there is no table: a half-filled
// one would crash at the first missing call instead of answering without the library.

#include <dlfcn.h>

#include <optional>
#include <type_traits>

namespace velora_tools::lazy {

// `fill(api, load)` calls `load(api.entry, "symbol")` for every entry of `Api`.
template <class Api, class Fill>
std::optional<Api> load_symbols(const char* library, int flags, Fill fill) {
  void* lib = ::dlopen(library, flags);
  if (!lib) return std::nullopt;
  Api api;
  bool complete = true;
  const auto load = [&](auto& entry, const char* symbol) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(lib, symbol));
    if (!entry) complete = false;
  };
  fill(api, load);
  if (!complete) return std::nullopt;
  return api;
}

}  // namespace velora_tools::lazy
