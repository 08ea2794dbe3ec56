#include <gtest/gtest.h>

#include "core/HangWatch.h"

using velmora::HangWatch;
using Step = HangWatch::Step;
using namespace std::chrono_literals;

TEST(HangWatch, APageThatAnswersIsAskedAgainAndNeverEnded) {
    HangWatch w;
    HangWatch::Clock::time_point t{};
    for (int i = 0; i < 10; i++, t += HangWatch::kInterval) {
        ASSERT_EQ(w.tick(t), Step::Ask);
        w.answered(w.ticket());
    }
}

TEST(HangWatch, AQuestionOpenForTheGraceEndsTheProcessOnce) {
    HangWatch w;
    HangWatch::Clock::time_point t{};
    ASSERT_EQ(w.tick(t), Step::Ask);
    const unsigned asked = w.ticket();
    EXPECT_EQ(w.tick(t + 5s), Step::Nothing);
    EXPECT_EQ(w.tick(t + HangWatch::kGrace - 1ms), Step::Nothing);
    EXPECT_EQ(w.tick(t + HangWatch::kGrace), Step::End);
    // The answer of the ended process comes late: it is not the new one's.
    w.answered(asked);
    ASSERT_EQ(w.tick(t + 20s), Step::Ask);
    EXPECT_EQ(w.tick(t + 25s), Step::Nothing);
}

TEST(HangWatch, OnlyTheAnswerToTheOpenQuestionCloses) {
    struct Case {
        const char* name;
        bool answerOld;   // the answer to a question from before a reset
        bool answerOpen;  // the answer to the open question
        Step after;       // at the grace
    };
    for (const Case& c : {Case{"no answer", false, false, Step::End},
                          Case{"an old answer only", true, false, Step::End},
                          Case{"the open one answered", false, true, Step::Ask}}) {
        SCOPED_TRACE(c.name);
        HangWatch w;
        HangWatch::Clock::time_point t{};
        ASSERT_EQ(w.tick(t), Step::Ask);
        const unsigned old = w.ticket();
        w.reset();  // a new page process
        ASSERT_EQ(w.tick(t + 1s), Step::Ask);
        if (c.answerOld) w.answered(old);
        if (c.answerOpen) w.answered(w.ticket());
        EXPECT_EQ(w.tick(t + 1s + HangWatch::kGrace), c.after);
    }
}
