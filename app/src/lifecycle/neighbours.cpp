// What the lifecycle and the updater ask of two neighbours: the mail engine (closing its cached
// sessions when the last task ends) and dictation (whether a session is open, which holds off an
// install at start). The mail engine keeps no sessions yet, so there is nothing to close.

#include "velora_lib/auto_update.hpp"
#include "velora_lib/lifecycle.hpp"
#include "velora_lib/state.hpp"
#include "velora_lib/voice.hpp"

namespace velora_lib::lifecycle {

void close_mail_sessions() {}

}  // namespace velora_lib::lifecycle

namespace velora_lib::auto_update {

bool voice_session_open() {
  auto voice = state::app().try_get<voice::VoiceState>();
  return voice && voice->session_open();
}

}  // namespace velora_lib::auto_update
