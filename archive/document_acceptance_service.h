#pragma once

#include "archive/document_acceptance_gate.h"
#include "archive/pdf_health.h"
#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallywick::archive {

// Rejection reasons of the acceptance gate, each with its retention bucket and message.
struct AcceptanceRejection {
    std::string_view reason_code;
    std::string_view bucket;
    std::string_view message;
    std::string_view matched_on; // empty unless the rejection names what conflicted
};

inline constexpr AcceptanceRejection BAIWANG_WRAPPER_PAGE { "BAIWANG_WRAPPER_PAGE", "provider_wrapper_rejected",
    "Downloaded result still looks like a provider wrapper or utility page.", "" };
inline constexpr AcceptanceRejection UTILITY_PAGE_ITUNES_REDIRECT { "UTILITY_PAGE_ITUNES_REDIRECT",
    "provider_wrapper_rejected", "Downloaded result still looks like a provider wrapper or utility page.", "" };
inline constexpr AcceptanceRejection UTILITY_PAGE_PROVIDER_MARKETING { "UTILITY_PAGE_PROVIDER_MARKETING",
    "provider_wrapper_rejected", "Downloaded result still looks like a provider wrapper or utility page.", "" };
inline constexpr AcceptanceRejection BAIWANG_EXPECTED_ENTITY_MISMATCH { "BAIWANG_EXPECTED_ENTITY_MISMATCH",
    "provider_entity_mismatch",
    "Downloaded Baiwang result does not match seller/amount/date/invoice anchors from email body.", "" };
inline constexpr AcceptanceRejection DIRECT_INVOICE_NUMBER_CONFLICT { "DIRECT_INVOICE_EXPECTED_ENTITY_MISMATCH",
    "provider_entity_mismatch", "Downloaded direct-invoice PDF exposes a conflicting invoice number.",
    "invoice_number_conflict" };
inline constexpr AcceptanceRejection DIRECT_INVOICE_SELLER_CONFLICT { "DIRECT_INVOICE_EXPECTED_ENTITY_MISMATCH",
    "provider_entity_mismatch", "Downloaded direct-invoice PDF exposes a conflicting seller entity.",
    "seller_conflict" };

// The gate's answer for one document.
struct AcceptanceResult {
    bool accepted { true };
    std::string reason_code;
    std::string bucket;
    std::string message;
    std::string provider_family; // lower-cased
    core::Json expected_fields = core::Json::object();
    std::string pdf_preview_excerpt; // the first 500 characters of the preview
    std::string pdf_health_class;    // empty without a health record
    std::optional<std::string> matched_on; // only when provider fields were compared

    void reject(AcceptanceRejection const& rejection);
    core::Json to_json() const;
};

// All white space removed, trimmed, lower-cased; the entity form is NFKC first, so
// full-width letters and brackets compare equal to ASCII ones.
std::string compact_text(std::string_view text);
std::string compact_entity_text(std::string_view text);

// An invoice label the preview shows: 发票号码, 发票代码, 购买方名称, 销售方名称, 价税合计,
// 开票日期, invoice_number, invoicenumber, seller, purchaser (in compact form).
bool has_structured_invoice_anchor(std::string_view text);

// The wrapper or utility page the preview shows, or none (also for an empty preview).
std::optional<AcceptanceRejection> match_wrapper_or_utility_reason(std::string_view preview_text,
    core::Json const& source_record);

struct ProviderFieldsMatch {
    bool matched { false };
    std::string matched_on; // "no_expected_fields", "invoice_number", "seller_amount_date"
};

// Whether a Baiwang document is the one the mail announced: an expected invoice
// number decides alone; otherwise seller, amount and date must each agree where the
// mail stated them.
ProviderFieldsMatch provider_fields_match(core::Json const& expected_fields, core::Json const& snapshot,
    core::Json const& fields, core::Json const& recovered_fields);

// The whole decision, given the preview text already read and the health record's
// class (empty without a record).
AcceptanceResult evaluate_document_acceptance(core::Json const& source_record, core::Json const& fields,
    std::optional<core::Json> const& snapshot, std::string_view pdf_health_class, std::string const& preview_text);

// The gate over real files: reads the preview through MuPDF (once per file, while the
// file stays the same) and inspects the PDF's health. Never renders pages. Used on the
// archive stage's owner thread only.
class DocumentAcceptanceService final : public DocumentAcceptanceGate {
public:
    core::Json inspect_pdf_health(std::string const& path) override;
    core::Json evaluate(core::Json const& source_record, core::Json const& fields, std::string const& path,
        core::Json const& pdf_health) override;
    std::string preview_text(std::string const& path) override;

private:
    struct CachedPreview {
        std::string path;
        std::filesystem::file_time_type modified;
        std::uintmax_t size { 0 };
        std::string text;
    };
    std::optional<CachedPreview> m_preview;
};

}
