/*
 * Supplies a truth record that only describes the request, and checks a truth manifest stored as
 * JSON. The record is built from the arguments alone, without opening the mailbox. The check
 * gathers its errors in one list instead of stopping at the first, and the command prints that
 * result, optionally stores it, and turns it into an exit code.
 */
#include "app/truth_audit_module.h"

#include "app/cli_commands.h"
#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/unicode.h"

#include <ostream>

namespace tallywick::app {

namespace fs = std::filesystem;

namespace {

// Blank text and empty containers count as empty, but 0 and false are values.
bool is_empty_value(core::Json const* value)
{
    if (!value || value->is_null())
        return true;
    if (value->is_string())
        return core::python_strip(value->get<std::string>()).empty();
    if (value->is_array() || value->is_object())
        return value->empty();
    return false;
}

// An absent field is reported with a null `actual`, the same as one that is null.
core::Json summary_error(std::string_view field, core::Json expected, core::Json const* actual)
{
    return { { "level", "summary" }, { "field", std::string(field) }, { "expected", std::move(expected) },
        { "actual", actual ? *actual : core::Json() } };
}

core::Json row_error(std::string_view code, core::Json const& truth_id, std::string_view key, core::Json value)
{
    return { { "level", "included" }, { "error", std::string(code) }, { "truth_id", truth_id },
        { std::string(key), std::move(value) } };
}

}

core::Json collect_truth_table(
    std::string_view email_address, std::string_view auth_code, std::string_view date_from, std::string_view date_to)
{
    // The last @ decides: "x@y@Host" gives "host", and an address without one gives an empty
    // domain.
    auto at = email_address.rfind('@');
    std::string domain = at == std::string_view::npos ? std::string() : core::unicode_lower(email_address.substr(at + 1));
    core::Json table = core::Json::object();
    table["status"] = "skipped";
    table["reason"] = "STRICT_TRUTH_AUDIT_RUNS_AFTER_BATCH";
    table["email_domain"] = domain;
    // Only the presence of the code is recorded, never the code itself.
    table["has_auth_code"] = !auth_code.empty();
    table["date_from"] = std::string(date_from);
    table["date_to"] = std::string(date_to);
    return table;
}

core::Json check_truth_manifest(core::Json const& manifest, fs::path const& manifest_path)
{
    core::Json errors = core::Json::array();
    core::Json const& summary = core::json_value(manifest, "summary");
    core::Json const* finalized = core::json_member(summary, "finalized");
    // Only the boolean true passes; 1 or "true" is reported as an error.
    bool summary_finalized = finalized && finalized->is_boolean() && finalized->get<bool>();
    if (!summary_finalized)
        errors.push_back(summary_error("finalized", true, finalized));
    core::Json const* pending = core::json_member(summary, "pending_review_count");
    // The count must be an integer: 0 passes, while 0.0, "0" or a missing field is an error.
    bool none_pending = pending && pending->is_number_integer() && pending->get<std::int64_t>() == 0;
    if (!none_pending)
        errors.push_back(summary_error("pending_review_count", 0, pending));

    core::Json const& included = core::json_value(manifest, "included");
    core::Json const& excluded = core::json_value(manifest, "excluded");
    // A null list is accepted and counts as 0 rows; another non-list value is an error.
    if (!included.is_null() && !included.is_array())
        errors.push_back({ { "level", "manifest" }, { "field", "included" }, { "expected", "list" } });
    if (included.is_array()) {
        for (auto const& row : included) {
            core::Json truth_id = core::json_value(row, "truth_id");
            // One error per field, so a row lacking two required fields adds two.
            for (auto field : TRUTH_MANIFEST_REQUIRED_FIELDS)
                if (is_empty_value(core::json_member(row, field)))
                    errors.push_back(row_error("missing_required_field", truth_id, "field", std::string(field)));
            core::Json const* raw = core::json_member(row, "raw_path");
            if (raw && raw->is_string() && !is_empty_value(raw)) {
                fs::path path(raw->get<std::string>());
                // Relative paths start at the manifest's folder, not the working directory:
                // "a.pdf" in data/m.json means data/a.pdf. The error still quotes the path as
                // written.
                if (path.is_relative())
                    path = manifest_path.parent_path() / path;
                // A path that cannot be examined is reported as not found instead of ending the
                // check.
                std::error_code ec;
                if (!fs::exists(path, ec))
                    errors.push_back(row_error("raw_path_not_found", truth_id, "path", raw->get<std::string>()));
            }
        }
    }

    core::Json result = core::Json::object();
    result["manifest"] = manifest_path.string();
    // Stricter than the summary's own flag: a single bad row makes it false.
    result["finalized"] = summary_finalized && none_pending && errors.empty();
    result["included_count"] = included.is_array() ? included.size() : 0;
    result["excluded_count"] = excluded.is_array() ? excluded.size() : 0;
    result["errors"] = errors;
    return result;
}

int truth_manifest_command(std::span<std::string const> arguments, std::ostream& out, std::ostream& err)
{
    std::string manifest_path;
    std::string output_path;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string const& name = arguments[i];
        // An option in last place has no value and falls through to the error below. When an
        // option is repeated, the last value wins.
        if ((name == "--truth-manifest" || name == "--output") && i + 1 < arguments.size()) {
            (name == "--output" ? output_path : manifest_path) = arguments[++i];
            continue;
        }
        err << "tallywick-cli truth-manifest: unexpected argument \"" << name << "\"\n";
        return kCliWrongArguments;
    }
    if (manifest_path.empty())
        return kCliWrongArguments;

    core::Json manifest;
    try {
        manifest = core::parse_json(core::read_file(manifest_path));
    } catch (core::Failure const& failure) {
        err << "tallywick-cli truth-manifest: cannot read the manifest: " << failure.text() << "\n";
        return 1;
    }
    if (!manifest.is_object()) {
        err << "tallywick-cli truth-manifest: the manifest is not a JSON object\n";
        return 1;
    }
    core::Json result = check_truth_manifest(manifest, fs::path(manifest_path));
    std::string text = core::dump_json(result, 2);
    // The result goes to `out` before the file is attempted, so a failed write does not withhold
    // it.
    out << text << "\n";
    if (!output_path.empty()) {
        fs::path output(output_path);
        // A bare file name has no parent, so there is no folder to create.
        if (output.has_parent_path())
            fs::create_directories(output.parent_path());
        core::write_file_atomic(output, text + "\n");
    }
    // A manifest with errors gives 1, the same code as one that cannot be read; the output tells
    // them apart.
    return result["errors"].empty() ? 0 : 1;
}

}
