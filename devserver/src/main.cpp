// velmora-devserver: the stand-in Velmora service for development and tests.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "media.hpp"
#include "server.hpp"
#include "util.hpp"

namespace {

void usage(std::ostream& o) {
  o << "usage: velmora-devserver --port P --data DIR [--media DIR] [--test-controls]\n"
       "                         [--app-origin ORIGIN]... [--secondary-source NAME]\n"
       "                         [--country CODE] [--city NAME] [--verbose]\n"
       "                         [--update-package FILE --update-version V] [--app-version V]\n"
       "       velmora-devserver --make-media DIR\n"
       "\n"
       "  --port P              port on 127.0.0.1 (0 picks a free one)\n"
       "  --data DIR            database and uploads (created and seeded on first start)\n"
       "  --media DIR           generated sample media (default DIR/media of --data)\n"
       "  --test-controls       enable the /__test/ endpoints\n"
       "  --app-origin ORIGIN   origin allowed by CORS (default velmora://app; repeatable)\n"
       "  --secondary-source N  identifier of the secondary video source (default alt.velmora.app)\n"
       "  --country CODE        country reported by the connection info (default RU)\n"
       "  --update-package F    offer F (signed in F.minisig) as the app's update under /pcapp/\n"
       "  --update-version V    the version of that package\n"
       "  --app-version V       the app's current version, for the \"current\" offer (default 0.5.8)\n"
       "  --make-media DIR      generate the sample media into DIR (skipped when present) and exit\n"
       "\n"
       "The sample accounts' password comes from VELMORA_DEMO_PASSWORD (default velmora-demo).\n";
}

}  // namespace

int main(int argc, char** argv) {
  velmora::Options opts;
  bool havePort = false, haveData = false, originsGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option and advances i, so the value is never read again as an
    // option. When the option is the last argument, it prints usage and exits with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        usage(std::cerr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      auto p = velmora::parseInt(value());
      // Accepts 0 through 65535. Text that parseInt rejects, or a number outside that range, ends
      // the program with status 2.
      if (!p || *p < 0 || *p > 65535) {
        std::cerr << "bad port\n";
        return 2;
      }
      opts.port = static_cast<int>(*p);
      havePort = true;
    } else if (a == "--data") {
      opts.dataDir = value();
      haveData = true;
    } else if (a == "--media") {
      opts.mediaDir = value();
    } else if (a == "--test-controls") {
      opts.testControls = true;
    } else if (a == "--app-origin") {
      // The first --app-origin empties the default list, so the given origins replace the
      // defaults. Later ones add to the list.
      if (!originsGiven) opts.appOrigins.clear();
      originsGiven = true;
      opts.appOrigins.push_back(value());
    } else if (a == "--secondary-source") {
      opts.secondarySource = value();
    } else if (a == "--country") {
      opts.country = value();
    } else if (a == "--city") {
      opts.city = value();
    } else if (a == "--update-package") {
      opts.updatePackage = value();
    } else if (a == "--update-version") {
      opts.updateVersion = value();
    } else if (a == "--app-version") {
      opts.appVersion = value();
    } else if (a == "--verbose") {
      opts.verbose = true;
    } else if (a == "--make-media") {
      // Generation runs at once and its result is the exit code. Arguments after the directory are
      // never parsed, and no server starts.
      return velmora::makeMedia(value());
    } else if (a == "--help" || a == "-h") {
      usage(std::cout);
      return 0;
    } else {
      std::cerr << "unknown argument: " << a << "\n";
      usage(std::cerr);
      return 2;
    }
  }
  // Both update options must be given, or neither: a package with no version, or a version with no
  // package, is refused.
  if (opts.updatePackage.empty() != opts.updateVersion.empty()) {
    std::cerr << "--update-package and --update-version go together\n";
    return 2;
  }
  // Checked only after the loop, so --help and --make-media work without --port and --data.
  if (!havePort || !haveData) {
    usage(std::cerr);
    return 2;
  }
  bool customPassword = false;
  // An empty VELMORA_DEMO_PASSWORD is treated as unset, and the default password stays.
  if (const char* pw = std::getenv("VELMORA_DEMO_PASSWORD"); pw && *pw) {
    opts.demoPassword = pw;
    customPassword = true;
  }
  // With SIGPIPE ignored, a write to a peer that has closed its connection fails with an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int rc = 0;
  try {
    // The server is built inside the try block, so a failure to construct or start it is printed
    // and gives exit code 1.
    velmora::Server server(opts);
    server.start();
    // The lambda captures nothing, so it converts to the plain function pointer GLib expects.
    // Returning G_SOURCE_REMOVE drops the handler after its first signal.
    auto quit = [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    // A password taken from the environment is never echoed. Only the default one is printed.
    std::cerr << "[devserver] demo account: demo / "
              << (customPassword ? "(password from VELMORA_DEMO_PASSWORD)" : opts.demoPassword)
              << " (friend1..friend12 share the password)" << std::endl;
    std::cerr << "[devserver] short site: http://localhost:" << server.port()
              << (opts.testControls ? "; test controls on under /__test/" : "") << std::endl;
    // This goes to stdout, while every other status line goes to stderr.
    std::cout << "listening on " << server.origin() << std::endl;
    g_main_loop_run(loop);
    std::cerr << "[devserver] shutting down" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "[devserver] " << e.what() << std::endl;
    rc = 1;
  }
  // Reached after the try block ends, so the server has already been destroyed when the loop is
  // released, on success and on failure alike.
  g_main_loop_unref(loop);
  return rc;
}
