/*
 * Passes what the stages report on to the shared run state store, and keeps the quota mark, audit
 * counts and date ranges in its own members. Those members have their own atomics and mutexes, so
 * they still change after the store has become terminal and ignores updates.
 */
#include "run/stage_reporter.h"

#include "core/failure.h"
#include "run/run_state_store.h"

#include <filesystem>

namespace tallywick::run {

StageReporter::StageReporter(std::shared_ptr<RunStateStore> store, Hooks hooks)
    : m_store(std::move(store))
    , m_hooks(std::move(hooks))
{
    // Checked once here because the other methods dereference the store without testing it.
    if (!m_store)
        throw core::InvalidArgument("a stage reporter needs the run state store");
}

void StageReporter::log(LogStyle style, std::string_view message)
{
    m_store->append_log(style.type, message, style.color);
}

void StageReporter::append_log(std::string_view type, std::string_view message, std::string_view color)
{
    m_store->append_log(type, message, color);
}

void StageReporter::set_progress(int progress)
{
    m_store->update({ .progress = progress });
}

void StageReporter::set_status_text(std::string text)
{
    m_store->update({ .status_text = std::move(text) });
}

void StageReporter::set_progress_status(int progress, std::string text)
{
    // One update rather than two, so the sinks never see the new progress with the old text.
    m_store->update({ .progress = progress, .status_text = std::move(text) });
}

void StageReporter::set_stat(std::string_view key, std::int64_t value)
{
    m_store->set_statistic(key, value);
}

void StageReporter::add_to_stat(std::string_view key, std::int64_t delta)
{
    m_store->add_to_statistic(key, delta);
}

bool StageReporter::stop_requested() const
{
    return m_store->stop_requested();
}

void StageReporter::flush()
{
    if (m_hooks.flush)
        m_hooks.flush();
}

void StageReporter::add_processed_invoice(core::Json entry)
{
    m_store->add_processed(entry);
}

void StageReporter::add_error_invoice(core::Json entry)
{
    m_store->add_error(entry);
}

void StageReporter::repoint_processed_invoices(std::vector<std::pair<std::string, std::string>> const& moves)
{
    if (moves.empty())
        return;
    auto normal = [](std::string const& path) { return std::filesystem::path(path).lexically_normal().string(); };
    // This edits a copy and later replaces the whole list, so an entry filed by another thread in
    // between would be lost.
    core::Json entries = m_store->snapshot()["processed_invoices"];
    if (!entries.is_array())
        return;
    bool changed = false;
    for (auto& entry : entries) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string())
            continue;
        std::string path = normal(entry["path"].get<std::string>());
        // Taken after normalising, so an entry that differs only in spelling, such as out/./a.pdf,
        // does not count as changed.
        std::string original = path;
        // There is no break, so chained renames are followed: with a to b and then b to c, an
        // entry at a ends at c. The order of the pairs matters.
        for (auto const& [from, to] : moves) {
            if (normal(from) == path)
                path = normal(to);
        }
        if (path != original) {
            entry["path"] = path;
            changed = true;
        }
    }
    if (changed)
        m_store->update({ .processed_invoices = std::move(entries) });
}

void StageReporter::add_discovered_category(std::string category)
{
    m_store->add_category(std::move(category));
}

void StageReporter::mark_quota_exhausted(std::string message)
{
    if (message.empty())
        message = std::string(QUOTA_EXHAUSTED_MESSAGE);
    {
        // The lock ends before the store is updated, because the store calls its sinks and a sink
        // that asked for the quota state would otherwise deadlock.
        std::lock_guard lock(m_quota_mutex);
        m_quota_exhausted = true;
        m_quota_message = message;
    }
    m_store->update({ .status_text = message, .quota_exhausted = true, .quota_message = message });
    log(m_hooks.quota_style, message);
}

bool StageReporter::quota_exhausted() const
{
    std::lock_guard lock(m_quota_mutex);
    return m_quota_exhausted;
}

std::string StageReporter::quota_message() const
{
    std::lock_guard lock(m_quota_mutex);
    return m_quota_message;
}

void StageReporter::count_manual_check()
{
    ++m_manual_check;
}

void StageReporter::count_retention()
{
    ++m_retention;
}

AuditCounts StageReporter::audit_counts() const
{
    // Three separate loads: each value is whole, but counts made meanwhile may show in one and not
    // in another.
    return { m_manual_check.load(), m_retention.load(), m_raw_invoices.load() };
}

void StageReporter::set_date_ranges(std::string raw_date_range, std::string imap_query_range)
{
    // Both texts change under one lock, yet the getters lock separately, so a reader that calls
    // both during a change can get one old and one new.
    std::lock_guard lock(m_ranges_mutex);
    m_raw_range = std::move(raw_date_range);
    m_imap_range = std::move(imap_query_range);
}

std::string StageReporter::raw_date_range() const
{
    std::lock_guard lock(m_ranges_mutex);
    return m_raw_range;
}

std::string StageReporter::imap_query_range() const
{
    std::lock_guard lock(m_ranges_mutex);
    return m_imap_range;
}

std::string StageReporter::active_company() const
{
    // The fallback covers only a missing hook; an empty name returned by the hook is passed on as
    // it is.
    return m_hooks.active_company ? m_hooks.active_company() : std::string("generic");
}

}
