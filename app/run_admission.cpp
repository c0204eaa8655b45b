/*
 * Checks and normalizes what a user submits for a run, and undoes folder changes if the run is not
 * admitted. The checks answer with a refusal text, where empty means accepted; the candidate
 * builder returns either a filled candidate or such a text. In a controlled run the run context
 * overrides the form's output folder and dates. CreatedDirectories separately remembers the files
 * and folders made along the way, so roll_back can remove just those.
 */
#include "app/run_admission.h"

#include "app/mail_source_setting.h"
#include "app/run_context.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "net/url_trace_sanitizer.h"

#include <algorithm>
#include <system_error>

namespace tallywick::app {

namespace fs = std::filesystem;

std::ostream& operator<<(std::ostream& out, RunAdmissionSecrets const&)
{
    // Prints a fixed text whatever the object holds, so streaming it into a log cannot reveal the
    // credentials.
    return out << RunAdmissionSecrets::TEXT;
}

std::string credential_refusal(MailSourceSetting const& source, RunAdmissionSecrets const& secrets)
{
    // The two sources have separate requirements: a mailbox needs all three secrets, while a
    // folder source is judged by its path alone and is accepted with no secrets set.
    if (!source.folder) {
        if (secrets.email_address.empty() || secrets.auth_code.empty() || secrets.api_key.empty())
            return std::string(MSG_MISSING_CREDENTIALS);
        return {};
    }
    if (source.folder_path.empty())
        return std::string(MSG_MISSING_MAIL_FOLDER);
    std::error_code ec;
    auto status = fs::status(source.folder_path, ec);
    // A single file is accepted as well as a folder. A missing path and one whose status cannot be
    // read get the same refusal.
    if (ec || !(fs::is_directory(status) || fs::is_regular_file(status)))
        return std::string(MSG_MAIL_FOLDER_NOT_FOUND);
    return {};
}

std::string validate_dates(std::string_view date_from, std::string_view date_to)
{
    if (!date_from.empty() && !core::parse_iso_date(date_from))
        return std::string(MSG_BAD_DATE_FROM);
    if (!date_to.empty() && !core::parse_iso_date(date_to))
        return std::string(MSG_BAD_DATE_TO);
    // Comparing the texts is enough because year-month-day text sorts in date order. Equal dates
    // pass and mean a single day; an empty bound skips the comparison.
    if (!date_from.empty() && !date_to.empty() && date_from > date_to)
        return std::string(MSG_DATES_REVERSED);
    return {};
}

std::string email_domain_of(std::string_view address)
{
    auto at = address.rfind('@');
    if (at == std::string_view::npos)
        return {};
    return core::unicode_lower(address.substr(at + 1));
}

std::string account_identifier(std::string_view address)
{
    return net::stable_hash(address).substr(0, 12);
}

std::string channel_identifier(std::string_view domain)
{
    if (domain.empty())
        return "email";
    // "example.com" gives "example". A domain without a dot is returned whole, since substr
    // accepts npos as its length.
    return std::string(domain.substr(0, domain.find('.')));
}

std::string before_exclusive_of(std::string_view date_to, date::year_month_day today)
{
    date::year_month_day last = today;
    // An empty or unparsable end date leaves today as the last day. Adding the day through
    // sys_days carries over month and year ends, so 31 December gives 1 January of the next year.
    if (auto parsed = core::parse_iso_date(date_to))
        last = *parsed;
    return core::iso_date_text(date::year_month_day { date::sys_days(last) + date::days(1) });
}

std::variant<AdmissionCandidate, std::string> build_admission_candidate(AdmissionRequest const& request,
    core::Json const& run_context, fs::path const& default_save_path, date::year_month_day today)
{
    bool controlled = is_controlled_run(run_context);
    std::string output_dir = context_text(run_context, "output_dir");

    AdmissionCandidate candidate;
    candidate.rules_text = request.rules_text;
    std::string given_path = core::python_strip(request.save_path);
    if (!given_path.empty())
        candidate.requested_save_path = given_path;
    else if (controlled)
        candidate.requested_save_path = output_dir;
    else
        candidate.requested_save_path = default_save_path.string();
    // The two paths differ only in a controlled run: the requested one keeps what the user typed,
    // while the effective one is the context's folder.
    candidate.effective_save_path = controlled ? output_dir : candidate.requested_save_path;

    candidate.date_from = core::python_strip(request.date_from);
    candidate.date_to = core::python_strip(request.date_to);
    if (controlled) {
        if (auto locked = context_text(run_context, "locked_date_from"); !locked.empty())
            candidate.date_from = locked;
        if (auto locked = context_text(run_context, "locked_date_to"); !locked.empty())
            candidate.date_to = locked;
    }
    // Runs after the locked dates are applied, so it checks the range that will be used, including
    // a locked bound combined with a typed one.
    if (auto refusal = validate_dates(candidate.date_from, candidate.date_to); !refusal.empty())
        return refusal;

    candidate.email_domain = email_domain_of(request.email_address);
    candidate.account_id = account_identifier(request.email_address);
    candidate.channel_id = channel_identifier(candidate.email_domain);
    // Sorted keys: a plain JSON object sorts them.
    candidate.run_context_json = nlohmann::json(run_context).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    candidate.started_at = core::local_log_timestamp().substr(0, 19);
    candidate.today = today;
    return candidate;
}

void CreatedDirectories::create(fs::path const& dir)
{
    fs::path target = fs::absolute(dir).lexically_normal();
    // Drops the empty last component left by a trailing separator, so the same folder is not
    // listed twice among the levels.
    if (!target.has_filename() && target.has_parent_path())
        target = target.parent_path();
    std::vector<fs::path> levels;
    for (fs::path level = target; !level.empty(); level = level.parent_path()) {
        levels.push_back(level);
        // The parent of a root is the root itself, so without this stop the loop would never end.
        if (level == level.root_path())
            break;
    }
    // Parents must exist before their children. For "/a/b/c" with only "/a" present, "/a/b" and
    // then "/a/b/c" are created and recorded. If a later level throws, the earlier ones are
    // already recorded for roll_back.
    std::reverse(levels.begin(), levels.end());
    for (auto const& level : levels) {
        std::error_code ec;
        if (fs::is_directory(level, ec))
            continue;
        // create_directory answers false when the folder appeared meanwhile: then it is
        // not ours to remove.
        if (fs::create_directory(level))
            m_directories.push_back(level);
    }
}

void CreatedDirectories::record_directory(fs::path const& dir)
{
    m_directories.push_back(fs::absolute(dir).lexically_normal());
}

void CreatedDirectories::record_file(fs::path const& file)
{
    m_files.push_back(file);
}

void CreatedDirectories::roll_back() noexcept
{
    // Files go first, because a folder is removed only when empty. symlink_status does not follow
    // links, so a link now standing at a recorded path is left alone.
    for (auto const& file : m_files) {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(file, ec)))
            fs::remove(file, ec);
    }
    m_files.clear();
    std::vector<fs::path> ordered = m_directories;
    // More components means deeper, so children are removed before their parents: "/a/b/c" has
    // four components counting the root and goes before "/a/b" with three.
    std::stable_sort(ordered.begin(), ordered.end(), [](fs::path const& a, fs::path const& b) {
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (auto const& dir : ordered) {
        std::error_code ec;
        // A folder that has gained other content is kept, and its parents then stay too because
        // they are not empty.
        if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec) && !ec)
            fs::remove(dir, ec);
    }
    // With both lists empty, another roll_back does nothing.
    m_directories.clear();
}

}
