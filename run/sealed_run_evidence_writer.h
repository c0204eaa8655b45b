#pragma once

#include "core/json.h"
#include "run/evidence_lineage.h"
#include "run/run_evidence_writer.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tallywick::run {

struct EvidenceHardware {
    std::string mode;
    std::string fingerprint;
};

// What the writer asks the rest of the program. Revision and hardware have no
// default here (they belong to the application's build identity); a writer built
// without them refuses every capture.
struct EvidenceProviders {
    // The run's trusted revision: 40 lower-case hexadecimal digits, else the capture
    // fails "trusted_revision_unavailable" (or with the resolver's own failure).
    std::function<std::string(RunRequest const&)> revision;
    // Default: the request's candidate_version.
    std::function<std::string(RunRequest const&)> version;
    std::function<EvidenceHardware()> hardware;
    // Default: the steady clock, in nanoseconds.
    std::function<std::int64_t()> monotonic_nanoseconds;
    // Default: the system clock.
    std::function<std::chrono::system_clock::time_point()> utc_now;
    // The archived outcomes of the run's archive report; default: none.
    std::function<std::vector<LineageSource>(RunResult const&)> lineage_sources;
    // Called once just before a capture is stored; default: nothing.
    std::function<void(core::Json const& captured)> capture_promoter;
};

// The run evidence writer: capture holds the run's scope and lineage in memory,
// finalize inventories the output folder and writes the sealed file
// diagnostics/run_evidence.json under the run root. Every failure is a
// RunEvidenceError (or a file failure) for the finalizer to record.
class SealedRunEvidenceWriter : public RunEvidenceWriter {
public:
    explicit SealedRunEvidenceWriter(EvidenceProviders providers);

    // Throws RunEvidenceError: trusted_revision_unavailable,
    // incomplete_production_evidence_scope, evidence_output_dir_mismatch (the output
    // folder is not run_root/output, where validation will look for it),
    // evidence_run_root_missing, required_lineage_empty, and the lineage codes.
    bool capture(RunFinalizationContext const& context, RunResult const& result,
        std::function<bool()> const& authorization) override;
    void abandon(RunFinalizationContext const& context) override;
    // Throws RunEvidenceError run_lineage_not_captured without a stored capture.
    std::filesystem::path finalize(RunFinalizationContext const& context, RunResult const& result) override;

    // The quarantine marker a refused capture leaves.
    static std::filesystem::path quarantine_marker_path(RunFinalizationContext const& context);

private:
    struct CapturedRun {
        std::filesystem::path run_root;
        std::filesystem::path output_root;
        core::Json scope;
        std::string revision;
        std::string version;
        EvidenceHardware hardware;
        std::string started_monotonic_seconds;
        std::string started_at_utc;
        core::Json lineage;
    };

    bool refused(RunFinalizationContext const& context, std::function<bool()> const& authorization) const;
    void quarantine(RunFinalizationContext const& context) const;

    EvidenceProviders m_providers;
    std::mutex m_mutex; // the capture store and the abandoned set
    std::map<std::string, CapturedRun> m_captures;
    std::set<std::string> m_abandoned;
};

}
