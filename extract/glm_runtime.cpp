/*
 * Runs requests to a model service with a concurrency limiter per profile, retries and an orderly
 * shutdown. request() checks its arguments, registers itself as active and loops over
 * run_attempt(), which sends once and sorts the outcome into a value, a retryable error or a final
 * one. Each finished attempt leaves a trace before the loop returns, throws or pauses. The state
 * lock covers the open, closing and closed states and the active count, which close() waits to see
 * reach zero. Traces have a separate lock.
 */
#include "extract/glm_runtime.h"

#include "core/logging.h"
#include "extract/glm_request_error.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace tallywick::extract {

namespace {

std::optional<long long> integer_of(core::Json const& value)
{
    if (value.is_boolean())
        return std::nullopt;
    if (value.is_number_integer())
        return value.get<long long>();
    if (value.is_number_float()) {
        double number = value.get<double>();
        // The bound keeps the cast well inside long long; NaN and infinities give no code.
        if (std::isfinite(number) && std::fabs(number) < 9e15)
            return static_cast<long long>(number);
        return std::nullopt;
    }
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        auto begin = text.find_first_not_of(" \t\r\n");
        auto end = text.find_last_not_of(" \t\r\n");
        if (begin == std::string::npos)
            return std::nullopt;
        text = text.substr(begin, end - begin + 1);
        size_t at = (text[0] == '-' || text[0] == '+') ? 1 : 0;
        // At most 18 characters, sign included, means std::stoll cannot overflow. " 42 " reads as
        // 42, while a lone "+" or "4x" gives no code.
        if (at == text.size() || text.size() > 18)
            return std::nullopt;
        for (size_t i = at; i < text.size(); ++i)
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
        return std::stoll(text);
    }
    return std::nullopt;
}

double round_one_decimal(double value)
{
    return std::round(value * 10.0) / 10.0;
}

// Decides whether a non-2xx status is worth another try. A 500 is retried for any profile, a 404
// for any but "ocr", and a 302 for none, since only statuses from 400 up qualify.
bool http_status_retryable(std::string const& alias, int status)
{
    if (status == 401 || status == 402 || status == 403)
        return false;
    if (alias == "ocr" && (status == 400 || status == 404))
        return false;
    return status >= 400;
}

}

std::optional<long long> business_code_of(core::Json const& body)
{
    if (!body.is_object())
        return std::nullopt;
    // An outer code that does not read as an integer falls through to the nested one:
    // {"code":"x","error":{"code":"17"}} gives 17.
    if (auto it = body.find("code"); it != body.end())
        if (auto code = integer_of(*it))
            return code;
    if (auto error = body.find("error"); error != body.end() && error->is_object())
        if (auto it = error->find("code"); it != error->end())
            return integer_of(*it);
    return std::nullopt;
}

// Outcome of one attempt. Error decides between failure and success; value is set exactly when
// error is not, and retryable matters only beside an error.
struct GlmRuntime::AttemptResult {
    std::optional<core::Json> value;
    std::optional<GlmRequestError> error;
    bool retryable { false };
    std::optional<int> http_status;
    std::optional<long long> business_code;
};

GlmRuntime::GlmRuntime(std::string api_key)
    : GlmRuntime(std::move(api_key), Options {})
{
}

// Explicit profiles take the place of those built from settings. The limiter map is filled here
// and not changed afterwards, so request() can look up entries without a lock. A session passed in
// is also closed by close(), so it should not be shared with code that outlives the runtime.
GlmRuntime::GlmRuntime(std::string api_key, Options options)
    : m_api_key(std::move(api_key))
    , m_profiles(options.profiles ? *options.profiles : default_profiles(options.settings))
    , m_session(std::move(options.session))
    , m_max_attempts(options.max_attempts)
    , m_sleep(std::move(options.sleep))
    , m_random_source(std::move(options.random_source))
    , m_clock(std::move(options.clock))
    , m_diagnostic_callback(std::move(options.diagnostic_callback))
{
    if (m_max_attempts < 1)
        throw GlmArgumentValueError("max_attempts must be positive");
    for (auto const& [alias, profile] : m_profiles)
        m_limiters.emplace(alias,
            std::make_unique<AdaptiveConcurrencyLimiter>(profile.max_concurrency(), options.restore_after_successes));
    if (!m_session) {
        GlmHttpClient::Options client;
        client.ca_file = options.ca_file;
        m_session = std::make_shared<GlmHttpClient>(std::move(client));
    }
}

GlmRuntime::~GlmRuntime()
{
    // Blocks until the active requests have ended, since they use the members about to be
    // destroyed.
    close();
}

AdaptiveConcurrencyLimiter& GlmRuntime::limiter(std::string const& profile_name)
{
    auto it = m_limiters.find(profile_name);
    if (it == m_limiters.end())
        throw core::InvalidArgument("unknown GLM profile: " + profile_name);
    return *it->second;
}

double GlmRuntime::now() const
{
    if (m_clock)
        return m_clock();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double GlmRuntime::retry_delay(int attempt) const
{
    // Attempt 1 gives 2^0 = 1, raised to 2; attempt 3 gives 4; attempt 5 gives 16, cut to 8. With
    // a random value of 0.6, attempt 3 waits 4.3 s.
    double base = std::clamp(std::pow(2.0, attempt - 1), 2.0, 8.0);
    double random = 0.0;
    if (m_random_source) {
        try {
            random = m_random_source();
        } catch (std::exception const&) { // a failing random source counts as no jitter
            random = 0.0;
        }
    } else {
        // Each thread keeps its own generator state, so no lock is needed. The "| 1" avoids a zero
        // seed, from which xorshift would never leave zero.
        thread_local std::uint64_t state = std::hash<std::thread::id> {}(std::this_thread::get_id()) | 1;
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 53 bits divided by 2^53 give a value from 0 up to but not including 1.
        random = static_cast<double>(state >> 11) / 9007199254740992.0;
    }
    double jitter = std::isfinite(random) ? std::clamp(random * 0.5, 0.0, 0.5) : 0.0;
    return std::min(base + jitter, 10.0);
}

void GlmRuntime::sleep_for(double seconds)
{
    if (m_sleep) {
        m_sleep(seconds);
        return;
    }
    // The pause ends early when the runtime starts closing: the next attempt would be
    // refused anyway, and close() need not wait out the back-off.
    std::unique_lock lock(m_state_lock);
    // unregister() signals the same condition variable, so the predicate sends a sleeper back to
    // wait when some other request has merely finished.
    m_state_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_state != State::Open; });
}

// The trace is stored first and the lock released before the callback runs, so the callback may
// call last_trace() without deadlock.
void GlmRuntime::record_trace(GlmAttemptTrace trace)
{
    {
        std::lock_guard lock(m_trace_lock);
        m_last_trace = trace;
    }
    if (!m_diagnostic_callback)
        return;
    try {
        m_diagnostic_callback(trace.to_json());
    } catch (std::exception const&) { // diagnostics are best-effort and never change a request
        core::log_debug("GLM diagnostic callback failed");
    }
}

std::optional<GlmAttemptTrace> GlmRuntime::last_trace() const
{
    std::lock_guard lock(m_trace_lock);
    return m_last_trace;
}

int GlmRuntime::active_requests() const
{
    std::lock_guard lock(m_state_lock);
    return m_active;
}

bool GlmRuntime::is_closing_or_closed() const
{
    std::lock_guard lock(m_state_lock);
    return m_state != State::Open;
}

// Must be called once for each increment in request(). Its signal is what lets close() notice that
// the count has reached zero.
void GlmRuntime::unregister()
{
    std::lock_guard lock(m_state_lock);
    if (m_active <= 0)
        throw core::InvalidArgument("runtime request accounting underflow");
    --m_active;
    m_state_changed.notify_all();
}

// Makes one attempt and reports service failures in the result; a closed limiter is thrown, as no
// retry can help. Checks run from the outside in: transport, HTTP status, JSON, business code,
// parser. The slot is held until the parser is done.
GlmRuntime::AttemptResult GlmRuntime::run_attempt(std::string const& alias, ModelProfile const& profile,
    AdaptiveConcurrencyLimiter& limiter, std::string const& body, Parser const& parser, double timeout)
{
    try {
        limiter.acquire();
    } catch (LimiterClosedError const&) {
        throw GlmRuntimeClosedError();
    }
    // Declared only after acquire() has succeeded, so a refused caller releases nothing, and each
    // later exit frees the slot.
    struct Release {
        AdaptiveConcurrencyLimiter& limiter;
        ~Release() { limiter.release(); }
    } release { limiter };

    AttemptResult result;
    // Copies the status and business code known so far into the error, so they must be set in
    // result before this is called.
    auto fail = [&](std::string reason, bool retryable) {
        result.error.emplace(alias, result.http_status, result.business_code, std::move(reason));
        result.retryable = retryable;
        return result;
    };

    GlmHttpResponse response;
    try {
        response = m_session->post(profile.endpoint(),
            { { "Authorization", "Bearer " + m_api_key }, { "Content-Type", "application/json" } }, body, timeout);
    } catch (GlmTransportError const& error) {
        switch (error.kind()) {
        case GlmTransportError::Kind::Timeout:
            return fail("timeout", true);
        case GlmTransportError::Kind::Connection:
            return fail("connection_error", true);
        case GlmTransportError::Kind::Other:
            return fail("transport_error", true);
        }
    }
    if (response.status_code > 0)
        result.http_status = response.status_code;
    // Handled ahead of the general status check because the limiter must learn of it.
    if (response.status_code == 429) {
        limiter.record_limit(429);
        return fail("rate_limited", true);
    }
    if (response.status_code < 200 || response.status_code > 299) {
        // A status of 0 or below carries no verdict from the service, so it is retried.
        bool retryable = response.status_code <= 0 || http_status_retryable(alias, response.status_code);
        return fail("http_error", retryable);
    }
    core::Json parsed;
    try {
        parsed = core::parse_json(response.body);
    } catch (core::Failure const&) {
        return fail("invalid_json", true);
    }
    // Stored before the checks so that a later parser_error still carries the code. Only 2xx
    // answers get this far.
    result.business_code = business_code_of(parsed);
    if (is_concurrency_limit_code(result.business_code)) {
        limiter.record_limit(result.business_code);
        return fail("rate_limited", true);
    }
    if (is_transient_overload_code(result.business_code))
        return fail("overloaded", true);
    // A missing code counts as success. A code that is neither success, limit nor overload is
    // final, as the same request is not expected to fare better.
    if (result.business_code && !is_success_business_code(result.business_code))
        return fail("business_error", false);
    try {
        result.value = parser(parsed);
    } catch (std::exception const&) { // the caller's reading of an answer: any failure asks again
        return fail("parser_error", true);
    }
    return result;
}

// Arguments are checked before the request is counted, so a bad call leaves the active count
// alone. With a limit of 3, three retryable failures mean two pauses and then the third error is
// thrown.
core::Json GlmRuntime::request(std::string const& profile_name, core::Json const& payload, Parser const& parser,
    std::optional<int> attempts, std::optional<double> timeout_seconds)
{
    auto profile_it = m_profiles.find(profile_name);
    if (profile_it == m_profiles.end())
        throw core::InvalidArgument("unknown GLM profile: " + profile_name);
    ModelProfile const& profile = profile_it->second;
    if (!parser)
        throw core::InvalidArgument("parser must be callable");
    int attempt_limit = attempts.value_or(m_max_attempts);
    if (attempt_limit < 1)
        throw GlmArgumentValueError("attempts must be a positive integer");
    double timeout = check_timeout_seconds(timeout_seconds.value_or(profile.timeout_seconds()));
    // A payload that is not an object is replaced by an empty one, and the profile's model name
    // overrides any in the payload. The text is built once and reused by each attempt.
    core::Json body_json = payload.is_object() ? payload : core::Json::object();
    body_json["model"] = profile.name();
    std::string body = core::dump_json(body_json, -1);
    AdaptiveConcurrencyLimiter& profile_limiter = *m_limiters.at(profile_name);

    {
        // Testing the state and counting the request under one lock leaves no gap: close() either
        // sees this request in the count or has already made it fail here.
        std::lock_guard lock(m_state_lock);
        if (m_state != State::Open)
            throw GlmRuntimeClosedError();
        ++m_active;
    }
    struct Unregister {
        GlmRuntime& runtime;
        ~Unregister()
        {
            try {
                runtime.unregister();
            } catch (core::InvalidArgument const& error) { // a destructor must not throw; accounting is broken
                core::log_error(error.text());
            }
        }
    } unregister_on_exit { *this };

    for (int attempt = 1;; ++attempt) {
        // The pause may have been cut short by close(), so the state is checked again before each
        // retry.
        if (attempt > 1 && is_closing_or_closed())
            throw GlmRuntimeClosedError();
        double started = 0.0;
        bool clock_ok = true;
        try {
            // Taken before run_attempt(), so the elapsed time includes the wait for a limiter slot
            // as well as the parser.
            started = now();
        } catch (std::exception const&) { // a failing clock only loses the elapsed time
            clock_ok = false;
        }
        AttemptResult result = run_attempt(profile_name, profile, profile_limiter, body, parser, timeout);
        GlmAttemptTrace trace;
        trace.profile = profile_name;
        trace.model = profile.name();
        trace.attempt = attempt;
        trace.http_status = result.http_status;
        trace.business_code = result.business_code;
        trace.outcome = result.error ? result.error->reason() : "success";
        if (clock_ok) {
            try {
                trace.elapsed_ms = round_one_decimal((now() - started) * 1000.0);
            } catch (std::exception const&) { // as above
                trace.elapsed_ms = 0.0;
            }
        }
        // Read after any record_limit() in the attempt but before record_success(), so a trace
        // does not show a change caused by its own success.
        trace.current_limit = profile_limiter.current_limit();
        record_trace(std::move(trace));
        if (!result.error) {
            profile_limiter.record_success();
            return std::move(*result.value);
        }
        if (!result.retryable || attempt >= attempt_limit)
            throw *result.error;
        sleep_for(retry_delay(attempt));
    }
}

// The order matters: the state change stops new requests, closing the limiters frees queued
// callers, and the signal wakes those in a back-off pause. Only then can the active count drain.
// It must not be called from a parser or diagnostic callback, whose own request is still counted
// and would be waited for.
void GlmRuntime::close()
{
    std::unique_lock lock(m_state_lock);
    if (m_state == State::Closed)
        return;
    if (m_state == State::Closing) {
        m_state_changed.wait(lock, [&] { return m_state == State::Closed; });
        return;
    }
    m_state = State::Closing;
    for (auto& [alias, limiter] : m_limiters)
        limiter->close();
    m_state_changed.notify_all();
    m_state_changed.wait(lock, [&] { return m_active == 0; });
    // The session is closed without the state lock, so other threads can still query the state. No
    // request is left to use it by then.
    lock.unlock();
    try {
        m_session->close();
    } catch (std::exception const&) { // closing the pool is best-effort at shutdown
        core::log_debug("GLM session close failed");
    }
    lock.lock();
    // Set even if closing the session threw a standard exception, so that other callers waiting in
    // close() are released.
    m_state = State::Closed;
    m_state_changed.notify_all();
}

}
