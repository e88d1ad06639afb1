#pragma once
// The keyword model: one log-mel spectrogram in, one score out. ONNX Runtime is not part of the
// executable: its shared library is loaded once per process from the path the resources name.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velora_lib::wake_word::model {

// What the capture loop scores with: the ONNX model, or a stand-in in the suites.
class Scorer {
 public:
  virtual ~Scorer() = default;
  // Consumes 5,880 band-major features; the first element of the output `score`, unchanged.
  virtual std::expected<float, std::string> score(std::vector<float> features) = 0;
};

// (runtime library, model file) -> a scorer.
using Loader = std::function<std::expected<std::unique_ptr<Scorer>, std::string>(const std::filesystem::path& runtime,
                                                                                 const std::filesystem::path& model)>;

// "model expects 5880 features, got N", or nothing when the count is right.
std::optional<std::string> check_feature_count(std::size_t count);

class WakeWordModel final : public Scorer {
 public:
  // The first call in the process initialises the runtime from `runtime`; its outcome is kept for
  // the life of the process (ORT_INITIALIZED), so later calls never touch another library.
  static std::expected<std::unique_ptr<WakeWordModel>, std::string> load(const std::filesystem::path& runtime,
                                                                         const std::filesystem::path& model);
  ~WakeWordModel() override;
  std::expected<float, std::string> score(std::vector<float> features) override;

 private:
  WakeWordModel() = default;
  void* session_ = nullptr;
};

}  // namespace velora_lib::wake_word::model
