#pragma once

#include <gtk/gtk.h>

#include "platform/IdleInhibitor.h"

namespace velmora::platform {

// The running GtkApplication's idle inhibition for its active window.
class GtkIdleInhibitor final : public IdleInhibitor {
public:
    GtkIdleInhibitor() = default;
    ~GtkIdleInhibitor() override;
    GtkIdleInhibitor(const GtkIdleInhibitor&) = delete;
    GtkIdleInhibitor& operator=(const GtkIdleInhibitor&) = delete;

    Status keepAwake(bool on) override;

private:
    void release();

    GtkApplication* app_ = nullptr;  // held while an inhibition is
    guint cookie_ = 0;
};

}  // namespace velmora::platform
