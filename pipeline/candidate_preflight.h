#pragma once

#include "pipeline/candidate_local_parser.h"
#include "pipeline/committed_history.h"
#include "pipeline/document_reader.h"
#include "pipeline/extraction_progress.h"
#include "pipeline/prepared_input_store.h"
#include "pipeline/url_recovery_client.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::pipeline {

// The serial gate in front of extraction. For each candidate, in this order: is it a
// duplicate (this run, or committed by an earlier completed run); does its candidate
// decision keep it out; for a link, can the document behind it be recovered into a
// local file; can the local probe read it; else its page images are prepared for the
// remote read.
//
// Two locks, never held together: the state lock (seen ids and keys, the working
// history, the provider groups done) makes the duplicate check and registration one
// step; the side store's own lock is taken only around single reads and writes. Link
// recovery, probing and rendering run outside any lock, so the deferred recovery may
// call in from several threads at once.
class CandidatePreflight final : public CandidateLocalParser {
public:
    struct Dependencies {
        LocalDocumentReader* reader { nullptr };            // required
        std::shared_ptr<PreparedInputStore> side_store;     // required
        UrlRecoveryClientFactory recovery_client_factory;   // required
        RunLog run_log;                                     // optional
        std::string company_name;                           // the probe's purchaser default
    };

    // `committed_history` seeds the working history (the output folder's keys).
    CandidatePreflight(Dependencies dependencies, std::set<std::string> committed_history);

    PreflightResult preflight(DocumentCandidate const& candidate) override;
    void register_provider_group_success(DocumentCandidate const& candidate) override;
    bool supports_release() const override { return true; }
    bool release_current_run_candidate(DocumentCandidate const& candidate) override;

    // A terminal outcome made here: reason code as reason and message (the status
    // when no reason is given), the candidate's source path as artifact.
    static ExtractionOutcome terminal(DocumentCandidate const& candidate, std::string_view reason_code,
        OutcomeStatus status = OutcomeStatus::Retained);

    // The committed keys plus every key registered in this run: what the session commits.
    std::vector<std::string> working_history_keys() const;

private:
    struct Recovered {
        DocumentCandidate replacement;
        std::string local_path;
    };
    // Either the recovered file or the link's failure outcome.
    std::variant<Recovered, ExtractionOutcome> recover_link(DocumentCandidate const& candidate, core::Json record);
    ExtractionOutcome link_failure(DocumentCandidate const& candidate, std::string_view reason_code) const;
    void log_run(std::string_view type, std::string_view message, std::string_view color) const;

    Dependencies m_deps;

    mutable std::mutex m_state_mutex;
    std::set<std::string, std::less<>> m_seen_ids;
    std::set<std::string, std::less<>> m_seen_keys;
    std::set<std::string, std::less<>> m_successful_groups;
    WorkingHistory m_history;
};

}
