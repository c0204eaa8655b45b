/*
 * Connects the archive's pairing step to the run's trace store and reporter. The callback built
 * here wraps the shared store in a short-lived view, turns the adapter's metadata map into
 * filed-document records, and hands both to pairing with a sink that forwards pairing events as
 * stage events. Path lookups, field writes and renames made by pairing thus land in the same store
 * the rest of the run uses. A pairing error is logged for the user and then rethrown to the
 * caller.
 */
#include "session/archive_pairing.h"

#include "core/logging.h"

namespace tallywick::session {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view PAIRING_FAILED_TYPE = "ERROR";
constexpr std::string_view PAIRING_FAILED_COLOR = "text-error";

// A value of another type is not converted: an "amount" stored as the number 12.5 reads as empty
// text, just like an absent one.
std::string text_member(Json const& record, char const* key)
{
    Json const* value = core::json_member(record, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}

// Holds a plain reference, so the store must outlive the view.
PairingTraceView::PairingTraceView(DocumentTraceStore& store)
    : m_store(store)
{
}

std::optional<std::string> PairingTraceView::document_id_for_path(std::string const& path) const
{
    return m_store.get_document_id_by_archive_target(path);
}

void PairingTraceView::set_fields(std::string const& document_id, Json const& fields)
{
    m_store.set_fields(document_id, fields);
}

// Answers nullopt when no document is bound to old_path; the store then changes nothing and
// records no move.
std::optional<std::string> PairingTraceView::move_archive_target(std::string const& old_path, std::string const& new_path)
{
    return m_store.move_archive_target(old_path, new_path);
}

std::vector<pairing::FiledDocumentPairing> filed_document_pairings(std::map<std::string, Json> const& pairing_metadata)
{
    std::vector<pairing::FiledDocumentPairing> out;
    out.reserve(pairing_metadata.size());
    // The map iterates in path order, so the same metadata gives the same sequence of records.
    for (auto const& [path, record] : pairing_metadata) {
        pairing::FiledDocumentPairing filed;
        filed.path = path;
        filed.document_id = text_member(record, "document_id");
        filed.source_message_uid = text_member(record, "source_message_uid");
        filed.email_id = text_member(record, "email_id");
        filed.source_kind = text_member(record, "source_kind");
        filed.provider_group_key = text_member(record, "provider_group_key");
        filed.provider_family = text_member(record, "provider_family");
        filed.seller = text_member(record, "seller");
        filed.date = text_member(record, "date");
        filed.amount = text_member(record, "amount");
        filed.artifact_role = text_member(record, "artifact_role");
        // Strict on type: the text "true" or the number 1 leaves the flag false.
        Json const* required = core::json_member(record, "pairing_required");
        filed.pairing_required = required != nullptr && required->is_boolean() && required->get<bool>();
        out.push_back(std::move(filed));
    }
    return out;
}

archive::AppArchiveAdapter::PairReconciler make_archive_pair_reconciler(std::shared_ptr<DocumentTraceStore> trace,
    std::shared_ptr<archive::ArchiveStageReporter> reporter)
{
    // Checked while the callback is built, so a null argument fails during setup and not halfway
    // through finalisation.
    if (!trace || !reporter)
        throw core::InvalidArgument("the pair reconciler needs the run's trace store and reporter");
    // The captured shared pointers keep store and reporter alive as long as the callback exists.
    // Writes go to the captured store, not to the trace argument.
    return [trace, reporter](fs::path const& save_path, std::map<std::string, Json> const& pairing_metadata,
               archive::DocumentTrace&) {
        PairingTraceView view(*trace);
        // The sink refers to the callback's own reporter, so it is valid just for the duration of
        // this call.
        pairing::PairingEventSink sink = [&reporter](pairing::PairingEvent const& event) {
            reporter->stage_event(PAIRING_STAGE, PAIRING_EVENT,
                Json { { "family", event.family }, { "pair_index", event.pair_index }, { "status", event.status } });
        };
        try {
            pairing::reconcile_archive_pairs(save_path, sink, &view, filed_document_pairings(pairing_metadata));
        } catch (pairing::ArchivePairingError const& failure) {
            // The user sees why the run cannot complete; the archive counts the failure.
            reporter->append_log(std::string(PAIRING_FAILED_TYPE),
                "票据配对未完成，请检查打车或住宿文件夹 [" + failure.reason_code() + "]",
                std::string(PAIRING_FAILED_COLOR));
            throw;
        }
    };
}

}
