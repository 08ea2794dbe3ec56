#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <utility>

namespace velmora::platform::x11 {

// Window operations GTK 4 leaves out, for windows on an X11 display. On any
// other display each does nothing (and the query answers nothing).

// Asks the window manager to keep the window above others (or to stop).
void keepAbove(GtkWindow* window, bool above);
// The window's place on the screen (its frame's top left corner).
std::optional<std::pair<int, int>> place(GtkWindow* window);
void moveTo(GtkWindow* window, std::pair<int, int> place);

}  // namespace velmora::platform::x11
