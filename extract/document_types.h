#pragma once

#include "core/json.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::extract {

// Folder names under the save path (they appear in file paths, so they bind).
inline constexpr std::string_view MANUAL_REVIEW_FOLDER = "待人工复核";
inline constexpr std::string_view NON_TARGET_COMPANY_FOLDER = "非目标公司发票";
inline constexpr std::string_view PERSONAL_NON_REIMBURSEMENT_FOLDER = "个人非报销发票";

struct DocumentTypeEntry {
    std::string_view name;
    bool exempt_from_purchaser_check;
    std::string_view archive_folder;
};

// In declaration order: the order in which the names are offered to the model.
inline constexpr std::array<DocumentTypeEntry, 15> DOCUMENT_TYPES { {
    { "打车", true, "打车" },
    { "行程单", true, "打车" },
    { "火车票", true, "火车票" },
    { "机票", true, "机票" },
    { "住宿发票", false, "住宿发票" },
    { "住宿水单", true, "住宿发票" },
    { "餐饮", false, "餐饮" },
    { "过路费", true, "过路费" },
    { "定额发票", true, "定额发票" },
    { "其他", false, "其他" },
    { "航班行程单", true, "机票" },
    { "住宿确认单", true, "住宿发票" },
    { "差旅服务费", true, "差旅服务费" },
    { "非目标公司发票", true, NON_TARGET_COMPANY_FOLDER },
    { "个人非报销发票", true, PERSONAL_NON_REIMBURSEMENT_FOLDER },
} };

// A registered document type; obtained only through normalize_document_type (or
// from_name for a name that is already registered).
class DocumentType {
public:
    DocumentType(); // "其他"

    static std::optional<DocumentType> from_name(std::string_view name);

    std::string_view name() const { return DOCUMENT_TYPES[m_index].name; }
    bool is_exempt() const { return DOCUMENT_TYPES[m_index].exempt_from_purchaser_check; }
    std::string_view archive_folder() const { return DOCUMENT_TYPES[m_index].archive_folder; }

    friend bool operator==(DocumentType const&, DocumentType const&) = default;

private:
    explicit DocumentType(std::uint8_t index)
        : m_index(index)
    {
    }
    std::uint8_t m_index;
};

// Type names in table order, as a new list.
std::vector<std::string> get_document_type_names();

bool is_registered_document_type(std::string_view name);

// The registered type closest to free type text (trimmed; absent counts as empty):
// "高铁二等座" -> 火车票, "酒店确认单" -> 住宿确认单, "Hotel Folio" -> 住宿水单.
DocumentType normalize_document_type(std::string_view free_text);
DocumentType normalize_document_type(core::Json const& value);

// The table's exemption flag; false for a name outside the table.
bool is_exempt_type(std::string_view type_name);

// The table's folder; a name outside the table is its own folder, "" gives "其他".
std::string get_archive_folder(std::string_view type_name);

// The folders a document may be filed into: the table's archive folders.
bool is_registered_archive_folder(std::string_view folder);

// Whitespace removed, trimmed, lower-cased: how evidence texts are compared.
std::string compact_evidence_text(std::string_view text);

// Loads a document's preview text on demand (called at most once).
using PreviewLoader = std::function<std::string()>;

// Strong train-ticket evidence from type, seller, route and the document's names; the
// preview is loaded only when the route is present, the type says air travel and
// nothing else decided.
bool looks_like_train_ticket(std::string_view type_text, std::string_view seller, core::Json const& fields,
    core::Json const& source_record, std::string_view file_name, PreviewLoader const& preview_loader = {});

// A type decision with the reason codes that explain it.
struct TypeDecision {
    std::string type;
    std::vector<std::string> reasons;
};

// Corrects air types to "火车票" when strong train evidence says so.
TypeDecision apply_strong_train_evidence_override(std::string_view normalized_type, std::string_view original_type,
    std::string_view seller, core::Json const& fields, core::Json const& source_record, std::string_view file_name,
    PreviewLoader const& preview_loader = {});

// Precedence for documents of the travel agency CWT (CITS GBT); may set
// "_is_folio" or "_cwt_cancellation" in the fields.
TypeDecision classify_cwt_document_type(core::Json& fields, core::Json const& source_record,
    std::string_view file_name, bool from_local_cits_parser);

// Archive-time reclassification from type, seller, file name and flags; may set
// "_is_folio" or "_is_itinerary" in the fields.
TypeDecision normalize_document_type_for_archive(core::Json& fields, std::string_view file_name,
    bool already_classified_as_cwt);

}
