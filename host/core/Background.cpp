/*
 * Runs blocking jobs on a small thread pool while keeping jobs that share a queue name serial and
 * in order. `waiting_` holds each queue's pending tasks, and `running_` marks queues with a job in
 * flight. `ready_` lists queues whose next job may start. A queue is put in `ready_` only when it
 * is not running, so at most one job per queue runs at once. Each answer is posted through
 * `toMain_` before that queue's next job can start.
 */
#include "core/Background.h"

namespace velmora {

BackgroundWork::BackgroundWork(Post toMain, unsigned workers) : toMain_(std::move(toMain)) {
    // A worker count of 0 still starts one thread.
    for (unsigned i = 0; i < (workers ? workers : 1); ++i) threads_.emplace_back([this] { work(); });
}

BackgroundWork::~BackgroundWork() {
    {
        // Workers only exit when `ready_` is empty, so jobs queued before destruction still run
        // before the joins return.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void BackgroundWork::run(const std::string& queue, Job job, Reply reply) {
    {
        std::lock_guard lock(mutex_);
        auto& tasks = waiting_[queue];
        tasks.push_back({std::move(job), std::move(reply)});
        // A queue goes into `ready_` only when its first task arrives while it is idle. A busy
        // queue is re-listed by the worker that finishes its current job.
        if (tasks.size() == 1 && !running_.contains(queue)) ready_.push_back(queue);
    }
    wake_.notify_one();
}

void BackgroundWork::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
        if (ready_.empty()) return;  // stopping, and nothing is left to start
        std::string queue = std::move(ready_.front());
        ready_.pop_front();
        auto& tasks = waiting_[queue];
        Task task = std::move(tasks.front());
        tasks.pop_front();
        running_.insert(queue);
        // The lock is released while the job runs, so other queues' jobs and new `run` calls are
        // not held up.
        lock.unlock();

        Outcome outcome;
        try {
            outcome = task.job();
        } catch (const std::exception&) {
            outcome = Outcome::failure("Внутренняя ошибка команды");
        }
        // Handed over before the next job of this queue starts: answers keep their order.
        toMain_([reply = std::move(task.reply), outcome = std::move(outcome)]() mutable { reply(std::move(outcome)); });

        lock.lock();
        running_.erase(queue);
        // A drained queue's entry is erased so the map does not keep empty deques. A queue with
        // more work goes to the back of `ready_`, which lets other queues take turns.
        if (auto it = waiting_.find(queue); it->second.empty()) {
            waiting_.erase(it);
        } else {
            ready_.push_back(queue);
            wake_.notify_one();
        }
    }
}

}  // namespace velmora
