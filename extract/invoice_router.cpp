/*
 * Places a copy of a document in a folder chosen from its fields, under a name built from them, or
 * in the manual-review folder when the fields are missing or insufficient. route_and_rename_file
 * decides which; both ways end in place, which fits the name, has the copy made and reports the
 * path used. An exception during placing is caught and returned as a false outcome with its text.
 * m_last_route_trace is reset at the start of each routing call and filled in step by step, so it
 * describes the latest call, even a failed one.
 */
#include "extract/invoice_router.h"

#include "core/logging.h"
#include "core/unicode.h"
#include "extract/document_types.h"
#include "extract/invoice_fields.h"

#include <iostream>

namespace fs = std::filesystem;

namespace tallywick::extract {

namespace {

// Keeps absent apart from empty: no value becomes JSON null, while an empty string stays "".
core::Json optional_text(std::optional<std::string> const& value)
{
    return value ? core::Json(*value) : core::Json(nullptr);
}

void print_progress(std::string const& line)
{
    // std::endl flushes, so the line shows up at once even when the output is piped.
    std::cout << line << std::endl;
}

constexpr size_t collision_suffix_length = 5; // "_" and four hexadecimal digits

}

core::Json RouteTrace::to_json() const
{
    // A braced list made up of pairs that start with a string becomes a JSON object. Unset fields
    // keep their key with null, so readers find the same keys for every outcome.
    return core::Json {
        { "status", status },
        { "reason_code", optional_text(reason_code) },
        { "target_folder", optional_text(target_folder) },
        { "display_type", optional_text(display_type) },
        { "candidate_filename", optional_text(candidate_filename) },
        { "final_filename", optional_text(final_filename) },
        { "final_path", optional_text(final_path) },
        { "collision_resolved", collision_resolved },
        { "used_manual_check", used_manual_check },
        { "error_message", optional_text(error_message) },
    };
}

// The directory is made absolute once, so a later change of the working directory does not move
// the archive.
InvoiceRouter::InvoiceRouter(fs::path output_directory, SuffixSource suffix_source, std::optional<size_t> max_path_chars)
    : m_output_directory(fs::absolute(output_directory).lexically_normal())
    , m_suffix_source(std::move(suffix_source))
    , m_max_path_chars(max_path_chars)
{
    // Calling an empty std::function throws, so a missing source is replaced here and place can
    // pass it on unchecked.
    if (!m_suffix_source)
        m_suffix_source = random_collision_suffix;
}

std::string InvoiceRouter::choose_folder(std::string const& cleaned_type, CustomRouteRules const& custom_rules)
{
    std::string folder = cleaned_type.empty() ? std::string("其他") : cleaned_type;
    for (auto const& [keyword, rule_folder] : custom_rules) {
        // An empty keyword would be found in every type, so it is skipped. The first match in
        // iteration order wins, and its folder still has to pass the tests below like a name from
        // a document.
        if (!keyword.empty() && folder.find(keyword) != std::string::npos) {
            folder = rule_folder;
            break;
        }
    }
    // Only the table's folders are ever created: a name from a document can never
    // become ".", "..", the manual-review folder or a device name.
    if (is_registered_archive_folder(folder))
        return folder;
    // A name that is not itself a folder may still be a known type, which then supplies its own
    // folder.
    if (auto type = DocumentType::from_name(folder))
        return std::string(type->archive_folder());
    return "其他";
}

fs::path InvoiceRouter::place(fs::path const& document, std::string const& folder, FileNameParts const& parts)
{
    fs::path directory = m_output_directory / folder;
    // The extra one is the path separator. Paths are measured in code points but names in bytes,
    // so a common Chinese character counts one here and three against the name limit.
    size_t directory_chars = core::code_point_count(directory.string()) + 1;
    // A name passes only if it would still fit with a collision suffix added. With a path limit of
    // 260 and 100 for directory_chars, names of up to 155 code points pass; without a path limit
    // only the byte limit applies.
    FileNameParts fitted = fit_filename(parts, [&](std::string const& name) {
        return name.size() + collision_suffix_length <= max_name_bytes
            && (!m_max_path_chars
                || directory_chars + core::code_point_count(name) + collision_suffix_length <= *m_max_path_chars);
    });
    std::string candidate = fitted.name();
    // Noted before the copy, so that a failed one still shows where the file was meant to go. The
    // final name and path are overwritten below once the real ones are known.
    m_last_route_trace.target_folder = folder;
    m_last_route_trace.candidate_filename = candidate;
    m_last_route_trace.final_filename = candidate;
    m_last_route_trace.final_path = (directory / candidate).string();

    PlacedFile placed = place_copy_without_replacing(document, directory, fitted.stem(), fitted.extension, m_suffix_source);
    m_last_route_trace.final_filename = placed.path.filename().string();
    m_last_route_trace.final_path = placed.path.string();
    m_last_route_trace.collision_resolved = placed.collision_resolved;
    return placed.path;
}

RouteOutcome InvoiceRouter::rescue(fs::path const& document, std::string const& prefix)
{
    // Set before the attempt, so the trace shows that manual review was tried even if the copy
    // fails.
    m_last_route_trace.used_manual_check = true;
    m_last_route_trace.display_type = prefix;
    try {
        auto parts = build_rescue_filename(prefix, document.stem().string(), document.extension().string());
        fs::path target = place(document, std::string(MANUAL_REVIEW_FOLDER), parts);
        core::log_warning("File rescued to " + std::string(MANUAL_REVIEW_FOLDER) + ": " + target.string());
        m_last_route_trace.status = "manual_check";
        m_last_route_trace.reason_code = "ROUTE_TO_MANUAL_CHECK";
        // A rescued file counts as success for the caller; only the status in the trace tells it
        // from an archived one.
        return { true, target.string() };
    } catch (std::exception const& error) {
        std::string text = error.what();
        core::log_error("Failed to rescue file " + document.string() + ": " + text);
        m_last_route_trace.status = "failed";
        m_last_route_trace.reason_code = "MANUAL_CHECK_COPY_FAILED";
        // Set again because an exception may come before place has recorded the folder, for
        // example while the name is being built.
        m_last_route_trace.target_folder = std::string(MANUAL_REVIEW_FOLDER);
        m_last_route_trace.error_message = text;
        return { false, text };
    }
}

RouteOutcome InvoiceRouter::route_and_rename_file(fs::path const& document, core::Json const* fields,
    CustomRouteRules const& custom_rules)
{
    m_last_route_trace = RouteTrace {};
    std::string moving_to = ". Moving to " + std::string(MANUAL_REVIEW_FOLDER) + ".";
    // The pointer is tested first because the later checks dereference it. An empty object is
    // treated like no result at all.
    if (!fields || !fields->is_object() || fields->empty()) {
        core::log_warning("No valid LLM info returned for " + document.string() + moving_to);
        return rescue(document, "Unrecognized");
    }
    if (!has_minimum_archive_fields(*fields)) {
        core::log_warning("Invoice info missing minimum archive fields for " + document.string() + moving_to);
        return rescue(document, "NeedsReview");
    }

    // A record without a Type gives "", which choose_folder turns into the default folder.
    auto type_it = fields->find("Type");
    std::string cleaned_type = type_it == fields->end() ? std::string() : safe_filename(*type_it);
    std::string folder = choose_folder(cleaned_type, custom_rules);
    m_last_route_trace.display_type = archive_display_type(*fields);
    // Only exceptions from inside this block become a failed outcome; one from choosing the folder
    // or display type above goes to the caller.
    try {
        fs::path target = place(document, folder, build_archive_filename(*fields, document.extension().string()));
        core::log_info("Archived: " + target.string());
        print_progress(">>> [进度] 文件重命名归档完成: " + target.filename().string());
        m_last_route_trace.status = "archived";
        return { true, target.string() };
    } catch (std::exception const& error) {
        // A failed archive copy is not retried in the manual-review folder; the caller gets the
        // error text and the trace the reason code.
        std::string text = error.what();
        core::log_error("Failed to move file " + document.string() + ": " + text);
        print_progress(">>> [错误] 文件重命名或移动失败，原因: " + text);
        m_last_route_trace.status = "failed";
        m_last_route_trace.reason_code = "ARCHIVE_COPY_FAILED";
        m_last_route_trace.target_folder = folder;
        m_last_route_trace.error_message = text;
        return { false, text };
    }
}

}
