/*
 * Keeps the desktop from idling while video plays, through one GtkApplication inhibition for the
 * active window. keepAwake(true) takes the cookie and a reference to the application;
 * keepAwake(false) and the destructor release both.
 */
#include "platform/linux/GtkIdleInhibitor.h"

namespace velmora::platform {

GtkIdleInhibitor::~GtkIdleInhibitor() { release(); }

Status GtkIdleInhibitor::keepAwake(bool on) {
    if (!on) {
        release();
        return success();
    }
    // Already inhibited: a second request takes no second cookie.
    if (cookie_ != 0) return success();
    auto* app = GTK_IS_APPLICATION(g_application_get_default()) ? GTK_APPLICATION(g_application_get_default()) : nullptr;
    if (!app) return Status::failure("Приложение ещё не запущено");
    const guint cookie = gtk_application_inhibit(app, gtk_application_get_active_window(app),
                                                 GTK_APPLICATION_INHIBIT_IDLE, "Воспроизведение видео");
    // 0: the desktop offers no inhibition (for example without a session bus).
    if (cookie == 0) return Status::failure("Система не позволяет удержать экран включённым");
    // Held so release uninhibits on the same application that gave the cookie.
    app_ = GTK_APPLICATION(g_object_ref(app));
    cookie_ = cookie;
    return success();
}

void GtkIdleInhibitor::release() {
    if (cookie_ != 0 && app_) gtk_application_uninhibit(app_, cookie_);
    // Both fields are cleared even when nothing was held, so release can be called any number of
    // times.
    cookie_ = 0;
    if (app_) g_object_unref(app_);
    app_ = nullptr;
}

}  // namespace velmora::platform
