#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallywick::core {

// A small pool of named threads for the run's parallel stages. Beyond submitting,
// its callers need two things: to wait until the first of their tasks has finished,
// and to take back tasks that have not started yet (when a quota stop or a stop
// request makes them pointless). Threads are started on demand up to the limit and
// named "{prefix}_{n}". A task that throws never ends its thread: the failure is
// handed back with the finished task.
class ThreadPool {
public:
    using TaskId = std::uint64_t;

    struct Finished {
        TaskId id { 0 };
        std::exception_ptr error; // what the task threw, if anything
    };

    ThreadPool(std::string name_prefix, std::size_t max_threads);
    // Withdraws every task not yet started, waits for the running ones, joins.
    ~ThreadPool();

    ThreadPool(ThreadPool const&) = delete;
    ThreadPool& operator=(ThreadPool const&) = delete;

    // Queues a task; throws std::system_error when no thread can be started for it.
    TaskId submit(std::function<void()> task);

    // True when the task had not started and now never will; false when it is running,
    // has finished, or was never submitted.
    bool withdraw(TaskId id);

    // Blocks until at least one submitted task has finished that was not handed back
    // before, then hands back every such task (in the order they finished). Returns
    // at once with nothing when no task is queued, running or waiting to be handed back.
    std::vector<Finished> wait_for_first_finished();

    // Tasks submitted and not yet handed back by wait_for_first_finished (queued,
    // running or finished); withdrawn tasks are not counted.
    std::size_t outstanding() const;

    std::size_t max_threads() const { return m_max_threads; }
    std::string const& name_prefix() const { return m_name_prefix; }

private:
    struct Queued {
        TaskId id;
        std::function<void()> task;
    };

    void worker_loop();

    std::string m_name_prefix;
    std::size_t m_max_threads { 1 };

    mutable std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::condition_variable m_task_finished;
    std::deque<Queued> m_queue;
    std::vector<Finished> m_finished;
    std::size_t m_running { 0 };
    std::size_t m_idle { 0 };
    TaskId m_next_id { 1 };
    bool m_stopping { false };
    std::vector<std::jthread> m_threads; // last member: joined first on destruction
};

}
