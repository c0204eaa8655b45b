/*
 * Keeps the memory of which documents an output folder has already handled. WorkingHistory is the
 * set that grows during a run, and committable_history_keys() takes out what should be retried. In
 * InMemoryCommittedHistory, record_filed() puts each filed document in a separate mapping; loading
 * the history or the business records merges that mapping into the answer, and commit() folds it
 * into the stored data and empties it.
 */
#include "pipeline/committed_history.h"

#include "core/failure.h"
#include "core/unicode.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace tallywick::pipeline {

std::string output_state_time_text()
{
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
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
    // Erased through an iterator because set::erase by string_view needs C++23; an unknown key is
    // ignored.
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

// The set does both the sorting and the removal of duplicates: {" b", "a", "", "a"} becomes {"a",
// "b"}. Stripping comes before the empty test, so a key made only of blanks is dropped too.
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

bool is_retried_next_run(std::string_view reason_code)
{
    return std::find(std::begin(RETRY_NEXT_RUN_REASON_CODES), std::end(RETRY_NEXT_RUN_REASON_CODES), reason_code)
        != std::end(RETRY_NEXT_RUN_REASON_CODES);
}

// The order of the working keys is kept. If they are a, b, ka and kb, and the document with id b
// and key kb ended in URL_PAGE_TIMEOUT, the result is a and ka.
std::vector<std::string> committable_history_keys(std::vector<std::string> const& working_keys,
    std::vector<ExtractionOutcome> const& final_outcomes)
{
    std::set<std::string, std::less<>> held_back;
    for (auto const& outcome : final_outcomes) {
        if (!is_retried_next_run(outcome.reason_code()))
            continue;
        // Both must be held back, because the preflight's history check stops a candidate on
        // either one.
        held_back.insert(outcome.candidate().identity().document_id);
        held_back.insert(outcome.candidate().compatibility_history_key());
    }
    std::vector<std::string> keys;
    for (auto const& key : working_keys) {
        if (!held_back.contains(key))
            keys.push_back(key);
    }
    return keys;
}

// A record given without a business key is replaced by null, which add_filed_business_records()
// then passes over.
core::Json filed_document_entry(OutputRunInfo const& run, FiledDocument const& filed)
{
    core::Json entry {
        { "document_id", filed.document_id },
        { "history_keys", normalize_history_keys(filed.history_keys) },
        { "business_key", filed.business_key },
        { "business_record", filed.business_key.empty() ? core::Json() : filed.business_record },
        { "run_id", run.run_id },
        { "filed_at", output_state_time_text() },
    };
    return entry;
}

// Appends without removing duplicates; both callers here run normalize_history_keys() on the
// result. An entry without a usable history_keys list still contributes its document id.
void add_filed_history_keys(std::vector<std::string>& keys, core::Json const& filed)
{
    if (!filed.is_object())
        return;
    for (auto const& [document_id, entry] : filed.items()) {
        keys.push_back(document_id);
        core::Json const* listed = core::json_member(entry, "history_keys");
        if (listed == nullptr || !listed->is_array())
            continue;
        for (auto const& key : *listed) {
            if (key.is_string())
                keys.push_back(key.get<std::string>());
        }
    }
}

void add_filed_business_records(core::Json& records, core::Json const& filed)
{
    if (!records.is_object())
        records = core::Json::object();
    if (!filed.is_object())
        return;
    for (auto const& [document_id, entry] : filed.items()) {
        std::string key = core::json_string(entry, "business_key");
        core::Json const* record = core::json_member(entry, "business_record");
        // A record already present wins, so a filed document only fills gaps.
        if (!key.empty() && record != nullptr && record->is_object() && !records.contains(key))
            records[key] = *record;
    }
}

// With records {k: 1} and extra {k: 2, m: 3}, replace gives {k: 2, m: 3}; otherwise k stays 1 and
// m is added.
void merge_business_records(core::Json& records, core::Json const& extra, bool replace)
{
    if (!records.is_object())
        records = core::Json::object();
    if (!extra.is_object())
        return;
    for (auto const& [key, record] : extra.items()) {
        if (replace || !records.contains(key))
            records[key] = record;
    }
}

std::set<std::string> InMemoryCommittedHistory::load_committed_history()
{
    std::vector<std::string> keys = m_keys;
    add_filed_history_keys(keys, m_filed);
    auto normalized = normalize_history_keys(keys);
    return { normalized.begin(), normalized.end() };
}

std::optional<OutputRunState> InMemoryCommittedHistory::load_run_state()
{
    return m_state;
}

// Replaces the whole state, so a failure reason or counts from an earlier run do not linger.
OutputRunState InMemoryCommittedHistory::mark(OutputRunState state)
{
    state.updated_at = output_state_time_text();
    m_state = state;
    return state;
}

OutputRunState InMemoryCommittedHistory::mark_running(OutputRunInfo const& run)
{
    return mark(OutputRunState { .status = OutputRunStatus::Running, .run = run });
}

// m_filed is left alone, so documents filed by the failed run are still answered by the next load.
OutputRunState InMemoryCommittedHistory::mark_failed(OutputRunInfo const& run, std::string_view failure_reason)
{
    return mark(OutputRunState {
        .status = OutputRunStatus::Failed, .run = run, .failure_reason = std::string(failure_reason) });
}

OutputRunState InMemoryCommittedHistory::commit(OutputRunInfo const& run, std::vector<std::string> const& history_keys,
    core::Json const& business_records)
{
    // Tested before anything is changed, so a rejected commit leaves the store as it was.
    if (!business_records.is_object())
        throw core::InvalidArgument("business records must be a mapping");
    std::vector<std::string> keys = m_keys;
    keys.insert(keys.end(), history_keys.begin(), history_keys.end());
    add_filed_history_keys(keys, m_filed);
    add_filed_business_records(m_business_records, m_filed);
    // For the same business key, the given record beats the stored one, which beats the filed one.
    merge_business_records(m_business_records, business_records, true);
    m_keys = normalize_history_keys(keys);
    // Emptied only after its keys and records have been merged above; clearing it sooner would
    // lose them.
    m_filed = core::Json::object();
    // The counts are totals of the store after merging. With key a stored, b given and document c
    // filed under key kc, history_count is 4.
    return mark(OutputRunState {
        .status = OutputRunStatus::Completed,
        .run = run,
        .history_count = static_cast<std::int64_t>(m_keys.size()),
        .business_record_count = static_cast<std::int64_t>(m_business_records.size()),
    });
}

core::Json InMemoryCommittedHistory::load_business_records()
{
    core::Json records = m_business_records;
    add_filed_business_records(records, m_filed);
    return records;
}

void InMemoryCommittedHistory::record_filed(OutputRunInfo const& run, FiledDocument const& filed)
{
    // The id is the mapping's key, so filing the same id again replaces its entry.
    if (filed.document_id.empty())
        throw core::InvalidArgument("a filed document needs its document id");
    m_filed[filed.document_id] = filed_document_entry(run, filed);
}

}
