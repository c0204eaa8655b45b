#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace tallywick::extract {

// 429 and 1302: the service says too many requests run at once.
bool is_concurrency_limit_code(std::optional<long long> code);
// 1305 and 1312: the service is overloaded (retry without lowering the limit).
bool is_transient_overload_code(std::optional<long long> code);
// 0 and 200.
bool is_success_business_code(std::optional<long long> code);

// Admits at most `current_limit` holders at once, strictly in arrival order. A limit
// signal drops the limit to 1 at once; every `restore_after_successes` successes since
// then raise it by one, up to the ceiling. One lock and one condition guard it all.
class AdaptiveConcurrencyLimiter {
public:
    // Both at least 1 (GlmArgumentValueError naming the argument otherwise).
    explicit AdaptiveConcurrencyLimiter(int configured_ceiling = 2, int restore_after_successes = 8);
    AdaptiveConcurrencyLimiter(AdaptiveConcurrencyLimiter const&) = delete;
    AdaptiveConcurrencyLimiter& operator=(AdaptiveConcurrencyLimiter const&) = delete;

    // Waits for a slot in arrival order; throws LimiterClosedError when closed before
    // or while waiting (the caller's place in the queue is given up).
    void acquire();
    // Throws core::InvalidArgument "limiter release without acquire" when nothing is held.
    void release();
    // True (and the limit drops to 1) for a concurrency-limit code.
    bool record_limit(std::optional<long long> code);
    void record_success();
    // Idempotent; waiting callers fail at once.
    void close();

    int configured_ceiling() const { return m_configured_ceiling; }
    int restore_after_successes() const { return m_restore_after_successes; }
    int current_limit() const;
    int active() const;
    int waiting_count() const;
    bool is_closed() const;

private:
    int const m_configured_ceiling;
    int const m_restore_after_successes;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int m_current_limit { 1 };
    int m_active { 0 };
    int m_successes { 0 };
    std::uint64_t m_next_token { 0 };
    std::deque<std::uint64_t> m_queue;
    bool m_closed { false };
};

// Holds one slot for a scope.
class LimiterSlot {
public:
    explicit LimiterSlot(AdaptiveConcurrencyLimiter& limiter)
        : m_limiter(limiter)
    {
        m_limiter.acquire();
    }
    ~LimiterSlot() { m_limiter.release(); }
    LimiterSlot(LimiterSlot const&) = delete;
    LimiterSlot& operator=(LimiterSlot const&) = delete;

private:
    AdaptiveConcurrencyLimiter& m_limiter;
};

}
