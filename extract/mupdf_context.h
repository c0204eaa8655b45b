#pragma once

// MuPDF contexts are not thread-safe: each thread gets its own clone of one process
// base context, and the clones share MuPDF's caches through the base context's locks.
// Documents are opened on the calling thread's context and never shared.
struct fz_context;

namespace tallywick::extract {

// The calling thread's context (created on first use, dropped when the thread ends).
// Warnings and errors of MuPDF are not printed: callers report what they need.
// Null only when MuPDF could not create a context at all.
fz_context* mupdf_thread_context();

}
