// When a task counts as stalled.
#include <gtest/gtest.h>

#include "base/task_progress.h"

namespace {

using duz::TaskProgress;
using namespace std::chrono_literals;

// Is a task stalled only while busy past its step's bound, and never while idle?
TEST(TaskProgress, StalledOnlyPastTheStepBound) {
    TaskProgress p("Polling task");
    const auto now = TaskProgress::Clock::now();
    EXPECT_FALSE(p.check(now + 24h).stalled) << "idle from the start";
    p.step("meter readings", 30s);
    EXPECT_FALSE(p.check(now + 1s).stalled);
    const auto late = p.check(now + 24h);
    EXPECT_TRUE(late.stalled);
    EXPECT_EQ(late.step, "meter readings");
    EXPECT_GE(late.running, 23h);
    p.step("publishing", 10s);  // the next step starts a new bound
    EXPECT_FALSE(p.check(TaskProgress::Clock::now() + 5s).stalled);
    p.idle();
    EXPECT_FALSE(p.check(now + 24h).stalled);
}

}  // namespace
