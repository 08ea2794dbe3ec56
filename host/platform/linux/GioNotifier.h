#pragma once

#include <gio/gio.h>

#include "platform/Notifier.h"

namespace velmora::platform {

// GLib's notifications (GNotification) of the running GApplication. Pressing
// a notice activates the application's "open-title" action with its title.
class GioNotifier final : public Notifier {
public:
    GioNotifier() = default;
    ~GioNotifier() override;
    GioNotifier(const GioNotifier&) = delete;
    GioNotifier& operator=(const GioNotifier&) = delete;

    Status show(const Notice& notice) override;
    void onOpen(std::function<void(std::int64_t animeId)> handler) override { onOpen_ = std::move(handler); }

private:
    bool addAction(GApplication* app);

    GApplication* app_ = nullptr;  // the application the action was added to
    std::function<void(std::int64_t)> onOpen_;
};

}  // namespace velmora::platform
