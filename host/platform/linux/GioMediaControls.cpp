/*
 * Publishes the player's state over D-Bus as an MPRIS media player and passes the desktop's
 * playback commands back through the onRequest handler. The first update registers both interfaces
 * on the application's session bus connection, snapshots the player properties, stores the new
 * state and then owns the bus name, so the name only appears once something plays. Each change is
 * announced as a PropertiesChanged signal that carries only the properties whose values differ
 * from the snapshot. Incoming calls and property reads arrive through two static callbacks that
 * recover the object from the user data pointer. clear() announces the stopped state and gives the
 * name up again.
 */
#include "platform/linux/GioMediaControls.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velmora::platform {

namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kBusName = "org.mpris.MediaPlayer2.velmora";
// Reported as mpris:trackid while nothing is active, so SetPosition can never match a real track
// then.
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// Introspection data parsed once in ensureRegistered; both interfaces are registered on the same
// object path and share one vtable.
constexpr const char* kInterfaces = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// Returns a single function-local table shared by every instance; each call overwrites its two
// entries, and the registrations keep pointing at the same table.
const GDBusInterfaceVTable* vtable(GDBusInterfaceMethodCallFunc call, GDBusInterfaceGetPropertyFunc get) {
    static GDBusInterfaceVTable table{};
    table.method_call = call;
    table.get_property = get;
    return &table;
}

}  // namespace

GioMediaControls::GioMediaControls(std::string identity, std::string desktopEntry)
    : identity_(std::move(identity)), desktopEntry_(std::move(desktopEntry)) {}

// The name is given up before the objects are unregistered, so no panel keeps seeing a player
// whose calls go nowhere.
GioMediaControls::~GioMediaControls() {
    unown();
    if (bus_) {
        if (rootId_) g_dbus_connection_unregister_object(bus_, rootId_);
        if (playerId_) g_dbus_connection_unregister_object(bus_, playerId_);
        g_object_unref(bus_);
    }
    if (node_) g_dbus_node_info_unref(node_);
}

bool GioMediaControls::ensureRegistered() {
    // Once the connection is held, every later call skips setup; a missing bus is tried again on
    // each update but logged only the first time.
    if (bus_) return true;
    GApplication* app = g_application_get_default();
    GDBusConnection* bus = app ? g_application_get_dbus_connection(app) : nullptr;
    if (!bus) {
        if (!noBusLogged_)
            std::fprintf(stderr, "velmora: no session bus; the desktop's media controls do not show the player\n");
        noBusLogged_ = true;
        return false;
    }
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kInterfaces, &error);
    if (!node_) {
        std::fprintf(stderr, "velmora: media controls: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    // The connection is referenced here and released only in the destructor.
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    const auto* table = vtable(&GioMediaControls::methodCall, &GioMediaControls::getProperty);
    rootId_ = g_dbus_connection_register_object(bus_, kObjectPath, g_dbus_node_info_lookup_interface(node_, kRoot),
                                                table, this, nullptr, &error);
    // The player interface is registered only after the root one succeeded, so error holds at most
    // one GError.
    if (rootId_)
        playerId_ = g_dbus_connection_register_object(
            bus_, kObjectPath, g_dbus_node_info_lookup_interface(node_, kPlayer), table, this, nullptr, &error);
    if (!rootId_ || !playerId_) {
        std::fprintf(stderr, "velmora: media controls: %s\n", error ? error->message : "no object");
        if (error) g_error_free(error);
    }
    return true;
}

// With DO_NOT_QUEUE a taken name is reported through the name-lost callback instead of waiting for
// the owner to leave.
void GioMediaControls::own(const std::string& name) {
    ownerId_ = g_bus_own_name_on_connection(
        bus_, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
        +[](GDBusConnection*, const char* lost, gpointer data) {
            // The name belongs to someone else (another copy of the app on this bus): use one of our own.
            auto* self = static_cast<GioMediaControls*>(data);
            // Falls back only once, only from the base name, and only while something is active; a
            // lost ".instance<pid>" name is left lost.
            if (self->triedInstanceName_ || std::strcmp(lost, kBusName) != 0 || !self->active_) return;
            self->triedInstanceName_ = true;
            g_bus_unown_name(self->ownerId_);
            self->own(std::string(kBusName) + ".instance" + std::to_string(::getpid()));
        },
        this, nullptr);
}

// Resetting triedInstanceName_ lets the next update fall back to the per-process name again.
void GioMediaControls::unown() {
    if (ownerId_) g_bus_unown_name(ownerId_);
    ownerId_ = 0;
    triedInstanceName_ = false;
}

std::string GioMediaControls::trackPath() const {
    // track_ grows whenever the title changes, so each title gets its own object path, e.g.
    // "/app/velmora/desktop/track/3".
    return active_ ? "/app/velmora/desktop/track/" + std::to_string(track_) : kNoTrack;
}

// Extrapolates from the last reported position: with positionUs 10,000,000, rate 2.0 and 500,000
// µs since stateAt_, a playing track reports 11,000,000, clamped to [0, lengthUs] when a length is
// known and to at least 0 otherwise.
std::int64_t GioMediaControls::position() const {
    if (!active_) return 0;
    std::int64_t at = state_.positionUs;
    if (state_.playing) at += static_cast<std::int64_t>(static_cast<double>(g_get_monotonic_time() - stateAt_) * state_.rate);
    return state_.lengthUs > 0 ? std::clamp<std::int64_t>(at, 0, state_.lengthUs) : std::max<std::int64_t>(at, 0);
}

// Always carries mpris:trackid; the other keys appear only while active and only when their fields
// are non-empty or a positive length is known.
GVariant* GioMediaControls::metadata() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(trackPath().c_str()));
    if (active_) {
        g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(state_.title.c_str()));
        if (!state_.artist.empty()) {
            const char* artists[] = {state_.artist.c_str(), nullptr};
            // xesam:artist is a string list, so the single artist becomes a one-element array.
            g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
        }
        if (!state_.album.empty())
            g_variant_builder_add(&b, "{sv}", "xesam:album", g_variant_new_string(state_.album.c_str()));
        if (!state_.artUrl.empty())
            g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string(state_.artUrl.c_str()));
        if (state_.lengthUs > 0)
            g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(state_.lengthUs));
    }
    return g_variant_builder_end(&b);
}

// Holds exactly the eight properties that announce compares; Position and the fixed values are
// answered only in getProperty, Position being recomputed on each read.
std::map<std::string, GVariant*> GioMediaControls::playerProperties() const {
    return {
        {"PlaybackStatus", g_variant_new_string(!active_ ? "Stopped" : state_.playing ? "Playing" : "Paused")},
        {"Rate", g_variant_new_double(active_ ? state_.rate : 1.0)},
        {"Metadata", metadata()},
        {"CanGoNext", g_variant_new_boolean(active_ && state_.canGoNext)},
        {"CanGoPrevious", g_variant_new_boolean(active_ && state_.canGoPrevious)},
        {"CanPlay", g_variant_new_boolean(active_)},
        {"CanPause", g_variant_new_boolean(active_)},
        {"CanSeek", g_variant_new_boolean(active_ && state_.canSeek)},
    };
}

GVariant* GioMediaControls::rootProperty(const std::string& name) const {
    // Unknown names return nullptr, which getProperty turns into an UNKNOWN_PROPERTY error.
    if (name == "CanQuit" || name == "HasTrackList") return g_variant_new_boolean(FALSE);
    if (name == "CanRaise") return g_variant_new_boolean(TRUE);
    if (name == "Identity") return g_variant_new_string(identity_.c_str());
    if (name == "DesktopEntry") return g_variant_new_string(desktopEntry_.c_str());
    if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// Sends PropertiesChanged with the player properties that differ from `before`
// (which it takes over).
void GioMediaControls::announce(const std::map<std::string, GVariant*>& before) {
    // Each new value is sunk and released in the same pass; the builder takes its own reference
    // when a value is added.
    auto after = playerProperties();
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    bool any = false;
    for (auto& [name, value] : after) {
        g_variant_ref_sink(value);
        auto old = before.find(name);
        if (old == before.end() || !g_variant_equal(old->second, value)) {
            g_variant_builder_add(&changed, "{sv}", name.c_str(), value);
            any = true;
        }
        g_variant_unref(value);
    }
    // The caller sank every value in before, so these unrefs release them.
    for (auto& [name, value] : before) g_variant_unref(value);
    GVariant* body = g_variant_builder_end(&changed);
    // Without any difference the empty dictionary is sunk and freed instead of being sent.
    if (any && bus_)
        g_dbus_connection_emit_signal(bus_, nullptr, kObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      g_variant_new("(s@a{sv}@as)", kPlayer, body, g_variant_new_strv(nullptr, 0)),
                                      nullptr);
    else
        g_variant_unref(g_variant_ref_sink(body));
}

// The snapshot must be taken and sunk before state_ changes, otherwise announce would find nothing
// changed.
void GioMediaControls::update(const MediaState& state) {
    if (!ensureRegistered()) return;
    auto before = playerProperties();
    for (auto& [name, value] : before) g_variant_ref_sink(value);
    // Becoming active again, even with the same title, counts as a new track.
    if (!active_ || state.title != state_.title) ++track_;
    active_ = true;
    state_ = state;
    // Records when positionUs was valid so position() can extrapolate from it.
    stateAt_ = g_get_monotonic_time();
    announce(before);
    if (state.seeked)
        g_dbus_connection_emit_signal(bus_, nullptr, kObjectPath, kPlayer, "Seeked",
                                      g_variant_new("(x)", state.positionUs), nullptr);
    // Owning the name after the first announce means a panel that finds the player reads the
    // current state.
    if (!ownerId_) own(kBusName);
}

void GioMediaControls::clear() {
    // Nothing to announce when already inactive or when registration never happened.
    if (!active_ || !bus_) return;
    auto before = playerProperties();
    for (auto& [name, value] : before) g_variant_ref_sink(value);
    active_ = false;
    state_ = {};
    announce(before);
    // Panels drop a player whose name goes; a paused-forever entry would stay otherwise.
    unown();
}

void GioMediaControls::request(MediaRequest::Kind kind, std::int64_t us) {
    if (onRequest_) onRequest_(MediaRequest{kind, us});
}

// Every call is answered before it is forwarded, so the caller never waits on the page.
void GioMediaControls::methodCall(GDBusConnection*, const char*, const char*, const char* interface,
                                  const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                  gpointer data) {
    auto* self = static_cast<GioMediaControls*>(data);
    using Kind = MediaRequest::Kind;
    const std::string name = method;
    if (std::strcmp(interface, kRoot) == 0) {
        // Quit falls through to the empty reply without a request.
        if (name == "Raise") self->request(Kind::Raise);
        // Quit: CanQuit is false; closing is the window's business.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // OpenUri gets an error reply and no request, whatever the state.
    if (name == "OpenUri") {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                              "Velmora opens no addresses from here");
        return;
    }
    // Every request is answered at once; the page acts on it when it can.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // While inactive the call is answered but dropped.
    if (!self->active_) return;
    const auto& s = self->state_;
    if (name == "Play") self->request(Kind::Play);
    else if (name == "Pause") self->request(Kind::Pause);
    else if (name == "PlayPause") self->request(Kind::PlayPause);
    else if (name == "Stop") self->request(Kind::Stop);
    else if (name == "Next" && s.canGoNext) self->request(Kind::Next);
    else if (name == "Previous" && s.canGoPrevious) self->request(Kind::Previous);
    else if (name == "Seek" && s.canSeek) {
        gint64 offset = 0;
        // Offset is relative, in microseconds, and is passed on unchanged.
        g_variant_get(parameters, "(x)", &offset);
        self->request(Kind::Seek, offset);
    } else if (name == "SetPosition" && s.canSeek) {
        const char* track = nullptr;
        gint64 at = 0;
        // The &o format borrows the path from parameters, which stays alive for the duration of
        // this callback.
        g_variant_get(parameters, "(&ox)", &track, &at);
        // A position for another track, or outside this one, is ignored.
        if (self->trackPath() == track && at >= 0 && (s.lengthUs == 0 || at <= s.lengthUs))
            self->request(Kind::SetPosition, at);
    }
}

// Returns a new value for GDBus to consume, or nullptr with error set.
GVariant* GioMediaControls::getProperty(GDBusConnection*, const char*, const char*, const char* interface,
                                        const char* property, GError** error, gpointer data) {
    auto* self = static_cast<GioMediaControls*>(data);
    const std::string name = property;
    if (std::strcmp(interface, kRoot) == 0) {
        if (auto* value = self->rootProperty(name)) return value;
    } else {
        // Volume, MinimumRate, MaximumRate and CanControl are fixed values that do not depend on
        // state_.
        if (name == "Position") return g_variant_new_int64(self->position());
        if (name == "Volume" || name == "MinimumRate") return g_variant_new_double(name == "Volume" ? 1.0 : 0.25);
        if (name == "MaximumRate") return g_variant_new_double(4.0);
        if (name == "CanControl") return g_variant_new_boolean(TRUE);
        auto all = self->playerProperties();
        GVariant* found = nullptr;
        // Every value is sunk and released; only the match keeps one extra reference, which passes
        // to the caller.
        for (auto& [key, value] : all) {
            g_variant_ref_sink(value);
            if (key == name) found = g_variant_ref(value);
            g_variant_unref(value);
        }
        if (found) return found;
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
}

}  // namespace velmora::platform
