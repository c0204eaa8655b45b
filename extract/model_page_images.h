#pragma once

#include "core/failure.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Page images and page text of documents for the model tracks, through MuPDF with one
// context per thread.
// TODO(lead): the local probe brings its own per-thread MuPDF context helper
// (extract/mupdf_context.h); these functions move onto it when the two are merged.
namespace tallywick::extract {

// A page could not be rendered (unreadable document, degenerate page).
class PageRenderError : public core::Failure {
public:
    explicit PageRenderError(std::string text)
        : core::Failure("PageRenderError", "", "", std::move(text))
    {
    }
};

// No page image is larger than this many pixels, nor wider or taller than the side
// limit: a crafted huge page is scaled down, never a multi-gigabyte pixmap.
inline constexpr double PAGE_PIXEL_BUDGET = 12'000'000.0;
inline constexpr double PAGE_SIDE_LIMIT = 8192.0;

// The zoom actually used for a page of the given size in points at the wanted zoom.
double budgeted_zoom(double page_width, double page_height, double zoom);

// PNG bytes (RGB, no alpha) of the first `max_pages` pages at `zoom`, within the pixel
// budget. Images open as one-page documents. Throws PageRenderError.
std::vector<std::string> render_pages_png(std::filesystem::path const& document, double zoom, int max_pages);

// Plain text of the first pages, non-empty page texts joined by a line break, the
// whole trimmed. A missing file gives ""; a failure gives "" and a warning.
std::string read_model_page_text(std::filesystem::path const& document, int page_limit = 2);

std::string base64_encode(std::string_view bytes);

}
