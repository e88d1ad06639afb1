#include "velora_lib/wake_word/audio.hpp"

#include <atomic>
#include <cmath>

#include <fmt/format.h>
#include <portaudio.h>
#include <samplerate.h>

namespace velora_lib::wake_word::audio {

// ---- the capture channel ----

bool CaptureChannel::try_send(AudioMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(message));
  }
  readable_.notify_one();
  return true;
}

void CaptureChannel::send(AudioMessage message) {
  {
    std::unique_lock lock(mutex_);
    writable_.wait(lock, [&] { return receiver_gone_ || queue_.size() < capacity_; });
    if (receiver_gone_) return;
    queue_.push_back(std::move(message));
  }
  readable_.notify_one();
}

CaptureChannel::Received CaptureChannel::receive_for(std::chrono::milliseconds limit, AudioMessage& out) {
  std::unique_lock lock(mutex_);
  if (!readable_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return Received::Timeout;
  out = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  writable_.notify_one();
  return Received::Message;
}

void CaptureChannel::close_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
  }
  writable_.notify_all();
}

std::size_t CaptureChannel::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// ---- converters ----

namespace {
template <typename T, typename Convert>
std::vector<float> mix(std::span<const T> block, int channels, Convert convert) {
  std::vector<float> out;
  if (channels < 1) return out;
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t frames = block.size() / ch;  // a trailing partial frame is ignored
  out.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) sum += convert(block[f * ch + c]);
    out.push_back(sum / static_cast<float>(channels));
  }
  return out;
}
}  // namespace

std::vector<float> mix_f32(std::span<const float> block, int channels) {
  return mix(block, channels, [](float s) { return s; });
}
std::vector<float> mix_i16(std::span<const std::int16_t> block, int channels) {
  return mix(block, channels, [](std::int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); });
}
std::vector<float> mix_u16(std::span<const std::uint16_t> block, int channels) {
  return mix(block, channels,
             [](std::uint16_t s) { return static_cast<float>(static_cast<int>(s) - 32768) * (1.0f / 32768.0f); });
}

std::expected<DeviceId, std::string> parse_device_id(const std::string& id) {
  auto colon = id.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == id.size())
    return std::unexpected(fmt::format("invalid device id `{}`: expected `host:device`", id));
  return DeviceId{id.substr(0, colon), id.substr(colon + 1)};
}

// ---- PortAudio ----

namespace {

constexpr const char* kHost = "alsa";

// Pa_Initialize is reference-counted: every user holds one for as long as it needs the library.
struct PaUse {
  PaError error = Pa_Initialize();
  PaUse() = default;
  PaUse(const PaUse&) = delete;
  PaUse& operator=(const PaUse&) = delete;
  ~PaUse() {
    if (error == paNoError) Pa_Terminate();
  }
};

std::string pa_text(PaError e) { return Pa_GetErrorText(e); }

struct AlsaDevices {
  PaHostApiIndex api = -1;
  PaDeviceIndex default_input = paNoDevice;
  std::vector<PaDeviceIndex> inputs;
};

std::expected<AlsaDevices, std::string> alsa_devices() {
  AlsaDevices out;
  out.api = Pa_HostApiTypeIdToHostApiIndex(paALSA);
  if (out.api < 0) return std::unexpected(pa_text(out.api));
  const PaHostApiInfo* info = Pa_GetHostApiInfo(out.api);
  if (!info) return std::unexpected(std::string("the ALSA host API is not available"));
  out.default_input = info->defaultInputDevice;
  for (int i = 0; i < info->deviceCount; ++i) {
    PaDeviceIndex dev = Pa_HostApiDeviceIndexToDeviceIndex(out.api, i);
    if (dev < 0) return std::unexpected(pa_text(dev));
    const PaDeviceInfo* di = Pa_GetDeviceInfo(dev);
    if (di && di->maxInputChannels > 0) out.inputs.push_back(dev);
  }
  return out;
}

std::string id_of(PaDeviceIndex dev) { return std::string(kHost) + ":" + Pa_GetDeviceInfo(dev)->name; }

struct CallbackContext {
  std::shared_ptr<CaptureChannel> channel;
  int channels = 1;
  bool f32 = true;
  std::atomic<bool> closing{false};
};

int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
             void* user) {
  auto* ctx = static_cast<CallbackContext*>(user);
  if (!input) return paContinue;
  const std::size_t n = frames * static_cast<std::size_t>(ctx->channels);
  std::vector<float> mono = ctx->f32 ? mix_f32({static_cast<const float*>(input), n}, ctx->channels)
                                     : mix_i16({static_cast<const std::int16_t*>(input), n}, ctx->channels);
  ctx->channel->try_send(AudioMessage{AudioMessage::Kind::Samples, std::move(mono), {}});
  return paContinue;
}

// A stream that ends without being stopped by us lost its device.
void on_finished(void* user) {
  auto* ctx = static_cast<CallbackContext*>(user);
  if (ctx->closing.load()) return;
  ctx->channel->try_send(AudioMessage{AudioMessage::Kind::Error, {}, "the audio stream stopped: the device is gone"});
}

class PaInputStream final : public InputStream {
 public:
  PaInputStream(std::unique_ptr<PaUse> use, std::unique_ptr<CallbackContext> ctx)
      : use_(std::move(use)), ctx_(std::move(ctx)) {}
  ~PaInputStream() override {
    ctx_->closing.store(true);
    if (stream_) {
      Pa_StopStream(stream_);
      Pa_CloseStream(stream_);
    }
  }
  PaStream** slot() { return &stream_; }
  CallbackContext* ctx() { return ctx_.get(); }

 private:
  std::unique_ptr<PaUse> use_;
  std::unique_ptr<CallbackContext> ctx_;
  PaStream* stream_ = nullptr;
};

class PortAudioFacility final : public AudioFacility {
 public:
  std::expected<std::vector<config::MicrophoneInfo>, std::string> microphones() override {
    PaUse use;
    if (use.error != paNoError) return std::unexpected(pa_text(use.error));
    auto devices = alsa_devices();
    if (!devices) return std::unexpected(devices.error());
    std::optional<std::string> default_id;
    if (devices->default_input >= 0) default_id = id_of(devices->default_input);
    std::vector<config::MicrophoneInfo> list;
    for (auto dev : devices->inputs) {
      auto id = id_of(dev);
      list.push_back({id, Pa_GetDeviceInfo(dev)->name, default_id && *default_id == id});
    }
    config::sort_microphones(list);
    return list;
  }

  std::expected<OpenedInput, std::string> open(const std::optional<std::string>& device_id, bool english,
                                               std::shared_ptr<CaptureChannel> channel) override {
    (void)english;  // ALSA names every device
    auto use = std::make_unique<PaUse>();
    if (use->error != paNoError) return std::unexpected(pa_text(use->error));
    auto devices = alsa_devices();
    if (!devices) return std::unexpected(devices.error());
    PaDeviceIndex dev = paNoDevice;
    if (device_id) {
      auto parsed = parse_device_id(*device_id);
      if (!parsed) return std::unexpected(parsed.error());
      if (parsed->host == kHost)
        for (auto d : devices->inputs)
          if (parsed->name == Pa_GetDeviceInfo(d)->name) dev = d;
    }
    if (dev == paNoDevice) dev = devices->default_input;  // a saved device that is gone: the default
    if (dev == paNoDevice || dev < 0) return std::unexpected(std::string("В системе нет доступного микрофона"));
    const PaDeviceInfo* di = Pa_GetDeviceInfo(dev);

    auto ctx = std::make_unique<CallbackContext>();
    ctx->channel = std::move(channel);
    ctx->channels = std::min(di->maxInputChannels, 2);
    PaStreamParameters params{dev, ctx->channels, paFloat32, di->defaultLowInputLatency, nullptr};
    if (Pa_IsFormatSupported(&params, nullptr, di->defaultSampleRate) != paFormatIsSupported) {
      params.sampleFormat = paInt16;
      ctx->f32 = false;
    }
    auto stream = std::make_unique<PaInputStream>(std::move(use), std::move(ctx));
    PaError e = Pa_OpenStream(stream->slot(), &params, nullptr, di->defaultSampleRate, paFramesPerBufferUnspecified,
                              paNoFlag, on_block, stream->ctx());
    if (e != paNoError) {
      *stream->slot() = nullptr;
      return std::unexpected(pa_text(e));
    }
    Pa_SetStreamFinishedCallback(*stream->slot(), on_finished);
    if (e = Pa_StartStream(*stream->slot()); e != paNoError) return std::unexpected(pa_text(e));
    return OpenedInput{std::move(stream), id_of(dev), di->name, di->defaultSampleRate};
  }
};

}  // namespace

AudioFacility& portaudio_facility() {
  static PortAudioFacility* facility = new PortAudioFacility();
  return *facility;
}

// ---- resampling ----

std::expected<StreamingResampler, std::string> StreamingResampler::create(double input_rate) {
  StreamingResampler r;
  r.input_rate_ = input_rate;
  if (input_rate == 16000.0) return r;
  if (!(input_rate > 0) || !std::isfinite(input_rate))
    return std::unexpected(fmt::format("unsupported input rate {} Hz", input_rate));
  int error = 0;
  r.state_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
  if (!r.state_) return std::unexpected(std::string(src_strerror(error)));
  return r;
}

StreamingResampler::StreamingResampler(StreamingResampler&& o) noexcept
    : input_rate_(o.input_rate_), pending_(std::move(o.pending_)), state_(o.state_) {
  o.state_ = nullptr;
}

StreamingResampler& StreamingResampler::operator=(StreamingResampler&& o) noexcept {
  if (this != &o) {
    if (state_) src_delete(static_cast<SRC_STATE*>(state_));
    input_rate_ = o.input_rate_;
    pending_ = std::move(o.pending_);
    state_ = o.state_;
    o.state_ = nullptr;
  }
  return *this;
}

StreamingResampler::~StreamingResampler() {
  if (state_) src_delete(static_cast<SRC_STATE*>(state_));
}

std::expected<std::vector<float>, std::string> StreamingResampler::push(std::span<const float> samples) {
  if (!state_) return std::vector<float>(samples.begin(), samples.end());
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::vector<float> result;
  const double ratio = 16000.0 / input_rate_;
  std::vector<float> block(kBlock);
  std::vector<float> out(static_cast<std::size_t>(std::ceil(kBlock * ratio)) + 64);
  while (pending_.size() >= kBlock) {
    std::copy_n(pending_.begin(), kBlock, block.begin());
    pending_.erase(pending_.begin(), pending_.begin() + kBlock);
    long offset = 0;
    while (offset < static_cast<long>(kBlock)) {
      SRC_DATA data{};
      data.data_in = block.data() + offset;
      data.input_frames = static_cast<long>(kBlock) - offset;
      data.data_out = out.data();
      data.output_frames = static_cast<long>(out.size());
      data.src_ratio = ratio;
      if (int e = src_process(static_cast<SRC_STATE*>(state_), &data); e != 0)
        return std::unexpected(std::string(src_strerror(e)));
      result.insert(result.end(), out.begin(), out.begin() + data.output_frames_gen);
      offset += data.input_frames_used;
      if (data.input_frames_used == 0 && data.output_frames_gen == 0) break;
    }
  }
  return result;
}

}  // namespace velora_lib::wake_word::audio
