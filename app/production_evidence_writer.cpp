/*
 * Supplies a run's evidence writer with its inputs: the code revision, the hardware identity and
 * one lineage source for each archived outcome. The writer receives them as callbacks, so they are
 * worked out when it asks and not when it is made. Lineage starts from the type-erased detail that
 * the archive stage leaves in the run result, and copies out of it.
 */
#include "app/production_evidence_writer.h"

#include "app/build_identity.h"
#include "archive/archive_service.h"
#include "run/sealed_run_evidence_writer.h"

namespace tallywick::app {

namespace {

// The pointer looks into `result` and is valid only as long as that result lives. Null covers
// every way of having no report, including a shared pointer that is itself empty.
archive::ArchiveReport const* archive_report_in(run::RunResult const& result)
{
    if (!result.archive_report)
        return nullptr;
    auto const& detail = result.archive_report->detail;
    if (auto const* report = std::any_cast<archive::ArchiveReport>(&detail))
        return report;
    // std::any_cast matches the exact stored type and does not convert, so a shared pointer to
    // const and one to non-const need separate tests.
    if (auto const* shared = std::any_cast<std::shared_ptr<archive::ArchiveReport const>>(&detail))
        return shared->get();
    if (auto const* shared = std::any_cast<std::shared_ptr<archive::ArchiveReport>>(&detail))
        return shared->get();
    return nullptr;
}

}

std::vector<run::LineageSource> lineage_sources_of(run::RunResult const& result)
{
    std::vector<run::LineageSource> sources;
    auto const* report = archive_report_in(result);
    if (!report)
        return sources;
    for (auto const& archived : report->outcomes) {
        auto const& outcome = archived.outcome;
        auto const& candidate = outcome.candidate();
        auto const& identity = candidate.identity();
        run::LineageSource source;
        // Duplicates stay in the list with a flag, and unresolved outcomes stay with `resolved`
        // false, so the number of sources equals the number of archived outcomes.
        source.duplicate = archived.duplicate;
        source.resolved = outcome.status() == pipeline::OutcomeStatus::Resolved;
        source.document_id = identity.document_id;
        source.source_message_uid = identity.source_message_uid;
        source.source_kind = identity.source_kind;
        source.archive_path = archived.archive_path;
        source.candidate_source_path = candidate.source_path();
        source.payload = outcome.to_legacy_payload();
        source.candidate_legacy = candidate.to_legacy();
        sources.push_back(std::move(source));
    }
    return sources;
}

std::shared_ptr<run::RunEvidenceWriter> make_production_evidence_writer()
{
    run::EvidenceProviders providers;
    providers.revision = [](run::RunRequest const& request) {
        std::string revision = normalize_revision(request.trusted_revision);
        // A shortened or malformed revision is not passed on: unless the normalized text is a full
        // revision, the build's own takes its place.
        return is_full_revision(revision) ? revision : default_revision();
    };
    providers.hardware = [] {
        auto hardware = default_hardware();
        return run::EvidenceHardware { hardware.mode, hardware.fingerprint };
    };
    providers.lineage_sources = lineage_sources_of;
    return std::make_shared<run::SealedRunEvidenceWriter>(std::move(providers));
}

}
