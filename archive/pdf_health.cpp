/*
 * Classifies a PDF's condition in steps from cheapest to dearest: suffix, existence, size, leading
 * bytes, then a real MuPDF open with a page count. The first step that fails sets the class and
 * reason and returns the record as filled so far, so later fields keep their defaults. A file that
 * passes them all keeps the default class "ok" and gains a text length, measured through the same
 * preview function that callers can use directly.
 */
#include "archive/pdf_health.h"

#include "core/ascii.h"
#include "core/unicode.h"
#include "extract/embedded_pdf_text.h"
#include "extract/mupdf_context.h"

#include <mupdf/fitz.h>

#include <fstream>

namespace fs = std::filesystem;

namespace tallywick::archive {

namespace {

constexpr int HEALTH_TEXT_PAGES = 2;

// When ok is false, error holds the reason and page_count stays 0.
struct OpenResult {
    bool ok { false };
    int page_count { 0 };
    std::string error;
};

// Opened as a PDF whatever the bytes say, so a page saved under a ".pdf" name reports
// MuPDF's own reason.
OpenResult open_with_mupdf(fs::path const& path)
{
    OpenResult result;
    fz_context* ctx = extract::mupdf_thread_context();
    if (!ctx) {
        result.error = "no MuPDF context";
        return result;
    }
    std::string const file = path.string();
    // MuPDF reports errors by longjmp, so locals assigned inside fz_try must be volatile to keep
    // their values in fz_always and fz_catch. The path string is built before the try for a
    // related reason: a jump would skip its destructor.
    fz_stream* volatile stream = nullptr;
    fz_document* volatile document = nullptr;
    volatile int pages = 0;
    fz_try(ctx)
    {
        stream = fz_open_file(ctx, file.c_str());
        document = fz_open_document_with_stream(ctx, "application/pdf", stream);
        pages = fz_count_pages(ctx, document);
    }
    fz_always(ctx)
    {
        // Runs on success and on failure. If opening failed early, one or both pointers are still
        // null, which the drop functions accept.
        fz_drop_document(ctx, document);
        fz_drop_stream(ctx, stream);
    }
    fz_catch(ctx)
    {
        result.error = fz_caught_message(ctx);
        if (result.error.empty())
            result.error = "cannot open document";
        return result;
    }
    result.ok = true;
    result.page_count = pages;
    return result;
}

bool first_bytes_are_pdf_magic(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    char head[5] {};
    in.read(head, sizeof head);
    // gcount limits the view to the bytes really read, so a two-byte file compares as two
    // characters and simply fails to match.
    return std::string_view(head, static_cast<size_t>(in.gcount())).starts_with("%PDF");
}

}

bool has_pdf_suffix(fs::path const& path)
{
    std::string text = path.string();
    // The length test must come first: for a shorter path, size() - 4 would wrap around and substr
    // would throw. For "scan.PDF" the last four characters are lowered to ".pdf" and match.
    return text.size() >= 4 && core::ascii_lower(text.substr(text.size() - 4)) == ".pdf";
}

core::Json PdfHealthRecord::to_json() const
{
    return core::Json {
        { "exists", exists },
        { "size_bytes", size_bytes },
        { "starts_with_pdf_magic", starts_with_pdf_magic },
        { "fitz_open_ok", fitz_open_ok },
        { "page_count", page_count },
        { "first_page_text_len", first_page_text_len },
        { "render_to_base64_ok", nullptr },
        { "pdf_health_class", pdf_health_class },
        { "pdf_health_reason", pdf_health_reason },
    };
}

std::optional<PdfHealthRecord> inspect_pdf_health(fs::path const& path)
{
    if (!has_pdf_suffix(path))
        return std::nullopt;
    PdfHealthRecord record;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        record.pdf_health_class = "unopenable_pdf";
        record.pdf_health_reason = "missing_file";
        return record;
    }
    record.exists = true;
    auto size = fs::file_size(path, ec);
    if (ec) {
        record.pdf_health_class = "unopenable_pdf";
        record.pdf_health_reason = ec.message();
        return record;
    }
    record.size_bytes = static_cast<std::int64_t>(size);
    record.starts_with_pdf_magic = first_bytes_are_pdf_magic(path);
    // Settled before MuPDF is tried, so an empty file gets its own class and not a parser error.
    if (size == 0) {
        record.pdf_health_class = "empty_pdf";
        record.pdf_health_reason = "zero_byte_file";
        return record;
    }
    auto opened = open_with_mupdf(path);
    if (!opened.ok) {
        // The leading bytes separate the two failures: a refused file starting "%PDF-" is
        // "unopenable_pdf", while one starting "<html" is "corrupt_pdf".
        record.pdf_health_class = record.starts_with_pdf_magic ? "unopenable_pdf" : "corrupt_pdf";
        record.pdf_health_reason = opened.error;
        return record;
    }
    record.fitz_open_ok = true;
    record.page_count = opened.page_count;
    if (opened.page_count <= 0) {
        record.pdf_health_class = "empty_pdf";
        record.pdf_health_reason = "no_pages";
        return record;
    }
    // Counts code points, not bytes, so one Chinese character adds 1 and not 3. A failed text read
    // gives 0 here and leaves the class "ok".
    record.first_page_text_len
        = static_cast<std::int64_t>(core::code_point_count(extract_pdf_preview_text(path, HEALTH_TEXT_PAGES)));
    return record;
}

std::string extract_pdf_preview_text(fs::path const& path, int page_limit)
{
    std::error_code ec;
    if (page_limit <= 0 || !has_pdf_suffix(path) || !fs::is_regular_file(path, ec))
        return {};
    auto text = extract::read_embedded_pdf_text(path, page_limit);
    if (!text.error.empty())
        return {};
    return text.joined(static_cast<size_t>(page_limit));
}

}
