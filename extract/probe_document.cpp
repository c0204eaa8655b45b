/*
 * Works out a document's text in stages and keeps each result: ocr_text() builds on text(), which
 * joins pages from embedded(), and first_page_text() joins from that same read. The second
 * constructor supplies the embedded text up front, so no file is read. The returned references
 * point into this object.
 */
#include "extract/probe_document.h"

#include "core/logging.h"
#include "extract/ocr_compat_text.h"
#include "extract/parser_text.h"

namespace tallywick::extract {

// The context is held by reference, so the caller's Json must outlive this object.
ProbeDocument::ProbeDocument(std::filesystem::path absolute_path, core::Json const& context, std::string company_name)
    : m_path(std::move(absolute_path))
    , m_context(context)
    , m_company_name(std::move(company_name))
{
    std::error_code ec;
    m_exists = !m_path.empty() && std::filesystem::is_regular_file(m_path, ec);
    m_pdf_name = parser_text::ascii_lower(m_path.filename().string()).ends_with(".pdf");
}

ProbeDocument::ProbeDocument(std::filesystem::path absolute_path, core::Json const& context, std::string company_name,
    EmbeddedPdfText embedded)
    : ProbeDocument(std::move(absolute_path), context, std::move(company_name))
{
    m_embedded = std::move(embedded);
}

EmbeddedPdfText const& ProbeDocument::embedded()
{
    if (!m_embedded) {
        // A result carrying an error is stored as well, so later calls neither retry nor log
        // again.
        m_embedded = read_embedded_pdf_text(m_path, 2);
        if (!m_embedded->error.empty())
            core::log_warning("Failed to read embedded PDF text for fast path: " + m_embedded->error);
    }
    return *m_embedded;
}

std::string const& ProbeDocument::text()
{
    if (!m_text)
        m_text = parser_text::replace_no_break_spaces(embedded().joined(2));
    return *m_text;
}

std::string const& ProbeDocument::ocr_text()
{
    if (!m_ocr_text)
        m_ocr_text = normalize_ocr_compat_text(text());
    return *m_ocr_text;
}

std::string const& ProbeDocument::first_page_text()
{
    if (!m_first_page_text)
        m_first_page_text = parser_text::replace_no_break_spaces(embedded().joined(1));
    return *m_first_page_text;
}

}
