// The window's custom scheme: the UI's embedded files on the app's host, and
// downloaded episodes on the offline host.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gio/gunixinputstream.h>

#include "core/OfflinePaths.h"
#include "platform/linux/GtkShell.h"
#include "platform/linux/PosixOfflineFiles.h"

namespace velmora::platform {

// Answers every request on the window's scheme: the "offline" host goes to serveOffline, the "app"
// host is looked up in the embedded assets, and anything else gets a 404 with the plain body "Not
// found". That includes an unparsable URI, a run without assets, or a path serveAsset does not
// know.
void GtkShell::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);

    std::optional<ServedAsset> asset;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    // The host string belongs to parsed, so it is compared before parsed is released.
    if (parsed && g_strcmp0(g_uri_get_host(parsed), "offline") == 0) {
        g_uri_unref(parsed);
        shell->serveOffline(request, path);
        return;
    }
    if (parsed && g_strcmp0(g_uri_get_host(parsed), "app") == 0 && shell->options_.assets)
        asset = serveAsset(*shell->options_.assets, path ? path : "/");
    if (parsed) g_uri_unref(parsed);

    const int status = asset ? 200 : 404;
    if (!asset) asset = ServedAsset{"Not found", "text/plain"};
    const auto size = static_cast<gint64>(asset->body.size());
    // g_bytes_new copies the body, and the stream keeps its own reference, so dropping bytes here
    // leaves the data alive until WebKit has read it.
    auto* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, asset->contentType.c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", asset->contentType.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

namespace {

// Finishes a request with a fixed "Not found" body and the given status. It also allows the page's
// origin, so the page can read a failed offline answer as well as a good one.
void finishWithStatus(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& origin) {
    static const char kBody[] = "Not found";
    // The body is static, so the stream needs no free function; sizeof minus one leaves out the
    // terminating null.
    auto* stream = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
    auto* response = webkit_uri_scheme_response_new(stream, sizeof kBody - 1);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", "text/plain");
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", origin.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Carries one offline request from the main thread to the worker and back. fd stays -1 until the
// file opens, and size stays 0 unless fstat succeeds.
struct OfflineOpen {
    std::filesystem::path root;
    std::string relative;
    std::string origin;
    int fd = -1;
    gint64 size = 0;
};

}  // namespace

// A downloaded file, for the UI's page only. The file is opened on a worker
// thread (the main thread never waits on the disk) without following links, and
// WebKit reads it from there; the page's origin may read the answer.
void GtkShell::serveOffline(WebKitURISchemeRequest* request, const char* path) {
    auto checked = checkOfflinePath(path ? path : "");
    // An empty offline root or a path that checkOfflinePath rejects is answered at once, without a
    // worker.
    if (options_.offlineRoot.empty() || !checked) return finishWithStatus(request, 404, "Not Found", origin());
    auto* job = new OfflineOpen{options_.offlineRoot, *checked, origin()};
    // This callback runs back on the main context after the worker ends. The request is referenced
    // so it stays alive until it is finished, and the reference is dropped at the end.
    GTask* task = g_task_new(
        nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            auto* request = WEBKIT_URI_SCHEME_REQUEST(data);
            auto* open = static_cast<OfflineOpen*>(g_task_get_task_data(G_TASK(result)));
            if (open->fd < 0) {
                finishWithStatus(request, 404, "Not Found", open->origin);
            } else {
                // The stream takes over the descriptor and closes it itself, so fd is reset to
                // stop the task-data destructor from closing it a second time.
                auto* stream = g_unix_input_stream_new(open->fd, TRUE);
                open->fd = -1;
                auto* response = webkit_uri_scheme_response_new(stream, open->size);
                g_object_unref(stream);
                const auto type = offlineContentType(open->relative);
                webkit_uri_scheme_response_set_status(response, 200, "OK");
                webkit_uri_scheme_response_set_content_type(response, type.c_str());
                auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
                soup_message_headers_replace(headers, "Content-Type", type.c_str());
                soup_message_headers_replace(headers, "Access-Control-Allow-Origin", open->origin.c_str());
                soup_message_headers_set_content_length(headers, open->size);
                webkit_uri_scheme_response_set_http_headers(response, headers);
                webkit_uri_scheme_request_finish_with_response(request, response);
                g_object_unref(response);
            }
            g_object_unref(request);
        },
        g_object_ref(request));
    // Frees the job when the task goes. It closes the descriptor only if it was never handed to a
    // stream.
    g_task_set_task_data(task, job, +[](gpointer data) {
        auto* open = static_cast<OfflineOpen*>(data);
        if (open->fd >= 0) ::close(open->fd);
        delete open;
    });
    // Runs on a worker thread: opens the file below the root and records its size for the response
    // length.
    g_task_run_in_thread(task, +[](GTask*, gpointer, gpointer data, GCancellable*) {
        auto* open = static_cast<OfflineOpen*>(data);
        open->fd = openOfflineFile(open->root, open->relative);
        struct stat st {};
        if (open->fd >= 0 && ::fstat(open->fd, &st) == 0) open->size = st.st_size;
    });
    // The caller's task reference is dropped here; g_task_run_in_thread keeps its own until the
    // callback has run.
    g_object_unref(task);
}

}  // namespace velmora::platform
