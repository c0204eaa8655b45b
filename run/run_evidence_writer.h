#pragma once

#include "run/run_finalization_context.h"
#include "run/run_request.h"

#include <filesystem>
#include <functional>

namespace tallywick::run {

// The run evidence writer as the finalizers drive it (the program's own is
// SealedRunEvidenceWriter, run/sealed_run_evidence_writer.h). Implementations must make the
// capture's check of `authorization` -> store -> re-check and `abandon` exclude each
// other under one mutex: a capture that finishes after its step timed out is then
// refused (and quarantined) instead of stored.
class RunEvidenceWriter {
public:
    virtual ~RunEvidenceWriter() = default;

    // True when the capture was stored, false when refused and quarantined. Runs on a
    // capture worker thread that may outlive the waiting finalizer.
    virtual bool capture(RunFinalizationContext const& context, RunResult const& result,
        std::function<bool()> const& authorization)
        = 0;

    // Marks the run abandoned for good and drops any capture held for it.
    virtual void abandon(RunFinalizationContext const& context) = 0;

    // Writes the sealed evidence file and returns its path.
    virtual std::filesystem::path finalize(RunFinalizationContext const& context, RunResult const& result) = 0;
};

}
