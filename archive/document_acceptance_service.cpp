#include "archive/document_acceptance_service.h"

#include "core/unicode.h"
#include "extract/invoice_fields.h"
#include "providers/direct_invoice_rules.h"
#include "providers/provider_text.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace tallywick::archive {

namespace {

using core::Json;

constexpr size_t PREVIEW_EXCERPT_CHARS = 500;
constexpr int PREVIEW_PAGES = 2;

constexpr std::string_view STRUCTURED_ANCHORS[] = {
    "发票号码", "发票代码", "购买方名称", "销售方名称", "价税合计", "开票日期", "invoice_number", "invoicenumber",
    "seller", "purchaser",
};
constexpr std::string_view BAIWANG_WRAPPER_TOKENS[] = {
    "发票预览", "下载pdf文件", "下载ofd文件", "下载xml文件", "关于百望", "previewinvoice",
};
constexpr std::string_view ITUNES_MARKS[] = { "connectingtotheitunesstore", "ifyoudonthaveitunes" };
constexpr std::string_view MARKETING_PROVIDER = "票通云";
constexpr std::string_view MARKETING_PHRASES[] = { "提升运营效率", "发票链接一键", "多维链接" };
// The invoice facts a mail can state; anything else in the record is not a fact.
constexpr std::string_view EXPECTED_FACT_KEYS[] = {
    "seller", "purchaser", "amount", "invoice_date", "invoice_number", "invoice_code",
};

bool contains(std::string const& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

std::string text_of(Json const& mapping, std::string_view key)
{
    return core::python_strip(providers::provider_text::field_text(mapping, key));
}

// "未知" in the snapshot stands for nothing, so the next source of the value counts.
std::string known(std::string text) { return extract::is_unknown_value_text(text) ? std::string() : text; }

std::string first_known(std::initializer_list<std::string> values)
{
    for (auto const& value : values) {
        std::string text = known(core::python_strip(value));
        if (!text.empty())
            return text;
    }
    return {};
}

Json object_member(Json const& mapping, std::string_view key)
{
    Json const* value = core::json_member(mapping, key);
    return value != nullptr && value->is_object() ? *value : Json::object();
}

std::string digits_of(std::string_view text)
{
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    return digits;
}

// The document's own values, each from the first source that has one.
struct DocumentValues {
    std::string invoice_number;
    std::string seller; // compact entity text
    std::string amount;
    std::string date;
};

DocumentValues document_values(Json const& snapshot, Json const& fields, Json const& recovered)
{
    DocumentValues values;
    values.invoice_number = first_known({ text_of(snapshot, "InvoiceNumber"), text_of(fields, "InvoiceNumber"),
        text_of(fields, "invoice_number"), text_of(recovered, "invoice_number") });
    values.seller = compact_entity_text(
        first_known({ text_of(snapshot, "Seller"), text_of(fields, "Seller"), text_of(recovered, "seller") }));
    values.amount
        = first_known({ text_of(snapshot, "Amount"), text_of(fields, "Amount"), text_of(recovered, "amount") });
    values.date
        = first_known({ text_of(snapshot, "Date"), text_of(fields, "Date"), text_of(recovered, "invoice_date") });
    return values;
}

bool seller_agrees(std::string const& expected, std::string const& document)
{
    return contains(expected, document) || contains(document, expected);
}

}

void AcceptanceResult::reject(AcceptanceRejection const& rejection)
{
    accepted = false;
    reason_code = rejection.reason_code;
    bucket = rejection.bucket;
    message = rejection.message;
    if (!rejection.matched_on.empty())
        matched_on = std::string(rejection.matched_on);
}

core::Json AcceptanceResult::to_json() const
{
    Json value {
        { "accepted", accepted },
        { "reason_code", reason_code },
        { "bucket", bucket },
        { "message", message },
        { "provider_family", provider_family },
        { "expected_fields", expected_fields },
        { "pdf_preview_excerpt", pdf_preview_excerpt },
        { "pdf_health_class", pdf_health_class },
    };
    if (matched_on)
        value["matched_on"] = *matched_on;
    return value;
}

std::string compact_text(std::string_view text)
{
    return core::unicode_lower(core::python_strip(core::remove_python_spaces(text)));
}

std::string compact_entity_text(std::string_view text) { return compact_text(core::nfkc(text)); }

bool has_structured_invoice_anchor(std::string_view text)
{
    std::string compact = compact_text(text);
    return std::any_of(std::begin(STRUCTURED_ANCHORS), std::end(STRUCTURED_ANCHORS),
        [&](std::string_view anchor) { return contains(compact, compact_text(anchor)); });
}

std::optional<AcceptanceRejection> match_wrapper_or_utility_reason(std::string_view preview_text,
    Json const& source_record)
{
    std::string compact = compact_text(preview_text);
    if (compact.empty())
        return std::nullopt;
    std::string family = core::unicode_lower(text_of(source_record, "provider_family"));
    if (family == "baiwang") {
        auto tokens = std::count_if(std::begin(BAIWANG_WRAPPER_TOKENS), std::end(BAIWANG_WRAPPER_TOKENS),
            [&](std::string_view token) { return contains(compact, compact_text(token)); });
        if (tokens >= 2 && !has_structured_invoice_anchor(preview_text))
            return BAIWANG_WRAPPER_PAGE;
    }
    // The store page writes "don't" with a straight or a typographic apostrophe.
    std::string unquoted = compact;
    for (std::string_view mark : { "'", "\u2019" }) {
        for (auto at = unquoted.find(mark); at != std::string::npos; at = unquoted.find(mark, at))
            unquoted.erase(at, mark.size());
    }
    if (std::all_of(std::begin(ITUNES_MARKS), std::end(ITUNES_MARKS),
            [&](std::string_view mark) { return contains(unquoted, mark); }))
        return UTILITY_PAGE_ITUNES_REDIRECT;
    if (contains(compact, MARKETING_PROVIDER)
        && std::any_of(std::begin(MARKETING_PHRASES), std::end(MARKETING_PHRASES),
            [&](std::string_view phrase) { return contains(compact, phrase); }))
        return UTILITY_PAGE_PROVIDER_MARKETING;
    return std::nullopt;
}

ProviderFieldsMatch provider_fields_match(Json const& expected_fields, Json const& snapshot, Json const& fields,
    Json const& recovered_fields)
{
    bool any_expected = std::any_of(std::begin(EXPECTED_FACT_KEYS), std::end(EXPECTED_FACT_KEYS),
        [&](std::string_view key) { return !text_of(expected_fields, key).empty(); });
    if (!any_expected)
        return { true, "no_expected_fields" };

    auto document = document_values(snapshot, fields, recovered_fields);
    std::string expected_number = text_of(expected_fields, "invoice_number");
    if (!expected_number.empty())
        return { document.invoice_number == expected_number, "invoice_number" };

    std::string expected_seller = compact_entity_text(text_of(expected_fields, "seller"));
    bool seller_ok = expected_seller.empty() || seller_agrees(expected_seller, document.seller);

    std::string expected_amount = text_of(expected_fields, "amount");
    bool amount_ok = expected_amount.empty()
        || providers::provider_text::normalize_amount(expected_amount)
            == providers::provider_text::normalize_amount(document.amount);

    std::string expected_date = digits_of(text_of(expected_fields, "invoice_date"));
    bool date_ok = expected_date.empty() || expected_date == digits_of(document.date);

    return { seller_ok && amount_ok && date_ok, "seller_amount_date" };
}

AcceptanceResult evaluate_document_acceptance(Json const& source_record, Json const& fields,
    std::optional<Json> const& snapshot, std::string_view pdf_health_class, std::string const& preview_text)
{
    AcceptanceResult result;
    result.provider_family = core::unicode_lower(text_of(source_record, "provider_family"));
    result.expected_fields = object_member(source_record, "provider_expected_fields");
    result.pdf_preview_excerpt = core::utf8_truncate(preview_text, PREVIEW_EXCERPT_CHARS);
    result.pdf_health_class = std::string(pdf_health_class);

    if (auto wrapper = match_wrapper_or_utility_reason(preview_text, source_record)) {
        result.reject(*wrapper);
        return result;
    }
    Json const& snapshot_fields = snapshot ? *snapshot : Json::object();
    Json recovered = object_member(source_record, "provider_recovered_fields");
    if (result.provider_family == "baiwang") {
        auto match = provider_fields_match(result.expected_fields, snapshot_fields, fields, recovered);
        result.matched_on = match.matched_on;
        if (!match.matched)
            result.reject(BAIWANG_EXPECTED_ENTITY_MISMATCH);
        return result;
    }
    if (providers::is_direct_invoice_family(result.provider_family)) {
        auto document = document_values(snapshot_fields, fields, recovered);
        std::string expected_number = text_of(result.expected_fields, "invoice_number");
        if (!document.invoice_number.empty() && !expected_number.empty() && document.invoice_number != expected_number) {
            result.reject(DIRECT_INVOICE_NUMBER_CONFLICT);
            return result;
        }
        std::string expected_seller = compact_entity_text(text_of(result.expected_fields, "seller"));
        if (!document.seller.empty() && !expected_seller.empty() && !seller_agrees(expected_seller, document.seller)) {
            result.reject(DIRECT_INVOICE_SELLER_CONFLICT);
            return result;
        }
    }
    return result;
}

core::Json DocumentAcceptanceService::inspect_pdf_health(std::string const& path)
{
    auto record = archive::inspect_pdf_health(fs::path(path));
    return record ? record->to_json() : Json::object();
}

std::string DocumentAcceptanceService::preview_text(std::string const& path)
{
    std::error_code ec;
    auto modified = fs::last_write_time(path, ec);
    auto size = ec ? 0 : fs::file_size(path, ec);
    if (!ec && m_preview && m_preview->path == path && m_preview->modified == modified && m_preview->size == size)
        return m_preview->text;
    std::string text = extract_pdf_preview_text(fs::path(path), PREVIEW_PAGES);
    if (!ec)
        m_preview = CachedPreview { path, modified, size, text };
    return text;
}

core::Json DocumentAcceptanceService::evaluate(Json const& source_record, Json const& fields, std::string const& path,
    Json const& pdf_health)
{
    Json health = pdf_health.is_object() && !pdf_health.empty() ? pdf_health : inspect_pdf_health(path);
    auto result = evaluate_document_acceptance(source_record, fields, normalized_snapshot(fields),
        core::json_string(health, "pdf_health_class"), preview_text(path));
    return result.to_json();
}

}
