#pragma once
// ONNX Runtime for the suites: VELORA_ONNXRUNTIME_PATH when set, else the library of npm's
// onnxruntime-node installed by `npm ci` in testing/onnxruntime (scripts/bootstrap does it).

#include <cstdlib>
#include <filesystem>

inline std::filesystem::path test_onnxruntime() {
  if (const char* p = std::getenv("VELORA_ONNXRUNTIME_PATH"); p && *p) return p;
  auto dir = std::filesystem::path(VELORA_SOURCE_DIR) / "testing/onnxruntime/node_modules/onnxruntime-node/bin/napi-v3/linux/x64";
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("libonnxruntime.so.1", 0) == 0) return e.path();
  return {};
}
