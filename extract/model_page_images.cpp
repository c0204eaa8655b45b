/*
 * Renders document pages as PNG images, extracts their text and encodes bytes as base64. Both
 * document readers borrow the calling thread's MuPDF context from thread_context and keep their
 * handles outside fz_try, so that fz_always can release them after success or failure. They differ
 * in how they fail: rendering throws PageRenderError, while text reading logs a warning and
 * returns an empty string.
 */
#include "extract/model_page_images.h"

#include "core/logging.h"
#include "core/unicode.h"

#include <mupdf/fitz.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace tallywick::extract {

namespace {

// Replaces MuPDF's default callbacks, which print warnings and errors to stderr.
void quiet(void*, char const*) { }

// MuPDF contexts may not be shared between threads without locks; one per thread,
// made on first use and dropped when the thread ends.
class ThreadMupdfContext {
public:
    ThreadMupdfContext()
    {
        m_ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
        if (!m_ctx)
            return;
        fz_set_warning_callback(m_ctx, quiet, nullptr);
        fz_set_error_callback(m_ctx, quiet, nullptr);
        // fz_open_document recognises no format until the handlers are registered, so a context
        // that fails here is dropped and left null for thread_context to report.
        fz_try(m_ctx) { fz_register_document_handlers(m_ctx); }
        fz_catch(m_ctx)
        {
            fz_drop_context(m_ctx);
            m_ctx = nullptr;
        }
    }
    ~ThreadMupdfContext()
    {
        if (m_ctx)
            fz_drop_context(m_ctx);
    }
    fz_context* get() const { return m_ctx; }

private:
    fz_context* m_ctx { nullptr };
};

fz_context* thread_context()
{
    // Built once per thread with no retry: if creation failed, each later call on that thread
    // throws too.
    thread_local ThreadMupdfContext context;
    if (!context.get())
        throw PageRenderError("MuPDF context could not be made");
    return context.get();
}

}

// Returns the requested zoom, or a smaller one when the page would exceed the pixel budget or the
// side limit.
double budgeted_zoom(double page_width, double page_height, double zoom)
{
    // Written as negated comparisons so that NaN is refused along with zero and negative sizes.
    if (!(page_width > 0) || !(page_height > 0) || !std::isfinite(page_width) || !std::isfinite(page_height))
        throw PageRenderError("page has no area");
    double pixels = page_width * zoom * page_height * zoom;
    // The area grows with the square of the zoom, hence the root: a page at four times the budget
    // gets half the zoom.
    if (pixels > PAGE_PIXEL_BUDGET)
        zoom *= std::sqrt(PAGE_PIXEL_BUDGET / pixels);
    // A side grows linearly with the zoom, so a plain ratio is enough. This step only shrinks, so
    // the pixel budget still holds after it.
    double side = std::max(page_width, page_height) * zoom;
    if (side > PAGE_SIDE_LIMIT)
        zoom *= PAGE_SIDE_LIMIT / side;
    return zoom;
}

std::vector<std::string> render_pages_png(std::filesystem::path const& document, double zoom, int max_pages)
{
    fz_context* ctx = thread_context();
    std::string path = document.string();
    std::vector<std::string> images;
    // fz_try is built on setjmp, and a local changed inside it has a reliable value after an error
    // only if it is volatile.
    fz_document* volatile doc = nullptr;
    fz_page* volatile page = nullptr;
    fz_pixmap* volatile pixmap = nullptr;
    fz_buffer* volatile png = nullptr;
    char const* volatile refusal = nullptr;
    fz_try(ctx)
    {
        doc = fz_open_document(ctx, path.c_str());
        int pages = std::min(fz_count_pages(ctx, doc), max_pages);
        for (int number = 0; number < pages; ++number) {
            page = fz_load_page(ctx, doc, number);
            fz_rect bounds = fz_bound_page(ctx, page);
            double width = bounds.x1 - bounds.x0, height = bounds.y1 - bounds.y0;
            // budgeted_zoom makes the same check, but a C++ exception leaving fz_try would bypass
            // MuPDF's own error stack. Testing first lets the refusal travel through fz_throw.
            if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
                refusal = "page has no area";
                fz_throw(ctx, FZ_ERROR_GENERIC, "page has no area");
            }
            auto scale = static_cast<float>(budgeted_zoom(width, height, zoom));
            // The final 0 asks for no alpha channel, so the page is drawn on an opaque background.
            pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(scale, scale), fz_device_rgb(ctx), 0);
            png = fz_new_buffer_from_pixmap_as_png(ctx, pixmap, fz_default_color_params);
            unsigned char* data = nullptr;
            size_t size = fz_buffer_storage(ctx, png, &data);
            // Copies the bytes, since data belongs to the buffer dropped on the next line.
            images.emplace_back(reinterpret_cast<char const*>(data), size);
            fz_drop_buffer(ctx, png);
            // Each handle is cleared once dropped; otherwise fz_always would release it a second
            // time.
            png = nullptr;
            fz_drop_pixmap(ctx, pixmap);
            pixmap = nullptr;
            fz_drop_page(ctx, page);
            page = nullptr;
        }
    }
    fz_always(ctx)
    {
        // The drop functions accept null, so this works whichever step failed.
        fz_drop_buffer(ctx, png);
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_page(ctx, page);
        fz_drop_document(ctx, doc);
    }
    fz_catch(ctx)
    {
        // Inside fz_catch the try frame is already popped, so a C++ exception may leave. Images of
        // earlier pages are lost with it.
        throw PageRenderError(refusal ? std::string(refusal) : std::string(fz_caught_message(ctx)));
    }
    return images;
}

std::string read_model_page_text(std::filesystem::path const& document, int page_limit)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(document, error))
        return "";
    fz_context* ctx = nullptr;
    // A missing context is treated like an unreadable document, so the caller gets an empty string
    // here too.
    try {
        ctx = thread_context();
    } catch (PageRenderError const& failure) {
        core::log_warning("Failed to read embedded PDF text for fast path: " + failure.text());
        return "";
    }
    std::string path = document.string();
    std::string joined;
    fz_document* volatile doc = nullptr;
    fz_stext_page* volatile text_page = nullptr;
    fz_buffer* volatile buffer = nullptr;
    bool volatile failed = false;
    std::string message;
    fz_try(ctx)
    {
        doc = fz_open_document(ctx, path.c_str());
        int pages = std::min(fz_count_pages(ctx, doc), page_limit);
        fz_stext_options options {};
        // Ligatures stay single characters, whitespace is kept as found, and text outside the
        // page's media box is left out.
        options.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
        for (int number = 0; number < pages; ++number) {
            text_page = fz_new_stext_page_from_page_number(ctx, doc, number, &options);
            buffer = fz_new_buffer_from_stext_page(ctx, text_page);
            unsigned char* data = nullptr;
            size_t size = fz_buffer_storage(ctx, buffer, &data);
            std::string text(reinterpret_cast<char const*>(data), size);
            // Pages without text add no separator: "A", "" and "B" join as "A\nB".
            if (!text.empty()) {
                if (!joined.empty())
                    joined += "\n";
                joined += text;
            }
            fz_drop_buffer(ctx, buffer);
            buffer = nullptr;
            fz_drop_stext_page(ctx, text_page);
            text_page = nullptr;
        }
    }
    fz_always(ctx)
    {
        fz_drop_buffer(ctx, buffer);
        fz_drop_stext_page(ctx, text_page);
        fz_drop_document(ctx, doc);
    }
    fz_catch(ctx)
    {
        failed = true;
        message = fz_caught_message(ctx);
    }
    // An error on a later page also discards the text already joined from earlier ones.
    if (failed) {
        core::log_warning("Failed to read embedded PDF text for fast path: " + message);
        return "";
    }
    return core::python_strip(core::sanitize_utf8(joined));
}

std::string base64_encode(std::string_view bytes)
{
    // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(std::max(written, 0)));
    return out;
}

}
