#pragma once
// The audio front of the wake-word detector: the capture channel from the microphone's callback
// to the capture thread, the sample converters, the audio facility (PortAudio over ALSA) and the
// resampler to 16 kHz (libsamplerate).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velora_lib/wake_word/config.hpp"

namespace velora_lib::wake_word::audio {

struct AudioMessage {
  enum class Kind { Samples, Error, Stop };
  Kind kind = Kind::Samples;
  std::vector<float> samples;  // mono, at the device's rate
  std::string error;
};

// Bounded channel of 32 messages with one receiver. The callbacks only ever offer (never wait);
// only a stop waits for room.
class CaptureChannel {
 public:
  explicit CaptureChannel(std::size_t capacity = 32) : capacity_(capacity) {}
  // False when full or when the receiver is gone; the message is dropped.
  bool try_send(AudioMessage message);
  // Waits for room; dropped when the receiver is gone.
  void send(AudioMessage message);
  enum class Received { Message, Timeout };
  Received receive_for(std::chrono::milliseconds limit, AudioMessage& out);
  // The receiver is gone: senders stop waiting and their messages are dropped.
  void close_receiver();
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable readable_, writable_;
  std::deque<AudioMessage> queue_;
  bool receiver_gone_ = false;
};

// Interleaved blocks to mono: whole frames only, each the mean of its channels in 32-bit floats.
std::vector<float> mix_f32(std::span<const float> block, int channels);
std::vector<float> mix_i16(std::span<const std::int16_t> block, int channels);
std::vector<float> mix_u16(std::span<const std::uint16_t> block, int channels);

// "alsa:<device name>" back to its host and name, split at the first ":".
struct DeviceId {
  std::string host;
  std::string name;
};
std::expected<DeviceId, std::string> parse_device_id(const std::string& id);

// A running input stream; dropping it stops the microphone and its callbacks.
class InputStream {
 public:
  virtual ~InputStream() = default;
};

struct OpenedInput {
  std::unique_ptr<InputStream> stream;
  std::optional<std::string> id;
  std::string name;
  double sample_rate = 0;
};

class AudioFacility {
 public:
  virtual ~AudioFacility() = default;
  virtual std::expected<std::vector<config::MicrophoneInfo>, std::string> microphones() = 0;
  // Opens the saved device (a device that is gone: the default one), feeding `channel`.
  virtual std::expected<OpenedInput, std::string> open(const std::optional<std::string>& device_id, bool english,
                                                       std::shared_ptr<CaptureChannel> channel) = 0;
};

// PortAudio through its ALSA host API.
AudioFacility& portaudio_facility();

// Fixed-ratio resampler to 16 kHz fed in whole blocks of 1,024 input frames; the remainder waits.
class StreamingResampler {
 public:
  static std::expected<StreamingResampler, std::string> create(double input_rate);
  StreamingResampler(StreamingResampler&&) noexcept;
  StreamingResampler& operator=(StreamingResampler&&) noexcept;
  ~StreamingResampler();

  std::expected<std::vector<float>, std::string> push(std::span<const float> samples);
  std::size_t pending() const { return pending_.size(); }

  static constexpr std::size_t kBlock = 1024;

 private:
  StreamingResampler() = default;
  double input_rate_ = 16000;
  std::deque<float> pending_;
  void* state_ = nullptr;  // SRC_STATE; none at 16 kHz
};

}  // namespace velora_lib::wake_word::audio
