#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How the pinned transport writes a request's URL and form fields before libcurl
// sees them.
namespace tallywick::net {

// Characters that may stand in a URL as they are stay; everything else (blanks,
// controls, non-ASCII, quotes, braces...) is percent-encoded. An existing escape
// stays; a stray "%" is encoded.
std::string encode_request_url(std::string_view url);

// Form encoding of one name or value: unreserved characters stay, a blank becomes "+".
std::string form_encode(std::string_view text);
// name=value pairs joined with "&", each part form-encoded.
std::string form_encode(std::vector<std::pair<std::string, std::string>> const& fields);

}
