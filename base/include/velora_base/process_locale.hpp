#pragma once
// The locale every program of VELORA sets up first thing: the desktop's own, so text is handled in
// its character set, but numbers with a point and the system's error texts in the C locale's words,
// as whatever is written for other programs or the model must read the same on every desktop.

namespace velora_base {

void setup_process_locale();

}  // namespace velora_base
