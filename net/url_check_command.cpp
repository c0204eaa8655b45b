/*
 * Prints the policy's verdict on each URL as a line of JSON. check_url_command supplies a default
 * policy to check_url_command_with, which builds it once and uses it for every URL.
 */
#include "net/url_check_command.h"

#include "core/failure.h"
#include "core/json.h"

#include <ostream>

namespace tallywick::net {

std::string check_url_json_line(PublicUrlPolicy const& policy, std::string_view url)
{
    core::Json line;
    try {
        line = policy.validate(url).to_json();
    } catch (PublicUrlPolicyError const& error) {
        line = core::Json::object();
        line["error"] = error.text();
    }
    return core::dump_json(line, -1);
}

int check_url_command_with(std::span<std::string const> urls, std::ostream& out, std::ostream& err,
    std::function<std::unique_ptr<PublicUrlPolicy>()> const& make_policy)
{
    if (urls.empty())
        return 2;
    std::unique_ptr<PublicUrlPolicy> policy;
    try {
        policy = make_policy();
    } catch (core::Failure const& failure) {
        // A broken proxy setting (InvalidArgument) or a proxy name that does not resolve.
        err << "tallywick-cli: the URL policy could not be set up: " << failure.text() << "\n";
        return 1;
    }
    for (auto const& url : urls)
        out << check_url_json_line(*policy, url) << "\n";
    out.flush();
    // Refused URLs also end in 0, because a refusal is a result and stands in its own line.
    return 0;
}

int check_url_command(std::span<std::string const> urls, std::ostream& out, std::ostream& err)
{
    return check_url_command_with(urls, out, err, [] { return std::make_unique<PublicUrlPolicy>(); });
}

}
