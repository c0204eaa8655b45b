#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::net {

struct Cookie {
    std::string name;
    std::string value;
    std::string domain; // lower case, no leading dot
    std::string path { "/" };
    bool host_only { true };
    bool secure { false };
    std::optional<std::chrono::system_clock::time_point> expires; // none: session cookie
};

// Cookies of one caller's session (RFC 6265 storage and matching, without a public
// suffix list: a Domain attribute must name the request host or a parent of it with
// an embedded dot). Not shared between threads.
class CookieJar {
public:
    // Stores the cookies that a response to request_url set. request_url is the URL
    // with the host name, never the address the connection went to.
    void store_from_response(std::string_view request_url, std::vector<std::string> const& set_cookie_headers);
    // The Cookie header for a request to the URL; empty when no cookie matches.
    std::string cookie_header_for(std::string_view url) const;

    void set(Cookie cookie);
    std::vector<Cookie> const& cookies() const { return m_cookies; }
    void clear() { m_cookies.clear(); }

private:
    void remove_expired() const;

    mutable std::vector<Cookie> m_cookies;
};

}
