#pragma once

#include "net/public_url_policy.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::net {

// One compact JSON line about a URL: the validated record's fields, or
// {"error": "<the policy's refusal message>"}.
std::string check_url_json_line(PublicUrlPolicy const& policy, std::string_view url);

// The support command: "check-url URL..." prints one line per URL and returns 0;
// a missing or unknown command prints the usage and returns 2; a policy that cannot
// be built (a broken proxy setting) is reported and returns 1.
int run_support_command(std::vector<std::string> const& args, std::ostream& out, std::ostream& err,
    std::function<std::unique_ptr<PublicUrlPolicy>()> const& make_policy);

}
