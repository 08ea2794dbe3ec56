#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Result.h"
#include "platform/HttpFetcher.h"
#include "platform/OfflineFiles.h"

namespace velmora {

// Episodes downloaded for watching without a connection. Each lives in a folder
// of its own under the offline folder (see offlineFolderName):
//   task.json   what was asked for: the source address and the page's record
//   plan.json   the files to fetch, made once from the playlist
//   index.m3u8  the playlist with local file names
//   s*, i*, k*  segments, init segments and keys (".part" while being written)
//   paused      present while the user has paused it
//   complete    written last: the download is whole
// At most `parallel` downloads run at a time, each on a thread of its own; the
// calls below block on the disk (and pause/remove on a stopping download), so
// the host makes them from worker threads, never from the main thread.
class OfflineDownloads {
public:
    struct Options {
        std::filesystem::path root;                       // the offline folder
        std::uint64_t minFreeBytes = 500ull << 20;        // stop below this much free space
        unsigned parallel = 2;
        std::chrono::milliseconds progressEvery{250};     // progress events at most this often
    };
    // Called from worker threads with a download's status (see status()).
    using Notify = std::function<void(const nlohmann::json&)>;

    static constexpr const char* kNoSpace = "Недостаточно места на диске";

    OfflineDownloads(platform::OfflineFiles& files, platform::HttpFetcher& http, Options options, Notify notify);
    // Stops the running downloads where they are (they resume at the next start).
    ~OfflineDownloads();
    OfflineDownloads(const OfflineDownloads&) = delete;
    OfflineDownloads& operator=(const OfflineDownloads&) = delete;

    // Reads the folders left by earlier runs; unfinished ones not paused go on.
    void restore();

    // Starts (or continues) the download of `url` into the folder `id`;
    // `meta` is the page's record of it, kept as given.
    Status start(const std::string& id, const std::string& url, const nlohmann::json& meta);
    Status pause(const std::string& id);
    Status resume(const std::string& id);
    // Cancels a download under way or deletes a finished one; nothing stays on disk.
    Status remove(const std::string& id);

    // Every download: {id, state, bytes, share, speed, error, meta}, in the order
    // they were started. state: "queued", "downloading", "paused", "done", "failed".
    nlohmann::json list();
    // Total bytes on disk.
    std::uint64_t usedBytes();

private:
    enum class Stop { None, Pause, Remove, Exit };
    struct Entry {
        std::string id;
        std::string url;
        std::string file;  // what plays: the playlist or the file, once planned
        nlohmann::json meta;
        std::string state = "queued";
        std::string error;
        std::uint64_t bytes = 0;
        double share = 0;
        double speed = 0;
        std::uint64_t order = 0;
        Stop stop = Stop::None;
        std::shared_ptr<platform::HttpSession> session;  // while running
        std::shared_ptr<std::thread> thread;              // while running or until joined
        bool finished = false;                            // the thread has ended
    };

    void pumpLocked();  // starts queued downloads while there is room
    void run(const std::string& id);
    Status download(const std::string& id, platform::HttpSession& session);
    nlohmann::json statusLocked(const Entry& e) const;
    void notifyLocked(const Entry& e);
    void waitFor(std::unique_lock<std::mutex>& lock, const std::string& id);  // the entry's thread has ended
    std::filesystem::path folder(const std::string& id) const { return options_.root / id; }
    Status spaceLeft(const std::filesystem::path& where) const;

    platform::OfflineFiles& files_;
    platform::HttpFetcher& http_;
    Options options_;
    Notify notify_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::map<std::string, Entry> entries_;
    std::uint64_t nextOrder_ = 0;
    bool exiting_ = false;
};

}  // namespace velmora
