#pragma once

#include "net/http_headers.h"
#include "net/public_url_policy.h"

#include <optional>
#include <string>
#include <string_view>

// The browser-like rules for following a redirect, shared by the guarded public
// request and the browser guard: which answers are redirects, what the next method
// is, which headers survive a hop, and what an origin is.
namespace tallywick::net {

struct Origin {
    std::string scheme; // lower case
    std::string host;   // lower case (validated host for a validated URL)
    int port { 0 };
    bool operator==(Origin const&) const = default;
};

Origin origin_of(ValidatedPublicUrl const& target);
// Nothing for a URL with user information, without host, with a scheme other than
// http/https or with an invalid port.
std::optional<Origin> origin_of(std::string_view url);

// 301, 302, 303, 307 or 308 with a non-empty Location: the Location, else nothing.
std::optional<std::string> redirect_location(int status, HttpHeaders const& headers);

// 303 and 302 turn anything but HEAD into GET, 301 turns POST into GET; 307 and 308
// keep the method. method is upper case.
std::string redirect_method(std::string_view method, int status);

// The previous hop's headers for the next one: credentials dropped when the hop
// crosses origins, entity headers dropped when the method became GET.
HttpHeaders redirect_headers(HttpHeaders const& previous, bool crosses_origin, bool method_changed_to_get);

}
