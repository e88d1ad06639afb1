// Dictation in the running program's pages, under Xvfb with WebKit's mock microphone (the shell
// turns it on only under VELORA_E2E): first a script in the main page opens the microphone, an
// audio context at 16,000 Hz and the worklet from our own scheme and counts its frames, which
// proves the shell's media settings, its permission answer and the worklet together; then a user
// dictates in the composer: the dictate button starts the capture and the session with a TLS
// speech peer of the suite's own, frames wait for "ready" and then reach the peer, a phrase lands
// in the composer, the button stops the session; a service that says "closed" but keeps its
// socket does not end the next dictation with that socket's late end; a stop before a silent
// service has answered ends the dictation with no failure note and lets the connection go; a page
// without a microphone shows the missing-microphone note with no settings action; and when the
// service turns dictation off, the page says so and offers no dictate button until it reloads.
// Screenshots of the status line are kept under test-artifacts/dictation/.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "socket_server/socket_server.hpp"
#include "velora_testing/app_test.hpp"
#include "voice/socket_support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velora_testing::AppOptions;
using velora_testing::AppSession;
using velora_testing::Picture;
using velora_testing::SocketServer;

std::size_t binary_frames(const SocketServer& server, std::size_t* wrong_size = nullptr) {
  auto peers = server.peers();
  if (peers.empty()) return 0;
  std::size_t n = 0;
  for (const auto& f : peers.back().frames) {
    if (f.text) continue;
    ++n;
    if (wrong_size && f.data.size() != 3200) ++*wrong_size;
  }
  return n;
}

bool text_frame(const SocketServer& server, const std::string& text) {
  auto peers = server.peers();
  if (peers.empty()) return false;
  for (const auto& f : peers.back().frames) {
    if (f.text && f.data == text) return true;
  }
  return false;
}

TEST(DictationE2E, MicrophoneWorkletAndComposerDictation) {
  AppSession app(AppOptions{.suite = "dictation", .window_manager = true, .tools = {"import"}, .language = "ru"});
  velora_test::TestCa ca(app.home() / "ca");
  ASSERT_TRUE(ca.ok);
  SocketServer speech({.cert_file = ca.server_cert, .key_file = ca.server_key, .socket_paths = {"/v1/stream"}});
  app.backend().set_legal({{"accepted", true}, {"previously_accepted", true}});
  app.backend().set_config({{"voice", {{"enabled", true}, {"sampleRateHertz", 16000}, {"proxyUrl", speech.ws_base() + "/v1/stream"}}}});
  ::setenv("VELORA_E2E_CA_FILE", (ca.dir / "ca.pem").c_str(), 1);
  auto why = app.start();
  ::unsetenv("VELORA_E2E_CA_FILE");
  VELORA_E2E_REQUIRE_STARTED(why);
  ASSERT_TRUE(app.wait_js("document.querySelector('.desktop-shell .composer-input:not([disabled])')", 40s)) << app.text();

  // 1. The microphone, a 16 kHz context and the worklet of our own scheme, by hand.
  auto probe = app.js_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
      const context = new AudioContext({ sampleRate: 16000 });
      await context.audioWorklet.addModule("/voice-capture-worklet.js");
      const node = new AudioWorkletNode(context, "voice-capture", { numberOfInputs: 1, numberOfOutputs: 0, processorOptions: { frameSize: 1600 } });
      let frames = 0, loud = 0, peak = 0;
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("frames: " + frames + ", loud: " + loud)), 20000);
        node.port.onmessage = (e) => {
          if (e.data.pcm.byteLength !== 3200) return;
          frames++;
          if (e.data.peak > 0) loud++;
          peak = Math.max(peak, e.data.peak);
          if (loud >= 5) { clearTimeout(timer); resolve(); }
        };
        context.createMediaStreamSource(stream).connect(node);
      });
      const rate = context.sampleRate;
      stream.getTracks().forEach((t) => t.stop());
      await context.close();
      return { ok: true, rate, frames, loud, peak, origin: location.origin };
    })().then(done, (e) => done({ ok: false, error: String(e && e.name) + ": " + String(e && e.message) }));
  )JS");
  ASSERT_EQ(probe["ok"], true) << probe.dump();
  EXPECT_EQ(probe["rate"], 16000) << probe.dump();
  EXPECT_GE(probe["loud"].get<int>(), 5) << probe.dump();
  EXPECT_GT(probe["peak"].get<double>(), 0.0) << probe.dump();
  EXPECT_EQ(probe["origin"], "velora-app://localhost") << probe.dump();

  // 2. Dictation in the composer: the button starts the capture and the speech session.
  ASSERT_TRUE(app.wait_js("document.querySelector('.composer button.dictate')", 20s)) << app.text();
  ASSERT_TRUE(app.click(".composer button.dictate"));
  ASSERT_TRUE(SocketServer::wait_for([&] { return speech.peers().size() == 1; }, 20s)) << app.text();
  ASSERT_TRUE(app.wait_js("document.querySelector('.dictation-status.tone-rec')", 20s)) << app.text();
  EXPECT_NE(app.text(".dictation-status").find("Слушаю"), std::string::npos) << app.text(".dictation-status");
  // Before "ready" the frames wait in the page; nothing binary reaches the service.
  EXPECT_EQ(binary_frames(speech), 0u);
  app.settle();
  auto listening = app.screen_shot("1-listening");
  ASSERT_FALSE(listening.empty());
  EXPECT_GT(Picture(listening).spread(), 8.0);

  speech.send_text(R"({"type":"ready"})");
  std::size_t wrong = 0;
  ASSERT_TRUE(SocketServer::wait_for([&] { return binary_frames(speech) >= 10; }, 20s)) << binary_frames(speech);
  binary_frames(speech, &wrong);
  EXPECT_EQ(wrong, 0u) << "every frame is 1,600 samples of 16-bit PCM";

  speech.send_text(R"({"type":"partial","text":"открой"})");
  ASSERT_TRUE(app.wait_js("document.body.innerText.includes('открой')", 20s)) << app.text();
  speech.send_text(R"({"type":"phrase","text":"открой отчёт за март"})");
  ASSERT_TRUE(app.wait_js("document.querySelector('.composer-input').value === 'открой отчёт за март'", 20s))
      << app.js("return document.querySelector('.composer-input').value").dump();

  // The button again stops: the service is asked to finish, and its "closed" ends the session.
  ASSERT_TRUE(app.click(".composer button.dictate"));
  ASSERT_TRUE(SocketServer::wait_for([&] { return text_frame(speech, R"({"type":"stop"})"); }, 20s));
  speech.send_text(R"({"type":"closed"})");
  ASSERT_TRUE(app.wait_js("!document.querySelector('.dictation-status')", 20s)) << app.text(".composer");
  EXPECT_EQ(app.js("return document.querySelector('.composer-input').value"), "открой отчёт за март");

  // 2b. The service said "closed" but keeps its socket. The next dictation cancels that socket, and
  // its end reaches the page after the new dictation has begun: it ends the old session only, and
  // the new one takes audio and phrases.
  ASSERT_TRUE(app.click(".composer button.dictate"));
  ASSERT_TRUE(SocketServer::wait_for([&] { return speech.peers().size() == 2; }, 20s)) << app.text(".composer");
  ASSERT_TRUE(SocketServer::wait_for([&] { return speech.peer(0).closed; }, 20s)) << "the old socket is still open";
  ASSERT_TRUE(app.wait_js("document.querySelector('.dictation-status.tone-rec')", 20s)) << app.text(".composer");
  speech.send_text(R"({"type":"ready"})");
  ASSERT_TRUE(SocketServer::wait_for([&] { return binary_frames(speech) >= 5; }, 20s)) << binary_frames(speech);
  speech.send_text(R"({"type":"phrase","text":"и за апрель"})");
  ASSERT_TRUE(app.wait_js("document.querySelector('.composer-input').value === 'открой отчёт за март и за апрель'", 20s))
      << app.js("return document.querySelector('.composer-input').value").dump();
  ASSERT_TRUE(app.click(".composer button.dictate"));
  ASSERT_TRUE(SocketServer::wait_for([&] { return text_frame(speech, R"({"type":"stop"})"); }, 20s));
  speech.send_text(R"({"type":"closed"})");
  ASSERT_TRUE(app.wait_js("!document.querySelector('.dictation-status')", 20s)) << app.text(".composer");

  // 3. A speech service that takes the connection and never answers: the user stops before it
  // has, and the dictation ends as asked, with no failure note, the connection let go at once (not
  // at the handshake's limit), and the next dictation starts afresh. The last session's socket is
  // still open here too: the new start ends it.
  velora_test::QuietPeer silent;
  app.backend().set_config(
      {{"voice",
        {{"enabled", true}, {"proxyUrl", "wss://127.0.0.1:" + std::to_string(silent.port()) + "/v1/stream"}}}});
  ASSERT_TRUE(app.click(".composer button.dictate"));
  ASSERT_TRUE(SocketServer::wait_for([&] { return silent.accepted() == 1; }, 20s)) << app.text(".composer");
  ASSERT_TRUE(app.wait_js("document.querySelector('.dictation-status.tone-rec')", 20s)) << app.text(".composer");
  ASSERT_TRUE(app.click(".composer button.dictate"));
  ASSERT_TRUE(SocketServer::wait_for([&] { return silent.closed() == 1; }, 20s)) << "the connection is still held";
  ASSERT_TRUE(app.wait_js("!document.querySelector('.dictation-status')", 20s)) << app.text(".composer");
  app.settle();
  auto stopped = app.screen_shot("2-stopped-while-connecting");
  ASSERT_FALSE(stopped.empty());
  // The start is over in the page too: the button starts another dictation, which is cancelled.
  ASSERT_TRUE(app.click(".composer button.dictate"));
  ASSERT_TRUE(SocketServer::wait_for([&] { return silent.accepted() == 2; }, 20s)) << app.text(".composer");
  ASSERT_TRUE(app.wait_js("document.querySelector('.dictation-status.tone-rec')", 20s)) << app.text(".composer");
  ASSERT_TRUE(app.click(".dictation-status button"));
  ASSERT_TRUE(SocketServer::wait_for([&] { return silent.closed() == 2; }, 20s));
  ASSERT_TRUE(app.wait_js("!document.querySelector('.dictation-status')", 20s)) << app.text(".composer");
  EXPECT_EQ(app.js("return document.querySelectorAll('.dictation-status.tone-error').length"), 0);
  app.backend().set_config({{"voice", {{"enabled", true}, {"sampleRateHertz", 16000}, {"proxyUrl", speech.ws_base() + "/v1/stream"}}}});

  // 4. No microphone: the request fails as WebKit fails it without an input device, and the note
  // says so, with no settings action on this system.
  app.js("window.__realGetUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);"
         "navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('no input', "
         "'OverconstrainedError')); return 1;");
  ASSERT_TRUE(app.click(".composer button.dictate"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.dictation-status.tone-warning')", 20s)) << app.text(".composer");
  EXPECT_NE(app.text(".dictation-status").find("Микрофон не найден"), std::string::npos) << app.text(".dictation-status");
  // No settings action: only the note's own «Скрыть».
  EXPECT_EQ(app.js("return [...document.querySelectorAll('.dictation-status button')].map((b) => b.textContent).join('|')"), "Скрыть");
  app.settle();
  auto missing = app.screen_shot("3-microphone-missing");
  ASSERT_FALSE(missing.empty());
  EXPECT_GT(Picture(missing).spread(), 8.0);
  // The session opens while the microphone starts (a refused connection is told at once); a failed
  // capture drops it again, so none is left open.
  EXPECT_TRUE(SocketServer::wait_for([&] {
    auto peers = speech.peers();
    return std::all_of(peers.begin() + 1, peers.end(), [](const SocketServer::Peer& p) { return p.closed; });
  }, 20s)) << "a failed capture leaves no session open";
  const auto sessions = speech.peers().size();

  // 5. The service turns dictation off: the note says so, and the button is gone until a reload.
  app.js("navigator.mediaDevices.getUserMedia = window.__realGetUserMedia; return 1;");
  app.backend().set_config({{"voice", {{"enabled", false}}}});
  ASSERT_TRUE(app.click(".composer button.dictate"));
  ASSERT_TRUE(app.wait_js("document.querySelector('.dictation-status') && "
                          "document.querySelector('.dictation-status').innerText.includes('Голосовой ввод сейчас недоступен')",
                          20s))
      << app.text(".composer");
  EXPECT_EQ(app.js("return !!document.querySelector('.composer button.dictate')"), false);
  EXPECT_EQ(speech.peers().size(), sessions);
  app.settle();
  auto off = app.screen_shot("4-dictation-unavailable");
  ASSERT_FALSE(off.empty());
  EXPECT_GT(Picture(off).spread(), 8.0);

  app.stop_program();
}

}  // namespace
