// What the lifecycle and the updater ask of two neighbours that land separately: the mail engine
// (closing its cached sessions when the last task ends) and dictation (whether a session is open,
// which holds off an install at start). Until they land, the mail side has nothing to close and no
// dictation session can be open.

#include "velora_lib/auto_update.hpp"
#include "velora_lib/lifecycle.hpp"

namespace velora_lib::lifecycle {

void close_mail_sessions() {}

}  // namespace velora_lib::lifecycle

namespace velora_lib::auto_update {

bool voice_session_open() { return false; }

}  // namespace velora_lib::auto_update
