/*
 * Walks CloseGrace through closing a window. With a page present, the first close request asks the
 * page and holds, and later requests wait. The first of finished() or giveUp() then lets the next
 * request close at once. finished() returns true only while a wait is pending, so of the page's
 * answer and the time limit, only one releases the close.
 */
#include <gtest/gtest.h>

#include "core/CloseGrace.h"

using velmora::CloseGrace;
using Step = CloseGrace::Step;

TEST(CloseGrace, TheFirstCloseAsksThePageAndHoldsUntilItIsDone) {
    CloseGrace g;
    EXPECT_EQ(g.requested(true), Step::AskPage);
    EXPECT_TRUE(g.waiting());
    // More closes while the page finishes are held too.
    EXPECT_EQ(g.requested(true), Step::Wait);
    EXPECT_TRUE(g.finished());
    EXPECT_FALSE(g.waiting());
    // The close that follows goes through.
    EXPECT_EQ(g.requested(true), Step::CloseNow);
}

TEST(CloseGrace, OnlyTheFirstOfTheAnswerAndTheLimitReleasesTheClose) {
    CloseGrace g;
    ASSERT_EQ(g.requested(true), Step::AskPage);
    EXPECT_TRUE(g.finished());   // the page answered
    EXPECT_FALSE(g.finished());  // the limit passes later: nothing more to do
}

TEST(CloseGrace, WithoutThePageTheWindowClosesAtOnce) {
    CloseGrace g;
    EXPECT_EQ(g.requested(false), Step::CloseNow);
    EXPECT_FALSE(g.finished());
    EXPECT_EQ(g.requested(true), Step::CloseNow);
}

TEST(CloseGrace, APageThatCannotAnswerHoldsNothing) {
    CloseGrace g;
    ASSERT_EQ(g.requested(true), Step::AskPage);
    g.giveUp();
    EXPECT_FALSE(g.waiting());
    EXPECT_EQ(g.requested(true), Step::CloseNow);
}

TEST(CloseGrace, AnAnswerNobodyAskedForReleasesNothing) {
    CloseGrace g;
    EXPECT_FALSE(g.finished());
    EXPECT_EQ(g.requested(true), Step::AskPage);
}

TEST(CloseGrace, TheLimitStaysUnderASecond) {
    // A page that never answers may delay closing by less than a second.
    EXPECT_LT(CloseGrace::kLimit, std::chrono::milliseconds(1000));
}
