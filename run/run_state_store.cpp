/*
 * Keeps the state of one run as a single JSON object and publishes a copy after each accepted
 * change. Writers go through change, which applies a lambda under the lock, passes one copy to the
 * state sink while still locked and another to the event sink afterwards. reset starts a new
 * state, the update and add methods modify it, and terminalize closes it. From then on writers are
 * ignored until the next reset, so late calls from a finished run cannot alter its result.
 */
#include "run/run_state_store.h"

#include "core/failure.h"
#include "core/time_format.h"

#include <algorithm>
#include <set>

namespace tallywick::run {

namespace {

// Creates every key the other methods rely on. update and terminalize read "progress" as an
// integer without checking that it exists, so a key they use must not be dropped here.
core::Json initial_state(std::string_view run_id)
{
    return core::Json {
        { "run_id", std::string(run_id) },
        { "progress", 0 },
        { "status_text", std::string(DEFAULT_STATUS_TEXT) },
        { "logs", core::Json::array() },
        { "new_categories", core::Json::array() },
        { "stats", core::Json { { "emails", 0 }, { "invoices", 0 }, { "errors", 0 } } },
        { "processed_invoices", core::Json::array() },
        { "error_invoices", core::Json::array() },
        { "is_running", false },
        { "run_state", std::string(store_run_state_text(StoreRunState::Idle)) },
        { "last_error", "" },
        { "stop_requested", false },
        { "can_stop", false },
        { "quota_exhausted", false },
        { "quota_message", "" },
    };
}

// Indexed by the value of StoreRunState in both directions, so the order must match the
// enumerators.
constexpr std::string_view STORE_RUN_STATE_TEXTS[] = { "idle", "running", "finalizing", "completed", "failed" };

int clamp_progress(int value)
{
    return std::clamp(value, 0, 100);
}

// Finalizing still counts as running, although can_stop is already false in that state.
bool is_active_state(StoreRunState run_state)
{
    return run_state == StoreRunState::Running || run_state == StoreRunState::Finalizing;
}

core::Json as_list(core::Json const& value)
{
    // Anything other than an array becomes an empty list, so later push_back calls and readers can
    // count on an array.
    return value.is_array() ? value : core::Json::array();
}

// The list of distinct texts in code-point order (std::set of UTF-8 bytes orders so).
core::Json sorted_distinct(std::set<std::string> const& distinct)
{
    core::Json list = core::Json::array();
    for (auto const& category : distinct)
        list.push_back(category);
    return list;
}

}

std::int64_t statistic_value(core::Json const& stats, std::string_view key)
{
    // A missing or non-numeric entry counts as 0, and a fractional one is cut toward zero: 3.9
    // gives 3.
    auto it = stats.find(key);
    if (it == stats.end() || !it->is_number())
        return 0;
    return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}

std::string_view store_run_state_text(StoreRunState state)
{
    return STORE_RUN_STATE_TEXTS[static_cast<size_t>(state)];
}

std::optional<StoreRunState> parse_store_run_state(std::string_view text)
{
    for (size_t i = 0; i < std::size(STORE_RUN_STATE_TEXTS); ++i) {
        if (STORE_RUN_STATE_TEXTS[i] == text)
            return static_cast<StoreRunState>(i);
    }
    return std::nullopt;
}

core::Json make_log_entry(std::string_view type, std::string_view message, std::string_view color)
{
    return core::Json {
        { "time", core::local_clock_text() },
        { "type", std::string(type) },
        { "color", std::string(color) },
        { "msg", std::string(message) },
    };
}

core::Json make_log_entry(LogStyle style, std::string_view message)
{
    return make_log_entry(style.type, message, style.color);
}

RunStateStore::RunStateStore(Sink event_sink, Sink state_sink, std::string default_log_color)
    : m_state(initial_state(""))
    , m_event_sink(std::move(event_sink))
    , m_state_sink(std::move(state_sink))
    , m_default_log_color(std::move(default_log_color))
{
}

void RunStateStore::set_state_sink(Sink sink)
{
    std::lock_guard guard(m_lock);
    m_state_sink = std::move(sink);
}

void RunStateStore::set_event_sink(Sink sink)
{
    // A change already under way may have copied the old sink, so that sink can still receive one
    // call after this returns.
    std::lock_guard guard(m_lock);
    m_event_sink = std::move(sink);
}

// Applies one change under the lock (apply returns false when the change is ignored),
// hands a copy to the state sink under the lock and another to the event sink after it.
template<typename Change>
void RunStateStore::change(Change&& apply)
{
    // Both are filled under the lock and used after it, so the event sink gets exactly the state
    // this change produced, even if another writer has moved on.
    Sink event_sink;
    core::Json event_copy;
    {
        std::lock_guard guard(m_lock);
        if (!apply())
            return;
        // Called with the lock held, so copies arrive in the order of the changes. In return, a
        // slow sink holds up other readers and writers of the store.
        if (m_state_sink) {
            try {
                core::Json copy = m_state;
                m_state_sink(copy);
            } catch (...) {
                // Sink failures never reach the writer nor change the state.
            }
        }
        event_sink = m_event_sink;
        if (event_sink)
            event_copy = m_state;
    }
    // Runs without the lock, so the store stays usable during a slow call. With several writer
    // threads, copies may therefore arrive in a different order than the changes were made.
    if (event_sink) {
        try {
            event_sink(event_copy);
        } catch (...) {
            // Sink failures never reach the writer nor change the state.
        }
    }
}

void RunStateStore::reset(std::string_view run_id, std::string_view status_text, StoreRunState run_state, int progress)
{
    // Replaces the whole object, so logs, lists, counters and the stop request of the previous run
    // are gone. It is also the one place that clears m_terminal; passing Completed or Failed here
    // sets the text but does not lock the state.
    change([&] {
        m_state = initial_state(run_id);
        m_state["status_text"] = std::string(status_text);
        m_state["run_state"] = std::string(store_run_state_text(run_state));
        m_state["progress"] = clamp_progress(progress);
        m_state["is_running"] = is_active_state(run_state);
        m_state["can_stop"] = run_state == StoreRunState::Running;
        m_terminal = false;
        m_terminal_reason.clear();
        return true;
    });
}

void RunStateStore::update(RunStateUpdate const& changes)
{
    change([&] {
        // Fields left unset in `changes` keep their value; an update after terminalize is dropped
        // whole and reaches no sink.
        if (m_terminal)
            return false;
        if (changes.progress) {
            int current = m_state["progress"].get<int>();
            // Progress never moves back within a run: at 40, an update to 25 leaves 40, and one to
            // 150 is clamped and gives 100.
            m_state["progress"] = std::max(current, clamp_progress(*changes.progress));
        }
        if (changes.status_text)
            m_state["status_text"] = *changes.status_text;
        if (changes.run_state) {
            // Setting Completed or Failed this way ends is_running but does not make the state
            // terminal; later changes are still accepted until terminalize is called.
            m_state["run_state"] = std::string(store_run_state_text(*changes.run_state));
            m_state["is_running"] = is_active_state(*changes.run_state);
        }
        if (changes.last_error)
            m_state["last_error"] = *changes.last_error;
        if (changes.stop_requested)
            m_state["stop_requested"] = *changes.stop_requested;
        if (changes.quota_exhausted)
            m_state["quota_exhausted"] = *changes.quota_exhausted;
        if (changes.quota_message)
            m_state["quota_message"] = *changes.quota_message;
        if (changes.statistics)
            m_state["stats"] = *changes.statistics;
        if (changes.processed_invoices)
            m_state["processed_invoices"] = as_list(*changes.processed_invoices);
        if (changes.error_invoices)
            m_state["error_invoices"] = as_list(*changes.error_invoices);
        // The given categories replace the stored ones, unlike add_category, which merges. Passing
        // through a set removes duplicates and fixes the order.
        if (changes.categories)
            m_state["new_categories"]
                = sorted_distinct(std::set<std::string>(changes.categories->begin(), changes.categories->end()));
        if (changes.logs)
            m_state["logs"] = as_list(*changes.logs);
        // Derived again after the fields above are in place, so it reflects their new values. A
        // stop request alone turns it off while the run is still running, and an update that
        // clears the request turns it on again.
        m_state["can_stop"] = m_state["run_state"] == store_run_state_text(StoreRunState::Running)
            && m_state["is_running"] == true
            && m_state["stop_requested"] != true;
        return true;
    });
}

void RunStateStore::append_log(std::string_view level, std::string_view message, std::string_view color)
{
    change([&] {
        if (m_terminal)
            return false;
        // An empty colour selects the store's default one.
        m_state["logs"].push_back(make_log_entry(level, message, color.empty() ? m_default_log_color : color));
        return true;
    });
}

void RunStateStore::add_processed(core::Json const& entry)
{
    change([&] {
        if (m_terminal)
            return false;
        m_state["processed_invoices"].push_back(entry);
        return true;
    });
}

void RunStateStore::add_error(core::Json const& entry)
{
    change([&] {
        if (m_terminal)
            return false;
        m_state["error_invoices"].push_back(entry);
        return true;
    });
}

void RunStateStore::set_statistic(std::string_view key, std::int64_t value)
{
    change([&] {
        if (m_terminal)
            return false;
        m_state["stats"][std::string(key)] = value;
        return true;
    });
}

void RunStateStore::add_to_statistic(std::string_view key, std::int64_t delta)
{
    change([&] {
        if (m_terminal)
            return false;
        auto& stats = m_state["stats"];
        // An absent key starts from 0, so adding 2 to an unknown counter creates it with 2. Read
        // and write happen under one lock, so concurrent additions are not lost.
        stats[std::string(key)] = statistic_value(stats, key) + delta;
        return true;
    });
}

void RunStateStore::add_category(std::string category)
{
    change([&] {
        if (m_terminal)
            return false;
        // Rebuilds the list from its text entries plus the new one. Adding a category that is
        // already present leaves the content the same but still notifies the sinks.
        std::set<std::string> distinct;
        for (auto const& item : m_state["new_categories"])
            if (item.is_string())
                distinct.insert(item.get<std::string>());
        distinct.insert(std::move(category));
        m_state["new_categories"] = sorted_distinct(distinct);
        return true;
    });
}

bool RunStateStore::stop_requested() const
{
    std::lock_guard guard(m_lock);
    auto it = m_state.find("stop_requested");
    return it != m_state.end() && it->is_boolean() && it->get<bool>();
}

void RunStateStore::terminalize(StoreRunState state, std::string_view status_text, std::string_view last_error,
    std::string_view reason_code, std::optional<core::Json> logs, std::optional<core::Json> statistics)
{
    // Checked before change is entered, so a wrong argument throws without touching the state,
    // even if the run is already terminal.
    if (state != StoreRunState::Completed && state != StoreRunState::Failed)
        throw core::InvalidArgument("terminal state must be completed or failed");
    change([&] {
        // The first terminal call wins; a later one cannot turn Failed into Completed or replace
        // the error text.
        if (m_terminal)
            return false;
        m_state["run_state"] = std::string(store_run_state_text(state));
        m_state["is_running"] = false;
        m_state["can_stop"] = false;
        m_state["status_text"] = std::string(status_text);
        m_state["last_error"] = std::string(last_error);
        // Closing log entries are appended to those already there, as an array or as one single
        // object; other JSON types are ignored. Statistics, by contrast, replace the whole object.
        if (logs) {
            if (logs->is_array()) {
                for (auto const& entry : *logs)
                    m_state["logs"].push_back(entry);
            } else if (logs->is_object()) {
                m_state["logs"].push_back(*logs);
            }
        }
        if (statistics)
            m_state["stats"] = *statistics;
        // Kept beside the JSON object, so neither sinks nor snapshots carry it; terminal_reason is
        // the way to read it.
        m_terminal_reason = std::string(reason_code);
        int progress = m_state["progress"].get<int>();
        // Completion shows 100 whatever was reached before. A failed run is held below that: 100
        // becomes 99, while 60 stays 60.
        if (state == StoreRunState::Completed)
            m_state["progress"] = 100;
        else if (progress >= 100)
            m_state["progress"] = 99;
        // Set inside the same locked change as the fields above, so no other writer can slip in
        // between the final values and the closing of the state.
        m_terminal = true;
        return true;
    });
}

void RunStateStore::terminal(StoreRunState state, std::string_view status_text, std::string_view last_error)
{
    terminalize(state, status_text, last_error);
}

bool RunStateStore::is_terminal() const
{
    std::lock_guard guard(m_lock);
    return m_terminal;
}

std::string RunStateStore::terminal_reason() const
{
    std::lock_guard guard(m_lock);
    return m_terminal_reason;
}

std::string RunStateStore::run_id() const
{
    // Empty until the first reset, because the constructor starts from a state without an
    // identifier.
    std::lock_guard guard(m_lock);
    return m_state.at("run_id").get<std::string>();
}

core::Json RunStateStore::snapshot() const
{
    std::lock_guard guard(m_lock);
    return m_state;
}

core::Json RunStateStore::frontend_snapshot(core::Json const& build_identity, std::string_view raw_date_range,
    std::string_view imap_query_range) const
{
    core::Json out = core::Json::object();
    {
        std::lock_guard guard(m_lock);
        for (auto const& [key, value] : m_state.items()) {
            // The identifier and both invoice lists are left out of what the frontend receives;
            // snapshot returns them.
            if (key == "run_id" || key == "processed_invoices" || key == "error_invoices")
                continue;
            if (key == "logs") {
                core::Json tail = core::Json::array();
                size_t count = value.size();
                // Keeps the newest FRONTEND_LOG_LINES entries: with 5 more than the limit, copying
                // starts at index 5. The comparison comes first because the unsigned subtraction
                // would wrap around for a shorter log.
                size_t first = count > FRONTEND_LOG_LINES ? count - FRONTEND_LOG_LINES : 0;
                for (size_t i = first; i < count; ++i)
                    tail.push_back(value[i]);
                out[key] = std::move(tail);
                continue;
            }
            out[key] = value;
        }
    }
    // These values come from the caller, not the stored state, so they are added after the lock is
    // released.
    out["build_identity"] = build_identity;
    out["raw_date_range"] = std::string(raw_date_range);
    out["imap_query_range"] = std::string(imap_query_range);
    return out;
}

}
