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

static void print_usage(std::ostream& err)
{
    err << "usage: tallywick-cli check-url URL [URL...]\n"
           "  Checks each URL with the public URL policy and prints one JSON object per URL.\n";
}

int run_support_command(std::vector<std::string> const& args, std::ostream& out, std::ostream& err,
    std::function<std::unique_ptr<PublicUrlPolicy>()> const& make_policy)
{
    if (args.empty() || args[0] != "check-url" || args.size() < 2) {
        print_usage(err);
        return 2;
    }
    std::unique_ptr<PublicUrlPolicy> policy;
    try {
        policy = make_policy();
    } catch (...) {
        err << "tallywick-cli: the URL policy could not be set up: " << core::describe_exception(std::current_exception()).message
            << "\n";
        return 1;
    }
    for (size_t i = 1; i < args.size(); ++i)
        out << check_url_json_line(*policy, args[i]) << "\n";
    out.flush();
    return 0;
}

}
