#pragma once
// The drag-and-drop hook the shell puts on a window's web view when the window takes file drops.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace velora_platform::file_drops {

// Called with "enter", "over", "leave" or "drop" and, for a drop, the local paths dropped.
using Sender = std::function<void(const char* type, const std::vector<std::string>& paths)>;

// Drags that carry a URI list are answered by the hook; any other drag goes on to the page.
void attach(GtkWidget* view, Sender send);

}  // namespace velora_platform::file_drops
