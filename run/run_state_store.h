#pragma once

#include "core/json.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::run {

inline constexpr std::string_view DEFAULT_STATUS_TEXT = "等待任务开始...";
// How many log lines the progress poll carries.
inline constexpr size_t FRONTEND_LOG_LINES = 20;

// What the page sees of a run in the store's `run_state`: coarser than the
// lifecycle's RunState (run_lifecycle.h). Idle before the first admission, Running
// from admission through the stages, then Finalizing and one of the two ends.
enum class StoreRunState {
    Idle,
    Running,
    Finalizing,
    Completed,
    Failed,
};

// "idle", "running", "finalizing", "completed", "failed": the texts of the stored
// state and of the monitoring events.
std::string_view store_run_state_text(StoreRunState state);
std::optional<StoreRunState> parse_store_run_state(std::string_view text);

// A frontend log line's tag (the entry's `type`, a level word such as "运行") and its
// display class (the entry's `color`). Both are data the page shows as they stand; the
// application names the pairs it writes.
struct LogStyle {
    std::string_view type;
    std::string_view color;
};

// A frontend log entry {time "[%H:%M:%S]", type, color, msg}, stamped now.
core::Json make_log_entry(std::string_view type, std::string_view message, std::string_view color);
core::Json make_log_entry(LogStyle style, std::string_view message);

// A statistic as stored: an integer, a float by its whole part, anything else 0.
std::int64_t statistic_value(core::Json const& stats, std::string_view key);

// Every member is optional; only those given change (use designated initialisers).
struct RunStateUpdate {
    std::optional<int> progress;
    std::optional<std::string> status_text;
    std::optional<StoreRunState> run_state;
    std::optional<std::string> last_error;
    std::optional<bool> stop_requested;
    std::optional<bool> quota_exhausted;
    std::optional<std::string> quota_message;
    std::optional<core::Json> statistics;         // replaces `stats`
    std::optional<core::Json> processed_invoices; // list, replaced
    std::optional<core::Json> error_invoices;     // list, replaced
    std::optional<std::vector<std::string>> categories; // stored sorted, distinct
    std::optional<core::Json> logs;               // list, replaced
};

// The single thread-safe owner of everything the frontend sees of the current run.
// Once terminal it ignores every change until the next reset. Every change hands a
// deep copy of the new state to the state sink under the lock, then another copy to
// the event sink outside it; sink failures are swallowed.
class RunStateStore {
public:
    using Sink = std::function<void(core::Json const& state)>;

    // default_log_color is the class of a line whose writer names none (the
    // application gives its own; without one such lines carry no class).
    explicit RunStateStore(Sink event_sink = {}, Sink state_sink = {}, std::string default_log_color = {});
    RunStateStore(RunStateStore const&) = delete;
    RunStateStore& operator=(RunStateStore const&) = delete;

    // Sinks may also be installed after construction (before the run starts).
    void set_state_sink(Sink sink);
    void set_event_sink(Sink sink);

    // Fresh state for the run; clears the terminal flag. Works on a terminal store.
    void reset(std::string_view run_id, std::string_view status_text = DEFAULT_STATUS_TEXT,
        StoreRunState run_state = StoreRunState::Idle, int progress = 0);

    // Progress is clamped to 0-100 and only rises; ignored on a terminal store.
    void update(RunStateUpdate const& changes);

    // An empty color is the store's default class.
    void append_log(std::string_view level, std::string_view message, std::string_view color = {});
    void add_processed(core::Json const& entry);
    void add_error(core::Json const& entry);

    // Read-modify-write changes made under the store's lock, so that writers on many
    // threads never lose each other's changes. Ignored on a terminal store.
    void set_statistic(std::string_view key, std::int64_t value);
    void add_to_statistic(std::string_view key, std::int64_t delta);
    void add_category(std::string category);

    // The stop flag, read without copying the state.
    bool stop_requested() const;

    // state must be Completed or Failed (core::InvalidArgument "terminal state must be
    // completed or failed" otherwise, before anything changes). The first one wins.
    void terminalize(StoreRunState state, std::string_view status_text, std::string_view last_error = {},
        std::string_view reason_code = {}, std::optional<core::Json> logs = std::nullopt,
        std::optional<core::Json> statistics = std::nullopt);
    void terminal(StoreRunState state, std::string_view status_text, std::string_view last_error = {});

    bool is_terminal() const;
    std::string terminal_reason() const;
    std::string run_id() const;

    // Deep copy of the whole state mapping.
    core::Json snapshot() const;

    // What the progress poll answers: the state with the last 20 log lines, without
    // run_id and the two document lists, plus the three given keys.
    core::Json frontend_snapshot(core::Json const& build_identity, std::string_view raw_date_range,
        std::string_view imap_query_range) const;

private:
    template<typename Change>
    void change(Change&& apply);
    void publish_locked(core::Json& out_copy);

    mutable std::recursive_mutex m_lock;
    core::Json m_state;
    bool m_terminal { false };
    std::string m_terminal_reason;
    Sink m_event_sink;
    Sink m_state_sink;
    std::string m_default_log_color;
};

}
