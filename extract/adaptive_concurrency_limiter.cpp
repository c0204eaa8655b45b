/*
 * Classifies service codes and limits how many callers work at once. acquire() queues a token and
 * sleeps until it is at the head and a slot is free; release() gives the slot back. record_limit()
 * and record_success() move the limit that acquire() tests. Whatever may let a waiter proceed or
 * fail is changed under the lock and followed by a wake-up.
 */
#include "extract/adaptive_concurrency_limiter.h"

#include "core/failure.h"
#include "extract/glm_request_error.h"

#include <algorithm>

namespace tallywick::extract {

bool is_concurrency_limit_code(std::optional<long long> code)
{
    return code && (*code == 429 || *code == 1302);
}

bool is_transient_overload_code(std::optional<long long> code)
{
    return code && (*code == 1305 || *code == 1312);
}

bool is_success_business_code(std::optional<long long> code)
{
    return code && (*code == 0 || *code == 200);
}

namespace {

int checked_at_least_one(int value, char const* name)
{
    if (value < 1)
        throw GlmArgumentValueError(std::string(name) + " must be positive");
    return value;
}

}

AdaptiveConcurrencyLimiter::AdaptiveConcurrencyLimiter(int configured_ceiling, int restore_after_successes)
    : m_configured_ceiling(checked_at_least_one(configured_ceiling, "configured_ceiling"))
    , m_restore_after_successes(checked_at_least_one(restore_after_successes, "restore_after_successes"))
    , m_current_limit(configured_ceiling)
{
}

void AdaptiveConcurrencyLimiter::acquire()
{
    std::unique_lock lock(m_lock);
    if (m_closed)
        throw LimiterClosedError();
    std::uint64_t token = m_next_token++;
    m_queue.push_back(token);
    auto give_up_place = [&] {
        if (auto it = std::find(m_queue.begin(), m_queue.end(), token); it != m_queue.end())
            m_queue.erase(it);
        m_changed.notify_all();
    };
    try {
        for (;;) {
            if (m_closed)
                throw LimiterClosedError();
            // The caller's own token stays queued while it waits, so front() always has an
            // element.
            if (m_queue.front() == token && m_active < m_current_limit) {
                m_queue.pop_front();
                ++m_active;
                // The new head may fit as well when the limit is above 1, so it has to look again.
                m_changed.notify_all();
                return;
            }
            // Waiters share one condition, so notify_all is needed: waking a single one might miss
            // the head.
            m_changed.wait(lock);
        }
    } catch (...) {
        // Any way out without a slot lets the next caller move to the head.
        give_up_place();
        throw;
    }
}

void AdaptiveConcurrencyLimiter::release()
{
    std::lock_guard lock(m_lock);
    if (m_active <= 0)
        throw core::InvalidArgument("limiter release without acquire");
    --m_active;
    m_changed.notify_all();
}

bool AdaptiveConcurrencyLimiter::record_limit(std::optional<long long> code)
{
    if (!is_concurrency_limit_code(code))
        return false;
    std::lock_guard lock(m_lock);
    // Slots already held are not taken back. With 3 active, new callers wait until all 3 are
    // released.
    m_current_limit = 1;
    m_successes = 0;
    m_changed.notify_all();
    return true;
}

void AdaptiveConcurrencyLimiter::record_success()
{
    std::lock_guard lock(m_lock);
    if (m_closed)
        return;
    if (m_current_limit >= m_configured_ceiling) {
        m_successes = 0;
        return;
    }
    // With a ceiling of 3 and 8 successes a step, a drop to 1 is undone after 16.
    if (++m_successes >= m_restore_after_successes) {
        m_current_limit = std::min(m_current_limit + 1, m_configured_ceiling);
        m_successes = 0;
        m_changed.notify_all();
    }
}

void AdaptiveConcurrencyLimiter::close()
{
    std::lock_guard lock(m_lock);
    // Holders keep their slots and still release them normally.
    m_closed = true;
    m_changed.notify_all();
}

int AdaptiveConcurrencyLimiter::current_limit() const
{
    std::lock_guard lock(m_lock);
    return m_current_limit;
}

int AdaptiveConcurrencyLimiter::active() const
{
    std::lock_guard lock(m_lock);
    return m_active;
}

int AdaptiveConcurrencyLimiter::waiting_count() const
{
    std::lock_guard lock(m_lock);
    return static_cast<int>(m_queue.size());
}

bool AdaptiveConcurrencyLimiter::is_closed() const
{
    std::lock_guard lock(m_lock);
    return m_closed;
}

}
