#pragma once

#include <gio/gio.h>

#include <map>
#include <string>

#include "platform/MediaControls.h"

namespace velmora::platform {

// The app's MPRIS player on the session bus of the running GApplication:
// org.mpris.MediaPlayer2.velmora (".instance<pid>" when that name is taken),
// object /org/mpris/MediaPlayer2. Nothing here waits on the bus: the name is
// owned asynchronously and signals are queued. Without a bus it logs once and
// does nothing.
class GioMediaControls final : public MediaControls {
public:
    // desktopEntry: the .desktop file's name without ".desktop".
    GioMediaControls(std::string identity, std::string desktopEntry);
    ~GioMediaControls() override;
    GioMediaControls(const GioMediaControls&) = delete;
    GioMediaControls& operator=(const GioMediaControls&) = delete;

    void update(const MediaState& state) override;
    void clear() override;
    void onRequest(std::function<void(const MediaRequest&)> handler) override { onRequest_ = std::move(handler); }

private:
    bool ensureRegistered();
    void own(const std::string& name);
    void unown();
    std::map<std::string, GVariant*> playerProperties() const;  // floating references
    GVariant* rootProperty(const std::string& name) const;
    GVariant* metadata() const;
    std::int64_t position() const;
    std::string trackPath() const;
    void announce(const std::map<std::string, GVariant*>& before);
    void request(MediaRequest::Kind kind, std::int64_t us = 0);

    static void methodCall(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* getProperty(GDBusConnection*, const char*, const char*, const char* interface,
                                 const char* property, GError** error, gpointer self);

    std::string identity_;
    std::string desktopEntry_;
    std::function<void(const MediaRequest&)> onRequest_;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint rootId_ = 0;
    guint playerId_ = 0;
    guint ownerId_ = 0;
    bool triedInstanceName_ = false;
    bool noBusLogged_ = false;

    bool active_ = false;  // something plays (or is paused)
    MediaState state_;
    std::int64_t stateAt_ = 0;  // monotonic time of state_.positionUs
    unsigned track_ = 0;        // changes with the title
};

}  // namespace velmora::platform
