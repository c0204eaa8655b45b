/*
 * Holds the current store and reporter, and turns changes of run_state into queued transitions
 * that a writer receives in order. The store's state callback, on_state, only queues; drain,
 * reached through the store's other callback and the reporter's flush hook, delivers. Separate
 * mutexes guard the current pair, the queue and the delivery. begin_run resets the store for a new
 * run and replaces the pair when that fails.
 */
#include "app/run_state_events.h"

#include "app/log_styles.h"
#include "app/run_admission.h"
#include "core/failure.h"
#include "run/run_state_store.h"
#include "run/stage_reporter.h"

namespace tallywick::app {

namespace {

constexpr std::string_view PREPARING_STATUS = "正在准备运行...";

}

// The last known state starts as idle, so a first report of idle queues no transition.
RunStateEvents::RunStateEvents(EventWriter writer, CompanySource company)
    : m_writer(std::move(writer))
    , m_company(std::move(company))
    , m_last_run_state(run::store_run_state_text(run::StoreRunState::Idle))
{
    auto store = make_store();
    install(store, make_reporter(store));
}

// Both callbacks capture this object, so it must outlive any use of the stores it makes, including
// those handed out by store().
std::shared_ptr<run::RunStateStore> RunStateEvents::make_store()
{
    return std::make_shared<run::RunStateStore>([this](core::Json const&) { drain(); },
        [this](core::Json const& state) { on_state(state); }, std::string(DEFAULT_LOG_COLOR));
}

std::shared_ptr<run::StageReporter> RunStateEvents::make_reporter(std::shared_ptr<run::RunStateStore> store)
{
    run::StageReporter::Hooks hooks;
    hooks.flush = [this] { drain(); };
    hooks.active_company = m_company;
    hooks.quota_style = QUOTA_LOG;
    return std::make_shared<run::StageReporter>(std::move(store), std::move(hooks));
}

// Swaps both pointers under one lock. A replaced store or reporter lives on while a caller still
// holds its pointer.
void RunStateEvents::install(std::shared_ptr<run::RunStateStore> store, std::shared_ptr<run::StageReporter> reporter)
{
    std::lock_guard lock(m_current_mutex);
    m_store = std::move(store);
    m_reporter = std::move(reporter);
}

std::shared_ptr<run::RunStateStore> RunStateEvents::store() const
{
    std::lock_guard lock(m_current_mutex);
    return m_store;
}

std::shared_ptr<run::StageReporter> RunStateEvents::reporter() const
{
    std::lock_guard lock(m_current_mutex);
    return m_reporter;
}

void RunStateEvents::begin_run(std::string const& run_id)
{
    auto current = store();
    try {
        // On success the store is kept, but a new reporter is made so that nothing held in the old
        // one carries over into this run.
        current->reset(run_id, PREPARING_STATUS, run::StoreRunState::Running, 5);
        install(current, make_reporter(current));
        return;
    } catch (std::exception const&) {
        // Replaced below.
    }
    // Installed before its reset, so that a transition reported during the reset takes its counts
    // from the new reporter.
    auto fresh = make_store();
    install(fresh, make_reporter(fresh));
    try {
        fresh->reset(run_id, PREPARING_STATUS, run::StoreRunState::Running, 5);
    } catch (std::exception const&) {
        // The admission fails either way, with the text below.
    }
    // Reached even when the second reset succeeds: this run is refused, while the replacement pair
    // stays installed for the next attempt.
    throw AdmissionStepFailed("run state initialization failed");
}

// Locks m_current_mutex through reporter(), so it must not be called while that mutex is held.
core::Json RunStateEvents::counts_from(core::Json const& stats) const
{
    run::AuditCounts audit = reporter()->audit_counts();
    core::Json counts = core::Json::object();
    counts["emails"] = run::statistic_value(stats, "emails");
    counts["archived"] = run::statistic_value(stats, "invoices");
    counts["errors"] = run::statistic_value(stats, "errors");
    counts["manual_check"] = audit.manual_check;
    counts["retention"] = audit.retention;
    counts["raw_invoices"] = audit.raw_invoices;
    return counts;
}

// The state sink: runs under the store's lock, so it copies and queues only.
void RunStateEvents::on_state(core::Json const& state)
{
    std::string to = state.value("run_state", "");
    std::lock_guard lock(m_queue_mutex);
    // Updates of progress or text within the same run_state queue nothing.
    if (to == m_last_run_state)
        return;
    core::Json subset = core::Json::object();
    subset["progress"] = state.value("progress", 0);
    subset["status_text"] = state.value("status_text", "");
    subset["last_error"] = state.value("last_error", "");
    m_queue.push_back({ m_last_run_state, to, std::move(subset), counts_from(state.value("stats", core::Json::object())) });
    m_last_run_state = to;
}

void RunStateEvents::drain()
{
    // Held for the whole loop so that concurrent drains cannot reorder transitions. The queue lock
    // is released before the writer runs, so on_state can add entries meanwhile, and the loop
    // picks them up.
    std::lock_guard drain(m_drain_mutex);
    for (;;) {
        Change change;
        {
            std::lock_guard lock(m_queue_mutex);
            if (m_queue.empty())
                return;
            change = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Without a writer the changes are still taken off, so the queue does not grow.
        if (m_writer)
            m_writer(change.from, change.to, change.state, change.counts);
    }
}

core::Json RunStateEvents::snapshot() const
{
    return store()->snapshot();
}

core::Json RunStateEvents::working_state() const
{
    auto state = snapshot();
    core::Json out = core::Json::object();
    out["run_state"] = state.value("run_state", "");
    out["progress"] = state.value("progress", 0);
    out["status_text"] = state.value("status_text", "");
    return out;
}

core::Json RunStateEvents::snapshot_counts() const
{
    return counts_from(snapshot().value("stats", core::Json::object()));
}

core::Json RunStateEvents::frontend_snapshot(core::Json const& build_identity) const
{
    // One reporter pointer serves both date ranges, so they come from the same reporter even if
    // begin_run installs another meanwhile.
    auto current = reporter();
    return store()->frontend_snapshot(build_identity, current->raw_date_range(), current->imap_query_range());
}

}
