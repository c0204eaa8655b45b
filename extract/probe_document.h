#pragma once

#include "core/json.h"
#include "extract/embedded_pdf_text.h"
#include "extract/local_extraction_probe.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tallywick::extract {

// One document as the layout parsers see it during one probe: its path, what the
// caller knows of it, and its embedded text, read on first use and then shared by
// every parser. Not shared between threads (each probe makes its own).
class ProbeDocument {
public:
    ProbeDocument(std::filesystem::path absolute_path, core::Json const& context, std::string company_name = {});
    // With the embedded text already read (the benchmark and the text-rule tests).
    ProbeDocument(std::filesystem::path absolute_path, core::Json const& context, std::string company_name,
        EmbeddedPdfText embedded);

    std::filesystem::path const& path() const { return m_path; }
    core::Json const& context() const { return m_context; }
    std::string const& company_name() const { return m_company_name; }
    std::string const& cits_default_purchaser() const { return m_cits_default_purchaser; }
    void set_cits_default_purchaser(std::string name) { m_cits_default_purchaser = std::move(name); }

    bool exists() const { return m_exists; }
    // The name ends in ".pdf" in any letter case.
    bool has_pdf_name() const { return m_pdf_name; }

    EmbeddedPdfText const& embedded();
    // First two pages, no-break spaces turned into spaces.
    std::string const& text();
    // The same through normalize_ocr_compat_text.
    std::string const& ocr_text();
    // The first page only, no-break spaces turned into spaces.
    std::string const& first_page_text();

private:
    std::filesystem::path m_path;
    core::Json const& m_context;
    std::string m_company_name;
    std::string m_cits_default_purchaser { CITS_DEFAULT_PURCHASER };
    bool m_exists { false };
    bool m_pdf_name { false };
    std::optional<EmbeddedPdfText> m_embedded;
    std::optional<std::string> m_text;
    std::optional<std::string> m_ocr_text;
    std::optional<std::string> m_first_page_text;
};

}
