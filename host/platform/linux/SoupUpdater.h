#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Updater.h"
#include "platform/Updater.h"

namespace velmora::platform {

struct SoupUpdaterOptions {
    std::string endpoint;   // template with {{target}} and {{arch}}
    std::string publicKey;  // Base64 of the minisign public key file; empty: updates are off
    std::string currentVersion;
    std::string target = "linux";
    std::string arch;
    std::filesystem::path executable;    // the running binary
    std::vector<std::string> arguments;  // the new version is started with these (program path excluded)
    std::function<void()> beforeRestart;  // lets go of the single-instance marker
    std::function<void()> quit;           // ends this run (exit code 0)
};

// The Linux updater: the package for "linux-<arch>" is the new application binary.
// It is downloaded beside the running one, checked against its signature, asked for
// its version, renamed over the running file and started. The network and disk work
// runs on a worker thread with libsoup's blocking calls; results and progress are
// posted to the main loop. An installation the user cannot write to (installed by
// the package manager) is never offered an update.
class SoupUpdater final : public Updater {
public:
    explicit SoupUpdater(SoupUpdaterOptions options);
    ~SoupUpdater() override;
    SoupUpdater(const SoupUpdater&) = delete;
    SoupUpdater& operator=(const SoupUpdater&) = delete;

    void check(Checked done) override;
    void downloadAndInstall(std::uint64_t id, Progress progress, Done done) override;

    // The running binary, from /proc/self/exe.
    static std::filesystem::path runningExecutable();

private:
    void post(std::function<void()> call);
    void inBackground(std::function<void()> work);

    SoupUpdaterOptions options_;
    GCancellable* cancellable_;
    std::map<std::uint64_t, UpdateOffer> offers_;
    std::uint64_t nextId_ = 1;
    bool installing_ = false;
    std::vector<std::thread> workers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::platform
