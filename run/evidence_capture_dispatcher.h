#pragma once

#include "core/failure.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallywick::run {

// Evidence capture cannot go on: no writer or dispatcher where evidence is required,
// a closed dispatcher, a capture that was not promoted. The text names which.
class EvidenceCaptureError : public core::Failure {
public:
    explicit EvidenceCaptureError(std::string text)
        : core::Failure("EvidenceCaptureError", "", "", std::move(text))
    {
    }
};

// Starts `body` on a fresh background thread called `name` and returns at once; the
// thread is never waited on. Throws when no thread can be started.
using ThreadLauncher = std::function<void(std::string const& name, std::function<void()> body)>;

// The default launcher: a named, detached thread whose body runs inside a guard.
ThreadLauncher default_thread_launcher();

// Shared between the finalizer that waits and the capture worker that may outlive it.
struct CaptureJobState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done { false };
    std::vector<std::exception_ptr> failures;
    std::vector<bool> promotions;

    void add_failure(std::exception_ptr failure);
    void add_promotion(bool promoted);
    void raise_done();
    // True when done within the limit.
    bool wait_done(std::chrono::duration<double> limit);
};

struct CaptureJob {
    std::function<void()> target;
    std::shared_ptr<CaptureJobState> state;
};

// A thread named "EvidenceCaptureDispatcher", started at construction, that launches
// each submitted capture on a fresh "EvidenceCapture-Worker" thread, so the finalizer
// only queues a job and never starts a thread itself.
class EvidenceCaptureDispatcher {
public:
    explicit EvidenceCaptureDispatcher(ThreadLauncher launcher = default_thread_launcher());
    // Closes and joins the dispatcher thread (which never waits on a capture).
    ~EvidenceCaptureDispatcher();
    EvidenceCaptureDispatcher(EvidenceCaptureDispatcher const&) = delete;
    EvidenceCaptureDispatcher& operator=(EvidenceCaptureDispatcher const&) = delete;

    // Throws the start failure when the thread never started, else
    // "evidence_capture_dispatcher_closed" once closed.
    void submit(CaptureJob job);
    // Harmless when repeated.
    void close();
    // True when the dispatcher thread has ended (or never started) within the limit.
    bool wait_closed(std::optional<std::chrono::duration<double>> limit = std::nullopt);
    bool is_closed() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::jthread m_thread;
};

}
