/*
 * Turns archived files into the documents the pairing engine matches, and matched pairs into new
 * file names. Metadata starts from the file name and is overridden by what the run recorded for
 * that file. It is then reduced to amount, date, provider, merchant tokens and an id, and the id
 * leads from the engine's answer back to the metadata. The functions touch no files; they work on
 * names and values only.
 */
#include "pairing/archive_pairing_metadata.h"

#include "extract/invoice_fields.h"

#include "core/hashing.h"
#include "core/json.h"
#include "core/unicode.h"

#include <algorithm>
#include <array>
#include <map>

namespace tallywick::pairing {

namespace fs = std::filesystem;

namespace {

// The marks are compared as exact text. Lists with Latin words are searched in lowered text, so a
// new Latin mark must be written in lower case.
constexpr std::array ITINERARY_MARKS { std::string_view("行程单"), std::string_view("行程报销单"),
    std::string_view("报销单") };
constexpr std::array FOLIO_MARKS { std::string_view("水单"), std::string_view("folio"), std::string_view("账单"),
    std::string_view("明细") };
// "行程单" is an itinerary mark too. In the hotel folder it keeps a file out of the pairing, unless a
// folio mark was found first.
constexpr std::array ORDER_MARKS { std::string_view("确认单"), std::string_view("行程单") };
constexpr std::array GAODE_MARKS { std::string_view("高德"), std::string_view("gaode"), std::string_view("amap"),
    std::string_view("约车"), std::string_view("盛智") };
constexpr std::array DIDI_MARKS { std::string_view("滴滴"), std::string_view("didi") };
// Platform of a ride pair's new names, read from the two file names.
constexpr std::array GAODE_NAME_MARKS { std::string_view("高德"), std::string_view("约车"), std::string_view("盛智") };

// Plain byte search, case-sensitive. In valid UTF-8 a mark cannot match in the middle of another
// character, so no decoding is needed.
template<size_t N>
bool contains_any(std::string_view text, std::array<std::string_view, N> const& marks)
{
    return std::any_of(marks.begin(), marks.end(),
        [text](std::string_view mark) { return text.find(mark) != std::string_view::npos; });
}

// First value that is not blank, returned trimmed; empty when all are blank. The order of the list
// is the order of preference.
std::string first_non_empty(std::initializer_list<std::string const*> values)
{
    for (auto const* value : values) {
        std::string trimmed = core::python_strip(*value);
        if (!trimmed.empty())
            return trimmed;
    }
    return {};
}

bool is_ascii_alnum(char32_t cp)
{
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

// Only the basic block counts. Ideographs outside it act as separators in merchant_tokens.
bool is_cjk_ideograph(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

// "{amount}" of a new name: two places when it reads as a number, else as it stands.
std::string name_amount(std::string const& amount)
{
    // Ties go to the even digit: 12.345 becomes 12.34, and 12.355 becomes 12.36.
    if (auto value = extract::parse_amount(std::string_view(amount)))
        return value->rounded(2, core::Rounding::HalfEven).to_string();
    return amount;
}

std::string pair_number_text(int number)
{
    // At least two digits, so names sort properly up to 99: 7 gives "07", 123 stays "123".
    std::string text = std::to_string(number);
    return text.size() < 2 ? std::string(2 - text.size(), '0') + text : text;
}

// Shared by both families: converts the two sides, runs the engine and maps its answer back to
// full metadata.
ArchivePairingResult assign(PairingFamily family, std::vector<ArchiveDocumentMetadata> const& invoices,
    std::vector<ArchiveDocumentMetadata> const& companions)
{
    FamilyRoles const& roles = family_roles(family);
    // Pointers into the caller's vectors, which must not change during the call. The two sides
    // have separate maps, so an id on one side cannot hide the same id on the other.
    std::map<std::string, ArchiveDocumentMetadata const*> invoice_by_id;
    std::map<std::string, ArchiveDocumentMetadata const*> companion_by_id;
    std::vector<PairingDocument> left;
    std::vector<PairingDocument> right;
    for (auto const& metadata : invoices) {
        left.push_back(to_pairing_document(metadata, roles.invoice_role));
        invoice_by_id.emplace(left.back().id, &metadata);
    }
    for (auto const& metadata : companions) {
        right.push_back(to_pairing_document(metadata, roles.companion_role));
        companion_by_id.emplace(right.back().id, &metadata);
    }
    PairingResult engine = pair_documents(family, std::move(left), std::move(right));
    ArchivePairingResult result;
    // at() relies on the engine handing back the ids it was given; an unknown id would throw
    // instead of yielding a wrong file.
    for (auto const& [invoice, companion] : engine.pairs)
        result.pairs.emplace_back(*invoice_by_id.at(invoice.id), *companion_by_id.at(companion.id));
    for (auto const& document : engine.unmatched_invoices)
        result.unmatched_invoices.push_back(*invoice_by_id.at(document.id));
    for (auto const& document : engine.unmatched_companions)
        result.unmatched_companions.push_back(*companion_by_id.at(document.id));
    result.ambiguities = std::move(engine.ambiguities);
    return result;
}

}

// Splits "date_type_amount_seller.ext" at underscores. Text in any other shape is accepted, with
// fewer fields filled.
ArchivedFileName parse_archived_filename(std::string_view name)
{
    fs::path path { std::string(name) };
    std::string stem = path.stem().string();
    ArchivedFileName fields;
    fields.ext = path.extension().string();
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        // The piece after the last underscore is pushed before the loop ends, so there is at least
        // one piece and parts[0] exists even for an empty name.
        size_t cut = stem.find('_', start);
        parts.push_back(stem.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
        if (cut == std::string::npos)
            break;
        start = cut + 1;
    }
    fields.date = parts[0];
    // With fewer than four pieces only date and extension are set. A pair name such as
    // "0105-滴滴-01-发票_35.00元.pdf" gives the date "0105-滴滴-01-发票" and no amount.
    if (parts.size() >= 4) {
        fields.type = parts[1];
        fields.amount = parts[2];
        // A seller may itself contain underscores: "20240105_taxi_35.00_A_B.pdf" gives the seller
        // "A_B".
        for (size_t k = 3; k < parts.size(); ++k)
            fields.seller += (k > 3 ? "_" : "") + parts[k];
    }
    return fields;
}

ArchiveDocumentMetadata archive_document_metadata(fs::path const& file, FiledDocumentPairing const* filed)
{
    ArchiveDocumentMetadata metadata;
    metadata.filename = file.filename().string();
    ArchivedFileName name = parse_archived_filename(metadata.filename);
    metadata.date = name.date;
    metadata.type = name.type;
    metadata.amount = name.amount;
    metadata.seller = name.seller;
    metadata.ext = name.ext;
    // The recorded values replace those from the name even when they are empty. Type and extension
    // have no recorded counterpart here and stay as parsed.
    if (filed) {
        metadata.document_id = filed->document_id;
        metadata.source_message_uid = filed->source_message_uid;
        metadata.email_id = filed->email_id;
        metadata.source_kind = filed->source_kind;
        metadata.provider_group_key = filed->provider_group_key;
        metadata.provider_family = filed->provider_family;
        metadata.seller = filed->seller;
        metadata.date = filed->date;
        metadata.amount = filed->amount;
        metadata.artifact_role = filed->artifact_role;
        metadata.pairing_required = filed->pairing_required;
        metadata.filed_this_run = true;
    }
    // The archive's own spelling of the path, so trace lookups find it.
    metadata.path = filed && !filed->path.empty() ? filed->path : file.string();
    return metadata;
}

// Splits text into lower-case runs of one kind, so "Hilton酒店 01" gives "hilton", "酒店" and "01".
// Repeated runs collapse in the set.
std::set<std::string> merchant_tokens(std::string_view text)
{
    std::set<std::string> tokens;
    std::u32string run;
    int run_kind = 0; // 1 ASCII letters/digits, 2 ideographs
    auto flush = [&] {
        if (!run.empty())
            tokens.insert(core::unicode_lower(core::u32_to_utf8(run)));
        run.clear();
        run_kind = 0;
    };
    for (char32_t cp : core::utf8_to_u32(text)) {
        int kind = is_ascii_alnum(cp) ? 1 : (is_cjk_ideograph(cp) ? 2 : 0);
        // A change of kind ends the run even without a separator between them. Characters of kind
        // 0 end a run and are themselves dropped.
        if (kind != run_kind)
            flush();
        if (kind != 0) {
            run.push_back(cp);
            run_kind = kind;
        }
    }
    // The last run has no following character to end it.
    flush();
    return tokens;
}

// The result depends only on the metadata and the role. The reconciler relies on this when it
// calls again after matching and expects the same id.
PairingDocument to_pairing_document(ArchiveDocumentMetadata const& metadata, std::string_view role)
{
    PairingDocument document;
    document.role = std::string(role);
    document.amount = extract::parse_amount(std::string_view(metadata.amount));
    document.business_date = extract::parse_local_date(std::string_view(metadata.date));
    // The path is left out on purpose: a folder or user name holding "didi" or "amap"
    // must not make every file one platform's.
    std::string platform_text = core::unicode_lower(metadata.provider_family + " " + metadata.seller + " "
        + metadata.filename);
    // Checked first, so text with marks of both platforms counts as "gaode". With no mark of
    // either, no provider is assigned.
    if (contains_any(platform_text, GAODE_MARKS))
        document.provider = "gaode";
    else if (contains_any(platform_text, DIDI_MARKS))
        document.provider = "didi";
    document.merchant_tokens = merchant_tokens(metadata.seller);
    document.source_message_uid = first_non_empty({ &metadata.source_message_uid, &metadata.email_id });
    document.path = metadata.path;
    // The recorded id is preferred, then the path, then the bare name. The hash below serves only
    // documents where all three are blank.
    document.id = first_non_empty({ &metadata.document_id, &metadata.path, &metadata.filename });
    if (document.id.empty()) {
        // Sorted keys make the dump, and so the hash, the same for the same values. Two documents
        // that agree in all six fields get the same id.
        nlohmann::json canonical; // sorted keys
        canonical["role"] = document.role;
        canonical["amount"] = document.amount ? document.amount->to_string() : "";
        canonical["business_date"] = document.business_date ? date::format("%F", *document.business_date) : "";
        canonical["provider"] = document.provider;
        canonical["merchant_tokens"] = std::vector<std::string>(document.merchant_tokens.begin(),
            document.merchant_tokens.end());
        // Invalid UTF-8 is replaced during the dump below; the library's default would throw on
        // it.
        canonical["source_message_uid"] = document.source_message_uid;
        document.id = "canonical:"
            + core::sha256_hex(canonical.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return document;
}

bool is_itinerary_name(std::string_view filename) { return contains_any(filename, ITINERARY_MARKS); }
// Lowered so that "Folio" and "FOLIO" are found as well.
bool is_folio_name(std::string_view filename) { return contains_any(core::unicode_lower(filename), FOLIO_MARKS); }
bool is_order_name(std::string_view filename) { return contains_any(filename, ORDER_MARKS); }

ArchivePairingResult assign_ride_pairs(std::vector<ArchiveDocumentMetadata> const& invoices,
    std::vector<ArchiveDocumentMetadata> const& itineraries)
{
    return assign(PairingFamily::Ride, invoices, itineraries);
}

ArchivePairingResult assign_hotel_pairs(std::vector<ArchiveDocumentMetadata> const& invoices,
    std::vector<ArchiveDocumentMetadata> const& folios)
{
    return assign(PairingFamily::Hotel, invoices, folios);
}

// Both names share the head and the itinerary's amount, so they differ only in the document word
// and the extension. Pair 3 of 20240105 for 35 gives "0105-高德-03-发票_35.00元.pdf" and
// "0105-高德-03-行程单_35.00元.pdf".
PairRename build_ride_pair_renames(ArchiveDocumentMetadata const& invoice, ArchiveDocumentMetadata const& itinerary,
    int pair_number)
{
    // Counted in code points, so the cut cannot split a multi-byte character when the date field
    // holds other text. "20240105" gives "0105"; anything under eight characters is used whole.
    std::u32string date = core::utf8_to_u32(invoice.date);
    std::string month_day = date.size() >= 8 ? core::u32_to_utf8(date.substr(4, 4)) : invoice.date;
    // A mark in either file name is enough; without one the pair is named "滴滴". The recorded
    // provider is not consulted.
    bool gaode = contains_any(invoice.filename, GAODE_NAME_MARKS) || contains_any(itinerary.filename, GAODE_NAME_MARKS);
    std::string platform = gaode ? "高德" : "滴滴";
    std::string amount = name_amount(itinerary.amount);
    std::string head = month_day + "-" + platform + "-" + pair_number_text(pair_number) + "-";
    return { head + "发票_" + amount + "元" + invoice.ext, head + "行程单_" + amount + "元" + itinerary.ext, platform };
}

PairRename build_hotel_pair_renames(ArchiveDocumentMetadata const& invoice, ArchiveDocumentMetadata const& folio,
    int pair_number)
{
    // Here the invoice's amount goes into both names, unlike rides, and the date is kept whole:
    // "20240105-住宿-01-水单_500.00元.pdf".
    std::string amount = name_amount(invoice.amount);
    std::string head = invoice.date + "-住宿-" + pair_number_text(pair_number) + "-";
    return { head + "发票_" + amount + "元" + invoice.ext, head + "水单_" + amount + "元" + folio.ext, "住宿" };
}

}
