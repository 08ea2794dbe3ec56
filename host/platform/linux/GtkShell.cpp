#include "platform/linux/GtkShell.h"

#include <memory>
#include <glib-unix.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "core/Bridge.h"
#include "core/Links.h"

namespace velmora::platform {

namespace {

// Whether the machine has a GPU the GL drivers can use (a DRM render node, or
// the NVIDIA driver's device). Without one, GL is a software rasteriser.
bool hasGpuDevice() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return std::filesystem::exists("/dev/nvidia0", ec);
}

// The variable avoidSoftwareGl set, taken away again once GTK has read it, so
// that programs started from the app (a browser) do not inherit it.
const char* glSetting = nullptr;

constexpr int kStartFailed = 101;

// Set once the UI's page has finished loading for the first time.
std::atomic<bool> pageEverLoaded{false};

// A fatal error before the UI has ever loaded (WebKit ends the process this way
// when its web process cannot be started) is a failure to start: report it and
// end with the start-failure code. Everything else goes to the default writer.
GLogWriterOutput writeLog(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    if ((level & G_LOG_LEVEL_ERROR) && !pageEverLoaded) {
        std::string message;
        for (gsize i = 0; i < count; ++i)
            if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].value)
                message = fields[i].length < 0 ? static_cast<const char*>(fields[i].value)
                                               : std::string(static_cast<const char*>(fields[i].value),
                                                             static_cast<size_t>(fields[i].length));
        std::fprintf(stderr, "velmora: не удалось запустить приложение: %s\n", message.c_str());
        std::fflush(stderr);
        _exit(kStartFailed);
    }
    return g_log_writer_default(level, fields, count, data);
}

}  // namespace

GtkShell::~GtkShell() {
    if (hangTimer_) g_source_remove(hangTimer_);
    if (hangAsk_) g_cancellable_cancel(hangAsk_), g_object_unref(hangAsk_);
    if (press_.device) g_object_unref(press_.device);
    if (session_) g_object_unref(session_);
    if (context_) g_object_unref(context_);
    if (app_) g_object_unref(app_);
}

void GtkShell::avoidSoftwareGl() {
    if (hasGpuDevice()) return;
    // GTK 4.14 and later read GDK_DISABLE, earlier ones GDK_DEBUG; a value the
    // user set is kept.
    const bool old = gtk_get_major_version() == 4 && gtk_get_minor_version() < 14;
    const char* name = old ? "GDK_DEBUG" : "GDK_DISABLE";
    if (g_getenv(name)) return;
    g_setenv(name, old ? "gl-disable" : "gl", TRUE);
    glSetting = name;
}

int GtkShell::run(const ShellOptions& options) {
    options_ = options;
    if (glSetting) g_unsetenv(glSetting);  // GTK has started and read it
    static bool writerSet = false;  // GLib allows one writer per process
    if (!writerSet) g_log_set_writer_func(writeLog, nullptr, nullptr), writerSet = true;
    // Not unique through D-Bus: the single-instance marker is our own, and there
    // may be no session bus at all.
    app_ = gtk_application_new(options_.appId.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
    // Ending by signal closes the window like the close button does, so the run
    // ends normally (and the single-instance marker is removed).
    auto quit = +[](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->close();
        return G_SOURCE_CONTINUE;
    };
    const guint term = g_unix_signal_add(SIGTERM, quit, this);
    const guint interrupt = g_unix_signal_add(SIGINT, quit, this);
    // The command line is ours (links, flags): GApplication must not parse it.
    const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    g_source_remove(term);
    g_source_remove(interrupt);
    return exitCode_ ? exitCode_ : status;
}

void GtkShell::onActivate(GtkApplication*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (!shell->window_) shell->createWindow();
}

void GtkShell::createWindow() {
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, options_.scheme.c_str(), onSchemeRequest, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(onAutomationStarted), this);
    }

    // Own storage folders, so that localStorage outlives the run.
    session_ = options_.webviewDataDir.empty()
                   ? webkit_network_session_new_ephemeral()
                   : webkit_network_session_new(options_.webviewDataDir.c_str(), options_.webviewCacheDir.c_str());

    auto* content = webkit_user_content_manager_new();
    const std::string allowed = origin() + "/*";
    const char* allowList[] = {allowed.c_str(), nullptr};
    auto* script = webkit_user_script_new(options_.bridgeScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(onMessage), this);

    auto* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options_.developerExtras);
    // Accelerated compositing on a software GL rasteriser only adds shader
    // compilation and copies (see avoidSoftwareGl).
    if (!hasGpuDevice())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The app's own page starts playback when the viewer has asked for it (an
    // episode pressed, the next one after a countdown), often past the moment a
    // press still counts as a user gesture: it may always play, with sound.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                         "web-context", context_,
                                         "website-policies", policies,
                                         "network-session", session_,
                                         "user-content-manager", content,
                                         "settings", settings,
                                         "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                         nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_object_unref(policies);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    hangAsk_ = g_cancellable_new();
    hangTimer_ = g_timeout_add_seconds(static_cast<guint>(HangWatch::kInterval.count()), onHangTick, this);
    // The page is closed for us (a WebDriver session ending): close the window too,
    // at once, since the page can no longer finish anything.
    g_signal_connect_swapped(view_, "close", G_CALLBACK(+[](GtkShell* shell) {
                                 shell->closeGrace_.giveUp();
                                 shell->close();
                             }),
                             this);
    GdkRGBA background{0x19 / 255.0f, 0x19 / 255.0f, 0x19 / 255.0f, 1.0f};
    webkit_web_view_set_background_color(view_, &background);
    // The minimum size of the window follows from its content.
    gtk_widget_set_size_request(GTK_WIDGET(view_), options_.width, options_.height);

    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, options_.title.c_str());
    gtk_window_set_default_size(window_, options_.width, options_.height);
    // No system title bar or border buttons (the page draws its own title bar), but
    // the window stays client-side decorated with an empty title bar widget: GTK
    // then draws the resize edges and the drop shadow around the page itself.
    gtk_window_set_decorated(window_, TRUE);
    auto* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_visible(titlebar, FALSE);
    gtk_window_set_titlebar(window_, titlebar);
    gtk_window_set_resizable(window_, TRUE);
    // Without a compositor GTK draws a solid border for the resize edges in place
    // of the shadow; it takes the colours of the page, not the theme's light ones.
    auto* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "window.solid-csd { border-color: #101010; box-shadow: inset 0 0 0 4px #191919; }",
                                    -1);
    gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window_)),
                                               GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_window_set_child(window_, GTK_WIDGET(view_));

    // Watch pointer presses before the web view sees them: the page's title bar asks
    // to move the window while its press is under way.
    auto* legacy = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(legacy, GTK_PHASE_CAPTURE);
    g_signal_connect(legacy, "event", G_CALLBACK(onWindowEvent), this);
    gtk_widget_add_controller(GTK_WIDGET(window_), legacy);
    // From here on the window and its web view may go at any time (closed, ended by a
    // signal); events that arrive later must find nothing to act on.
    // (The window lets go of the web view before it reports its own end.)
    // Every way the window closes (its close command, a signal, the session
    // ending) passes here: the page first gets its short moment to save.
    g_signal_connect(window_, "close-request", G_CALLBACK(onCloseRequest), this);
    auto forget = G_CALLBACK(+[](GtkShell* shell) { shell->forgetWindow(); });
    g_signal_connect_swapped(view_, "destroy", forget, this);
    g_signal_connect_swapped(window_, "destroy", forget, this);

    webkit_web_view_load_uri(view_, (origin() + "/" + options_.startPage).c_str());
    gtk_window_present(window_);
}

gboolean GtkShell::onCloseRequest(GtkWindow*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    switch (shell->closeGrace_.requested(shell->showsOwnPage())) {
    case CloseGrace::Step::CloseNow:
        return FALSE;
    case CloseGrace::Step::AskPage:
        shell->emit("window://close-requested", nlohmann::json::object());
        shell->closeLimit_ = g_timeout_add(
            static_cast<guint>(CloseGrace::kLimit.count()),
            +[](gpointer s) -> gboolean {
                auto* sh = static_cast<GtkShell*>(s);
                sh->closeLimit_ = 0;
                sh->releaseClose();
                return G_SOURCE_REMOVE;
            },
            shell);
        return TRUE;
    case CloseGrace::Step::Wait:
        return TRUE;
    }
    return FALSE;
}

void GtkShell::closeReady() {
    releaseClose();
}

void GtkShell::releaseClose() {
    if (!closeGrace_.finished()) return;
    if (closeLimit_) g_source_remove(closeLimit_), closeLimit_ = 0;
    // Not from inside the page's command (its reply still needs the web
    // view): the close goes on at the main loop's next turn. At the default
    // priority, not the idle one: a page that keeps animating (the update
    // screen's spinner, drawn in software) keeps the redraw source, which
    // outranks idle sources, busy, and the close would wait for ever.
    closeLimit_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer s) -> gboolean {
            auto* shell = static_cast<GtkShell*>(s);
            shell->closeLimit_ = 0;
            if (shell->window_) gtk_window_close(shell->window_);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void GtkShell::forgetWindow() {
    if (closeLimit_) g_source_remove(closeLimit_), closeLimit_ = 0;
    if (hangTimer_) g_source_remove(hangTimer_), hangTimer_ = 0;
    if (hangAsk_) g_cancellable_cancel(hangAsk_), g_object_unref(hangAsk_), hangAsk_ = nullptr;
    hang_.reset();
    window_ = nullptr;
    compact_ = {};
    view_ = nullptr;
    pageLoaded_ = false;
    if (press_.device) g_object_unref(press_.device);
    press_ = {};
}

void GtkShell::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->options_.title.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    if (std::sscanf(shell->options_.version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1)
        webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                         return static_cast<GtkShell*>(data)->view_;
                     }),
                     shell);
}

// The window never leaves the UI's own pages. WebKit names no frame in its
// navigation decisions, so a top-level load elsewhere is refused where the
// main frame is known: its response is ignored (onDecidePolicy), a failure of
// its own shows no error page (onLoadFailed), and an http or https address
// goes to the system's browser in either case. Should a document from
// elsewhere still be committed (one that needs no network, such as
// about:blank), the start page is loaded again.
void GtkShell::refuseTopNavigation(const std::string& uri, bool handOver) {
    const auto verdict = topNavigation(uri, origin());
    if (verdict == TopNavigation::OpenExternally && handOver) options_.openExternal(uri);
    // The address may carry private data: it is not written out.
    std::fprintf(stderr, "velmora: refused a navigation of the window away from the application%s\n",
                 verdict == TopNavigation::OpenExternally && handOver ? "; handed to the browser" : "");
}

gboolean GtkShell::onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const std::string target = uri ? uri : "";
    if (topNavigation(target, shell->origin()) == TopNavigation::Stay) return FALSE;
    // Ignored by the response rule below, or stopped: already dealt with.
    const bool ours = g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    if (!ours) shell->refuseTopNavigation(target, true);
    return TRUE;  // no error page in the window
}

void GtkShell::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        if (topNavigation(uri ? uri : "", shell->origin()) == TopNavigation::Stay) return;
        std::fprintf(stderr, "velmora: the window left the application's pages; loading them again\n");
        shell->pageLoaded_ = false;
        webkit_web_view_load_uri(view, (shell->origin() + "/" + shell->options_.startPage).c_str());
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    shell->pageLoaded_ = true;
    pageEverLoaded = true;
}

// The web content process has ended (crashed, killed, or could not start). Left
// alone, the window would stay blank, and without a frame of its own it could not
// even be closed. A page that never finished loading since the last (re)start means
// the web view runtime cannot run: the run ends with the start-failure code. Later,
// the UI is loaded afresh; it restores its state from its files.
void GtkShell::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (!shell->view_) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                      : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "was terminated"
                                                                        : "crashed";
    if (!shell->pageLoaded_) {
        std::fprintf(stderr, "velmora: не удалось запустить приложение: the web process %s before the page loaded\n",
                     why);
        shell->exitCode_ = kStartFailed;
        shell->close();
        return;
    }
    std::fprintf(stderr, "velmora: the web process %s; loading the page again\n", why);
    shell->pageLoaded_ = false;
    webkit_web_view_load_uri(shell->view_, (shell->origin() + "/" + shell->options_.startPage).c_str());
}

gboolean GtkShell::onHangTick(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (!shell->view_ || !shell->pageLoaded_) {
        shell->hang_.reset();
        return G_SOURCE_CONTINUE;
    }
    switch (shell->hang_.tick(HangWatch::Clock::now())) {
        case HangWatch::Step::Nothing:
            break;
        case HangWatch::Step::Ask: {
            struct Question {
                GtkShell* shell;
                unsigned ticket;
            };
            // Any answer will do, an error included: the process is alive.
            webkit_web_view_evaluate_javascript(
                shell->view_, "0", -1, nullptr, nullptr, shell->hangAsk_,
                +[](GObject* view, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Question> q(static_cast<Question*>(data));
                    GError* error = nullptr;
                    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
                        g_object_unref(value);
                    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                    if (error) g_error_free(error);
                    if (!cancelled) q->shell->hang_.answered(q->ticket);
                },
                new Question{shell, shell->hang_.ticket()});
            break;
        }
        case HangWatch::Step::End:
            std::fprintf(stderr, "velmora: the web process did not answer for %lld s; ending it\n",
                         static_cast<long long>(HangWatch::kGrace.count()));
            // Reported back as terminated: the page then loads again.
            webkit_web_view_terminate_web_process(shell->view_);
            break;
    }
    return G_SOURCE_CONTINUE;
}

bool GtkShell::showsOwnPage() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    const std::string prefix = origin() + "/";
    return uri && std::string_view(uri).starts_with(prefix);
}

gboolean GtkShell::onMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (!shell->showsOwnPage()) {
        webkit_script_message_reply_return_error_message(reply, "Команда отклонена");
        return TRUE;
    }
    char* json = jsc_value_to_json(message, 0);
    auto parsed = parseBridgeMessage(json ? json : "", shell->options_.bridgeToken);
    g_free(json);
    if (!parsed) {
        webkit_script_message_reply_return_error_message(reply, parsed.error().c_str());
        return TRUE;
    }

    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(message);
    g_object_ref(context);
    shell->options_.onCommand(parsed->command, parsed->args, [reply, context](Outcome outcome) {
        if (outcome.ok) {
            const std::string text = toJsonText(outcome.value);
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply, outcome.error.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
    return TRUE;
}

gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // No other document is ever shown in the window's top frame (frames
        // inside the page are theirs to load).
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (topNavigation(uri ? uri : "", shell->origin()) == TopNavigation::Stay) return FALSE;
        webkit_policy_decision_ignore(decision);
        shell->refuseTopNavigation(uri, true);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    LinkClick click{
        .url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)),
        .linkClicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
        .newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
        .button = webkit_navigation_action_get_mouse_button(action),
        .ctrl = (modifiers & GDK_CONTROL_MASK) != 0,
        .shift = (modifiers & GDK_SHIFT_MASK) != 0,
        .alt = (modifiers & GDK_ALT_MASK) != 0,
        .meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0,
    };
    if (opensInSystemHandler(click, shell->origin())) {
        webkit_policy_decision_ignore(decision);
        shell->options_.openExternal(click.url);
        return TRUE;
    }
    if (click.newWindow) {  // there is only one window
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean GtkShell::onWindowEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    auto type = gdk_event_get_event_type(event);
    if (type == GDK_BUTTON_PRESS) {
        if (shell->press_.device) g_object_unref(shell->press_.device);
        shell->press_.device = GDK_DEVICE(g_object_ref(gdk_event_get_device(event)));
        shell->press_.button = static_cast<int>(gdk_button_event_get_button(event));
        gdk_event_get_position(event, &shell->press_.x, &shell->press_.y);
        shell->press_.time = gdk_event_get_time(event);
    } else if (type == GDK_BUTTON_RELEASE && shell->press_.device) {
        g_object_unref(shell->press_.device);
        shell->press_.device = nullptr;
    }
    return FALSE;
}

void GtkShell::emit(const std::string& event, const nlohmann::json& payload) {
    if (!showsOwnPage()) return;
    webkit_web_view_evaluate_javascript(view_, emitScript(event, payload).c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

}  // namespace velmora::platform
