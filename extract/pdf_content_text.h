#pragma once

#include "extract/pdf_text_layout.h"

#include <optional>
#include <vector>

struct fz_context;
struct pdf_document;

// A light reading of a PDF page's glyphs straight from its content stream: codes,
// widths and Unicode maps of the fonts, the text and graphics matrices, and nothing
// else. It never loads a font program or runs a Type 3 glyph procedure, which is most
// of the time MuPDF's structured text spends on the documents we read (a CJK font
// unpacked per document, Type 3 glyphs of browser prints bounded one by one).
namespace tallywick::extract {

// The page's glyphs, at most max_glyphs of them; none when the page uses something
// this reader does not decode (a rotated page, vertical writing, a font without a
// Unicode map or widths), for MuPDF's structured text to read instead. Raises MuPDF
// errors (call inside fz_try).
std::optional<std::vector<PlacedGlyph>> read_content_glyphs(fz_context* ctx, pdf_document* document, int page_index,
    size_t max_glyphs);

}
