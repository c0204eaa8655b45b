#pragma once

#include "run/evidence_lineage.h"
#include "run/run_evidence_writer.h"

#include <memory>
#include <vector>

namespace tallywick::app {

// The archived outcomes of a run as the evidence reads them: the archive stage's
// report carries the archive's own report (archive::ArchiveReport, by value or shared)
// in its detail. No report, or a detail of another kind, gives none.
std::vector<run::LineageSource> lineage_sources_of(run::RunResult const& result);

// The evidence writer of a controlled run: the request's trusted revision (else the
// build identity's, else RevisionUnavailable), the request's candidate version, this
// machine's hardware identity, the archive report's outcomes.
std::shared_ptr<run::RunEvidenceWriter> make_production_evidence_writer();

}
