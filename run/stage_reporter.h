#pragma once

#include "core/json.h"
#include "run/run_state_store.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallywick::run {

// The message of the quota mark when its writer gives none.
inline constexpr std::string_view QUOTA_EXHAUSTED_MESSAGE = "GLM API 额度已耗尽，请充值或更换可用的 API Key。";

// Counters of one run that live beside the frontend state: manual review and
// retention count them up, the run summary and the monitoring events read them.
struct AuditCounts {
    std::int64_t manual_check { 0 };
    std::int64_t retention { 0 };
    std::int64_t raw_invoices { 0 }; // nothing counts it
};

// How a run's stages report back. Every stage action — connect, scan, candidate
// harvesting, extraction, archiving, manual review and retention — writes what the
// frontend sees through this one object, and knows nothing of the application
// object behind it. One reporter is made per admitted run, over the run state store
// of that run, and handed to the stage actions at admission (app/stage_actions.h).
//
// Everything here is safe to call from any thread (the worker, extraction threads,
// finalizer threads). Writes are ignored once the store is terminal, like every
// other store change, so a late line of a finalizer never reaches a finished run.
//
// Groups:
// - log lines: `log` with the style of the line, or `append_log` with tag and class;
// - progress and status text (progress only rises within a run);
// - statistics (`emails`, `invoices`, `errors`), changed under the store's lock;
// - the stop flag, which stages sample between items;
// - results: filed and held/failed entries, discovered categories, the quota mark,
//   audit counts;
// - the range texts the scan fixes, and the run's purchaser company;
// - `flush`, which writes the monitoring events that store changes have queued (the
//   scan calls it when a stop is pending, and the pipeline when it closes).
class StageReporter {
public:
    struct Hooks {
        // Writes the run-state events queued so far; nothing when empty.
        std::function<void()> flush;
        // The purchaser company of the active run ("generic" when none is known).
        std::function<std::string()> active_company;
        // The style of the quota mark's log line.
        LogStyle quota_style;
    };

    StageReporter(std::shared_ptr<RunStateStore> store, Hooks hooks);
    StageReporter(StageReporter const&) = delete;
    StageReporter& operator=(StageReporter const&) = delete;

    // ---- Log lines ------------------------------------------------------------
    void log(LogStyle style, std::string_view message);
    void append_log(std::string_view type, std::string_view message, std::string_view color);

    // ---- Progress and status ----------------------------------------------------
    void set_progress(int progress);
    void set_status_text(std::string text);
    void set_progress_status(int progress, std::string text);

    // ---- Statistics -------------------------------------------------------------
    void set_stat(std::string_view key, std::int64_t value);
    void add_to_stat(std::string_view key, std::int64_t delta);

    // ---- Stop flag and flush ----------------------------------------------------
    bool stop_requested() const;
    void flush();

    // ---- Results ----------------------------------------------------------------
    // Entry layouts are the archive adapter's (filed and held/failed documents).
    void add_processed_invoice(core::Json entry);
    void add_error_invoice(core::Json entry);
    void add_discovered_category(std::string category);
    // Points filed entries at the files' new names after renames that follow filing
    // (pairs, cancellation matching): each (old, new) in order, paths compared
    // lexically normalised. Call it on the thread that adds the filed entries.
    void repoint_processed_invoices(std::vector<std::pair<std::string, std::string>> const& moves);
    // Sets the quota flag and message (QUOTA_EXHAUSTED_MESSAGE when empty), makes the
    // message the status text and logs it with the quota style.
    void mark_quota_exhausted(std::string message);
    // Whether this run set the quota mark, and its last message (empty when unset).
    bool quota_exhausted() const;
    std::string quota_message() const;
    void count_manual_check();
    void count_retention();
    AuditCounts audit_counts() const;

    // ---- What the run fixes for the page and for the later stages --------------
    // "{first} -> {last}" and "SINCE {first} / BEFORE {day after}", set by the scan.
    void set_date_ranges(std::string raw_date_range, std::string imap_query_range);
    std::string raw_date_range() const;
    std::string imap_query_range() const;
    std::string active_company() const;

private:
    std::shared_ptr<RunStateStore> m_store;
    Hooks m_hooks;

    std::atomic<std::int64_t> m_manual_check { 0 };
    std::atomic<std::int64_t> m_retention { 0 };
    std::atomic<std::int64_t> m_raw_invoices { 0 };

    mutable std::mutex m_quota_mutex; // leaf lock
    bool m_quota_exhausted { false };
    std::string m_quota_message;

    mutable std::mutex m_ranges_mutex; // leaf lock
    std::string m_raw_range;
    std::string m_imap_range;
};

}
