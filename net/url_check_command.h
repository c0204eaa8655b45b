#pragma once

#include "net/public_url_policy.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tallywick::net {

// One compact JSON line about a URL: the validated record's fields, or
// {"error": "<the policy's refusal message>"}.
std::string check_url_json_line(PublicUrlPolicy const& policy, std::string_view url);

// tallywick-cli's "check-url URL..." (the arguments after the command's name): prints
// one line per URL and returns 0; no URL returns 2, the command-line tool's "wrong
// arguments" (it then prints the usage); a policy that cannot be built (a broken proxy
// setting) is reported on err and returns 1.
int check_url_command(std::span<std::string const> urls, std::ostream& out, std::ostream& err);

// The same with the policy made by make_policy (tests give one without name lookups).
int check_url_command_with(std::span<std::string const> urls, std::ostream& out, std::ostream& err,
    std::function<std::unique_ptr<PublicUrlPolicy>()> const& make_policy);

}
