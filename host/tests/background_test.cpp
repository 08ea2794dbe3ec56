/*
 * Runs BackgroundWork with MainQueue in place of the main loop. Jobs run on worker threads, and
 * their answers are posted back and run only while the test drains the queue. Jobs that share a
 * key run one at a time in the order they were given, and a job blocked under one key holds up no
 * other key. A thrown exception becomes a failed outcome with a fixed error text.
 */
#include "core/Background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "TestSupport.h"

using velmora::BackgroundWork;
using velmora::Outcome;

TEST(BackgroundWork, OneQueueRunsInOrderAndAnswersOnTheMainThread) {
    MainQueue main;
    // There are three workers, yet all thirty jobs share one key, so running must never pass 1 and
    // ran needs no lock.
    BackgroundWork work(main.poster(), 3);
    const auto mainThread = std::this_thread::get_id();
    std::atomic<int> running{0};
    std::vector<int> ran, answered;  // ran: touched by one job at a time only
    for (int i = 0; i < 30; ++i) {
        work.run(
            "file:a.json",
            [&, i] {
                EXPECT_EQ(++running, 1);
                EXPECT_NE(std::this_thread::get_id(), mainThread);
                ran.push_back(i);
                // The pause widens the window in which a second job with the same key would
                // overlap the first.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --running;
                return Outcome::success(i);
            },
            [&](Outcome o) {
                EXPECT_EQ(std::this_thread::get_id(), mainThread);
                answered.push_back(o.value.get<int>());
            });
    }
    ASSERT_TRUE(main.runUntil([&] { return answered.size() == 30; }));
    std::vector<int> order(30);
    for (int i = 0; i < 30; ++i) order[i] = i;
    EXPECT_EQ(ran, order);
    EXPECT_EQ(answered, order);
}

TEST(BackgroundWork, AStuckQueueHoldsUpNoOther) {
    MainQueue main;
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::vector<std::string> answered;
    {
        BackgroundWork work(main.poster());
        work.run("file:slow.json", [gate] { gate.wait(); return Outcome::success("slow"); },
                 [&](Outcome o) { answered.push_back(o.value); });
        work.run("file:slow.json", [] { return Outcome::success("after slow"); },
                 [&](Outcome o) { answered.push_back(o.value); });
        work.run("file:quick.json", []() -> Outcome { throw std::runtime_error("boom"); },
                 [&](Outcome o) { answered.push_back(o.error); });
        // The result is saved and the gate released before asserting. An early return would leave
        // the slow job blocked while work's destructor waits for it.
        const bool quickAnswered = main.runUntil([&] { return answered.size() == 1; });
        release.set_value();
        ASSERT_TRUE(quickAnswered);
        EXPECT_EQ(answered[0], "Внутренняя ошибка команды");
        // Closing runs what is still queued before the workers end.
    }
    ASSERT_TRUE(main.runUntil([&] { return answered.size() == 3; }));
    EXPECT_EQ(answered, (std::vector<std::string>{"Внутренняя ошибка команды", "slow", "after slow"}));
}
