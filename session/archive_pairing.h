#pragma once

#include "archive/app_archive_adapter.h"
#include "archive/archive_stage_reporter.h"
#include "core/json.h"
#include "pairing/archive_pair_reconciler.h"
#include "session/document_trace_store.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The archive's finalisation bound to pairing: the run's trace store as pairing
// writes into it, the adapter's pairing metadata as pairing reads it, and the
// adapter's pair reconciler.
namespace tallywick::session {

class PairingTraceView final : public pairing::PairingTrace {
public:
    explicit PairingTraceView(DocumentTraceStore& store);

    std::optional<std::string> document_id_for_path(std::string const& path) const override;
    void set_fields(std::string const& document_id, core::Json const& fields) override;
    std::optional<std::string> move_archive_target(std::string const& old_path, std::string const& new_path) override;

private:
    DocumentTraceStore& m_store;
};

// One record per archived path the adapter filed in this run. Text members that are
// missing or not text read as empty; `pairing_required` only when it is true.
std::vector<pairing::FiledDocumentPairing> filed_document_pairings(
    std::map<std::string, core::Json> const& pairing_metadata);

// The stage event of one renamed pair: ("archive_pairing", "result") with
// {family, pair_index, status}.
inline constexpr std::string_view PAIRING_STAGE = "archive_pairing";
inline constexpr std::string_view PAIRING_EVENT = "result";

// Reconciles the save path's ride and hotel pairs once per run, writing into the
// run's trace store and sending each pair to the reporter's stage events. A pairing
// that must not go on (ambiguity, a required partner missing, a name collision) logs
// its reason code in the run log and fails on, so the archive cannot complete.
archive::AppArchiveAdapter::PairReconciler make_archive_pair_reconciler(std::shared_ptr<DocumentTraceStore> trace,
    std::shared_ptr<archive::ArchiveStageReporter> reporter);

}
