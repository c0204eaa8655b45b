#pragma once

#include "core/json.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tallywick::run {
class RunStateStore;
class StageReporter;
}

namespace tallywick::app {

// The run state store of the session, the reporter of its current run, and the
// run-state monitoring events: every change of the store's `run_state` is queued by
// the store's state sink (under the store's lock, copies only) and written in order
// by `drain`, outside it. The flush points of a run (polls, a pending stop after the
// scan, the pipeline's close, the coordinator's state flush) are calls of `drain`.
class RunStateEvents {
public:
    // Writes one run-state event (the diagnostics' monitoring file).
    using EventWriter = std::function<void(std::string_view from_state, std::string_view to_state,
        core::Json const& state, core::Json const& counts)>;
    // The purchaser company of the active run, for the stages' reporter.
    using CompanySource = std::function<std::string()>;

    RunStateEvents(EventWriter writer, CompanySource company);
    RunStateEvents(RunStateEvents const&) = delete;
    RunStateEvents& operator=(RunStateEvents const&) = delete;

    std::shared_ptr<run::RunStateStore> store() const;
    // The reporter of the current (or last) run; before the first run, one over the
    // initial store.
    std::shared_ptr<run::StageReporter> reporter() const;

    // Resets the store for the run ("正在准备运行...", "running", 5) and gives the run
    // a fresh reporter (audit counts 0, no range texts). When the reset fails, a new
    // store takes the old one's place, is reset once more (its failure ignored), and
    // AdmissionStepFailed "run state initialization failed" is thrown.
    void begin_run(std::string const& run_id);

    // Writes the queued run-state events.
    void drain();

    core::Json snapshot() const;
    // {run_state, progress, status_text} for the diagnostics' records.
    core::Json working_state() const;
    // emails, archived (= invoices), errors, manual_check, retention, raw_invoices.
    core::Json snapshot_counts() const;
    // The progress poll's answer: the store's frontend snapshot with the build
    // identity and the current run's range texts.
    core::Json frontend_snapshot(core::Json const& build_identity) const;

private:
    struct Change {
        std::string from;
        std::string to;
        core::Json state;
        core::Json counts;
    };

    std::shared_ptr<run::RunStateStore> make_store();
    std::shared_ptr<run::StageReporter> make_reporter(std::shared_ptr<run::RunStateStore> store);
    void install(std::shared_ptr<run::RunStateStore> store, std::shared_ptr<run::StageReporter> reporter);
    core::Json counts_from(core::Json const& stats) const;
    void on_state(core::Json const& state);

    EventWriter m_writer;
    CompanySource m_company;

    mutable std::mutex m_current_mutex; // leaf lock: store and reporter pointers
    std::shared_ptr<run::RunStateStore> m_store;
    std::shared_ptr<run::StageReporter> m_reporter;

    std::mutex m_queue_mutex;
    std::deque<Change> m_queue;
    std::string m_last_run_state; // the text of the last state queued
    std::mutex m_drain_mutex;
};

}
