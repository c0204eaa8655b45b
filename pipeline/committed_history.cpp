#include "pipeline/committed_history.h"

#include "core/failure.h"
#include "core/unicode.h"

#include <chrono>
#include <ctime>

namespace tallywick::pipeline {

namespace {

std::string local_time_text()
{
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

}

WorkingHistory::WorkingHistory(std::set<std::string> committed)
{
    for (auto& key : committed) {
        if (!key.empty())
            m_keys.insert(std::move(key));
    }
}

bool WorkingHistory::contains(std::string_view key) const
{
    return !key.empty() && m_keys.find(key) != m_keys.end();
}

void WorkingHistory::add(std::string key)
{
    if (!key.empty())
        m_keys.insert(std::move(key));
}

void WorkingHistory::remove(std::string_view key)
{
    auto it = m_keys.find(key);
    if (it != m_keys.end())
        m_keys.erase(it);
}

std::vector<std::string> WorkingHistory::keys() const
{
    return { m_keys.begin(), m_keys.end() };
}

std::string_view output_run_status_text(OutputRunStatus status)
{
    switch (status) {
    case OutputRunStatus::Running:
        return "running";
    case OutputRunStatus::Failed:
        return "failed";
    case OutputRunStatus::Completed:
        return "completed";
    }
    return "running";
}

std::vector<std::string> normalize_history_keys(std::vector<std::string> const& keys)
{
    std::set<std::string> unique;
    for (auto const& key : keys) {
        std::string stripped = core::python_strip(key);
        if (!stripped.empty())
            unique.insert(std::move(stripped));
    }
    return { unique.begin(), unique.end() };
}

std::set<std::string> InMemoryCommittedHistory::load_committed_history()
{
    if (!m_state || m_state->status != OutputRunStatus::Completed)
        return {};
    return { m_keys.begin(), m_keys.end() };
}

std::optional<OutputRunState> InMemoryCommittedHistory::load_run_state()
{
    return m_state;
}

OutputRunState InMemoryCommittedHistory::mark(OutputRunState state)
{
    state.updated_at = local_time_text();
    m_state = state;
    return state;
}

OutputRunState InMemoryCommittedHistory::mark_running(OutputRunInfo const& run)
{
    return mark(OutputRunState { .status = OutputRunStatus::Running, .run = run });
}

OutputRunState InMemoryCommittedHistory::mark_failed(OutputRunInfo const& run, std::string_view failure_reason)
{
    return mark(OutputRunState {
        .status = OutputRunStatus::Failed, .run = run, .failure_reason = std::string(failure_reason) });
}

OutputRunState InMemoryCommittedHistory::commit(OutputRunInfo const& run, std::vector<std::string> const& history_keys,
    core::Json const& business_records)
{
    if (!business_records.is_object())
        throw core::InvalidArgument("business records must be a mapping");
    m_keys = normalize_history_keys(history_keys);
    m_business_records = business_records;
    return mark(OutputRunState {
        .status = OutputRunStatus::Completed,
        .run = run,
        .history_count = static_cast<std::int64_t>(m_keys.size()),
        .business_record_count = static_cast<std::int64_t>(m_business_records.size()),
    });
}

core::Json InMemoryCommittedHistory::load_business_records()
{
    return m_business_records;
}

}
