// Downloads one HLS playlist (or MP4 file) the way the app does, into a folder,
// and prints "bytes seconds": the download benchmark's measure of the app's side.
//   velmora-offline-fetch URL FOLDER
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "core/OfflineDownloads.h"
#include "platform/linux/PosixOfflineFiles.h"
#include "platform/linux/SoupHttpFetcher.h"

using namespace velmora;

// Exits with 2 for wrong usage and 1 for a failed download; on success it prints the byte count
// and the seconds elapsed.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL FOLDER\n", argv[0]);
        return 2;
    }
    platform::PosixOfflineFiles files;
    platform::SoupHttpFetcher http("velmora-bench");
    std::mutex mutex;
    std::condition_variable changed;
    std::string state, error;
    std::uint64_t bytes = 0;
    // The status callback copies state, error and byte count under the mutex and wakes the waiting
    // main thread; minFreeBytes is passed as zero.
    OfflineDownloads downloads(files, http, {.root = argv[2], .minFreeBytes = 0}, [&](const nlohmann::json& s) {
        std::lock_guard lock(mutex);
        state = s.value("state", "");
        error = s.value("error", "");
        bytes = s.value("bytes", std::uint64_t{0});
        changed.notify_all();
    });
    // Timing starts before start(), so setup inside the download is counted.
    const auto start = std::chrono::steady_clock::now();
    if (auto ok = downloads.start("t0-e0-r0", argv[1], nlohmann::json::object()); !ok) {
        std::fprintf(stderr, "%s\n", ok.error().c_str());
        return 1;
    }
    std::unique_lock lock(mutex);
    // Waits until the download reaches "done" or "failed"; only those two states end the wait.
    changed.wait(lock, [&] { return state == "done" || state == "failed"; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (state == "failed") {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The byte count printed is the last one the status callback reported.
    std::printf("%llu %.4f\n", static_cast<unsigned long long>(bytes), seconds);
    return 0;
}
