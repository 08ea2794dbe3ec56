/*
 * Small X11 helpers for a GTK 4 window. Each one resolves the window to its X display and window
 * id, and does nothing or returns empty when the window is not on an X11 surface, as under
 * Wayland. keepAbove asks the window manager to add or remove the above state, place reads the
 * window's top-left corner in root coordinates, and moveTo sets it.
 */
#include "platform/linux/X11Window.h"

#include <gdk/x11/gdkx.h>

namespace velmora::platform::x11 {

namespace {

struct Target {
    Display* display = nullptr;
    Window xid = 0;
};

// Empty for a null window and for one that has no surface yet.
std::optional<Target> target(GtkWindow* window) {
    if (!window) return std::nullopt;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
    GdkDisplay* display = gdk_surface_get_display(surface);
    if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    return Target{gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface)};
}

}  // namespace

void keepAbove(GtkWindow* window, bool above) {
    auto t = target(window);
    if (!t) return;
    // EWMH: a mapped window asks the window manager through the root window.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = t->xid;
    event.xclient.message_type = XInternAtom(t->display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = above ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(t->display, "_NET_WM_STATE_ABOVE", False));
    event.xclient.data.l[2] = 0;
    event.xclient.data.l[3] = 1;  // a normal application
    // The request is sent to the root window with the substructure masks, where the window manager
    // receives it; the window's state is not set directly.
    XSendEvent(t->display, DefaultRootWindow(t->display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(t->display);
}

std::optional<std::pair<int, int>> place(GtkWindow* window) {
    auto t = target(window);
    if (!t) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // Translating the window's own origin 0,0 into root-window coordinates gives its top-left
    // corner on the screen.
    if (!XTranslateCoordinates(t->display, t->xid, DefaultRootWindow(t->display), 0, 0, &x, &y, &child))
        return std::nullopt;
    return std::make_pair(x, y);
}

void moveTo(GtkWindow* window, std::pair<int, int> where) {
    auto t = target(window);
    if (!t) return;
    // The same root coordinates that place returns are passed straight to the X server, flushed at
    // once.
    XMoveWindow(t->display, t->xid, where.first, where.second);
    XFlush(t->display);
}

}  // namespace velmora::platform::x11
