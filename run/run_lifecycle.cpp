/*
 * Reserves one run at a time, moves it through its stages and closes it. RunLifecycle::begin
 * creates the staging folder and registers a handle; its holder moves it on with advance, may
 * record a failure with fail, and has to call finalize, because that is what gives the registry
 * slot back. The registry holds the active handle strongly and the handle points back weakly, so
 * they form no ownership cycle. A handle guards its state with its own lock, and observers and
 * finalizer actions are called once that lock is dropped.
 */
#include "run/run_lifecycle.h"

#include "core/hashing.h"
#include "core/unicode.h"

#include <utf8proc.h>

#include <array>
#include <cstdlib>
#include <map>
#include <system_error>

namespace tallywick::run {

namespace {

struct StateInfo {
    RunState state;
    std::string_view text;
    // Place in the stage order, compared by advance; -1 marks a state that advance refuses as a
    // target.
    int rank;
};

// Rows must stay in the order of the RunState enumerators, because info uses the enumerator's
// value as an index. A swapped row would give a state another one's text and rank.
constexpr std::array<StateInfo, 9> STATES { {
    { RunState::Created, "created", 0 },
    { RunState::Scanning, "scanning", 1 },
    { RunState::Recovering, "recovering", 2 },
    { RunState::Extracting, "extracting", 3 },
    { RunState::Archiving, "archiving", 4 },
    { RunState::Reporting, "reporting", 5 },
    { RunState::Finalizing, "finalizing", -1 },
    { RunState::Completed, "completed", -1 },
    { RunState::Failed, "failed", -1 },
} };

StateInfo const& info(RunState state)
{
    return STATES[static_cast<size_t>(state)];
}

// Full Unicode case folding, so paths differing only in letter case share one key.
std::string casefold(std::string const& text)
{
    // utf8proc reports an error on malformed UTF-8, so the text is sanitized first. If folding
    // still fails, plain lowercasing stands in, and a key is produced either way.
    std::string clean = core::sanitize_utf8(text);
    utf8proc_uint8_t* folded = nullptr;
    auto length = utf8proc_map(reinterpret_cast<utf8proc_uint8_t const*>(clean.data()),
        static_cast<utf8proc_ssize_t>(clean.size()), &folded, UTF8PROC_CASEFOLD);
    if (length < 0 || !folded)
        return core::unicode_lower(clean);
    std::string out(reinterpret_cast<char const*>(folded), static_cast<size_t>(length));
    // utf8proc_map hands back a malloc'ed buffer that the caller owns.
    std::free(folded);
    return out;
}

std::filesystem::path resolve_path(std::filesystem::path const& path)
{
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec)
        throw RunLifecycleError("staging directory cannot be resolved");
    // weakly_canonical accepts a path whose tail does not exist, which is the normal case here
    // because begin creates the folder later. If it fails, the absolute path is only normalized as
    // text, with symlinks left unresolved.
    auto resolved = std::filesystem::weakly_canonical(absolute, ec);
    if (ec)
        return absolute.lexically_normal();
    return resolved;
}

FailureDetail detail_for(std::exception_ptr const& failure, std::string_view reason_code,
    std::string_view user_message, std::string callback)
{
    auto described = core::describe_exception(failure);
    FailureDetail detail;
    detail.reason_code = core::safe_reason_code(reason_code, DEFAULT_RUN_REASON_CODE);
    detail.user_message = std::string(user_message);
    detail.exception_type = described.type_name;
    // Only a short hash of the exception's message is kept, so equal failures can be matched
    // without the raw text entering the record.
    detail.fingerprint = core::short_hash(core::sanitize_utf8(described.message), 12);
    detail.callback = std::move(callback);
    return detail;
}

std::string failure_text(FailureDetail const& detail)
{
    return detail.user_message + " [" + detail.reason_code + "]";
}

}

std::string_view run_state_text(RunState state)
{
    return info(state).text;
}

std::optional<RunState> parse_run_state(std::string_view text)
{
    for (auto const& entry : STATES) {
        if (entry.text == text)
            return entry.state;
    }
    return std::nullopt;
}

bool is_stage_state(RunState state)
{
    return info(state).rank >= 0;
}

bool is_terminal_state(RunState state)
{
    return state == RunState::Completed || state == RunState::Failed;
}

int stage_rank(RunState state)
{
    return info(state).rank;
}

std::string finalizer_default_message(std::string_view safe_finalizer_name)
{
    if (safe_finalizer_name == "report")
        return "运行报告收尾失败。";
    if (safe_finalizer_name == "disconnect")
        return "邮箱连接关闭失败。";
    if (safe_finalizer_name == "cleanup")
        return "临时文件清理失败。";
    return "运行收尾步骤失败。";
}

// Shared by RunLifecycle and its handle. begin fills `active` and `owned` together and release
// clears them together, both under `lock`.
struct RunRegistry {
    mutable std::recursive_mutex lock;
    std::shared_ptr<RunHandle> active;
    // run identifier -> case-folded resolved staging path; the active run only.
    std::map<std::string, std::string> owned;
};

// The constructor has to be public for make_shared, but Passkey is private to RunHandle, so
// outside code cannot name it and handles come from RunLifecycle, a friend.
RunHandle::RunHandle(Passkey, std::weak_ptr<RunRegistry> registry, std::string run_id,
    std::filesystem::path staging_dir, TransitionObserver observer)
    : m_registry(std::move(registry))
    , m_run_id(std::move(run_id))
    , m_staging_dir(std::move(staging_dir))
    , m_observer(std::move(observer))
{
}

RunState RunHandle::state() const
{
    std::lock_guard guard(m_lock);
    return m_state;
}

RunSnapshot RunHandle::snapshot() const
{
    std::lock_guard guard(m_lock);
    return RunSnapshot { m_run_id, m_staging_dir, m_state, m_primary_failure, m_finalizer_failures };
}

std::string RunHandle::error() const
{
    // Formats from a snapshot, so both parts come from the same moment and no lock is held
    // meanwhile. A primary failure A with code X and one finalizer failure B with code Y give "A
    // [X]；收尾异常：B [Y]"; without failures the text is empty.
    auto snap = snapshot();
    std::string primary;
    if (snap.primary_failure)
        primary = failure_text(*snap.primary_failure);
    std::string finalizers;
    if (!snap.finalizer_failures.empty()) {
        finalizers = "收尾异常：";
        for (size_t i = 0; i < snap.finalizer_failures.size(); ++i) {
            if (i > 0)
                finalizers += ", ";
            finalizers += failure_text(snap.finalizer_failures[i]);
        }
    }
    if (primary.empty())
        return finalizers;
    if (finalizers.empty())
        return primary;
    return primary + "；" + finalizers;
}

void RunHandle::notify(RunState previous, RunState next) const
{
    // An unchanged state is not reported: advancing to the current stage, or calling finalize
    // after fail has already entered finalizing, stays silent.
    if (previous == next || !m_observer)
        return;
    try {
        m_observer(previous, next);
    } catch (...) {
        // A transition observer is best effort: it never changes the run.
    }
}

RunState RunHandle::advance(RunState target)
{
    RunState previous;
    {
        std::lock_guard guard(m_lock);
        previous = m_state;
        // All checks come before the assignment, so a refused call leaves the state as it was.
        // Stages may be skipped: from created (0) to extracting (3) is accepted, from extracting
        // back to scanning (1) throws.
        if (is_terminal_state(m_state) || m_state == RunState::Finalizing)
            throw RunLifecycleError("cannot advance terminal/finalizing run from " + std::string(run_state_text(m_state)));
        if (!is_stage_state(target))
            throw RunLifecycleError("advance requires a stage state, got " + std::string(run_state_text(target)));
        if (stage_rank(target) < stage_rank(m_state))
            throw RunLifecycleError("cannot move run backward from " + std::string(run_state_text(m_state)) + " to "
                + std::string(run_state_text(target)));
        m_state = target;
    }
    notify(previous, target);
    return target;
}

RunState RunHandle::fail(std::exception_ptr failure, std::string_view reason_code, std::string_view user_message)
{
    RunState previous;
    {
        std::lock_guard guard(m_lock);
        previous = m_state;
        if (is_terminal_state(m_state))
            return m_state;
        // A call during finalization still lands here: if no primary failure is set, this one is
        // recorded, and finalize, which decides the outcome after its last step, then ends in
        // Failed.
        if (!m_primary_failure)
            m_primary_failure = detail_for(failure, reason_code, user_message, {});
        m_state = RunState::Finalizing;
    }
    notify(previous, RunState::Finalizing);
    return RunState::Finalizing;
}

RunState RunHandle::finalize(std::vector<FinalizerCallback> const& callbacks)
{
    RunState previous;
    {
        std::unique_lock guard(m_lock);
        if (is_terminal_state(m_state))
            return m_state;
        if (m_finalization_started) {
            // The handle lock is dropped before waiting because the first caller needs it to store
            // the terminal state. For the same reason a finalizer action must not call finalize on
            // its own handle: it would wait for itself.
            guard.unlock();
            std::unique_lock wait(m_finalized_mutex);
            m_finalized_cv.wait(wait, [this] { return m_finalized; });
            return state();
        }
        m_finalization_started = true;
        previous = m_state;
        m_state = RunState::Finalizing;
    }
    notify(previous, RunState::Finalizing);

    std::vector<FailureDetail> failures;
    for (auto const& callback : callbacks) {
        std::string name = core::safe_name(callback.name);
        try {
            // Thrown inside the try block, so a missing action is recorded like any failed step
            // and the later steps still run.
            if (!callback.action)
                throw RunLifecycleError("finalizer has no action");
            callback.action();
        } catch (...) {
            // Finalizer step: its failure is recorded and the next step still runs.
            auto error = std::current_exception();
            auto described = core::describe_exception(error);
            // A code or message carried by the exception wins; otherwise both are derived from the
            // step's name. RunLifecycleError carries neither, so a step named "cleanup" without an
            // action is recorded with "临时文件清理失败。".
            std::string code = described.reason_code.empty()
                ? "FINALIZER_" + core::safe_reason_code(name, "CALLBACK") + "_FAILED"
                : described.reason_code;
            std::string message
                = described.user_message.empty() ? finalizer_default_message(name) : described.user_message;
            failures.push_back(detail_for(error, code, message, name));
        }
    }

    RunState terminal;
    {
        std::lock_guard guard(m_lock);
        m_finalizer_failures = std::move(failures);
        // One failed finalizer is enough to turn a run without a primary failure into Failed.
        // Failures and state are stored under one lock, so no snapshot shows one without the
        // other.
        terminal = (m_primary_failure || !m_finalizer_failures.empty()) ? RunState::Failed : RunState::Completed;
        m_state = terminal;
    }
    notify(RunState::Finalizing, terminal);
    // Follows the terminal notification, so the observer still sees the run as active, and
    // precedes the wake-up, so callers released from the wait can begin a new run.
    release();
    {
        // The flag is set under the mutex the waiters use; otherwise one could test it, miss the
        // notification and sleep on.
        std::lock_guard wait(m_finalized_mutex);
        m_finalized = true;
    }
    m_finalized_cv.notify_all();
    return terminal;
}

void RunHandle::release()
{
    // The registry may be gone if RunLifecycle was destroyed first; then there is nothing to give
    // back. Dropping `active` can release the last reference, so whoever calls finalize must hold
    // its own shared_ptr.
    auto registry = m_registry.lock();
    if (!registry)
        return;
    std::lock_guard guard(registry->lock);
    if (registry->active.get() == this)
        registry->active.reset();
    registry->owned.erase(m_run_id);
}

RunLifecycle::RunLifecycle()
    : m_registry(std::make_shared<RunRegistry>())
{
}

RunLifecycle::~RunLifecycle() = default;

bool RunLifecycle::can_begin() const
{
    // The answer holds only for this moment; begin checks again under the same lock.
    std::lock_guard guard(m_registry->lock);
    return !m_registry->active;
}

size_t RunLifecycle::owned_staging_count() const
{
    std::lock_guard guard(m_registry->lock);
    return m_registry->owned.size();
}

std::shared_ptr<RunHandle> RunLifecycle::begin(std::string_view run_id, std::filesystem::path const& staging_dir,
    TransitionObserver on_transition)
{
    std::string id = core::python_strip(run_id);
    if (id.empty())
        throw core::InvalidArgument("run_id is required");
    auto resolved = resolve_path(staging_dir);
    std::string key = casefold(resolved.string());

    // Held from the checks to the registration, so two concurrent calls cannot both find the slot
    // free.
    std::lock_guard guard(m_registry->lock);
    if (m_registry->active)
        throw RunLifecycleError("a run is already active");
    if (m_registry->owned.contains(id))
        throw RunLifecycleError("staging directory is already owned");
    for (auto const& [owner, owned_key] : m_registry->owned) {
        if (owned_key == key)
            throw RunLifecycleError("staging directory is already owned");
    }
    std::error_code ec;
    if (resolved.has_parent_path())
        std::filesystem::create_directories(resolved.parent_path(), ec);
    if (ec)
        throw RunLifecycleError("staging directory cannot be created");
    // create_directory returns false without an error code when the folder is already there. That
    // case is refused, so a run never starts on leftover files.
    if (!std::filesystem::create_directory(resolved, ec)) {
        if (ec)
            throw RunLifecycleError("staging directory cannot be created");
        throw RunLifecycleError("staging directory already exists");
    }
    // Registration comes last, so a throw from the checks or the folder creation leaves the
    // registry unchanged.
    auto handle = std::make_shared<RunHandle>(RunHandle::Passkey {}, m_registry, id, resolved, std::move(on_transition));
    m_registry->active = handle;
    m_registry->owned.emplace(id, key);
    return handle;
}

}
