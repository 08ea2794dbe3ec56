#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Dispatch.h"

namespace velmora {

// Command work that may block (disk, keyring, the Discord pipe), done on worker
// threads so the main thread never waits for it. Jobs given the same queue name
// run one after another in the order they were given; their answers are handed
// to `toMain` in that order, which delivers them on the main thread.
class BackgroundWork {
public:
    using Post = std::function<void(std::function<void()>)>;
    using Job = std::function<Outcome()>;

    explicit BackgroundWork(Post toMain, unsigned workers = 2);
    // Runs every job still queued (a write the page asked for is not dropped at exit).
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    void run(const std::string& queue, Job job, Reply reply);

private:
    struct Task {
        Job job;
        Reply reply;
    };
    void work();

    Post toMain_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, std::deque<Task>> waiting_;  // per queue, in order
    std::set<std::string> running_;                     // queues with a job under way
    std::deque<std::string> ready_;                     // queues whose next job may start
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velmora
