/*
 * Checks the thread pool's contract: finished tasks are handed back as they complete, only
 * unstarted tasks can be withdrawn, and destruction drops the queue but waits for running work.
 * The tests force the order of events with promises and gates instead of sleeps, so each claim is
 * checked in a known state.
 */
#include "core/named_thread.h"
#include "core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>

using tallywick::core::ThreadPool;

namespace {

// A gate a task waits on until the test opens it.
struct Gate {
    std::promise<void> promise;
    // Initialised from the promise, so the promise must stay declared first. The future is shared
    // so that more than one task may wait on the gate.
    std::shared_future<void> future { promise.get_future().share() };
    // May be called once per gate: setting a promise a second time throws.
    void open() { promise.set_value(); }
    void wait() const { future.wait(); }
};

}

TEST(ThreadPool, WaitsForTheFirstFinishedTaskWhileOthersStillRun)
{
    ThreadPool pool("invoice-extract", 2);
    Gate slow_gate;
    std::atomic<int> running_at_once { 0 }, max_at_once { 0 };
    auto body = [&](bool slow) {
        return [&, slow] {
            int now = ++running_at_once;
            int seen = max_at_once.load();
            // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the
            // loop ends either when this count is stored or when another thread has stored one at
            // least as high.
            while (now > seen && !max_at_once.compare_exchange_weak(seen, now)) { }
            if (slow)
                slow_gate.wait();
            --running_at_once;
        };
    };
    auto slow = pool.submit(body(true));
    auto fast = pool.submit(body(false));
    // The slow task is held at its gate, so the only one that can be finished here is the fast
    // one.
    auto first = pool.wait_for_first_finished();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].id, fast);
    EXPECT_EQ(pool.outstanding(), 1u);
    slow_gate.open();
    auto second = pool.wait_for_first_finished();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].id, slow);
    EXPECT_LE(max_at_once.load(), 2);
    EXPECT_TRUE(pool.wait_for_first_finished().empty()); // nothing left: returns at once
}

TEST(ThreadPool, WithdrawsOnlyTasksThatHaveNotStarted)
{
    ThreadPool pool("invoice-extract", 1);
    Gate gate;
    std::promise<void> started;
    std::atomic<bool> withdrawn_ran { false };
    auto running = pool.submit([&] {
        started.set_value();
        gate.wait();
    });
    // Until the first task reports in, it might still be queued and could be withdrawn. Once it
    // runs, it holds the pool's only thread, so the second task is sure to stay queued.
    started.get_future().wait();
    auto queued = pool.submit([&] { withdrawn_ran = true; });
    EXPECT_FALSE(pool.withdraw(running));
    EXPECT_TRUE(pool.withdraw(queued));
    EXPECT_FALSE(pool.withdraw(queued));
    gate.open();
    auto finished = pool.wait_for_first_finished();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].id, running);
    // A withdrawn task is never reported as finished, so nothing is left to wait for.
    EXPECT_TRUE(pool.wait_for_first_finished().empty());
    EXPECT_FALSE(withdrawn_ran.load());
}

TEST(ThreadPool, NamesItsThreadsAndHandsBackWhatATaskThrew)
{
    std::mutex names_mutex;
    std::set<std::string> names;
    {
        ThreadPool pool("url-recovery", 3);
        std::vector<ThreadPool::TaskId> ids;
        for (int i = 0; i < 6; ++i) {
            ids.push_back(pool.submit([&, i] {
                {
                    std::lock_guard lock(names_mutex);
                    names.insert(tallywick::core::current_thread_name());
                }
                if (i == 4)
                    throw std::runtime_error("task failed");
            }));
        }
        int errors = 0, done = 0;
        // One wait may return several finished tasks, so the loop counts tasks and not calls.
        while (done < 6) {
            for (auto const& finished : pool.wait_for_first_finished()) {
                ++done;
                if (finished.error) {
                    ++errors;
                    EXPECT_EQ(finished.id, ids[4]);
                    EXPECT_THROW(std::rethrow_exception(finished.error), std::runtime_error);
                }
            }
        }
        EXPECT_EQ(errors, 1);
    }
    EXPECT_FALSE(names.empty());
    // There may be fewer names than threads, since one thread can take several of the six tasks.
    EXPECT_LE(names.size(), 3u);
    for (auto const& name : names)
        EXPECT_EQ(name.rfind("url-recovery_", 0), 0u) << name;
}

TEST(ThreadPool, DestructionDropsQueuedTasksAndWaitsForRunningOnes)
{
    // The running task is let go only when the pool drops its queued tasks: the last
    // of them holds the one thing that opens the gate.
    struct OpenOnRelease {
        explicit OpenOnRelease(Gate* g)
            : gate(g)
        {
        }
        // A copy would run the destructor twice and so open the gate twice.
        OpenOnRelease(OpenOnRelease const&) = delete;
        ~OpenOnRelease() { gate->open(); }
        Gate* gate;
    };
    std::atomic<int> ran { 0 };
    Gate gate;
    std::promise<void> started;
    {
        ThreadPool pool("invoice-extract", 1);
        pool.submit([&] {
            started.set_value();
            gate.wait();
            ++ran;
        });
        auto opener = std::make_shared<OpenOnRelease>(&gate);
        for (int i = 0; i < 5; ++i)
            pool.submit([&ran, opener] { ran += 100; });
        // Drops the test's own reference. From here only the queued closures keep the opener
        // alive, so the gate opens when the last of them is destroyed.
        opener.reset();
        // Without this wait the pool could be destroyed before the first task starts, and that
        // task would be dropped with the others.
        started.get_future().wait();
    }
    // Exactly 1 shows that the running task finished before the destructor returned and that no
    // queued task ran, as each would have added 100.
    EXPECT_EQ(ran.load(), 1);
}
