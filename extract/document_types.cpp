/*
 * Maps type text and other clues about a document to type names, and looks up the folder and
 * exemption of a name. A DocumentType holds an index into DOCUMENT_TYPES and so is always a
 * registered type, while a TypeDecision carries a plain string that may lie outside the table. The
 * classifiers are ordered rule lists in which the first match returns, so moving a rule changes
 * results. Those that take the fields by non-const reference may also leave a flag in them.
 */
#include "extract/document_types.h"
#include "core/ascii.h"

#include "core/unicode.h"
#include "extract/invoice_fields.h"

#include <algorithm>
#include <initializer_list>

namespace tallywick::extract {

namespace {

bool contains(std::string_view text, std::string_view needle)
{
    return text.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles)
{
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(text, n); });
}

using core::ascii_lower;

std::optional<std::uint8_t> index_of(std::string_view name)
{
    for (std::uint8_t i = 0; i < DOCUMENT_TYPES.size(); ++i) {
        if (DOCUMENT_TYPES[i].name == name)
            return i;
    }
    return std::nullopt;
}

constexpr std::string_view TRAIN_EVIDENCE_TOKENS[] = { "铁路电子客票", "火车票", "铁路", "高铁", "12306" };

bool holds_train_token(std::string_view compact)
{
    return std::any_of(std::begin(TRAIN_EVIDENCE_TOKENS), std::end(TRAIN_EVIDENCE_TOKENS),
        [&](std::string_view t) { return contains(compact, t); });
}

void set_flag(core::Json& fields, char const* key)
{
    // Fields that are not an object stay untouched; the caller still returns its type, just
    // without the flag.
    if (fields.is_object())
        fields[key] = true;
}

}

// The dereference relies on 其他 being in DOCUMENT_TYPES; removing that entry would leave an empty
// optional here.
DocumentType::DocumentType()
    : m_index(*index_of("其他"))
{
}

std::optional<DocumentType> DocumentType::from_name(std::string_view name)
{
    auto index = index_of(name);
    if (!index)
        return std::nullopt;
    return DocumentType(*index);
}

std::vector<std::string> get_document_type_names()
{
    std::vector<std::string> names;
    names.reserve(DOCUMENT_TYPES.size());
    for (auto const& entry : DOCUMENT_TYPES)
        names.emplace_back(entry.name);
    return names;
}

bool is_registered_document_type(std::string_view name)
{
    return index_of(name).has_value();
}

DocumentType normalize_document_type(std::string_view free_text)
{
    std::string text = core::python_strip(free_text);
    if (auto registered = DocumentType::from_name(text))
        return *registered;
    // Each name passed to pick must be in the table, since the result is dereferenced unchecked.
    auto pick = [](std::string_view name) { return *DocumentType::from_name(name); };
    if (contains_any(text, { "火车", "高铁" }))
        return pick("火车票");
    // Has to come before the next rule, whose 航班 would turn "航班行程信息" into 机票.
    if (contains(text, "航班行程"))
        return pick("航班行程单");
    if (contains_any(text, { "机票", "航空", "航班" }))
        return pick("机票");
    // Folio and confirmation words are tested before the general hotel words: "酒店账单" gives 住宿水单,
    // where the 酒店 rule below would give 住宿发票.
    if (contains_any(text, { "水单", "账单", "明细" }) || contains(ascii_lower(text), "folio"))
        return pick("住宿水单");
    if (contains(text, "确认单"))
        return pick("住宿确认单");
    if (contains_any(text, { "住宿", "酒店" }))
        return pick("住宿发票");
    if (contains_any(text, { "行程单", "报销单" }))
        return pick("行程单");
    if (contains_any(text, { "打车", "滴滴", "出租", "高德" }))
        return pick("打车");
    if (contains(text, "餐"))
        return pick("餐饮");
    if (contains_any(text, { "过路", "高速" }))
        return pick("过路费");
    if (contains(text, "定额"))
        return pick("定额发票");
    if (contains(text, "非目标"))
        return pick("非目标公司发票");
    if (contains(text, "个人非报销"))
        return pick("个人非报销发票");
    if (contains(text, "差旅服务"))
        return pick("差旅服务费");
    return DocumentType();
}

DocumentType normalize_document_type(core::Json const& value)
{
    // The explicit view selects the text overload, and it stays valid for the call even if
    // value_text returns a temporary.
    return normalize_document_type(std::string_view(value_text(value)));
}

bool is_exempt_type(std::string_view type_name)
{
    auto type = DocumentType::from_name(type_name);
    return type && type->is_exempt();
}

std::string get_archive_folder(std::string_view type_name)
{
    if (auto type = DocumentType::from_name(type_name))
        return std::string(type->archive_folder());
    if (type_name.empty())
        return "其他";
    return std::string(type_name);
}

bool is_registered_archive_folder(std::string_view folder)
{
    return std::any_of(DOCUMENT_TYPES.begin(), DOCUMENT_TYPES.end(),
        [&](DocumentTypeEntry const& e) { return e.archive_folder == folder; });
}

std::string compact_evidence_text(std::string_view text)
{
    return core::unicode_lower(core::remove_python_spaces(text));
}

bool looks_like_train_ticket(std::string_view type_text, std::string_view seller, core::Json const& fields,
    core::Json const& source_record, std::string_view file_name, PreviewLoader const& preview_loader)
{
    std::string compact_type = compact_evidence_text(type_text);
    if (contains_any(compact_type, { "火车票", "铁路", "高铁" }))
        return true;
    if (contains(compact_evidence_text(seller), "中国铁路"))
        return true;

    // A route counts only when both cities are filled. Type and seller evidence above stands
    // without it, but a train word in a file name, subject or preview needs it.
    bool route_present = !core::python_strip(field_text(fields, "Departure_City")).empty()
        && !core::python_strip(field_text(fields, "Destination_City")).empty();
    std::string context;
    auto add = [&](std::string const& part) {
        if (part.empty())
            return;
        if (!context.empty())
            context.push_back(' ');
        context += part;
    };
    add(std::string(file_name));
    add(field_text(source_record, "subject"));
    add(field_text(source_record, "attachment_name"));
    add(field_text(source_record, "original_filename"));
    if (route_present && holds_train_token(compact_evidence_text(context)))
        return true;
    if (!route_present)
        return false;
    if (compact_type != "机票" && compact_type != "航班行程单")
        return false;
    // Reached last, so the preview is loaded only when it can still change the answer. An empty
    // loader must not be called, as std::function would throw; it counts as empty text, which
    // gives false.
    std::string preview = preview_loader ? preview_loader() : std::string();
    return holds_train_token(compact_evidence_text(preview));
}

TypeDecision apply_strong_train_evidence_override(std::string_view normalized_type, std::string_view original_type,
    std::string_view seller, core::Json const& fields, core::Json const& source_record, std::string_view file_name,
    PreviewLoader const& preview_loader)
{
    std::string compact = compact_evidence_text(normalized_type);
    // The normalised type decides whether a correction is considered, while the original text
    // serves as evidence. An original of "机票行程" normalises to 机票 but never loads the preview,
    // which requires the exact type name.
    if ((compact == "机票" || compact == "航班行程单")
        && looks_like_train_ticket(original_type, seller, fields, source_record, file_name, preview_loader))
        return { "火车票", { "CLASSIFIED_AS_TRAIN_BY_STRONG_EVIDENCE" } };
    return { std::string(normalized_type), {} };
}

TypeDecision classify_cwt_document_type(core::Json& fields, core::Json const& source_record,
    std::string_view file_name, bool from_local_cits_parser)
{
    std::string type = core::python_strip(field_text(fields, "Type"));
    std::string seller = field_text(fields, "Seller");
    std::string lower_file = core::unicode_lower(file_name);
    std::string lower_subject = core::unicode_lower(field_text(source_record, "subject"));
    std::string lower_type = core::unicode_lower(type);

    // The local parser chose these types from the document's text, so they outrank the file name
    // rules below. Its 其他 is not in the list and goes on to be classified.
    if (from_local_cits_parser && (type == "机票" || type == "住宿水单" || type == "非目标公司发票")) {
        if (type == "住宿水单")
            set_flag(fields, "_is_folio");
        return { type, { "PRESERVED_LOCAL_CITS_GBT_TYPE" } };
    }
    if (contains(file_name, "取消")) {
        set_flag(fields, "_cwt_cancellation");
        return { "住宿确认单", { "CWT_HOTEL_CANCELLATION" } };
    }
    if (contains(seller, "GBT Travel") || contains(lower_file, "scct") || contains(lower_subject, "scct"))
        return { "差旅服务费", { "CLASSIFIED_AS_CWT_SERVICE_FEE" } };
    if (contains_any(lower_file, { "flight", "air", "机票", "航班" }))
        return { "航班行程单", { "CLASSIFIED_AS_CWT_FLIGHT_BY_FILENAME" } };
    if (contains_any(lower_type, { "机票", "航班", "flight", "air" }))
        return { "航班行程单", { "CLASSIFIED_AS_CWT_FLIGHT" } };
    if (contains(lower_file, "酒店"))
        return { "住宿确认单", { "CLASSIFIED_AS_CWT_HOTEL_BY_FILENAME" } };
    // Hotel confirmation is the default when nothing else matched. The file name rule above gives
    // the same type and differs only in its reason code.
    return { "住宿确认单", { "CLASSIFIED_AS_CWT_HOTEL" } };
}

TypeDecision normalize_document_type_for_archive(core::Json& fields, std::string_view file_name,
    bool already_classified_as_cwt)
{
    std::string type = core::python_strip(field_text(fields, "Type"));
    std::string seller = field_text(fields, "Seller");
    // Returned without reasons and before any rule, so the general rules cannot overturn the
    // earlier decision.
    if (already_classified_as_cwt)
        return { type, {} };
    // Comes before the file name rules, which would otherwise refile such an invoice if its name
    // contained, say, 账单.
    if (type == "非目标公司发票")
        return { type, { "PRESERVED_NON_TARGET_COMPANY" } };

    std::string lower_type = core::unicode_lower(type);
    std::string lower_file = core::unicode_lower(file_name);
    std::initializer_list<std::string_view> folio_marks = { "水单", "账单", "结账单", "住宿明细" };
    // Type and file name count equally, and this runs before the 住宿 rule: type "住宿发票" with file
    // "Folio_0312.pdf" becomes 住宿水单.
    if (contains_any(type, folio_marks) || contains(lower_type, "folio") || contains_any(file_name, folio_marks)
        || contains(lower_file, "folio")) {
        set_flag(fields, "_is_folio");
        return { "住宿水单", { "CLASSIFIED_AS_HOTEL_FOLIO" } };
    }
    if (contains_any(type, { "行程单", "报销单" }) || contains_any(file_name, { "行程单", "行程报销单", "报销单" })) {
        // An itinerary is a ride unless file name, type or seller points to air travel. Both kinds
        // may say just 行程单, which is why the seller is consulted.
        bool flight = contains(lower_file, "机票") || contains_any(lower_type, { "机票", "航班", "flight", "air" })
            || contains_any(seller, { "航空", "Airlines", "Air China", "东航", "南航", "国航" });
        if (flight)
            return { "航班行程单", { "CLASSIFIED_AS_FLIGHT_ITINERARY" } };
        // The ride itinerary shares the type 打车 with ride invoices; this flag keeps the two
        // distinguishable.
        set_flag(fields, "_is_itinerary");
        return { "打车", { "CLASSIFIED_AS_RIDE_ITINERARY" } };
    }
    if (contains_any(type, { "打车", "出租", "滴滴", "高德", "约车" }))
        return { "打车", { "CLASSIFIED_AS_RIDE_BY_TYPE" } };
    // The seller is consulted only after the type text has failed to name a ride.
    if (contains_any(seller, { "滴滴", "高德", "约车", "盛智", "畅行" }))
        return { "打车", { "CLASSIFIED_AS_RIDE_BY_SELLER" } };
    if (contains_any(type, { "火车", "高铁", "铁路" }))
        return { "火车票", { "CLASSIFIED_AS_TRAIN_BY_TYPE" } };
    if (contains(type, "住宿"))
        return { "住宿发票", { "CLASSIFIED_AS_HOTEL_INVOICE" } };
    // The text is not mapped to the table here, so the result may be an unregistered name or
    // empty; get_archive_folder accepts both.
    return { type, { "CLASSIFICATION_FROM_MODEL_TYPE" } };
}

}
