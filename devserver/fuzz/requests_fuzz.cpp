// Fuzz target: raw HTTP requests to the stand-in service. One service runs in the
// process on a fresh data folder with the sample content; every input is sent as
// the bytes of one connection (so several requests may follow one another), the
// sending side is shut, and the main loop runs until the service has answered
// and closed the connection (every answer closes it here).
//
// "@TOKEN@" in an input is replaced by a valid access token of the demo user, so
// that mutations reach the calls behind sign-in.
//
// Checked: nothing crashes; every connection is answered and closed (a request
// the service never answers shows up as a timeout); no answer is the service's
// own internal error (500).
#include <glib-unix.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "server.hpp"

using namespace velmora;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "requests fuzz: %s\n", what.c_str());
    std::abort();
}

// Only a backstop for runs without libFuzzer's -timeout (./dev gives 60 s): sign-ins
// hash passwords on worker threads, and on a loaded machine with the work of earlier
// inputs still queued an answer can take many seconds.
constexpr int kAnswerTimeoutMs = 120'000;

struct Service {
    std::filesystem::path dir;
    std::unique_ptr<Server> server;
    std::string token;
    std::ostringstream quiet;

    Service() {
        std::signal(SIGPIPE, SIG_IGN);
        // Every refused request writes a log line; they would drown the fuzzer's own output.
        std::cerr.rdbuf(quiet.rdbuf());
        std::error_code ec;
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
        std::string pattern = (base / "velmora-fuzz-service-XXXXXX").string();
        if (!mkdtemp(pattern.data())) fail("no scratch folder");
        dir = pattern;
        Options opts;
        opts.port = 0;
        opts.dataDir = dir.string();
        server = std::make_unique<Server>(opts);
        server->start();
        // One request per connection: libsoup 3.2 keeps an idle keep-alive connection
        // open after the client has closed it (fixed in 3.3), so here every answer
        // closes its connection and "closed" marks the end of an exchange.
        // An interim "100 Continue" answer clears the response headers, so the
        // marker goes on again once the body has been read, after that answer.
        g_signal_connect(server->soupServer(), "request-started",
                         G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer) {
                             auto closeAfter = +[](SoupServerMessage* m) {
                                 soup_message_headers_replace(soup_server_message_get_response_headers(m),
                                                              "Connection", "close");
                             };
                             closeAfter(msg);
                             g_signal_connect(msg, "got-body", G_CALLBACK(closeAfter), nullptr);
                         }),
                         nullptr);

        const std::string body = R"({"username":"demo","password":"velmora-demo"})";
        const std::string answer = exchange("POST /api/app2/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Content-Type: application/json\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
        const auto at = answer.find("\"accessToken\":\"");
        if (at == std::string::npos) fail("the demo user could not sign in: " + answer);
        const auto start = at + 15;
        token = answer.substr(start, answer.find('"', start) - start);
    }

    ~Service() {
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    uint32_t exchanges = 0;

    // Sends the bytes on a fresh connection and gives back everything the service answered.
    std::string exchange(const std::string& bytes) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail("no socket");
        // Every exchange is a new connection that the service closes first, so its
        // side holds each address pair in TIME_WAIT for a minute: at thousands of
        // exchanges a second one source address runs out of ports. The source
        // address turns over 127.0.0.0/8 instead.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000001u + (exchanges++ % 65536u));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) fail("cannot bind the source address");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server->port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail(std::string("cannot connect: ") + std::strerror(errno));

        // The input is small (libFuzzer's length limit): the socket buffer takes it whole.
        for (size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the service has closed already
            sent += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

        struct Client {
            int fd;
            std::string in;
            bool closed = false;
            bool timedOut = false;
        } c{fd};
        auto onReadable = +[](gint, GIOCondition, gpointer p) -> gboolean {
            auto* c = static_cast<Client*>(p);
            char buf[16384];
            for (;;) {
                ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
                if (n > 0) {
                    c->in.append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) c->closed = true;
                break;
            }
            return G_SOURCE_CONTINUE;
        };
        guint watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, &c);
        guint timer = g_timeout_add(
            kAnswerTimeoutMs,
            +[](gpointer p) -> gboolean {
                static_cast<Client*>(p)->timedOut = true;
                return G_SOURCE_REMOVE;
            },
            &c);
        while (!c.closed && !c.timedOut) g_main_context_iteration(nullptr, TRUE);
        g_source_remove(watch);
        if (!c.timedOut) g_source_remove(timer);
        ::close(fd);
        if (c.timedOut) fail("the service did not answer and close the connection in time; got:\n" + c.in);
        return c.in;
    }
};

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

// Allocations GLib and libsoup keep for the process (type data, caches, their own
// error paths) are not the service's leaks; what the service allocates itself with
// new or malloc is still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\nleak:libsoup-3.0.so\nleak:libgio-2.0.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Service service;
    std::string request(reinterpret_cast<const char*>(data), size);
    replaceAll(request, "@TOKEN@", service.token);
    const std::string answer = service.exchange(request);
    // The service's own failures are answered as {"error": "...", "status": 500}.
    if (answer.find("\"status\":500}") != std::string::npos) fail("an internal error answered:\n" + answer);
    return 0;
}
