/*
 * Hands each thread its own MuPDF context, cloned from one base context that is built on first
 * use. The clones share the base's store, which the mutexes in g_locks guard through the two lock
 * callbacks.
 */
#include "extract/mupdf_context.h"

#include <mupdf/fitz.h>

#include <array>
#include <mutex>

namespace tallywick::extract {

namespace {

// MuPDF's store (resources shared by all clones) is bounded; documents themselves
// are per thread.
constexpr size_t STORE_BYTES = 64u << 20;

// One mutex for each lock number MuPDF may pass to the callbacks.
std::array<std::mutex, FZ_LOCK_MAX> g_locks;

void lock_fn(void*, int lock) { g_locks[static_cast<size_t>(lock)].lock(); }
void unlock_fn(void*, int lock) { g_locks[static_cast<size_t>(lock)].unlock(); }

void quiet(void*, char const*) { }

fz_locks_context g_lock_context { nullptr, lock_fn, unlock_fn };

// If creation or handler registration fails, the null is kept too: there is no second attempt, and
// every thread then gets null.
fz_context* base_context()
{
    // Created once and kept for the life of the process: clones depend on it.
    static fz_context* base = [] {
        fz_context* ctx = fz_new_context(nullptr, &g_lock_context, STORE_BYTES);
        if (ctx) {
            fz_set_warning_callback(ctx, quiet, nullptr);
            fz_set_error_callback(ctx, quiet, nullptr);
            fz_try(ctx) fz_register_document_handlers(ctx);
            fz_catch(ctx)
            {
                fz_drop_context(ctx);
                ctx = nullptr;
            }
        }
        return ctx;
    }();
    return base;
}

// Owns one thread's clone; copying is deleted because two owners would drop the same context
// twice.
struct ThreadContext {
    fz_context* ctx { nullptr };
    ThreadContext()
    {
        fz_context* base = base_context();
        if (base)
            ctx = fz_clone_context(base);
        if (ctx) {
            fz_set_warning_callback(ctx, quiet, nullptr);
            fz_set_error_callback(ctx, quiet, nullptr);
        }
    }
    ~ThreadContext()
    {
        if (ctx)
            fz_drop_context(ctx);
    }
    ThreadContext(ThreadContext const&) = delete;
    ThreadContext& operator=(ThreadContext const&) = delete;
};

}

fz_context* mupdf_thread_context()
{
    thread_local ThreadContext holder;
    return holder.ctx;
}

}
