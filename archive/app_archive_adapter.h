#pragma once

#include "archive/archive_service.h"
#include "archive/archive_stage_reporter.h"
#include "archive/document_acceptance_gate.h"
#include "archive/document_trace.h"
#include "archive/manual_review_retention.h"
#include "core/json.h"
#include "extract/invoice_router.h"
#include "pipeline/committed_history.h"
#include "pipeline/extraction_outcome.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tallywick::archive {

// The product rules the archive service applies to each outcome: acceptance, the
// final type, the purchaser check, filing (through the one invoice router) versus
// manual review versus retention, business records, pairing metadata and the
// frontend entries. One adapter per run; every method runs on the archive stage's
// owner thread.
class AppArchiveAdapter {
public:
    // Pairing of the archive (ride and hotel pairs). Given the save path, the pairing
    // metadata by archived path and the trace; answers nothing.
    using PairReconciler = std::function<void(std::filesystem::path const& save_path,
        std::map<std::string, core::Json> const& pairing_metadata, DocumentTrace& trace)>;

    struct Options {
        std::filesystem::path save_path;
        // The run's company short name; empty or "generic" means every purchaser is ours.
        std::string company;
        std::shared_ptr<core::Json> business_records; // shared with the session
        std::shared_ptr<DocumentTrace> trace;
        std::shared_ptr<ArchiveStageReporter> reporter;
        std::shared_ptr<DocumentAcceptanceGate> acceptance; // default: DocumentAcceptanceService
        ArchiveService::Finalizer pairing_finalizer;      // replaces the default finalisation
        // Called just before a document's file is placed in its typed folder, so that a
        // process killed before on_filed still leaves enough to recognise the file.
        std::function<void(pipeline::FilingIntent const&)> on_filing;
        // Called once a document's file is in place, before anything else is reported.
        std::function<void(pipeline::FiledDocument const&)> on_filed;
        // Runs first in the default finalisation; the processing session binds it to
        // the pairing of ride and hotel pairs (session/archive_pairing.h). Unset: no
        // pairing, only cancellation matching.
        PairReconciler reconcile_pairs;
        // The travel agency's sender mail domain (lower case).
        std::string cwt_sender_domain { "citsgbt.com" };
        extract::SuffixSource name_suffix_source = extract::random_collision_suffix;
        KeptSuffixSource kept_suffix_source = random_kept_suffix;
    };

    explicit AppArchiveAdapter(Options options);

    core::Json normalize(pipeline::ExtractionOutcome const& outcome);
    std::string classify(core::Json const& payload) const;
    std::string dedupe_key(pipeline::ExtractionOutcome const& outcome, core::Json const& payload) const;
    ArchiveDecision archive_operation(pipeline::ExtractionOutcome const& outcome, core::Json const* payload,
        std::string const& category, std::filesystem::path const& root);
    std::optional<ArchiveService::PathMapping> finalize(ArchiveReport const& report, std::filesystem::path const& root);

    // The service options with this adapter's operations plugged in.
    ArchiveService::Options service_options(std::vector<std::string> existing_dedupe_keys,
        ArchiveService::EventSink event_sink);

    std::map<std::string, core::Json> const& pairing_metadata() const { return m_pairing_metadata; }
    ManualReviewRetention& keeper() { return m_keeper; }
    core::Json const& business_records() const { return *m_options.business_records; }

private:
    ArchiveDecision file_resolved(pipeline::ExtractionOutcome const& outcome, core::Json const& payload,
        std::string const& source_path, bool is_link);
    void add_error_entry(core::Json entry);
    void add_filed_entry(pipeline::ExtractionOutcome const& outcome, core::Json const& fields,
        std::string const& folder, std::string const& path);
    void add_classified_manual_entry(pipeline::ExtractionOutcome const& outcome, core::Json const& fields,
        std::string const& category, std::string const& path, std::string const& reason);
    void log_guarded(std::string type, std::string message, std::string color);
    bool is_cwt_document(core::Json const& source_record, core::Json const& fields, std::string const& file_name) const;

    Options m_options;
    extract::InvoiceRouter m_router;
    ManualReviewRetention m_keeper;
    std::map<std::string, core::Json> m_pairing_metadata;
};

}
