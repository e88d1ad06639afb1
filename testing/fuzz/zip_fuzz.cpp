// ZIP packages as every Office reader opens them: list, look up and read each entry, then rewrite the
// package with one entry replaced and one added (inside the private folder) and read the result back.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz_file.hpp"
#include "velora_tools/zip_package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zip = velora_tools::zip;
  constexpr std::uint64_t kCap = 1 << 20;
  const auto source = velora_fuzz::input_file(data, size, "zip");
  std::map<std::string, std::string> readable;  // names stored once, and what they read as
  std::map<std::string, int> seen;
  std::string first;
  {
    auto package = zip::Package::open(source);
    if (!package) return 0;
    auto entries = package->entries();
    if (!entries) return 0;
    std::size_t n = 0;
    for (const auto& e : *entries) {
      if (++n > 64) break;
      if (first.empty() && !e.name.empty() && !e.is_directory()) first = e.name;
      ++seen[e.name];
      (void)package->has(e.name);
      (void)package->find(e.name);
      if (auto bytes = package->read(e.name, kCap)) readable[e.name] = std::move(*bytes);
    }
    for (auto it = readable.begin(); it != readable.end();)
      it = seen[it->first] == 1 ? std::next(it) : readable.erase(it);
  }
  const auto target = velora_fuzz::scratch_folder() / "rewritten.zip";
  std::vector<zip::NewEntry> changes{{"velora-fuzz/added.xml", "<added/>"}};
  if (!first.empty() && seen[first] == 1) changes.push_back({first, "<changed/>"});
  if (auto done = zip::rewrite(source, target, changes); done) {
    // What was written must open, every part given must read as given and every other part as before.
    auto again = zip::Package::open(target);
    if (!again) __builtin_trap();
    for (const auto& change : changes) {
      auto bytes = again->read(change.name, kCap);
      if (!bytes || *bytes != change.data) __builtin_trap();
      readable.erase(change.name);
    }
    for (const auto& [name, before] : readable) {
      auto bytes = again->read(name, kCap);
      if (!bytes || *bytes != before) __builtin_trap();
    }
  }
  // Written whole or not at all: no temporary sibling is left behind either way.
  for (const auto& entry : std::filesystem::directory_iterator(velora_fuzz::scratch_folder()))
    if (entry.path().filename().string().starts_with(".velora-write-")) __builtin_trap();
  std::error_code ec;
  std::filesystem::remove(target, ec);
  return 0;
}
