#pragma once

#include <string>

namespace velmora::platform {

struct WindowState {
    bool maximized = false;
    bool fullscreen = false;
    bool minimized = false;
    bool focused = false;
    bool visible = false;
    bool compact = false;  // the compact player (see setCompact)
    int width = 0;  // the page's area, logical pixels
    int height = 0;
    int outerWidth = 0;  // the whole window with its resize edge or shadow
    int outerHeight = 0;
    double scaleFactor = 1.0;
};

// The main window as the page's window commands see it.
class WindowControl {
public:
    virtual ~WindowControl() = default;
    virtual void minimize() = 0;
    virtual void toggleMaximize() = 0;
    virtual void unmaximize() = 0;
    // Asks the window to close; the page gets a short moment to finish first.
    virtual void close() = 0;
    // The page has finished its work before closing (see CloseGrace).
    virtual void closeReady() = 0;
    // Starts moving the window with the pointer press under way; false if none is.
    virtual bool startDrag() = 0;
    virtual void setFullscreen(bool fullscreen) = 0;
    // The compact player: a small 16:9 window (480 x 270, no smaller than
    // 320 x 180) kept above other windows where the desktop allows it; off
    // brings back the size, place and maximized state it had before.
    virtual void setCompact(bool compact) = 0;
    // Brings the window to the front (restored from minimized).
    virtual void present() = 0;
    virtual WindowState state() const = 0;
};

}  // namespace velmora::platform
