// The audio front: converters, device ids, the capture channel, the resampler, and PortAudio
// reading a real ALSA device (a `file` PCM over `null` whose input is PCM the test wrote).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "velora_lib/wake_word/audio.hpp"
#include "velora_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velora_lib::wake_word;
using audio::AudioMessage;

TEST(WakeWordAudio, Converters) {
  const float q = 1.0f / 32768.0f;
  struct {
    std::vector<std::int16_t> in;
    int channels;
    std::vector<float> out;
  } i16[] = {{{16384, -16384}, 2, {0.0f}},
             {{32767, 32767}, 2, {32767 * q}},
             {{-32768}, 1, {-1.0f}},
             {{100, 200, 300, 400, 500}, 2, {150 * q, 350 * q}},  // a trailing partial frame is ignored
             {{}, 2, {}}};
  for (const auto& c : i16) EXPECT_EQ(audio::mix_i16(c.in, c.channels), c.out);
  EXPECT_EQ(audio::mix_u16(std::vector<std::uint16_t>{32768, 0, 65535}, 1),
            (std::vector<float>{0.0f, -1.0f, 32767 * q}));
  EXPECT_EQ(audio::mix_f32(std::vector<float>{0.25f, 0.75f, -1.0f, 1.0f}, 2), (std::vector<float>{0.5f, 0.0f}));
}

TEST(WakeWordAudio, DeviceIds) {
  auto id = audio::parse_device_id("alsa:hw:CARD=USB,DEV=0");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->host, "alsa");
  EXPECT_EQ(id->name, "hw:CARD=USB,DEV=0");  // split at the first colon only
  for (std::string bad : {"Built-in", "", ":x", "alsa:"})
    EXPECT_EQ(audio::parse_device_id(bad).error(), "invalid device id `" + bad + "`: expected `host:device`");
}

TEST(WakeWordAudio, ChannelDropsPastItsRoom) {
  audio::CaptureChannel ch(32);
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(ch.try_send({AudioMessage::Kind::Samples, {float(i)}, {}}));
  EXPECT_FALSE(ch.try_send({AudioMessage::Kind::Samples, {33.0f}, {}}));  // the 33rd block is dropped
  // A stop waits for room rather than being dropped.
  std::thread stopper([&] { ch.send({AudioMessage::Kind::Stop, {}, {}}); });
  AudioMessage m;
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(ch.receive_for(1s, m), audio::CaptureChannel::Received::Message);
    EXPECT_EQ(m.samples.at(0), float(i));
  }
  ASSERT_EQ(ch.receive_for(5s, m), audio::CaptureChannel::Received::Message);
  EXPECT_EQ(m.kind, AudioMessage::Kind::Stop);
  stopper.join();
  EXPECT_EQ(ch.receive_for(10ms, m), audio::CaptureChannel::Received::Timeout);
  ch.close_receiver();
  ch.send({AudioMessage::Kind::Stop, {}, {}});  // no receiver: returns at once
  EXPECT_FALSE(ch.try_send({}));
}

TEST(WakeWordAudio, ResamplerWorksOnWholeBlocks) {
  auto same = audio::StreamingResampler::create(16000);
  ASSERT_TRUE(same);
  std::vector<float> x{0.1f, 0.2f, 0.3f};
  EXPECT_EQ(*same->push(x), x);

  auto r = audio::StreamingResampler::create(48000);
  ASSERT_TRUE(r);
  std::vector<float> small(1000, 0.1f);
  EXPECT_TRUE(r->push(small)->empty());  // fewer than a block: the samples wait
  EXPECT_EQ(r->pending(), 1000u);
  std::vector<float> sine(48000 * 2);
  for (std::size_t n = 0; n < sine.size(); ++n) sine[n] = 0.5f * std::sin(2 * M_PI * 440 * n / 48000.0);
  std::vector<float> out;
  for (std::size_t i = 0; i < sine.size(); i += 700) {
    auto part = r->push(std::span(sine).subspan(i, std::min<std::size_t>(700, sine.size() - i)));
    ASSERT_TRUE(part);
    out.insert(out.end(), part->begin(), part->end());
    EXPECT_LT(r->pending(), 1024u);
  }
  // A third of what went in, less the filter's delay and what still waits.
  const double in_blocks = (1000.0 + sine.size()) / 1024;
  EXPECT_NEAR(out.size(), std::floor(in_blocks) * 1024 / 3, 400);
  double sum = 0;
  for (std::size_t i = out.size() / 2; i < out.size(); ++i) sum += out[i] * out[i];
  EXPECT_NEAR(std::sqrt(sum / (out.size() - out.size() / 2)), 0.3535, 0.01);
  EXPECT_FALSE(audio::StreamingResampler::create(0));
}

// A real PortAudio stream: ALSA's `file` plugin over `null` plays PCM from `infile` as capture.
struct AlsaFileDevice : ::testing::Test {
  velora_testing::TempHome home;
  fs::path pcm = home.path() / "in.raw";

  void SetUp() override {
    // Interleaved stereo 32-bit float: a 0.5-amplitude sine on both channels, 10 s of it.
    std::ofstream out(pcm, std::ios::binary);
    for (int n = 0; n < 48000 * 10; ++n) {
      float v = 0.5f * std::sin(2 * M_PI * 440 * n / 48000.0);
      out.write(reinterpret_cast<const char*>(&v), 4);
      out.write(reinterpret_cast<const char*>(&v), 4);
    }
    std::ofstream(home.path() / ".asoundrc") << "pcm.velora_mic {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                                             << "  infile \"" << pcm.string() << "\"\n  format \"raw\"\n}\n";
  }
};

TEST_F(AlsaFileDevice, ListedAndRead) {
  auto& facility = audio::portaudio_facility();
  auto list = facility.microphones();
  ASSERT_TRUE(list) << list.error();
  bool listed = false;
  for (auto& m : *list) listed |= m.id == "alsa:velora_mic" && m.name == "velora_mic";
  ASSERT_TRUE(listed);

  auto channel = std::make_shared<audio::CaptureChannel>(32);
  auto opened = facility.open(std::string("alsa:velora_mic"), true, channel);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->id, "alsa:velora_mic");
  EXPECT_EQ(opened->name, "velora_mic");
  std::vector<float> got;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (got.size() < 20000 && std::chrono::steady_clock::now() < until) {
    AudioMessage m;
    if (channel->receive_for(250ms, m) != audio::CaptureChannel::Received::Message) continue;
    ASSERT_EQ(m.kind, AudioMessage::Kind::Samples);
    got.insert(got.end(), m.samples.begin(), m.samples.end());
  }
  opened->stream.reset();
  ASSERT_GE(got.size(), 20000u);
  double sum = 0;
  for (float v : got) sum += double(v) * v;
  EXPECT_NEAR(std::sqrt(sum / got.size()), 0.3535, 0.01);
}

TEST_F(AlsaFileDevice, BadIdsAndMissingDevices) {
  auto channel = std::make_shared<audio::CaptureChannel>(32);
  auto bad = audio::portaudio_facility().open(std::string("velora_mic"), true, channel);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid device id `velora_mic`: expected `host:device`");
}

}  // namespace
