/*
 * Shows desktop notifications through the running GApplication and reports which title a pressed
 * notice was for. On the first successful show the "open-title" action is added to the
 * application, and its int64 parameter is handed to the onOpen handler. The application is
 * referenced so the destructor can remove the action from the same one.
 */
#include "platform/linux/GioNotifier.h"

namespace velmora::platform {

namespace {
constexpr const char* kAction = "open-title";
}

GioNotifier::~GioNotifier() {
    if (app_) {
        g_action_map_remove_action(G_ACTION_MAP(app_), kAction);
        g_object_unref(app_);
    }
}

bool GioNotifier::addAction(GApplication* app) {
    // Repeated shows on the same application reuse the action already added.
    if (app_ == app) return true;
    if (app_) return false;  // one application per run
    auto* action = g_simple_action_new(kAction, G_VARIANT_TYPE_INT64);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer self) {
                         auto* notifier = static_cast<GioNotifier*>(self);
                         // A null parameter or no handler means the activation is dropped.
                         if (parameter && notifier->onOpen_) notifier->onOpen_(g_variant_get_int64(parameter));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    // The application's action map keeps its own reference.
    g_object_unref(action);
    app_ = G_APPLICATION(g_object_ref(app));
    return true;
}

Status GioNotifier::show(const Notice& notice) {
    GApplication* app = g_application_get_default();
    if (!app || !g_application_get_is_registered(app)) return Status::failure("Приложение ещё не запущено");
    // GLib delivers notifications over the session bus; without one there is nobody to show them.
    if (!g_application_get_dbus_connection(app)) return Status::failure("Уведомления недоступны: нет сеансовой шины D-Bus");
    if (!addAction(app)) return Status::failure("Уведомления недоступны");
    auto* n = g_notification_new(notice.title.c_str());
    if (!notice.body.empty()) g_notification_set_body(n, notice.body.c_str());
    g_notification_set_default_action_and_target_value(n, (std::string("app.") + kAction).c_str(),
                                                       g_variant_new_int64(notice.animeId));
    // An empty id sends the notice without an id; a non-empty one lets a later notice with the
    // same id replace it.
    g_application_send_notification(app, notice.id.empty() ? nullptr : notice.id.c_str(), n);
    g_object_unref(n);
    return success();
}

}  // namespace velmora::platform
