#pragma once

#include "core/json.h"
#include "extract/adaptive_concurrency_limiter.h"
#include "extract/glm_http_client.h"
#include "extract/glm_trace.h"
#include "extract/model_profile.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tallywick::extract {

// Every call to the model service goes through one runtime: per-profile adaptive
// limiters, retries with bounded back-off, typed failures without request data, and a
// clean shutdown while other threads are inside calls. Shared by a run's extraction
// threads; any number of threads may call request() at once.
class GlmRuntime {
public:
    // Turns a response body into the caller's value; throwing asks the service again.
    using Parser = std::function<core::Json(core::Json const& body)>;

    struct Options {
        std::optional<ModelProfiles> profiles; // default: default_profiles(settings)
        core::Json settings = core::Json::object();
        std::shared_ptr<GlmTransport> session; // default: a GlmHttpClient
        // Test-only trust anchor for the default session.
        std::optional<std::filesystem::path> ca_file;
        int max_attempts { 3 };
        int restore_after_successes { 8 };
        std::function<void(double seconds)> sleep; // default: waits, cut short by close()
        std::function<double()> random_source;     // uniform in [0, 1)
        std::function<double()> clock;             // monotonic seconds
        // Receives trace records (and nothing secret); failures are ignored.
        std::function<void(core::Json const&)> diagnostic_callback;
    };

    // Throws GlmArgumentValueError for max_attempts below 1 ("max_attempts must be
    // positive") and what default_profiles throws.
    explicit GlmRuntime(std::string api_key);
    GlmRuntime(std::string api_key, Options options);
    ~GlmRuntime();
    GlmRuntime(GlmRuntime const&) = delete;
    GlmRuntime& operator=(GlmRuntime const&) = delete;

    // One logical request with retries; returns the parser's value. Throws
    // GlmRequestError, GlmRuntimeClosedError, core::InvalidArgument ("unknown GLM
    // profile: ...", "parser must be callable") and GlmArgumentValueError ("attempts
    // must be a positive integer", the timeout check).
    core::Json request(std::string const& profile_name, core::Json const& payload, Parser const& parser,
        std::optional<int> attempts = std::nullopt, std::optional<double> timeout_seconds = std::nullopt);

    // The pause after failed attempt n: 2, 2, 4, 8, 8... seconds plus up to 0.5 s jitter.
    double retry_delay(int attempt) const;

    // Refuses new requests and retries, fails queued callers, waits for running
    // attempts, then closes the connection pool. Idempotent; concurrent callers wait
    // until it is closed.
    void close();

    int active_requests() const;
    bool is_closing_or_closed() const;
    std::optional<GlmAttemptTrace> last_trace() const;
    ModelProfiles const& profiles() const { return m_profiles; }
    AdaptiveConcurrencyLimiter& limiter(std::string const& profile_name);

private:
    struct AttemptResult;
    AttemptResult run_attempt(std::string const& alias, ModelProfile const& profile,
        AdaptiveConcurrencyLimiter& limiter, std::string const& body, Parser const& parser, double timeout);
    void record_trace(GlmAttemptTrace trace);
    void sleep_for(double seconds);
    double now() const;
    void unregister();

    enum class State { Open, Closing, Closed };

    std::string m_api_key;
    ModelProfiles m_profiles;
    std::map<std::string, std::unique_ptr<AdaptiveConcurrencyLimiter>> m_limiters;
    std::shared_ptr<GlmTransport> m_session;
    int m_max_attempts { 3 };
    std::function<void(double)> m_sleep;
    std::function<double()> m_random_source;
    std::function<double()> m_clock;
    std::function<void(core::Json const&)> m_diagnostic_callback;

    mutable std::mutex m_state_lock;
    std::condition_variable m_state_changed;
    State m_state { State::Open };
    int m_active { 0 };

    mutable std::mutex m_trace_lock;
    std::optional<GlmAttemptTrace> m_last_trace;
};

// Business code of a body: its `code`, else `error.code`, the first that reads as an
// integer (integral numbers and integer texts; booleans never).
std::optional<long long> business_code_of(core::Json const& body);

}
