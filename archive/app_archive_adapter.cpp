/*
 * Supplies the application's own rules to the archive service as a set of callbacks. Normalizing
 * judges a document once and records the verdict, category and reasons in its payload; the
 * classifying, duplicate and filing steps then read that payload instead of judging again. Filing
 * either keeps the source with the keeper, for review or retention, or routes it into its category
 * folder, and reports the result to the reporter and the trace. Filed documents also leave pairing
 * metadata keyed by their path, which the closing step uses and keeps in line when files move.
 * That step therefore has to come after the documents have been filed.
 */
#include "archive/app_archive_adapter.h"

#include "archive/business_records.h"
#include "archive/document_acceptance_service.h"
#include "core/failure.h"
#include "core/hashing.h"
#include "core/logging.h"
#include "core/unicode.h"
#include "extract/document_types.h"
#include "extract/invoice_fields.h"
#include "extract/purchaser_rules.h"
#include "pipeline/attachment_diagnostic_metadata.h"

#include <chrono>
#include <cstdio>

namespace fs = std::filesystem;

namespace tallywick::archive {

namespace {

using core::Json;
using pipeline::ExtractionOutcome;
using pipeline::OutcomeStatus;

constexpr std::string_view ARCHIVE_SOURCE_MISSING = "ARCHIVE_SOURCE_MISSING";
constexpr std::string_view MANUAL_COLOR = "text-yellow-600 border-yellow-200 bg-yellow-50";
constexpr std::string_view RETAINED_COLOR = "text-blue-600 border-blue-200 bg-blue-50";

// The three supporting types a reclassification must not overturn without evidence.
constexpr std::string_view PRESERVED_SUPPORTING_TYPES[] = { "差旅服务费", "住宿确认单", "航班行程单" };

// Compared with the seller text as written, so upper and lower case matter here.
constexpr std::string_view CWT_SELLER_MARKS[] = { "国旅运通", "CWT", "Carlson Wagonlit", "citsgbt", "GBT Travel" };
// Compared with lower-cased text, as are the file marks below; an entry with a capital letter
// would never match.
constexpr std::string_view CWT_SUBJECT_MARKS[] = { "citsgbt", "国旅运通", "cwt", "cits gbt", "scct" };
constexpr std::string_view CWT_FILE_MARKS[] = { "citsgbt", "国旅运通", "cwt", "scct" };

// The roles that pairing must complete.
constexpr std::string_view PAIRING_ROLES[] = { "hotel_folio", "ride_invoice", "hotel_invoice", "ride_itinerary" };

// A plain substring test that stops at the first hit. Case is up to the caller, and empty text
// matches none of the marks used here.
template<size_t N>
bool contains_any(std::string const& text, std::string_view const (&marks)[N])
{
    for (auto mark : marks) {
        if (text.find(mark) != std::string::npos)
            return true;
    }
    return false;
}

bool is_link_text(std::string_view text)
{
    std::string lower = core::unicode_lower(text.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

// A link is never reported missing, since there is no local file to look for. An empty path, or
// one that cannot be examined, counts as missing.
bool local_missing(std::string const& path)
{
    if (is_link_text(path))
        return false;
    std::error_code ec;
    return path.empty() || !fs::exists(fs::path(path), ec);
}

// Returns a copy, or an empty object when the member is absent or of another type. Changes to the
// copy do not reach the payload until they are assigned back.
Json object_member(Json const& mapping, std::string_view key)
{
    Json const* value = core::json_member(mapping, key);
    return value != nullptr && value->is_object() ? *value : Json::object();
}

// Reads the tier leniently, with 0 for anything unusable. The number 3, the float 3.7 and the text
// " 3 " all give 3, while the text "3.0" gives 0 because of its dot.
std::int64_t tier_of(Json const& record)
{
    Json const* value = core::json_member(record, "tier");
    if (value == nullptr)
        return 0;
    if (value->is_number_integer() || value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_float())
        return static_cast<std::int64_t>(value->get<double>());
    if (value->is_string()) {
        std::string text = core::python_strip(value->get_ref<std::string const&>());
        // At most nine digits pass, so the conversion cannot overflow or throw.
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10)
            return std::stoll(text);
    }
    return 0;
}

// Joins the prefix, the time in seconds with six decimals and the document's sequence, as in
// "inv_1700000000.250000_7". The sequence keeps entries made in the same microsecond apart.
std::string entry_id(std::string_view prefix, std::int64_t sequence)
{
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", now);
    return std::string(prefix) + buffer + "_" + std::to_string(sequence);
}

std::string shown_amount(Json const& fields)
{
    std::string amount = extract::field_text(fields, "Amount");
    return "¥ " + (amount.empty() ? std::string("0.00") : amount);
}

std::string shown_or(Json const& fields, std::string_view key, std::string fallback)
{
    std::string text = extract::field_text(fields, key);
    return text.empty() ? fallback : text;
}

std::string base_name(std::string const& path) { return user_safe_source_reference(path); }

// A missing flag counts as not set.
bool flag_set(Json const& fields, std::string_view key)
{
    Json const* value = core::json_member(fields, key);
    return value != nullptr && extract::is_truthy(*value);
}

}

AppArchiveAdapter::AppArchiveAdapter(Options options)
    : m_options(std::move(options))
    , m_router(m_options.save_path, m_options.name_suffix_source)
    , m_keeper(*m_options.reporter, m_options.kept_suffix_source)
{
    if (!m_options.reporter || !m_options.trace)
        throw core::InvalidArgument("AppArchiveAdapter requires a reporter and a trace");
    // A caller that passes its own records shares them with this adapter and sees what filing
    // adds; otherwise the adapter starts with an empty set.
    if (!m_options.business_records)
        m_options.business_records = std::make_shared<Json>(Json::object());
    if (!m_options.acceptance)
        m_options.acceptance = std::make_shared<DocumentAcceptanceService>();
}

// The callbacks capture this adapter by pointer, so it must outlive the service that receives the
// options, and it must not be moved meanwhile.
ArchiveService::Options AppArchiveAdapter::service_options(std::vector<std::string> existing_dedupe_keys,
    ArchiveService::EventSink event_sink)
{
    ArchiveService::Options options;
    options.normalizer = [this](ExtractionOutcome const& outcome) { return normalize(outcome); };
    options.classifier = [this](Json const& payload) { return classify(payload); };
    options.dedupe_key = [this](ExtractionOutcome const& outcome, Json const& payload) {
        return dedupe_key(outcome, payload);
    };
    options.archive_operation = [this](ExtractionOutcome const& outcome, Json const* payload,
                                    std::string const& category, fs::path const& root) {
        return archive_operation(outcome, payload, category, root);
    };
    options.finalizer = [this](ArchiveReport const& report, fs::path const& root) { return finalize(report, root); };
    options.existing_dedupe_keys = std::move(existing_dedupe_keys);
    options.event_sink = std::move(event_sink);
    return options;
}

// One sign is enough, tried in the order sender, seller, subject and file name. A hit sends
// normalize to the separate CWT classification.
bool AppArchiveAdapter::is_cwt_document(Json const& source_record, Json const& fields, std::string const& file_name) const
{
    std::string sender = core::unicode_lower(extract::field_text(source_record, "sender"));
    // An empty domain is skipped because searching for empty text would match every sender. The
    // sender is lower-cased, so the configured domain has to be lower case as well.
    if (!m_options.cwt_sender_domain.empty() && sender.find(m_options.cwt_sender_domain) != std::string::npos)
        return true;
    if (contains_any(extract::field_text(fields, "Seller"), CWT_SELLER_MARKS))
        return true;
    if (contains_any(core::unicode_lower(extract::field_text(source_record, "subject")), CWT_SUBJECT_MARKS))
        return true;
    return contains_any(core::unicode_lower(file_name), CWT_FILE_MARKS);
}

// Decides how a document is to be treated, without moving its file. The outcome is left in the
// payload: "archive_status" for the special treatments, "category" for the folder and "info_json"
// with the corrected fields. A missing "archive_status" means normal filing. Later checks may
// replace the status of earlier ones, so their order matters, but a rejection by the acceptance
// gate is never replaced.
Json AppArchiveAdapter::normalize(ExtractionOutcome const& outcome)
{
    Json payload = outcome.to_legacy_payload();
    if (!payload.is_object())
        payload = Json::object();
    // These are copies. The fields are corrected below and put back into the payload at the end.
    Json fields = object_member(payload, "info_json");
    Json source_record = object_member(payload, "metadata");
    std::string path = core::json_string(payload, "pdf_path");
    if (path.empty())
        path = outcome.candidate().source_path();
    std::string file_name = base_name(path);
    std::string const& document_id = outcome.document_id();

    auto& gate = *m_options.acceptance;
    // The health result feeds the acceptance check and is also kept in the payload, where
    // file_resolved picks it up for a rejected document.
    Json health = gate.inspect_pdf_health(path);
    Json acceptance = gate.evaluate(source_record, fields, path, health);
    payload["document_acceptance"] = acceptance;
    payload["acceptance_pdf_health"] = health;
    m_options.trace->set_fields(document_id, Json { { "document_acceptance", acceptance } });

    // An answer without "accepted" counts as a rejection.
    bool rejected = !core::json_bool(acceptance, "accepted", false);
    if (rejected)
        payload["archive_status"] = "acceptance_rejected";
    else
        write_canonical_fields(fields, normalized_snapshot(fields));

    // Read after the canonical fields were written and before the type is decided, so it is the
    // type the decision starts from.
    std::string type_before = extract::field_text(fields, "Type");
    std::string seller = extract::field_text(fields, "Seller");
    extract::TypeDecision decision;
    if (is_cwt_document(source_record, fields, file_name)) {
        Json trace = object_member(payload, "extraction_trace");
        // Tells the classifier whether the fields came from the local CWT reader; either the
        // engine name or the reason code is enough to say so.
        bool from_local = core::json_string(trace, "engine") == "local_cits_gbt_pdf"
            || core::json_string(trace, "reason_code") == "LOCAL_CITS_GBT_PDF_FAST_PATH";
        decision = extract::classify_cwt_document_type(fields, source_record, file_name, from_local);
    } else {
        auto archived = extract::normalize_document_type_for_archive(fields, file_name, false);
        // Passed as a function so that the text is fetched only if the callee asks for it. It
        // borrows the gate but owns its copy of the path.
        extract::PreviewLoader preview = [&gate, path] { return gate.preview_text(path); };
        auto train = extract::apply_strong_train_evidence_override(archived.type, type_before, seller, fields,
            source_record, file_name, preview);
        decision.type = train.type;
        // Reasons from both steps are kept, the general ones first, so the payload shows how the
        // type came about.
        decision.reasons = archived.reasons;
        decision.reasons.insert(decision.reasons.end(), train.reasons.begin(), train.reasons.end());
        bool preserved = std::find(std::begin(PRESERVED_SUPPORTING_TYPES), std::end(PRESERVED_SUPPORTING_TYPES),
                             type_before)
            != std::end(PRESERVED_SUPPORTING_TYPES);
        // Restores a listed type that normalization changed, unless the train check found
        // evidence. For example, "住宿确认单" turned into another type without train reasons becomes
        // "住宿确认单" again, with a reason code saying so.
        if (train.reasons.empty() && preserved) {
            decision.type = type_before;
            decision.reasons.push_back("PRESERVED_REGISTERED_SUPPORTING_TYPE");
        }
    }
    fields["Type"] = decision.type;
    bool exempt = extract::is_exempt_type(decision.type);
    payload["classification_reason_codes"] = decision.reasons;
    payload["is_exempt"] = exempt;

    std::string status = rejected ? "acceptance_rejected" : "";
    std::string manual_reason;
    // Neither an invoice nor an exempt type: the file is retained rather than filed. Exempt types
    // skip both this and the purchaser check below.
    if (!rejected && !extract::is_invoice_flag(fields) && !exempt) {
        status = "retained";
    } else if (!rejected && !exempt) {
        std::string purchaser = extract::field_text(fields, "Purchaser");
        auto relation = extract::classify_purchaser_relation(purchaser, m_options.company);
        // Another company's invoice is still filed normally, with no special status. Only its type
        // changes, and the category computed further down follows from that.
        if (relation == extract::PurchaserRelation::NonTarget) {
            fields["Type"] = std::string(extract::NON_TARGET_COMPANY_FOLDER);
            // For a link the message leaves the purchaser's name out; for other documents it is
            // shown.
            std::string message = outcome.candidate().is_link()
                ? std::string("购买方与目标公司不匹配，已分流到非目标公司发票 [CLASSIFIED_AS_NON_TARGET_COMPANY]")
                : "购买方与目标公司不匹配 (" + purchaser + ")，已分流到非目标公司发票 [CLASSIFIED_AS_NON_TARGET_COMPANY]";
            // Goes through the guarded log, so a failing log view does not stop the
            // classification.
            log_guarded("拦截:", message, "text-yellow-400");
        } else if (relation == extract::PurchaserRelation::Unknown) {
            status = "manual_review";
            manual_reason = "COMPANY_PURCHASER_UNKNOWN";
        }
    }
    bool cwt_classified = false;
    // Looks for a reason code that shows the CWT rules recognized the document. Being sent to the
    // CWT classifier alone is not enough.
    for (auto const& reason : decision.reasons)
        cwt_classified = cwt_classified || reason.starts_with("CLASSIFIED_AS_CWT_") || reason.starts_with("CWT_");
    // Tier 3 outweighs the checks above: a document already "retained", or under review as
    // COMPANY_PURCHASER_UNKNOWN, now goes to review as TIER3_MANUAL_REVIEW. Documents recognized
    // by the CWT rules are spared this.
    if (!rejected && tier_of(source_record) == 3 && !cwt_classified) {
        status = "manual_review";
        manual_reason = "TIER3_MANUAL_REVIEW";
    }
    // A cancellation notice is never filed as an ordinary document. No reason code is set here,
    // because file_resolved recognizes the flag itself before it looks at the status.
    if (!rejected && flag_set(fields, "_cwt_cancellation"))
        status = "manual_review";

    // Without a status the member is erased, so that a value the payload arrived with cannot steer
    // file_resolved.
    if (!status.empty())
        payload["archive_status"] = status;
    else
        payload.erase("archive_status");
    if (!manual_reason.empty())
        payload["manual_reason_code"] = manual_reason;
    // Taken from the fields and not from decision.type, because the purchaser check may have
    // changed the type since.
    std::string category = extract::get_archive_folder(extract::field_text(fields, "Type"));
    payload["info_json"] = fields;
    payload["category"] = category;
    // Retained and rejected documents and those with an unknown purchaser do not announce their
    // category, so the frontend is not told of a folder on their account.
    if (status != "retained" && status != "acceptance_rejected" && manual_reason != "COMPANY_PURCHASER_UNKNOWN")
        m_options.reporter->add_discovered_category(category);
    return payload;
}

// Reads back the category that normalize stored. The fallback covers a payload that has none.
std::string AppArchiveAdapter::classify(Json const& payload) const
{
    std::string category = core::json_string(payload, "category");
    return category.empty() ? std::string("其他") : category;
}

// Without an invoice code and number there is nothing to compare documents by, so the document's
// own id is used and it cannot be taken for a copy of another one. Either of the two is enough for
// a business key.
std::string AppArchiveAdapter::dedupe_key(ExtractionOutcome const& outcome, Json const& payload) const
{
    Json fields = object_member(payload, "info_json");
    std::string code = core::python_strip(extract::field_text(fields, "InvoiceCode"));
    std::string number = core::python_strip(extract::field_text(fields, "InvoiceNumber"));
    if (code.empty() && number.empty())
        return outcome.document_id();
    return build_business_record_key(code, number, fields, outcome.candidate().source_filename());
}

// Works out which file or link stands for the document, then acts on the pipeline's outcome.
// Resolved documents with a payload go on to file_resolved; the rest are kept for review or as
// retained artifacts. The category and root arguments are unused, as the payload and the options
// already supply both.
ArchiveDecision AppArchiveAdapter::archive_operation(ExtractionOutcome const& outcome, Json const* payload,
    std::string const&, fs::path const&)
{
    auto const& candidate = outcome.candidate();
    bool is_link = candidate.is_link();
    // A document that never got a payload still has its candidate's record to describe where it
    // came from.
    Json source_record = payload != nullptr ? object_member(*payload, "metadata") : candidate.to_legacy();
    // The path is looked for in the payload, then in the outcome's artifact, then in the
    // candidate; the first non-empty one wins, even if its file is gone.
    std::string source_path = payload != nullptr ? core::json_string(*payload, "pdf_path") : std::string();
    if (source_path.empty())
        source_path = outcome.artifact_path();
    if (source_path.empty())
        source_path = candidate.source_path();
    // A link whose recovered file is gone is still kept as link evidence.
    if (is_link && local_missing(source_path) && !candidate.source_url().empty())
        source_path = candidate.source_url();
    auto const& save = m_options.save_path;

    // Nothing to keep is never reported as kept.
    if (local_missing(source_path) && !(is_link && is_link_text(source_path))) {
        m_options.trace->record_failure_event(outcome.document_id(), ARCHIVE_SOURCE_MISSING, "archive",
            "the document's local file no longer exists", "failure");
        return { source_path, ArchiveStatus::Unresolved, std::string(ARCHIVE_SOURCE_MISSING) };
    }

    // A resolved outcome without a payload is treated like an unresolved one, since there are no
    // fields to file it by.
    if (outcome.status() != OutcomeStatus::Resolved || payload == nullptr) {
        std::string reason = outcome.reason_code();
        // The file goes to the manual check folder and the user gets an entry to act on. The
        // decision returns the outcome's reason as it is, possibly empty; the substitutes serve
        // only the keeper and the entry.
        if (outcome.status() == OutcomeStatus::ManualReview) {
            std::string path = m_keeper.send_to_manual_check(save, source_path,
                reason.empty() ? std::string("PIPELINE_MANUAL_REVIEW") : reason, source_record, is_link);
            add_error_entry(Json {
                { "id", entry_id("inv_prefilter_", outcome.sequence()) },
                { "date", "---" }, { "amount", "---" }, { "category", "人工复核" }, { "merchant", "低置信度候选" },
                { "path", path }, { "name", base_name(path) }, { "sColor", "bg-yellow-500" },
                { "status", "待人工复核" }, { "reason", reason.empty() ? std::string("P0_C_MANUAL_REVIEW") : reason },
                { "rColor", MANUAL_COLOR } });
            return { path, ArchiveStatus::ManualReview, reason };
        }
        std::string status(outcome.status_text());
        // What remains is retained in a bucket named after the status, so a status text "failed"
        // would give "pipeline_failed".
        std::string path = m_keeper.retain_artifact(save, source_path, "pipeline_" + status,
            reason.empty() ? status : reason, source_record);
        // Only a deliberate retention gets an entry in the user's list; the other statuses return
        // as unresolved without one.
        if (outcome.status() == OutcomeStatus::Retained) {
            add_error_entry(Json {
                { "id", entry_id("inv_prefilter_", outcome.sequence()) },
                { "date", "---" }, { "amount", "---" }, { "category", "预过滤保全" }, { "merchant", "高/中置信度候选" },
                { "path", path }, { "name", base_name(path) }, { "sColor", "bg-blue-500" },
                { "status", "已保全待判断" }, { "reason", reason.empty() ? std::string("P0_B_RETENTION") : reason },
                { "rColor", RETAINED_COLOR } });
            return { path, ArchiveStatus::Retained, reason };
        }
        // The file has already been kept at this point, so running out of quota does not lose the
        // document.
        if (outcome.status() == OutcomeStatus::QuotaExhausted)
            m_options.reporter->mark_quota_exhausted("GLM API 额度不足");
        return { path, ArchiveStatus::Unresolved, reason };
    }
    return file_resolved(outcome, *payload, source_path, is_link);
}

// Acts on what normalize wrote into the payload. The special treatments come first, in the order
// rejection, cancellation, manual review, retention, and each returns early. Only a document that
// passes them all is routed to a folder, recorded as business success and offered for pairing.
ArchiveDecision AppArchiveAdapter::file_resolved(ExtractionOutcome const& outcome, Json const& payload,
    std::string const& source_path, bool is_link)
{
    auto const& save = m_options.save_path;
    std::string const& document_id = outcome.document_id();
    Json fields = object_member(payload, "info_json");
    Json source_record = object_member(payload, "metadata");
    std::string archive_status = core::json_string(payload, "archive_status");
    std::string file_name = base_name(source_path);
    auto& trace = *m_options.trace;

    if (archive_status == "acceptance_rejected") {
        Json acceptance = object_member(payload, "document_acceptance");
        // The default covers a missing bucket and the check after it an empty one, so the file
        // always lands in a named bucket.
        std::string bucket = core::json_string(acceptance, "bucket", "provider_guard_rejected");
        if (bucket.empty())
            bucket = "provider_guard_rejected";
        std::string message = core::json_string(acceptance, "message");
        if (message.empty())
            message = "Downloaded result rejected by document acceptance gate.";
        std::string reason_code = core::json_string(acceptance, "reason_code");
        Json extra { { "tier", tier_of(source_record) },
            { "pdf_health", object_member(payload, "acceptance_pdf_health") },
            { "normalized_snapshot", normalized_snapshot(fields).value_or(Json::object()) },
            { "document_acceptance", acceptance } };
        SanitizedMetadata metadata { pipeline::attachment_diagnostic_metadata(
            source_record, file_name, document_id, extra) };
        std::string path = m_keeper.retain_artifact(save, source_path, bucket, message, metadata);
        // Counted as an error without an entry in the user's list; the log line tells the user
        // instead.
        m_options.reporter->add_to_stat("errors", 1);
        log_guarded("保全:", "下载结果被文档验收闸门拦截: " + base_name(path), "text-yellow-400");
        // A rejected document takes no part in pairing, and the trace states this instead of
        // leaving the two members out.
        Json not_applicable { { "status", "not_applicable" }, { "reason_code", "COMBINE_NOT_APPLICABLE" } };
        trace.set_fields(document_id, Json {
            { "normalized_fields", normalized_snapshot(fields).value_or(Json::object()) },
            { "classification_result", Json { { "status", "rejected" }, { "reason_code", reason_code },
                { "provider_family", core::json_string(acceptance, "provider_family") } } },
            { "naming_result", Json { { "status", "skipped" }, { "reason_code", reason_code } } },
            { "combine_keys", not_applicable }, { "combine_result", not_applicable }, { "archive_target", path } });
        std::string code = reason_code.empty() ? std::string("DOCUMENT_ACCEPTANCE_REJECTED") : reason_code;
        trace.record_failure_event(document_id, code, "document_acceptance", message, "failure");
        return { path, ArchiveStatus::Unresolved, code };
    }

    // Has to come before the manual review branch: normalize gives cancellations that status too,
    // and there the notice would not be registered for the matching done in finalize.
    if (flag_set(fields, "_cwt_cancellation")) {
        Json record { { "subject", extract::field_text(source_record, "subject") }, { "file_name", file_name } };
        std::string path = m_keeper.send_to_manual_check(save, source_path, "CWT_HOTEL_CANCELLATION", record, is_link);
        // Registered with the path after the move, since the file is no longer expected at its
        // source.
        m_keeper.register_cancellation_notice({ file_name, path });
        trace.set_fields(document_id, Json { { "archive_target", path },
            { "naming_result", Json { { "status", "manual_check" }, { "reason_code", "CWT_HOTEL_CANCELLATION" } } } });
        return { path, ArchiveStatus::ManualReview, "CWT_HOTEL_CANCELLATION" };
    }

    std::string category = core::json_string(payload, "category");
    // Uses the reason normalize chose, such as TIER3_MANUAL_REVIEW, with a general one when it
    // left none.
    if (archive_status == "manual_review") {
        std::string reason = core::json_string(payload, "manual_reason_code", "PIPELINE_MANUAL_REVIEW");
        if (reason.empty())
            reason = "PIPELINE_MANUAL_REVIEW";
        std::string path = m_keeper.send_to_manual_check(save, source_path, reason, source_record, is_link);
        add_classified_manual_entry(outcome, fields, category.empty() ? std::string("待人工复核") : category, path, reason);
        trace.set_fields(document_id, Json { { "normalized_fields", fields }, { "archive_target", path } });
        return { path, ArchiveStatus::ManualReview, reason };
    }

    if (archive_status == "retained") {
        // The record kept beside the artifact holds the model's view, its type and rejection
        // reason, so a person can check the judgement later.
        Json metadata { { "subject", extract::field_text(source_record, "subject") },
            { "tier", tier_of(source_record) }, { "file_name", file_name },
            { "rejection_reason", extract::field_text(fields, "rejection_reason") },
            { "model_type", extract::field_text(fields, "Type") } };
        std::string path = m_keeper.retain_artifact(save, source_path, "model_rejected",
            "模型判定为非票据，转人工复核保全", metadata);
        std::string rejection = extract::field_text(fields, "rejection_reason");
        add_error_entry(Json { { "id", entry_id("inv_", outcome.sequence()) },
            { "date", shown_or(fields, "Date", "---") }, { "amount", shown_amount(fields) }, { "category", "保留记录" },
            { "merchant", shown_or(fields, "Seller", "未知开票方") }, { "path", path }, { "name", base_name(path) },
            { "artifact_kind", "retention" }, { "sColor", "bg-yellow-500" }, { "status", "已保全待确认" },
            { "reason", rejection.empty() ? std::string("模型判定为非票据，原件已保全") : rejection },
            { "rColor", MANUAL_COLOR } });
        trace.set_fields(document_id, Json { { "normalized_fields", fields }, { "archive_target", path } });
        return { path, ArchiveStatus::Retained, {} };
    }

    std::string type = extract::field_text(fields, "Type");
    std::string folder = extract::get_archive_folder(type);
    // A rule is needed only when the folder's name differs from the type; with equal names the
    // list stays empty.
    extract::CustomRouteRules rules;
    if (folder != type)
        rules.emplace_back(type, folder);
    // Announced before the file is placed, so the listener knows the content's hash and size even
    // if the work stops midway. If either cannot be read, the announcement is left out and routing
    // is still tried.
    if (m_options.on_filing) {
        std::error_code ec;
        auto size = fs::file_size(source_path, ec);
        std::string sha256;
        try {
            sha256 = ec ? std::string() : core::sha256_file_hex(source_path);
        } catch (core::Failure const&) {
            // Unreadable: its placement fails below and is reported there.
        }
        if (!sha256.empty()) {
            m_options.on_filing(pipeline::FilingIntent { document_id,
                { document_id, outcome.candidate().compatibility_history_key() }, sha256, size });
        }
    }
    auto routed = m_router.route_and_rename_file(source_path, fields, rules);
    // A reference to the router's record of its latest call, so it describes this document only
    // until the router is used again.
    auto const& route = m_router.last_route_trace();
    // The source is retained under "archive_failures" and the document stays unresolved. The trace
    // gets the router's specific reason, while the decision carries the general code.
    if (!routed.success) {
        core::log_warning("Archive routing failed; keeping the source for review of the failure");
        std::string path = m_keeper.retain_artifact(save, source_path, "archive_failures", "ARCHIVE_STAGE_FAILED",
            source_record);
        trace.record_failure_event(document_id, "ARCHIVE_STAGE_FAILED", "archive",
            route.reason_code.value_or("ARCHIVE_COPY_FAILED"), "failure");
        trace.set_fields(document_id, Json { { "naming_result", route.to_json() }, { "archive_target", path } });
        return { path, ArchiveStatus::Unresolved, "ARCHIVE_STAGE_FAILED" };
    }
    fs::path target(routed.value);
    // Compares the folder by its normalized text, so "x/./y" and "x/y" count as equal.
    bool in_review_folder = target.parent_path().lexically_normal()
        == (save / extract::MANUAL_REVIEW_FOLDER).lexically_normal();
    // The router can succeed and still have chosen the review folder. Either sign is enough, and
    // such a document returns here without a business record, a pairing entry or the filed notice.
    if (route.used_manual_check || in_review_folder) {
        std::string reason = route.reason_code.value_or("ROUTE_TO_MANUAL_CHECK");
        add_classified_manual_entry(outcome, fields, folder, routed.value, reason);
        trace.set_fields(document_id, Json { { "normalized_fields", fields }, { "naming_result", route.to_json() },
            { "archive_target", routed.value } });
        return { routed.value, ArchiveStatus::ManualReview, reason };
    }

    std::string archived_name = target.filename().string();
    std::string code = core::python_strip(extract::field_text(fields, "InvoiceCode"));
    std::string number = core::python_strip(extract::field_text(fields, "InvoiceNumber"));
    std::string business_key;
    // Without a code or number the key stays empty and nothing is recorded; the notice below then
    // carries an empty key and a null record.
    if (!code.empty() || !number.empty())
        business_key = record_business_success(*m_options.business_records, code, number, fields, archived_name);
    // Called after the business record was written, because the notice includes that record.
    if (m_options.on_filed) {
        m_options.on_filed(pipeline::FiledDocument { document_id,
            { document_id, outcome.candidate().compatibility_history_key() }, business_key,
            business_key.empty() ? Json() : (*m_options.business_records)[business_key] });
    }
    std::string role = canonical_artifact_role(fields, archived_name);
    // These two types have roles of their own that replace the derived one. Neither role is on the
    // pairing list, so such documents are never marked as needing a partner.
    if (type == "住宿确认单")
        role = "hotel_order";
    else if (type == "航班行程单")
        role = "flight_itinerary";
    auto const& identity = outcome.candidate().identity();
    bool pairing_required
        = std::find(std::begin(PAIRING_ROLES), std::end(PAIRING_ROLES), role) != std::end(PAIRING_ROLES);
    // Keyed by the full archived path. If finalize moves the file, it must change this key as
    // well, or the entry would point at a path that no longer exists.
    m_pairing_metadata[routed.value] = Json {
        { "document_id", document_id },
        { "source_message_uid", identity.source_message_uid },
        { "email_id", identity.source_message_uid },
        { "source_kind", identity.source_kind },
        { "provider_group_key", identity.provider_group_key },
        { "provider_family", extract::field_text(source_record, "provider_family") },
        { "seller", extract::field_text(fields, "Seller") },
        { "date", extract::field_text(fields, "Date") },
        { "amount", extract::field_text(fields, "Amount") },
        { "artifact_role", role },
        { "pairing_required", pairing_required },
    };
    Json naming = route.to_json();
    if (naming.empty())
        naming = Json { { "status", "archived" } };
    trace.set_fields(document_id, Json { { "normalized_fields", fields },
        { "classification_result", Json { { "status", "classified" }, { "category", folder } } },
        { "naming_result", naming }, { "archive_target", routed.value } });
    ArtifactEvent event;
    event.kind = "archived";
    // The event carries only the file name, not the folder it lies in.
    event.path = archived_name;
    event.document_id = document_id;
    event.source_kind = identity.source_kind;
    event.reason_code = "archived";
    event.category = folder;
    m_options.reporter->artifact_event(event);
    add_filed_entry(outcome, fields, folder, routed.value);
    return ArchiveDecision::archived(routed.value);
}

// Runs after filing and returns where each document finally lies. A configured pairing finalizer
// replaces the whole step, including the cancellation matching.
std::optional<ArchiveService::PathMapping> AppArchiveAdapter::finalize(ArchiveReport const& report, fs::path const& root)
{
    if (m_options.pairing_finalizer)
        return m_options.pairing_finalizer(report, root);
    auto& trace = *m_options.trace;
    // Gets the metadata collected by file_resolved, together with the trace in which it can record
    // changed targets.
    if (m_options.reconcile_pairs)
        m_options.reconcile_pairs(m_options.save_path, m_pairing_metadata, trace);

    // Only resolved documents that were not duplicates and have a path are offered for matching
    // with cancellations.
    std::vector<fs::path> archived_this_run;
    for (auto const& item : report.outcomes) {
        if (!item.duplicate && item.outcome.status() == OutcomeStatus::Resolved && !item.archive_path.empty())
            archived_this_run.emplace_back(item.archive_path);
    }
    m_keeper.cwt_cancellation_matching(m_options.save_path, archived_this_run,
        [this, &trace](fs::path const& from, fs::path const& to) {
            // Both records are keyed or valued by path, so each reported move is applied to the
            // trace and to the pairing metadata.
            trace.move_archive_target(from.string(), to.string());
            // Taking the node out and putting it back changes the key without copying the
            // metadata. A path with no entry gives an empty node and is skipped.
            auto node = m_pairing_metadata.extract(from.string());
            if (!node.empty()) {
                node.key() = to.string();
                m_pairing_metadata.insert(std::move(node));
            }
        });

    ArchiveService::PathMapping mapping;
    // Read last, so the mapping contains the targets as they stand after the moves above.
    for (auto const& [document_id, target] : trace.archive_targets())
        mapping[document_id] = target;
    return mapping;
}

// Adds the entry and raises the count together, so the list and the error total do not drift apart
// for entries made here.
void AppArchiveAdapter::add_error_entry(Json entry)
{
    m_options.reporter->add_error_invoice(std::move(entry));
    m_options.reporter->add_to_stat("errors", 1);
}

void AppArchiveAdapter::add_filed_entry(ExtractionOutcome const& outcome, Json const& fields,
    std::string const& folder, std::string const& path)
{
    Json entry { { "id", entry_id("inv_", outcome.sequence()) }, { "date", shown_or(fields, "Date", "---") },
        { "amount", shown_amount(fields) }, { "category", folder }, { "merchant", shown_or(fields, "Seller", "未知开票方") },
        { "path", path } };
    // An itinerary or a folio repeats its invoice's amount: the page's totals leave it out.
    for (char const* flag : { "_is_itinerary", "_is_folio" }) {
        // One of the two flags is enough; the member is left out entirely for ordinary invoices.
        if (Json const* value = core::json_member(fields, flag); value && extract::is_truthy(*value))
            entry["supporting_document"] = true;
    }
    m_options.reporter->add_processed_invoice(std::move(entry));
    m_options.reporter->add_discovered_category(folder);
    m_options.reporter->add_to_stat("invoices", 1);
}

// Shared by the two review paths of file_resolved: the status set by normalize and the router's
// own choice of the review folder. Missing fields show as "---", "¥ 0.00" or an unknown seller.
void AppArchiveAdapter::add_classified_manual_entry(ExtractionOutcome const& outcome, Json const& fields,
    std::string const& category, std::string const& path, std::string const& reason)
{
    add_error_entry(Json { { "id", entry_id("inv_", outcome.sequence()) },
        { "date", shown_or(fields, "Date", "---") }, { "amount", shown_amount(fields) }, { "category", category },
        { "merchant", shown_or(fields, "Seller", "未知开票方") }, { "path", path }, { "name", base_name(path) },
        { "artifact_kind", "manual_check" }, { "sColor", "bg-yellow-500" }, { "status", "待人工复核" },
        { "reason", reason }, { "rColor", MANUAL_COLOR } });
}

void AppArchiveAdapter::log_guarded(std::string type, std::string message, std::string color)
{
    // Only the program's own failure type is caught; other exceptions still reach the caller.
    try {
        m_options.reporter->append_log(std::move(type), std::move(message), std::move(color));
    } catch (core::Failure const& failure) {
        // The log is the user's view only; the decision stands without it.
        core::log_warning("Frontend log append failed: " + failure.text());
    }
}

}
