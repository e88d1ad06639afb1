// What the lifecycle and the updater ask of two neighbours: the mail engine (closing its cached
// sessions when the last task ends) and dictation (whether a session is open, which holds off an
// install at start).

#include "velora_lib/auto_update.hpp"
#include "velora_lib/integrations/mail/engine.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_lib/state.hpp"
#include "velora_lib/voice.hpp"

namespace velora_lib::lifecycle {

// Logs out every cached mail session; it waits for a mail operation still running.
void close_mail_sessions() { integrations::mail::engine::shutdown(); }

}  // namespace velora_lib::lifecycle

namespace velora_lib::auto_update {

bool voice_session_open() {
  auto voice = state::app().try_get<voice::VoiceState>();
  return voice && voice->session_open();
}

}  // namespace velora_lib::auto_update
