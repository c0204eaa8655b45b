/*
 * Tries to turn a document into a fields record from its own contents. probe_local_only checks
 * that the file exists and opens, then sends .xml files to xml_invoice_fields and everything else
 * to probe_pdf_parsers, which tries the step table in order and stops at the first parser that
 * returns a record. The steps share one ProbeDocument. Records from both routes pass through
 * adapt_extraction_result before they are answered as Resolved. An XML file without usable fields
 * is Invalid, while other unrecognised documents become NeedsRemote unless they are very small.
 */
#include "extract/local_extraction_probe.h"

#include "core/decimal.h"
#include "core/regex.h"
#include "extract/cits_gbt_parser.h"
#include "extract/didi_invoice_parser.h"
#include "extract/document_types.h"
#include "extract/email_body_receipt_parser.h"
#include "extract/foreign_invoice_parser.h"
#include "extract/hotel_folio_parser.h"
#include "extract/invoice_record.h"
#include "extract/parser_text.h"
#include "extract/probe_document.h"
#include "extract/ride_itinerary_parser.h"
#include "extract/standard_einvoice_parser.h"
#include "extract/train_ticket_reconcile.h"
#include "providers/direct_invoice_rules.h"
#include "providers/provider_xml.h"

#include <array>
#include <fstream>

namespace tallywick::extract {

namespace {

constexpr std::string_view ENGINE_XML = "local_direct_invoice_xml";

// One row of the step table. A parse that returns nullopt passes the document to the next row;
// engine and reason_code reach the answer only when it returns a record.
struct ProbeStep {
    std::string_view engine;
    std::string_view reason_code;
    std::optional<core::Json> (*parse)(ProbeDocument&);
};

// Puts two readers behind one table row, so both report the same engine and reason code. The
// second runs only when the first returns nothing.
std::optional<core::Json> standard_einvoice(ProbeDocument& document)
{
    if (auto record = try_extract_standard_china_einvoice_from_pdf_text_v2(document))
        return record;
    return try_extract_standard_china_einvoice_from_pdf_text(document);
}

// The fixed order: the most specific layouts first, the general e-invoice reading
// late, DiDi (recognised partly by its file name) last.
constexpr std::array<ProbeStep, 7> PROBE_STEPS { {
    { "local_email_body_receipt_pdf", "LOCAL_EMAIL_BODY_RECEIPT_PDF_FAST_PATH", try_extract_email_body_receipt_from_pdf_text },
    { "local_foreign_invoice_pdf", "LOCAL_FOREIGN_INVOICE_PDF_FAST_PATH", try_extract_foreign_invoice_from_pdf_text },
    { "local_cits_gbt_pdf", "LOCAL_CITS_GBT_PDF_FAST_PATH", try_extract_cits_gbt_from_pdf_text },
    { "local_ride_itinerary_pdf", "LOCAL_RIDE_ITINERARY_PDF_FAST_PATH", try_extract_ride_itinerary_from_pdf_text },
    { "local_ihg_folio_pdf", "LOCAL_IHG_FOLIO_PDF_FAST_PATH", try_extract_ihg_folio_from_pdf_text },
    { "local_standard_einvoice_pdf", "LOCAL_STANDARD_EINVOICE_PDF_FAST_PATH", standard_einvoice },
    { "local_didi_pdf", "LOCAL_DIDI_PDF_FAST_PATH", try_extract_didi_invoice_from_pdf_text },
} };

// Compared only after every parser has declined, so a smaller file that a parser recognises still
// resolves.
constexpr std::uintmax_t TOO_SMALL_BYTES = 1000;

// Leaves detail empty; callers with an explanation set it on the returned value.
LocalExtractionProbe answer(ProbeStatus status, std::string_view reason, std::optional<core::Json> result = std::nullopt,
    std::string_view engine = {})
{
    return LocalExtractionProbe { status, std::move(result), std::string(reason), std::string(engine), {} };
}

std::string read_capped(std::filesystem::path const& path, size_t cap)
{
    std::ifstream in(path, std::ios::binary);
    // Asks for one byte more than the cap, so an oversized file yields cap + 1 bytes and differs
    // from one that is exactly cap long.
    std::string bytes(cap + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Reading a shorter file puts the stream in a failed state, and gcount then gives the true
    // length. A file that did not open counts 0 and gives an empty string.
    bytes.resize(in ? bytes.size() : static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

std::optional<core::Json> xml_invoice_fields(std::filesystem::path const& path)
{
    // An oversized file reads as more than the reader accepts and so as no fields.
    core::Json fields = providers::parse_direct_invoice_xml_fields(read_capped(path, providers::ProviderXmlDocument::max_bytes));
    std::string number = core::json_string(fields, "invoice_number");
    std::string seller = core::json_string(fields, "seller");
    std::string amount = core::json_string(fields, "amount");
    std::string issued = core::json_string(fields, "invoice_date");
    static core::Regex const number_shape(R"([0-9]{8,20})");
    static core::Regex const date_shape(R"(([0-9]{4})-([0-9]{2})-([0-9]{2}))");
    // The whole number must be 8 to 20 digits, and all four fields must be present, before
    // anything else is examined.
    if (number.empty() || seller.empty() || amount.empty() || issued.empty() || !number_shape.full_match(number))
        return std::nullopt;
    auto date = date_shape.search(issued);
    // search supplies the groups and full_match rules out surrounding text: "2025-09-05 10:00" is
    // found by the first but rejected by the second. An empty ymd result also rejects the date.
    if (!date || !date_shape.full_match(issued) || parser_text::ymd(date->group(1), date->group(2), date->group(3)).empty())
        return std::nullopt;
    // Parsed only as a check that the amount is above zero, so "0.00" is refused; the record below
    // carries the original text.
    auto value = core::Decimal::parse(amount);
    if (!value || value->sign() <= 0)
        return std::nullopt;
    // The item name decides the type first. The seller is consulted only when that gives "其他", and
    // the type may still be "其他" afterwards.
    std::string type(normalize_document_type(std::string_view(core::json_string(fields, "item_name"))).name());
    if (type == "其他")
        type = normalize_document_type(std::string_view(seller)).name();
    std::string day = parser_text::ymd(date->group(1), date->group(2), date->group(3));
    return parser_text::fields_record(true, day, core::json_string(fields, "purchaser"), seller, amount,
        core::json_string(fields, "invoice_code"), number, type);
}

}

std::string_view probe_status_text(ProbeStatus status)
{
    switch (status) {
    case ProbeStatus::Resolved:
        return "resolved";
    case ProbeStatus::NeedsRemote:
        return "needs_remote";
    case ProbeStatus::Invalid:
        return "invalid";
    }
    // Reached only by a value outside the enumerators.
    return "invalid";
}

LocalExtractionProbe probe_local_only(std::filesystem::path const& document, ProbeContext const& context)
{
    std::error_code ec;
    // With the error_code overload, a file system error counts as a missing file instead of
    // throwing.
    if (document.empty() || !std::filesystem::is_regular_file(document, ec))
        return answer(ProbeStatus::Invalid, "LOCAL_SOURCE_MISSING");
    std::filesystem::path absolute = std::filesystem::absolute(document, ec);
    if (ec)
        absolute = document;
    // A regular file may still refuse to open, so this tries it once; the temporary stream closes
    // with the condition.
    if (!std::ifstream(absolute, std::ios::binary)) {
        auto unreadable = answer(ProbeStatus::Invalid, "LOCAL_SOURCE_MISSING");
        unreadable.detail = "the file cannot be read";
        return unreadable;
    }

    // The extension is lowered first, so ".XML" matches too. This branch returns in both cases: an
    // XML file is never offered to the PDF parsers.
    if (parser_text::ascii_lower(absolute.extension().string()) == ".xml") {
        auto record = xml_invoice_fields(absolute);
        if (!record)
            return answer(ProbeStatus::Invalid, "LOCAL_DIRECT_INVOICE_XML_INVALID");
        return answer(ProbeStatus::Resolved, "LOCAL_DIRECT_INVOICE_XML_FAST_PATH",
            adapt_extraction_result(record, absolute, context.source_record), ENGINE_XML);
    }

    ProbeDocument probed(absolute, context.source_record, context.company_name);
    // Must come before the steps run, so that a parser sees the run's setting.
    probed.set_cits_default_purchaser(context.cits_default_purchaser);
    return probe_pdf_parsers(probed, context);
}

LocalExtractionProbe probe_pdf_parsers(ProbeDocument& probed, ProbeContext const& context)
{
    std::filesystem::path const& absolute = probed.path();
    for (ProbeStep const& step : PROBE_STEPS) {
        auto record = step.parse(probed);
        if (!record)
            continue;
        // Railway e-tickets read by a general layout still get their travel date.
        core::Json reconciled = reconcile_train_ticket_embedded_fields(*record, probed.text());
        return answer(ProbeStatus::Resolved, step.reason_code,
            adapt_extraction_result(reconciled, absolute, context.source_record), step.engine);
    }
    // If the size cannot be read, the document still goes to NeedsRemote. An unrecognised file of
    // 999 bytes is Invalid, one of 1000 bytes is not.
    std::error_code ec;
    auto size = std::filesystem::file_size(absolute, ec);
    LocalExtractionProbe unresolved = (!ec && size < TOO_SMALL_BYTES)
        ? answer(ProbeStatus::Invalid, "LOCAL_SOURCE_TOO_SMALL")
        : answer(ProbeStatus::NeedsRemote, "LOCAL_PROBE_UNRESOLVED");
    unresolved.detail = probed.embedded().error;
    return unresolved;
}

}
