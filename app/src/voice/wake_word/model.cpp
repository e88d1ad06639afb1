#include "velora_lib/wake_word/model.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "velora_lib/wake_word/features.hpp"

namespace velora_lib::wake_word::model {

namespace {

// ONNX Runtime's C interface is a table of function pointers reached through the one exported
// entry point. Only the few entries used here are declared, by their fixed slot in the table
// (the table only ever grows at its end, so slots hold across versions).
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtRunOptions;

struct OrtApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase* (*)();

constexpr std::uint32_t kApiVersion = 17;  // 1.17
constexpr int kFloatElement = 1;
constexpr int kLogWarning = 2;

enum Slot : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetIntraOpNumThreads = 24,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
};

struct Runtime {
  void* const* table = nullptr;
  OrtEnv* env = nullptr;

  template <typename Fn>
  Fn at(Slot slot) const {
    return reinterpret_cast<Fn>(table[slot]);
  }
  // The status's message (and the status released), or nothing for success.
  std::optional<std::string> fail(OrtStatus* status) const {
    if (!status) return std::nullopt;
    std::string text = at<const char* (*)(const OrtStatus*)>(kGetErrorMessage)(status);
    at<void (*)(OrtStatus*)>(kReleaseStatus)(status);
    return text;
  }
};

struct Initialised {
  std::once_flag once;
  std::optional<std::expected<Runtime, std::string>> outcome;
};
Initialised& ORT_INITIALIZED() {
  static Initialised* state = new Initialised();
  return *state;
}

std::expected<Runtime, std::string> initialise(const std::filesystem::path& path) {
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("failed to load from `{}`: {}", path.string(), why ? why : "unknown error"));
  }
  auto entry = reinterpret_cast<GetApiBaseFn>(::dlsym(lib, "OrtGetApiBase"));
  if (!entry) return std::unexpected(fmt::format("{} does not export `OrtGetApiBase`", path.string()));
  const OrtApiBase* base = entry();
  std::string version = base && base->GetVersionString ? base->GetVersionString() : "";
  unsigned major = 0, minor = 0;
  bool parsed = std::sscanf(version.c_str(), "%u.%u", &major, &minor) == 2;
  if (!parsed || major < 1 || (major == 1 && minor < 17))
    return std::unexpected(fmt::format("ONNX Runtime at {} is version {}; 1.17 or newer is needed", path.string(),
                                       version.empty() ? "unknown" : version));
  auto* table = static_cast<void* const*>(base->GetApi(kApiVersion));
  if (!table)
    return std::unexpected(fmt::format("ONNX Runtime at {} (version {}) does not offer its 1.17 interface",
                                       path.string(), version));
  Runtime rt{table, nullptr};
  // The environment lives for the rest of the process, as the loaded library does.
  if (auto e = rt.fail(rt.at<OrtStatus* (*)(int, const char*, OrtEnv**)>(kCreateEnv)(kLogWarning, "velora-wake-word",
                                                                                     &rt.env)))
    return std::unexpected(*e);
  return rt;
}

const Runtime& runtime() { return **ORT_INITIALIZED().outcome; }

}  // namespace

std::optional<std::string> check_feature_count(std::size_t count) {
  if (count == features::kFeatureCount) return std::nullopt;
  return fmt::format("model expects {} features, got {}", features::kFeatureCount, count);
}

std::expected<std::unique_ptr<WakeWordModel>, std::string> WakeWordModel::load(const std::filesystem::path& runtime_path,
                                                                               const std::filesystem::path& model_path) {
  auto& s = ORT_INITIALIZED();
  std::call_once(s.once, [&] { s.outcome = initialise(runtime_path); });
  if (!*s.outcome) return std::unexpected(s.outcome->error());
  const Runtime& rt = **s.outcome;

  OrtSessionOptions* options = nullptr;
  if (auto e = rt.fail(rt.at<OrtStatus* (*)(OrtSessionOptions**)>(kCreateSessionOptions)(&options)))
    return std::unexpected(*e);
  auto release_options = [&] { rt.at<void (*)(OrtSessionOptions*)>(kReleaseSessionOptions)(options); };
  if (auto e = rt.fail(rt.at<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetIntraOpNumThreads)(options, 1))) {
    release_options();
    return std::unexpected(*e);
  }
  OrtSession* session = nullptr;
  auto e = rt.fail(rt.at<OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)>(
      kCreateSession)(rt.env, model_path.c_str(), options, &session));
  release_options();
  if (e) return std::unexpected(*e);
  auto model = std::unique_ptr<WakeWordModel>(new WakeWordModel());
  model->session_ = session;
  return model;
}

WakeWordModel::~WakeWordModel() {
  if (session_) runtime().at<void (*)(OrtSession*)>(kReleaseSession)(static_cast<OrtSession*>(session_));
}

std::expected<float, std::string> WakeWordModel::score(std::vector<float> features) {
  if (auto e = check_feature_count(features.size())) return std::unexpected(*e);
  const Runtime& rt = runtime();
  OrtMemoryInfo* memory = nullptr;
  if (auto e = rt.fail(rt.at<OrtStatus* (*)(int, int, OrtMemoryInfo**)>(kCreateCpuMemoryInfo)(0, 0, &memory)))
    return std::unexpected(*e);
  const std::int64_t shape[4] = {1, 1, static_cast<std::int64_t>(features::kMels),
                                 static_cast<std::int64_t>(features::kFrames)};
  OrtValue* input = nullptr;
  auto e = rt.fail(rt.at<OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t,
                                        int, OrtValue**)>(kCreateTensorWithDataAsOrtValue)(
      memory, features.data(), features.size() * sizeof(float), shape, 4, kFloatElement, &input));
  rt.at<void (*)(OrtMemoryInfo*)>(kReleaseMemoryInfo)(memory);
  if (e) return std::unexpected(*e);
  auto release = [&](OrtValue* v) {
    if (v) rt.at<void (*)(OrtValue*)>(kReleaseValue)(v);
  };

  const char* input_names[] = {"features"};
  const char* output_names[] = {"score"};
  OrtValue* output = nullptr;
  e = rt.fail(rt.at<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                                   std::size_t, const char* const*, std::size_t, OrtValue**)>(kRun)(
      static_cast<OrtSession*>(session_), nullptr, input_names, &input, 1, output_names, 1, &output));
  release(input);
  if (e) return std::unexpected(*e);

  std::expected<float, std::string> result = std::unexpected(std::string());
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto err = rt.fail(rt.at<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(kGetTensorTypeAndShape)(
          output, &info))) {
    release(output);
    return std::unexpected(*err);
  }
  int element = 0;
  std::size_t count = 0;
  auto err = rt.fail(rt.at<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(kGetTensorElementType)(info, &element));
  if (!err)
    err = rt.fail(rt.at<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(kGetTensorShapeElementCount)(
        info, &count));
  rt.at<void (*)(OrtTensorTypeAndShapeInfo*)>(kReleaseTensorTypeAndShapeInfo)(info);
  if (err) {
    result = std::unexpected(*err);
  } else if (element != kFloatElement) {
    result = std::unexpected(fmt::format("wake-word model's `score` is not a 32-bit float tensor (type {})", element));
  } else if (count == 0) {
    result = std::unexpected(std::string("wake-word model returned an empty score tensor"));
  } else {
    void* data = nullptr;
    if (auto m = rt.fail(rt.at<OrtStatus* (*)(OrtValue*, void**)>(kGetTensorMutableData)(output, &data)))
      result = std::unexpected(*m);
    else
      result = *static_cast<const float*>(data);
  }
  release(output);
  return result;
}

}  // namespace velora_lib::wake_word::model
