#pragma once

#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tallywick::archive {

// What a PDF looked like when it was accepted or refused. Recorded with the
// document; the class never decides acceptance by itself. Pages are never rendered
// here, so the render fields stay unset.
struct PdfHealthRecord {
    bool exists { false };
    std::int64_t size_bytes { 0 };
    bool starts_with_pdf_magic { false }; // the first five bytes begin with "%PDF"
    bool fitz_open_ok { false };          // MuPDF opened it
    std::int64_t page_count { 0 };
    std::int64_t first_page_text_len { 0 }; // code points of the first two pages' trimmed text
    // "ok", "unopenable_pdf", "empty_pdf", "corrupt_pdf" (or "render_failed_pdf" from a
    // renderer, which this inspection never runs).
    std::string pdf_health_class { "ok" };
    std::string pdf_health_reason;

    // The stored record; render_to_base64_ok is null.
    core::Json to_json() const;
};

// Only for a path ending in ".pdf" (any case); none otherwise. Never throws for a bad
// file: every failure is a class and a reason.
std::optional<PdfHealthRecord> inspect_pdf_health(std::filesystem::path const& path);

// The text of the first pages (at most page_limit), joined by line breaks and
// trimmed; empty unless the path ends in ".pdf" and the file can be read.
std::string extract_pdf_preview_text(std::filesystem::path const& path, int page_limit = 2);

bool has_pdf_suffix(std::filesystem::path const& path);

}
