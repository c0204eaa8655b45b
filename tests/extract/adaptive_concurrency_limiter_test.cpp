/*
 * Checks the limiter that caps how many callers are active at once and changes that cap with the
 * outcomes reported to it. Callers pair acquire with release, while record_limit and
 * record_success move the cap separately from those slots. Blocked callers run on their own
 * threads, and the tests watch waiting_count and active to know when a thread has really reached
 * the state under test.
 */
#include "extract/adaptive_concurrency_limiter.h"
#include "extract/glm_request_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace tallywick::extract;
using namespace std::chrono_literals;

namespace {

// Polls every millisecond for up to ten seconds, so a broken limiter fails the test instead of
// hanging here. The assertion returns only from this helper; the calling test goes on after a
// timeout.
void wait_for(std::function<bool()> const& condition)
{
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!condition() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(condition());
}

}

TEST(AdaptiveConcurrencyLimiter, AdmitsUpToTheLimitInArrivalOrder)
{
    AdaptiveConcurrencyLimiter limiter(2);
    limiter.acquire();
    limiter.acquire();
    std::mutex order_lock;
    std::vector<int> order;
    // The third caller queues first; the fourth arrives later and must never overtake it.
    std::jthread third([&] {
        limiter.acquire();
        std::lock_guard lock(order_lock);
        order.push_back(3);
    });
    // The fourth thread is not started until the third is in the queue; otherwise the arrival
    // order would be left to the scheduler.
    wait_for([&] { return limiter.waiting_count() == 1; });
    std::jthread fourth([&] {
        limiter.acquire();
        std::lock_guard lock(order_lock);
        order.push_back(4);
    });
    wait_for([&] { return limiter.waiting_count() == 2; });
    limiter.release();
    wait_for([&] { return limiter.active() == 2 && limiter.waiting_count() == 1; });
    {
        std::lock_guard lock(order_lock);
        ASSERT_EQ(order, std::vector<int> { 3 });
    }
    limiter.release();
    third.join();
    fourth.join();
    EXPECT_EQ(order, (std::vector<int> { 3, 4 }));
    // The two first slots were released and the two threads never release theirs, so 4 acquired
    // less 2 released leaves 2.
    EXPECT_EQ(limiter.active(), 2);
}

TEST(AdaptiveConcurrencyLimiter, LimitSignalLowersAtOnceAndSuccessesRestoreStepByStep)
{
    // A ceiling of 3, with two successes needed for each step back up.
    AdaptiveConcurrencyLimiter limiter(3, 2);
    // An ordinary error code or no code at all is not a limit signal: the call returns false and
    // the cap stays. Codes 1302 and 429 do count, and drop it from 3 straight to 1.
    EXPECT_FALSE(limiter.record_limit(500));
    EXPECT_FALSE(limiter.record_limit(std::nullopt));
    EXPECT_EQ(limiter.current_limit(), 3);
    EXPECT_TRUE(limiter.record_limit(1302));
    EXPECT_EQ(limiter.current_limit(), 1);
    limiter.record_success();
    EXPECT_EQ(limiter.current_limit(), 1);
    // A new signal resets the count.
    EXPECT_TRUE(limiter.record_limit(429));
    // The success recorded before the second signal no longer counts, so it takes two new ones to
    // go from 1 to 2 and two more to reach 3.
    limiter.record_success();
    EXPECT_EQ(limiter.current_limit(), 1);
    limiter.record_success();
    EXPECT_EQ(limiter.current_limit(), 2);
    limiter.record_success();
    limiter.record_success();
    EXPECT_EQ(limiter.current_limit(), 3);
    limiter.record_success();
    limiter.record_success();
    EXPECT_EQ(limiter.current_limit(), 3) << "never above the ceiling";
}

TEST(AdaptiveConcurrencyLimiter, LoweredLimitHoldsNewCallersUntilInFlightOnesFinish)
{
    AdaptiveConcurrencyLimiter limiter(2);
    limiter.acquire();
    limiter.acquire();
    // Lowers the cap to 1 while two callers are active. They keep their slots, so the first
    // release leaves one active, still at the cap, and only the second lets the waiter in.
    limiter.record_limit(429);
    std::atomic<bool> admitted { false };
    std::jthread waiter([&] {
        limiter.acquire();
        admitted = true;
    });
    wait_for([&] { return limiter.waiting_count() == 1; });
    limiter.release();
    // Gives a wrongly admitted waiter time to show itself before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(admitted) << "one still active under a limit of 1";
    limiter.release();
    waiter.join();
    EXPECT_TRUE(admitted);
}

TEST(AdaptiveConcurrencyLimiter, CloseFailsWaitersAndLaterCallersAndIgnoresSuccesses)
{
    AdaptiveConcurrencyLimiter limiter(1);
    limiter.acquire();
    std::atomic<bool> failed { false };
    std::jthread waiter([&] {
        // The exception must be caught on this thread, since one that leaves a thread's function
        // ends the whole process.
        try {
            limiter.acquire();
        } catch (LimiterClosedError const&) {
            failed = true;
        }
    });
    wait_for([&] { return limiter.waiting_count() == 1; });
    limiter.close();
    waiter.join();
    EXPECT_TRUE(failed);
    EXPECT_EQ(limiter.waiting_count(), 0);
    EXPECT_THROW(limiter.acquire(), LimiterClosedError);
    limiter.release(); // the holder finishes normally
    limiter.close();   // idempotent
    limiter.record_limit(429);
    limiter.record_success();
    EXPECT_EQ(limiter.current_limit(), 1);
}

TEST(AdaptiveConcurrencyLimiter, RefusesBadArgumentsAndUnbalancedRelease)
{
    EXPECT_THROW(AdaptiveConcurrencyLimiter(0), GlmArgumentValueError);
    EXPECT_THROW(AdaptiveConcurrencyLimiter(2, 0), GlmArgumentValueError);
    AdaptiveConcurrencyLimiter limiter;
    // Caught by hand instead of with EXPECT_THROW so that the message text can be checked too.
    try {
        limiter.release();
        FAIL();
    } catch (tallywick::core::InvalidArgument const& error) {
        EXPECT_EQ(error.text(), "limiter release without acquire");
    }
}
