/*
 * Checks a finalized evidence document against itself and then against the output folder on disk,
 * writing nothing. The first rule that fails throws RunEvidenceInvalid with its code, so the order
 * of the checks decides which code a document with several faults reports. The key check has to
 * run first because the later ones read those keys without testing for them. The document's own
 * digest, scope and times follow, and then the files are hashed afresh and compared with the
 * recorded inventory and lineage. Disk errors may surface as other exceptions.
 */
#include "run/run_evidence_validator.h"

#include "core/decimal.h"
#include "core/unicode.h"
#include "run/canonical_json.h"
#include "run/run_evidence.h"

#include <algorithm>
#include <set>

namespace tallywick::run {

namespace fs = std::filesystem;

namespace {

// Callers rely on this not returning: the code after a failed test goes on to use the value as if
// it had passed.
[[noreturn]] void fail(char const* code)
{
    throw RunEvidenceInvalid(code);
}

// Text made only of whitespace counts as empty.
bool nonempty_text(core::Json const& value)
{
    return value.is_string() && !core::python_strip(value.get<std::string>()).empty();
}

// A missing key and a value that is not text both give "", which row_output_file then refuses.
std::string text_or_empty(core::Json const& mapping, char const* key)
{
    auto it = mapping.find(key);
    return (it != mapping.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A finite, non-negative decimal text.
std::optional<core::Decimal> timing_value(core::Json const& value)
{
    // A JSON number is refused as well, since decimal text keeps its digits exactly and a binary
    // floating-point value may not.
    if (!value.is_string())
        return std::nullopt;
    auto number = core::Decimal::parse(value.get<std::string>());
    if (!number || number->is_negative())
        return std::nullopt;
    return number;
}

// Lower-casing makes paths that differ only in case count as one, both for the run root and for
// finding duplicate files.
std::string folded_path(fs::path const& path)
{
    return core::unicode_lower(path.string());
}

// The row's file below the output folder; fails lineage_output_escape when it leaves it.
fs::path row_output_file(core::Json const& row, fs::path const& output)
{
    std::string relative = text_or_empty(row, "output_relative_path");
    std::replace(relative.begin(), relative.end(), '\\', '/');
    fs::path relative_path(relative);
    // An absolute path would replace the output folder when joined to it, so it is refused
    // outright. is_inside resolves links and "..", so "../x" fails, as does a link that leads out
    // of the folder, and "." fails because it names the folder itself.
    if (relative.empty() || relative_path.is_absolute() || !is_inside(output / relative_path, output))
        fail("lineage_output_escape");
    return canonical_for_compare(output / relative_path);
}

void check_keys_and_identity(core::Json const& evidence, fs::path const& run_root)
{
    if (!evidence.is_object())
        fail("invalid_run_evidence");
    // Every key must be present, even if its value is judged later. Additional top-level keys pass
    // here but are covered by the evidence digest.
    for (auto key : RUN_EVIDENCE_KEYS)
        if (!evidence.contains(std::string(key)))
            fail("invalid_run_evidence");
    auto const& root = evidence.at("run_root");
    if (!root.is_string())
        fail("invalid_run_evidence");
    std::error_code ec;
    fs::path recorded = fs::weakly_canonical(fs::absolute(fs::path(root.get<std::string>()), ec), ec);
    fs::path given = fs::weakly_canonical(fs::absolute(run_root, ec), ec);
    // The recorded root must be the folder being checked, so evidence copied to another run's
    // folder fails even when its contents are intact.
    if (ec || folded_path(recorded) != folded_path(given))
        fail("invalid_run_evidence");
    auto const& schema = evidence.at("schema_version");
    // The number must be stored as an integer; 1.0 is refused.
    if (!schema.is_number_integer() || schema.get<std::int64_t>() != RUN_EVIDENCE_SCHEMA_VERSION)
        fail("invalid_run_evidence");
    if (!nonempty_text(evidence.at("run_id")) || !nonempty_text(evidence.at("candidate_version")))
        fail("invalid_run_evidence");
    auto const& revision = evidence.at("candidate_revision");
    if (!revision.is_string() || !is_full_revision(revision.get<std::string>()))
        fail("invalid_run_evidence");
}

void check_validation_scope(core::Json const& evidence)
{
    // A count of the wrong type is a malformed document, while a well-formed count of 0 means the
    // evidence does not cover a validation run. The two get different codes.
    auto const& count = evidence.at("manifest_included_count");
    if (!count.is_number_integer())
        fail("invalid_run_evidence");
    auto const& required = evidence.at("validation_required");
    if (!required.is_boolean() || !required.get<bool>() || count.get<std::int64_t>() <= 0)
        fail("validation_evidence_scope_mismatch");
}

void check_evidence_digest(core::Json const& evidence)
{
    auto const& recorded = evidence.at("evidence_digest");
    std::string computed;
    try {
        // The digest is recomputed over everything but its own key, so a change to any other value
        // shows up here unless the recorded digest changed too.
        computed = run::evidence_digest(evidence);
    } catch (core::Failure const&) {
        // A value without a canonical form was never written by the evidence writer.
        fail("run_evidence_digest_mismatch");
    }
    if (!recorded.is_string() || recorded.get<std::string>() != computed)
        fail("run_evidence_digest_mismatch");
}

void check_scope(core::Json const& evidence)
{
    auto const& scope = evidence.at("scope");
    if (!scope.is_object() || scope.empty())
        fail("run_evidence_scope_mismatch");
    for (auto it = scope.begin(); it != scope.end(); ++it) {
        auto const& value = it.value();
        // Null, blank text and empty containers say nothing about the scope and are refused. 0 and
        // false are real values and pass.
        bool empty = value.is_null() || (value.is_string() && core::python_strip(value.get<std::string>()).empty())
            || ((value.is_object() || value.is_array()) && value.empty());
        if (empty)
            fail("run_evidence_scope_mismatch");
    }
    std::string computed;
    try {
        computed = scope_digest(scope);
    } catch (core::Failure const&) {
        // A scope that has no digest cannot match the recorded one.
        fail("run_evidence_scope_mismatch");
    }
    // Comparing JSON values means a recorded digest that is not text is simply unequal and needs
    // no type test.
    if (evidence.at("scope_digest") != core::Json(computed))
        fail("run_evidence_scope_mismatch");
    // The hardware values are stored both in the scope and at the top level, and the two copies
    // must agree in type and value.
    for (char const* key : { "hardware_mode", "hardware_fingerprint" }) {
        auto it = scope.find(key);
        if (it == scope.end() || *it != evidence.at(key))
            fail("run_evidence_scope_mismatch");
    }
}

void check_timing(core::Json const& evidence)
{
    auto started = timing_value(evidence.at("started_monotonic_seconds"));
    auto ended = timing_value(evidence.at("ended_monotonic_seconds"));
    auto elapsed = timing_value(evidence.at("elapsed_seconds"));
    // The difference is compared as exact decimals, so no tolerance is needed: 10.25 to 12.75 must
    // record 2.5. Equal start and end are allowed with an elapsed time of zero.
    if (!started || !ended || !elapsed || *ended < *started || *elapsed != *ended - *started)
        fail("invalid_timing_boundary");
    bool zone_start = false;
    bool zone_end = false;
    auto const& start_text = evidence.at("started_at_utc");
    auto const& end_text = evidence.at("ended_at_utc");
    if (!start_text.is_string() || !end_text.is_string())
        fail("invalid_run_time");
    auto start = parse_iso_utc_nanoseconds(start_text.get<std::string>(), &zone_start);
    auto end = parse_iso_utc_nanoseconds(end_text.get<std::string>(), &zone_end);
    // The parser accepts a time without a zone, but evidence must state one. The span is not
    // compared with the elapsed seconds, because a wall clock can be adjusted during a run and a
    // monotonic one cannot.
    if (!start || !end || !zone_start || !zone_end || *end < *start)
        fail("invalid_run_time");
}

}

// Returns the SHA-256 of each lineage file, keyed by its resolved, lower-cased path.
std::map<std::string, std::string> validate_finalized_run_evidence(core::Json const& evidence, fs::path const& run_root)
{
    check_keys_and_identity(evidence, run_root);
    check_validation_scope(evidence);
    check_evidence_digest(evidence);
    check_scope(evidence);
    check_timing(evidence);

    // The output folder and the files the rows name, as they are now.
    std::error_code ec;
    fs::path output = run_root / std::string(RUN_EVIDENCE_OUTPUT_FOLDER);
    if (!fs::is_directory(output, ec))
        fail("lineage_output_mismatch");
    // The resolved folder is the base for the relative paths below, which are computed by text
    // alone and would not match through a link.
    output = fs::canonical(output);
    auto const& lineage = evidence.at("lineage");
    // This first pass takes only rows that name a file; malformed rows are left for the strict
    // pass below. It gives damage to a named file its own code: a changed byte there reports
    // lineage_output_mismatch, while one in a file no row names reports
    // run_evidence_inventory_mismatch.
    if (lineage.is_array()) {
        for (auto const& row : lineage) {
            if (!row.is_object() || !row.contains("output_relative_path"))
                continue;
            fs::path file = row_output_file(row, output);
            // The path is already resolved, so this refuses files that are missing and names that
            // lead to a folder.
            if (!fs::is_regular_file(fs::symlink_status(file, ec)))
                fail("lineage_output_mismatch");
            FileDigest digest = hash_file(file);
            // A missing hash or size reads as null, which equals no real value.
            if (row.value("output_sha256", core::Json()) != core::Json(digest.sha256)
                || row.value("output_size", core::Json()) != core::Json(digest.size))
                fail("lineage_output_mismatch");
        }
    }

    core::Json fresh = output_inventory(output);
    std::string fresh_digest = inventory_digest(fresh);
    std::string recorded_digest;
    try {
        recorded_digest = inventory_digest(evidence.at("output_inventory"));
    } catch (core::Failure const&) {
        // A recorded inventory without a digest cannot equal the fresh one.
        fail("run_evidence_inventory_mismatch");
    }
    // The recorded list and the recorded digest must each match the fresh scan, so a file added,
    // removed or renamed since the evidence was written is noticed.
    if (recorded_digest != fresh_digest || evidence.at("inventory_sha256") != core::Json(fresh_digest))
        fail("run_evidence_inventory_mismatch");

    if (!lineage.is_array() || lineage.empty())
        fail("missing_document_lineage");
    std::string computed_lineage;
    try {
        computed_lineage = lineage_digest(lineage);
    } catch (core::Failure const&) {
        // Rows that cannot be digested are no lineage this writer produced.
        fail("invalid_document_lineage");
    }
    if (evidence.at("lineage_digest") != core::Json(computed_lineage))
        fail("lineage_digest_mismatch");

    // Built from the fresh scan, not from the recorded list, so the rows are compared with what is
    // on disk.
    std::map<std::string, FileDigest> inventory;
    for (auto const& entry : fresh)
        inventory[entry.at("relative_path").get<std::string>()]
            = { entry.at("sha256").get<std::string>(), entry.at("size").get<std::int64_t>() };

    std::string run_id = evidence.at("run_id").get<std::string>();
    std::set<std::string> documents;
    std::map<std::string, std::string> files;
    for (auto const& row : lineage) {
        if (!row.is_object())
            fail("invalid_document_lineage");
        // An equal count together with every expected key present rules out extra keys, since keys
        // in an object are unique.
        bool exact = row.size() == LINEAGE_ROW_KEYS.size();
        for (auto key : LINEAGE_ROW_KEYS)
            exact = exact && row.contains(std::string(key));
        if (!exact)
            fail("lineage_contains_forbidden_identity");
        // The order matters: document_id must be known to be text before it is read for the
        // duplicate test. Each document may have one row only.
        if (row.at("run_id") != core::Json(run_id) || !nonempty_text(row.at("document_id"))
            || documents.contains(row.at("document_id").get<std::string>()) || !nonempty_text(row.at("source_email_uid")))
            fail("invalid_document_lineage");
        auto const& chain = row.at("source_chain_sha256s");
        if (!chain.is_array() || chain.empty()
            || !std::all_of(chain.begin(), chain.end(), [](core::Json const& v) { return v.is_string() && is_full_sha256(v.get<std::string>()); }))
            fail("invalid_document_lineage");
        for (char const* key : { "artifact_role", "transformation_type", "provider_type" })
            if (!nonempty_text(row.at(key)))
                fail("invalid_document_lineage");
        documents.insert(row.at("document_id").get<std::string>());

        fs::path file = row_output_file(row, output);
        // The lookup path is rebuilt from the resolved file, so a row written as "sub\a.pdf" finds
        // the inventory entry "sub/a.pdf".
        std::string relative = relative_forward_path(file, output);
        auto found = inventory.find(relative);
        if (found == inventory.end() || row.at("output_sha256") != core::Json(found->second.sha256)
            || row.at("output_size") != core::Json(found->second.size))
            fail("lineage_output_mismatch");
        std::string key = folded_path(file);
        // Two documents may not claim one output file, nor two files whose paths differ only in
        // case, since both would take the same key in the result.
        if (files.contains(key))
            fail("duplicate_lineage_assignment");
        files[key] = found->second.sha256;
    }
    return files;
}

}
