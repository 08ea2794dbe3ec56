/*
 * Keeps one secret per application id in the desktop secret service through libsecret. lookup and
 * store first check that a session bus can be reached without starting one, then run the blocking
 * libsecret call on a detached thread through withTimeout. A timeout, and for lookup also a
 * service error, sets unavailable_, so every later call in the run returns at once without waiting
 * again.
 */
#include "platform/linux/LibsecretStore.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::platform {

namespace {

// The longest the caller waits for one libsecret call.
constexpr auto kTimeout = std::chrono::seconds(3);

// Items are matched by a single string attribute, "application", holding the app id; the entry
// with a null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.velmora.desktop.ProtectionKey",
        SECRET_SCHEMA_NONE,
        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Runs a blocking libsecret call on a worker thread and gives up after kTimeout
// (cancelling the call), so a hung service cannot hold the window's thread.
template <class T>
std::optional<T> withTimeout(std::function<T(GCancellable*)> call) {
    // Held through a shared_ptr so the detached thread can outlive the wait and still write its
    // result into memory that exists.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> result;
    };
    auto shared = std::make_shared<Shared>();
    // The new cancellable's reference belongs to the caller and the extra one to the thread, so it
    // lives until both have dropped theirs.
    GCancellable* cancellable = g_cancellable_new();
    g_object_ref(cancellable);
    std::thread([shared, cancellable, call] {
        T value = call(cancellable);
        g_object_unref(cancellable);
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(value);
        shared->done.notify_one();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The predicate guards against spurious wakeups; on timeout the call is cancelled and the
    // result read below is still empty unless the thread finished in between.
    if (!shared->done.wait_for(lock, kTimeout, [&] { return shared->result.has_value(); }))
        g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    return shared->result;
}

}  // namespace

LibsecretStore::LibsecretStore(std::string appId) : appId_(std::move(appId)) {}

// True when the session bus address is set and non-empty, otherwise only when $XDG_RUNTIME_DIR/bus
// is a socket; the error_code form keeps is_socket from throwing.
bool LibsecretStore::reachable() const {
    // Without a session bus GDBus would try to start one; don't.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime && std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

SecretStore::Lookup LibsecretStore::lookup(std::string& secret) {
    if (unavailable_ || !reachable()) return Lookup::Unavailable;
    struct Answer {
        Lookup lookup;
        std::string secret;
    };
    // The lambda holds copies rather than this, because the worker thread can outlive both the
    // call and the store.
    const std::string app = appId_;
    auto answer = withTimeout<Answer>([app](GCancellable* cancellable) {
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(schema(), cancellable, &error, "application", app.c_str(), nullptr);
        if (error) {
            g_error_free(error);
            return Answer{Lookup::Unavailable, {}};
        }
        // No error and no value means the service answered but holds no item for this app.
        if (!value) return Answer{Lookup::Missing, {}};
        Answer found{Lookup::Found, value};
        // The value is copied into the std::string before libsecret frees it.
        secret_password_free(value);
        return found;
    });
    // An empty optional here means the wait timed out.
    if (!answer || answer->lookup == Lookup::Unavailable) {
        unavailable_ = true;  // do not wait for it again during this run
        return Lookup::Unavailable;
    }
    secret = std::move(answer->secret);
    return answer->lookup;
}

bool LibsecretStore::store(const std::string& secret) {
    if (unavailable_ || !reachable()) return false;
    const std::string app = appId_;
    // The secret is captured by copy for the same reason as the app id.
    auto stored = withTimeout<bool>([app, secret](GCancellable* cancellable) {
        GError* error = nullptr;
        bool ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Velmora protection key",
                                             secret.c_str(), cancellable, &error, "application", app.c_str(),
                                             nullptr);
        if (error) g_error_free(error);
        return ok;
    });
    // Only a timeout marks the service unavailable; a store the service refused just returns
    // false.
    if (!stored) unavailable_ = true;
    return stored.value_or(false);
}

}  // namespace velmora::platform
