#pragma once
// Shell-internal: called by create_window for the popup family.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "velora_platform/shell.hpp"

namespace velora_platform::panel_windows {

void configure_popup(Shell& shell, const std::string& label, GtkWidget* window, WebKitWebView* view,
                     bool click_through);

}  // namespace velora_platform::panel_windows
