#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <optional>
#include <utility>

#include "core/CloseGrace.h"
#include "core/HangWatch.h"
#include "platform/Shell.h"

namespace velmora::platform {

// GTK 4 window with a WebKitGTK 6.0 web view: serves the embedded UI from its own
// scheme, carries the page's commands and events, and takes outside links away
// from the web view.
class GtkShell final : public Shell, public WindowControl {
public:
    GtkShell() = default;
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Before GTK starts (gtk_init): on a machine without a GPU device, GL is a
    // software rasteriser that only slows drawing and the start (the home page
    // is up about a fifth sooner without it, bench/cold-start), so GTK is told
    // not to use GL, and the web view draws without accelerated compositing.
    static void avoidSoftwareGl();

    int run(const ShellOptions& options) override;
    void emit(const std::string& event, const nlohmann::json& payload) override;
    WindowControl& window() override { return *this; }

    void minimize() override;
    void toggleMaximize() override;
    void unmaximize() override;
    void close() override;
    void closeReady() override;
    bool startDrag() override;
    void setFullscreen(bool fullscreen) override;
    void setCompact(bool compact) override;
    void present() override;
    WindowState state() const override;

private:
    static void onActivate(GtkApplication* app, gpointer self);
    static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
    void serveOffline(WebKitURISchemeRequest* request, const char* path);
    static gboolean onMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer self);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
    static gboolean onWindowEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer self);
    static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static gboolean onCloseRequest(GtkWindow*, gpointer self);
    void releaseClose();  // the page's moment is over: the held close goes on
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, char* uri, GError* error, gpointer self);
    void refuseTopNavigation(const std::string& uri, bool handOver);
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean onHangTick(gpointer self);

    void createWindow();
    void forgetWindow();  // the window has been destroyed
    bool showsOwnPage() const;
    std::string origin() const { return options_.scheme + "://app"; }

    ShellOptions options_;
    GtkApplication* app_ = nullptr;
    // Both null once the window is destroyed: every later event is then a no-op.
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitNetworkSession* session_ = nullptr;
    bool pageLoaded_ = false;  // the start page has finished loading since the last (re)start
    int exitCode_ = 0;         // set when the run ends in failure
    CloseGrace closeGrace_;    // the page's moment to save before the window goes
    guint closeLimit_ = 0;     // the timer that ends that moment
    HangWatch hang_;           // ends a page process that has stopped answering
    guint hangTimer_ = 0;      // its look every few seconds
    GCancellable* hangAsk_ = nullptr;  // the questions to the current page

    // The compact player and what it replaced.
    struct Compact {
        bool on = false;
        bool maximized = false;
        int width = 0, height = 0;
        std::optional<std::pair<int, int>> place;  // on X11 only
    } compact_;

    // The pointer press under way, for moving the window from the page's title bar.
    struct Press {
        GdkDevice* device = nullptr;
        int button = 0;
        double x = 0, y = 0;
        guint32 time = 0;
    } press_;
};

}  // namespace velmora::platform
