// The window operations the page asks for: minimise, maximise, close,
// dragging, fullscreen, the compact player, and the window's state.
#include <algorithm>

#include "platform/linux/GtkShell.h"
#include "platform/linux/X11Window.h"

namespace velmora::platform {

// Like every window operation here, this does nothing once window_ is null after the window is
// destroyed.
void GtkShell::minimize() {
    if (window_) gtk_window_minimize(window_);
}

void GtkShell::toggleMaximize() {
    if (!window_) return;
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
}

void GtkShell::unmaximize() {
    if (window_) gtk_window_unmaximize(window_);
}

void GtkShell::close() {
    if (window_) gtk_window_close(window_);
}

// Moves the window using the last pointer press recorded in press_. It returns false when no press
// is recorded or the surface is not a toplevel, so the caller knows no move began.
bool GtkShell::startDrag() {
    if (!window_ || !press_.device) return false;
    auto* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    if (!surface || !GDK_IS_TOPLEVEL(surface)) return false;
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), press_.device, press_.button, press_.x, press_.y, press_.time);
    return true;
}

void GtkShell::setFullscreen(bool fullscreen) {
    if (!window_) return;
    if (fullscreen) gtk_window_fullscreen(window_);
    else gtk_window_unfullscreen(window_);
}

namespace {
// The compact size and its minimum are both 16:9; e.g. 480/270 = 320/180 = 16/9.
constexpr int kCompactWidth = 480, kCompactHeight = 270;  // 16:9
constexpr int kCompactMinWidth = 320, kCompactMinHeight = 180;
}  // namespace

void GtkShell::setCompact(bool compact) {
    // Asking for the current state does nothing, so a repeated request cannot overwrite the saved
    // normal size.
    if (!window_ || !view_ || compact == compact_.on) return;
    if (compact) {
        // Fullscreen is left before the snapshot, so leaving compact never returns to fullscreen.
        if (gtk_window_is_fullscreen(window_)) gtk_window_unfullscreen(window_);
        // The saved size is the web view's, not the outer window's; the place is filled only where
        // x11::place can give one.
        compact_ = Compact{.on = true,
                           .maximized = gtk_window_is_maximized(window_) != FALSE,
                           .width = gtk_widget_get_width(GTK_WIDGET(view_)),
                           .height = gtk_widget_get_height(GTK_WIDGET(view_)),
                           .place = x11::place(window_)};
        if (compact_.maximized) gtk_window_unmaximize(window_);
        // The size request is lowered to the compact minimum so the window is allowed to shrink to
        // the compact default.
        gtk_widget_set_size_request(GTK_WIDGET(view_), kCompactMinWidth, kCompactMinHeight);
        gtk_window_set_default_size(window_, kCompactWidth, kCompactHeight);
        x11::keepAbove(window_, true);
        return;
    }
    // Copied first because compact_ is reset to its defaults on the next line.
    const Compact before = compact_;
    compact_ = Compact{};
    x11::keepAbove(window_, false);
    gtk_widget_set_size_request(GTK_WIDGET(view_), options_.width, options_.height);
    // The window returns to at least the configured size. For example, a saved 1280x720 with
    // options 960x600 gives 1280x720, and a saved 800x500 gives 960x600.
    gtk_window_set_default_size(window_, std::max(before.width, options_.width),
                                std::max(before.height, options_.height));
    // Maximising is restored in preference to the saved place, and the place is used only when one
    // was recorded.
    if (before.maximized) gtk_window_maximize(window_);
    else if (before.place) x11::moveTo(window_, *before.place);
}

void GtkShell::present() {
    if (window_) gtk_window_present(window_);
}

WindowState GtkShell::state() const {
    WindowState s;
    // With no window, every field keeps WindowState's defaults.
    if (!window_) return s;
    s.maximized = gtk_window_is_maximized(window_);
    s.fullscreen = gtk_window_is_fullscreen(window_);
    s.focused = gtk_window_is_active(window_);
    s.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
    s.compact = compact_.on;
    // Minimised state and scale factor can be read only from a toplevel surface; otherwise they
    // keep their defaults.
    if (auto* surface = gtk_native_get_surface(GTK_NATIVE(window_)); surface && GDK_IS_TOPLEVEL(surface)) {
        s.minimized = (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
        s.scaleFactor = gdk_surface_get_scale_factor(surface);
    }
    // The page's area; the window around it also holds the resize edge (or shadow).
    s.width = gtk_widget_get_width(GTK_WIDGET(view_));
    s.height = gtk_widget_get_height(GTK_WIDGET(view_));
    // The outer size is the surface's, so it includes the resize edge or shadow around the view.
    if (auto* surface = gtk_native_get_surface(GTK_NATIVE(window_))) {
        s.outerWidth = gdk_surface_get_width(surface);
        s.outerHeight = gdk_surface_get_height(surface);
    }
    return s;
}

}  // namespace velmora::platform
