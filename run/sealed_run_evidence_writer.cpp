/*
 * Builds a run's evidence in two steps. capture checks the revision, scope, folders and lineage
 * and keeps them in memory under the run id; finalize takes that entry out, inventories the output
 * folder and writes one JSON file with digests under the run root. abandon drops a stored entry
 * and blocks later captures of the same id. The stored captures and the abandoned ids share one
 * mutex, held for the final decision to store but not for the checks before it or the inventory.
 */
#include "run/sealed_run_evidence_writer.h"

#include "core/ascii.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "run/run_evidence.h"

namespace tallywick::run {

namespace fs = std::filesystem;

namespace {

std::int64_t steady_nanoseconds()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}

fs::path existing_folder(fs::path const& path)
{
    // The error_code overload makes an unreadable path count as missing instead of throwing a
    // filesystem error. The canonical result resolves symbolic links, which the later folder
    // comparison in capture relies on.
    std::error_code ec;
    if (path.empty() || !fs::is_directory(path, ec))
        throw RunEvidenceError("evidence_run_root_missing");
    return fs::canonical(path);
}

// An ISO time ending in "Z": a zone other than UTC is converted, a naive time is
// taken as UTC.
std::string utc_z_text(std::string const& text)
{
    bool zone = false;
    auto nanos = parse_iso_utc_nanoseconds(text, &zone);
    if (!nanos)
        throw RunEvidenceError("invalid_run_time");
    // Text already marked as UTC keeps its digits and only has its suffix normalised, so 10:00:00z
    // becomes 10:00:00Z. Only an offset goes through the nanosecond value: 10:00:00+08:00 comes
    // out as 02:00 UTC.
    if (zone && (text.ends_with('Z') || text.ends_with('z')))
        return text.substr(0, text.size() - 1) + "Z";
    if (!zone)
        return text + "Z";
    return utc_text_from_nanoseconds(*nanos);
}

bool processing_failed(RunResult const& result)
{
    // Either field alone marks the run as failed; capture then insists on lineage even when
    // validation was not required.
    return !result.reason_code.empty() || !result.error.empty();
}

}

SealedRunEvidenceWriter::SealedRunEvidenceWriter(EvidenceProviders providers)
    : m_providers(std::move(providers))
{
    // Only these three providers get fallbacks. Lineage sources and the promoter are tested where
    // they are called, and capture throws when revision or hardware is empty.
    if (!m_providers.version)
        m_providers.version = [](RunRequest const& request) { return request.candidate_version; };
    // finalize subtracts the context's start reading from this clock, so a supplied clock must
    // count from the same origin as the one that stamped the start.
    if (!m_providers.monotonic_nanoseconds)
        m_providers.monotonic_nanoseconds = steady_nanoseconds;
    if (!m_providers.utc_now)
        m_providers.utc_now = [] { return std::chrono::system_clock::now(); };
}

fs::path SealedRunEvidenceWriter::quarantine_marker_path(RunFinalizationContext const& context)
{
    // The run id becomes a folder name here, hence the pass through safe_path_component. Without a
    // run root the marker goes under the output directory.
    fs::path base = context.run_root ? *context.run_root : context.output_dir;
    return base / "diagnostics" / "quarantined" / safe_path_component(context.run_id) / "evidence_capture_late.json";
}

void SealedRunEvidenceWriter::quarantine(RunFinalizationContext const& context) const
{
    core::Json marker = core::Json::object();
    marker["run_id"] = context.run_id;
    marker["status"] = "quarantined";
    marker["reason_code"] = "EVIDENCE_CAPTURE_AUTHORIZATION_REVOKED";
    atomic_write_json(quarantine_marker_path(context), marker);
}

bool SealedRunEvidenceWriter::refused(RunFinalizationContext const& context, std::function<bool()> const& authorization) const
{
    // Call with m_mutex held, since this reads the abandoned set. An empty authorization function
    // counts as permission. The callback runs under the lock, so it must not call back into this
    // writer: the mutex is not recursive.
    return m_abandoned.contains(context.run_id) || (authorization && !authorization());
}

bool SealedRunEvidenceWriter::capture(RunFinalizationContext const& context, RunResult const& result,
    std::function<bool()> const& authorization)
{
    RunRequest const& request = context.request;
    if (!m_providers.revision || !m_providers.hardware)
        throw RunEvidenceError("trusted_revision_unavailable");
    // Stripping and lower-casing come before the check, so an upper-case revision with a trailing
    // newline is still accepted and is stored in its normal form.
    std::string revision = core::ascii_lower(core::python_strip(m_providers.revision(request)));
    if (!is_full_revision(revision))
        throw RunEvidenceError("trusted_revision_unavailable");
    std::string version = core::python_strip(m_providers.version(request));
    EvidenceHardware hardware = m_providers.hardware();

    core::Json scope = core::Json::object();
    scope["date_from"] = request.date_from;
    scope["date_to"] = request.date_to;
    scope["before_exclusive"] = request.before_exclusive;
    scope["account_domain"] = core::unicode_lower(request.account_domain);
    scope["account_channel"] = core::unicode_lower(request.channel_id);
    scope["mailbox"] = request.mailbox;
    scope["target_identifier"] = request.target_identifier;
    scope["run_mode"] = request.run_mode;
    scope["hardware_mode"] = hardware.mode;
    scope["hardware_fingerprint"] = hardware.fingerprint;
    // One blank value is enough to refuse the capture: a mailbox of two spaces strips to nothing
    // and fails. The version is tested separately because it is not part of the scope that gets
    // digested.
    bool complete = !version.empty();
    for (auto it = scope.begin(); it != scope.end(); ++it)
        complete = complete && !core::python_strip(it.value().get<std::string>()).empty();
    if (!complete)
        throw RunEvidenceError("incomplete_production_evidence_scope");

    // The validator finds the output at run_root/output; a run that files elsewhere
    // could never be verified, so it is refused here rather than after the run.
    fs::path run_root = existing_folder(context.run_root ? *context.run_root : context.output_dir);
    // With no run root in the context, the root is the output directory itself, so save_path then
    // has to name its output subfolder for the comparison below to pass.
    fs::path output_root = existing_folder(fs::path(request.save_path.empty() ? context.output_dir.string() : request.save_path));
    if (!same_path(output_root, run_root / std::string(RUN_EVIDENCE_OUTPUT_FOLDER)))
        throw RunEvidenceError("evidence_output_dir_mismatch", "EVIDENCE_OUTPUT_DIR_MISMATCH",
            "受控运行的输出目录必须是运行根目录下的 output 文件夹，本次运行无法生成可校验的运行证据。");

    std::vector<LineageSource> sources;
    if (m_providers.lineage_sources)
        sources = m_providers.lineage_sources(result);
    core::Json lineage = build_lineage(sources, request.run_id, output_root);
    // With validation required and 3 documents in the manifest, an empty lineage throws; with 0
    // documents and no failure it is stored empty. A cancelled run may have an empty lineage in
    // every case.
    bool required = request.validation_required && request.manifest_included_count > 0;
    if (lineage.empty() && !result.cancelled && (required || processing_failed(result)))
        throw RunEvidenceError("required_lineage_empty");

    CapturedRun captured { run_root, output_root, scope, revision, version, hardware,
        context.started_monotonic_seconds, utc_z_text(context.started_at_utc), lineage };
    // Runs before the lock is taken, so a slow promoter does not hold up abandon or other runs. It
    // also runs before the authorization check, so a call here does not mean the capture will be
    // stored.
    if (m_providers.capture_promoter) {
        core::Json view = { { "run_id", context.run_id }, { "run_root", run_root.string() },
            { "output_root", output_root.string() }, { "scope", scope }, { "lineage", lineage } };
        m_providers.capture_promoter(view);
    }

    std::lock_guard lock(m_mutex);
    // Check and store happen under one lock, so a concurrent abandon either comes first and is
    // seen here, or comes later and erases the entry.
    if (refused(context, authorization)) {
        quarantine(context);
        return false;
    }
    m_captures[context.run_id] = std::move(captured);
    // The abandoned set cannot change while the lock is held, but the authorization can be
    // withdrawn from outside it. Asking again after the store removes an entry whose permission
    // lapsed in between, so finalize finds nothing.
    if (refused(context, authorization)) {
        m_captures.erase(context.run_id);
        quarantine(context);
        return false;
    }
    return true;
}

void SealedRunEvidenceWriter::abandon(RunFinalizationContext const& context)
{
    std::lock_guard lock(m_mutex);
    // Ids are never taken out of this set, so an abandoned run can no longer be captured by this
    // writer, even if abandon came before the first capture.
    m_abandoned.insert(context.run_id);
    m_captures.erase(context.run_id);
}

fs::path SealedRunEvidenceWriter::finalize(RunFinalizationContext const& context, RunResult const&)
{
    CapturedRun captured;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_captures.find(context.run_id);
        if (it == m_captures.end())
            throw RunEvidenceError("run_lineage_not_captured");
        // The entry is consumed before any file work, so a second finalize throws
        // run_lineage_not_captured, even when the first one failed later on.
        captured = std::move(it->second);
        m_captures.erase(it);
    }
    core::Json inventory = output_inventory(captured.output_root);
    // Read after the inventory, so the elapsed time includes the walk through the output folder.
    std::string ended = monotonic_seconds_text(m_providers.monotonic_nanoseconds());
    auto elapsed = elapsed_seconds_text(captured.started_monotonic_seconds, ended);
    if (!elapsed)
        throw RunEvidenceError("invalid_timing_boundary");
    auto ended_utc_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(m_providers.utc_now().time_since_epoch());

    RunRequest const& request = context.request;
    core::Json evidence = core::Json::object();
    evidence["schema_version"] = RUN_EVIDENCE_SCHEMA_VERSION;
    evidence["run_id"] = context.run_id;
    evidence["run_root"] = captured.run_root.string();
    evidence["candidate_revision"] = captured.revision;
    evidence["candidate_version"] = captured.version;
    evidence["validation_required"] = request.validation_required;
    evidence["manifest_included_count"] = request.manifest_included_count;
    evidence["scope"] = captured.scope;
    evidence["scope_digest"] = scope_digest(captured.scope);
    evidence["hardware_mode"] = captured.hardware.mode;
    evidence["hardware_fingerprint"] = captured.hardware.fingerprint;
    evidence["started_monotonic_seconds"] = captured.started_monotonic_seconds;
    evidence["ended_monotonic_seconds"] = ended;
    evidence["elapsed_seconds"] = *elapsed;
    evidence["started_at_utc"] = captured.started_at_utc;
    evidence["ended_at_utc"] = utc_text_from_nanoseconds(ended_utc_nanos.count());
    evidence["lineage"] = captured.lineage;
    evidence["lineage_digest"] = lineage_digest(captured.lineage);
    evidence["output_inventory"] = inventory;
    evidence["inventory_sha256"] = inventory_digest(inventory);
    // Must stay the last field: anything added afterwards would not be covered. The right side is
    // evaluated before the subscript creates the key, so the digest is computed over an object
    // without its own entry.
    evidence["evidence_digest"] = evidence_digest(evidence);
    return atomic_write_json(captured.run_root / std::string(RUN_EVIDENCE_RELATIVE_PATH), evidence);
}

}
