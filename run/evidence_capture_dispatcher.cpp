/*
 * Hands queued capture jobs to a launcher from one dispatcher thread and lets other threads wait
 * for a job or for the dispatcher to end. submit and close only append to a queue under the mutex;
 * serve takes entries in order and launches them. Closing has two stages: closing stops new jobs,
 * and closed follows once serve has reached the marker, so jobs queued earlier are still launched.
 * The shared state is reference-counted between the dispatcher object and its thread.
 */
#include "run/evidence_capture_dispatcher.h"

#include "core/named_thread.h"

#include <stdexcept>
#include <variant>

namespace tallywick::run {

ThreadLauncher default_thread_launcher()
{
    return [](std::string const& name, std::function<void()> body) {
        // Detached: a capture that outlives its bound finishes on its own.
        core::start_named_thread(name, std::move(body)).detach();
    };
}

void CaptureJobState::add_failure(std::exception_ptr failure)
{
    std::lock_guard guard(mutex);
    failures.push_back(std::move(failure));
}

void CaptureJobState::add_promotion(bool promoted)
{
    std::lock_guard guard(mutex);
    promotions.push_back(promoted);
}

// Failures and promotions must be added before this call, since a waiter may read them as soon as
// it wakes.
void CaptureJobState::raise_done()
{
    {
        std::lock_guard guard(mutex);
        done = true;
    }
    cv.notify_all();
}

// The predicate covers a job that finished before the wait began. False means only that time ran
// out; the worker may still add results later.
bool CaptureJobState::wait_done(std::chrono::duration<double> limit)
{
    std::unique_lock guard(mutex);
    return cv.wait_for(guard, limit, [this] { return done; });
}

struct EvidenceCaptureDispatcher::Shared {
    ThreadLauncher launcher;
    std::mutex mutex;
    std::condition_variable cv;
    // An empty optional is the close marker.
    std::deque<std::optional<CaptureJob>> queue;
    bool closing { false };
    bool closed { false };
    std::exception_ptr start_failure;

    void serve()
    {
        for (;;) {
            std::optional<CaptureJob> job;
            {
                std::unique_lock guard(mutex);
                cv.wait(guard, [this] { return !queue.empty(); });
                job = std::move(queue.front());
                queue.pop_front();
            }
            if (!job)
                break;
            // Launched outside the lock, so submit is not held up while a thread starts. Only the
            // target is passed on: after a successful launch, raising done is left to it.
            try {
                launcher("EvidenceCapture-Worker", job->target);
            } catch (...) {
                // Thread boundary: a capture that cannot start is recorded as its failure.
                if (job->state) {
                    // Recorded before done is raised, so the waiter finds the reason. The
                    // exception stays inside the loop and later jobs still run.
                    job->state->add_failure(std::current_exception());
                    job->state->raise_done();
                }
            }
        }
        mark_closed();
    }

    void mark_closed()
    {
        {
            std::lock_guard guard(mutex);
            closed = true;
        }
        cv.notify_all();
    }
};

EvidenceCaptureDispatcher::EvidenceCaptureDispatcher(ThreadLauncher launcher)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->launcher = launcher ? std::move(launcher) : default_thread_launcher();
    try {
        m_thread = core::start_named_thread("EvidenceCaptureDispatcher", [shared = m_shared] { shared->serve(); },
            [shared = m_shared](std::exception_ptr) { shared->mark_closed(); });
    } catch (...) {
        // Thread boundary: a dispatcher that cannot start is closed and says why.
        std::lock_guard guard(m_shared->mutex);
        // With both flags set, close queues no marker and wait_closed returns at once.
        m_shared->start_failure = std::current_exception();
        m_shared->closing = true;
        m_shared->closed = true;
    }
}

EvidenceCaptureDispatcher::~EvidenceCaptureDispatcher()
{
    // Must precede the join: without the marker, serve would wait on an empty queue forever.
    close();
    if (m_thread.joinable())
        m_thread.join();
}

void EvidenceCaptureDispatcher::submit(CaptureJob job)
{
    {
        std::lock_guard guard(m_shared->mutex);
        // Tested first because a failed start also sets closing, which would hide the real cause.
        if (m_shared->start_failure)
            std::rethrow_exception(m_shared->start_failure);
        if (m_shared->closing || m_shared->closed)
            throw EvidenceCaptureError("evidence_capture_dispatcher_closed");
        m_shared->queue.emplace_back(std::move(job));
    }
    // The same condition variable serves wait_closed, so waking just one thread could miss the
    // dispatcher.
    m_shared->cv.notify_all();
}

void EvidenceCaptureDispatcher::close()
{
    {
        std::lock_guard guard(m_shared->mutex);
        if (m_shared->closing)
            return;
        m_shared->closing = true;
        // Queued under the lock that sets closing, so no job can land behind the marker.
        m_shared->queue.emplace_back(std::nullopt);
    }
    m_shared->cv.notify_all();
}

bool EvidenceCaptureDispatcher::wait_closed(std::optional<std::chrono::duration<double>> limit)
{
    std::unique_lock guard(m_shared->mutex);
    auto is_closed = [this] { return m_shared->closed; };
    if (!limit) {
        // Without a limit this blocks until close has been called and the queue is worked off; it
        // does not close anything itself.
        m_shared->cv.wait(guard, is_closed);
        return true;
    }
    return m_shared->cv.wait_for(guard, *limit, is_closed);
}

bool EvidenceCaptureDispatcher::is_closed() const
{
    std::lock_guard guard(m_shared->mutex);
    return m_shared->closed;
}

}
