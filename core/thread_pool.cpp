#include "core/thread_pool.h"

#include "core/logging.h"
#include "core/named_thread.h"

#include <algorithm>

namespace tallywick::core {

ThreadPool::ThreadPool(std::string name_prefix, std::size_t max_threads)
    : m_name_prefix(std::move(name_prefix))
    , m_max_threads(std::max<std::size_t>(1, max_threads))
{
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_work_ready.notify_all();
    for (auto& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
}

ThreadPool::TaskId ThreadPool::submit(std::function<void()> task)
{
    std::unique_lock lock(m_mutex);
    TaskId id = m_next_id++;
    m_queue.push_back({ id, std::move(task) });
    // A thread is started only when none is idle enough to take the new task.
    if (m_idle < m_queue.size() && m_threads.size() < m_max_threads) {
        std::string name = m_name_prefix + "_" + std::to_string(m_threads.size());
        try {
            m_threads.push_back(start_named_thread(std::move(name), [this] { worker_loop(); },
                [](std::exception_ptr) { log_error("thread pool worker ended by an unexpected failure"); }));
        } catch (...) {
            // Without any thread the task would wait forever: take it back and report.
            if (m_threads.empty()) {
                m_queue.pop_back();
                throw;
            }
        }
    }
    lock.unlock();
    m_work_ready.notify_one();
    return id;
}

bool ThreadPool::withdraw(TaskId id)
{
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_queue.begin(), m_queue.end(), [id](Queued const& q) { return q.id == id; });
    if (it == m_queue.end())
        return false;
    m_queue.erase(it);
    m_task_finished.notify_all(); // a waiter may now have nothing left to wait for
    return true;
}

std::vector<ThreadPool::Finished> ThreadPool::wait_for_first_finished()
{
    std::unique_lock lock(m_mutex);
    m_task_finished.wait(lock, [this] { return !m_finished.empty() || (m_queue.empty() && m_running == 0); });
    std::vector<Finished> out;
    out.swap(m_finished);
    return out;
}

std::size_t ThreadPool::outstanding() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.size() + m_running + m_finished.size();
}

void ThreadPool::worker_loop()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        ++m_idle;
        m_work_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        if (m_queue.empty())
            return; // stopping, nothing left to run
        Queued next = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_running;
        lock.unlock();

        Finished finished { next.id, nullptr };
        try {
            next.task();
        } catch (...) {
            // Every task body is guarded: its failure belongs to whoever submitted it.
            finished.error = std::current_exception();
        }
        next.task = nullptr; // release what the task captured before reporting it done

        lock.lock();
        --m_running;
        m_finished.push_back(std::move(finished));
        m_task_finished.notify_all();
    }
}

}
