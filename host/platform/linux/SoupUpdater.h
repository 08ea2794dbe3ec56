#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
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
    std::vector<std::string> arguments;  // the new version is started with these (program path excluded; sign-in links dropped)
    std::chrono::seconds downloadDeadline{600};  // the whole package download, besides the per-read timeout
    std::function<void()> beforeRestart;  // lets go of the single-instance marker
    std::function<void()> quit;           // ends this run (exit code 0)
};

// The Linux updater: the package for "linux-<arch>" is the new application binary.
// It is downloaded beside the running one, checked against its signature, asked for
// its version, renamed over the running file and started. The network and disk work
// runs on a worker thread with libsoup's blocking calls; results and progress are
// posted to the main loop. An installation the user cannot write to (installed by
// the package manager), or one that others could write to or that another user
// owns, is never offered an update.
//
// Addresses (manifest, package, every redirect) are https, or http to loopback.
// The staged download stays open from the first byte to the rename: it is run
// for --version through that descriptor, and the path must still name the same
// file (device and inode) before it is run and before it is renamed.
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
    std::atomic<bool> installing_ = false;  // read by check's worker
    std::vector<std::thread> workers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::platform
