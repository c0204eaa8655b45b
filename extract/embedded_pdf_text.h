#pragma once

#include "extract/pdf_text_layout.h"

#include <filesystem>
#include <string>
#include <vector>

// The embedded text of a PDF's first pages, in reading order by position. Read once
// per document and shared by every layout parser.
namespace tallywick::extract {

struct EmbeddedPdfPage {
    std::vector<TextSegment> segments;
    std::string text; // the segments, one per line
};

struct EmbeddedPdfText {
    std::vector<EmbeddedPdfPage> pages; // at most the pages asked for
    int page_count { 0 };               // of the whole document
    std::string error;                  // why the document could not be read, else empty

    // Page texts that are not empty joined by a line break, the whole trimmed.
    std::string joined(size_t page_limit) const;
};

// Limits on hostile documents: a page yields at most this many glyphs, and a file
// that does not start like a PDF is not handed to MuPDF (an image has no text).
inline constexpr size_t MAX_GLYPHS_PER_PAGE = 200'000;

// A missing file or one that is not a PDF gives no pages and no error; a PDF that
// cannot be opened (damaged beyond repair, encrypted) gives the error.
// Pages are read from their content streams where the light reader decodes them
// (pdf_content_text.h), else through MuPDF's structured text; `structured_only`
// forces the latter (to compare the two).
EmbeddedPdfText read_embedded_pdf_text(std::filesystem::path const& path, int page_limit = 2, bool structured_only = false);

}
