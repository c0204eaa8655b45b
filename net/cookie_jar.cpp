/*
 * Turns Set-Cookie headers into stored cookies and builds the Cookie header for later requests.
 * Both directions reduce the URL through target_of(), so hosts are compared in the same lower-case
 * form without trailing dots. store_from_response() fills a Cookie with defaults, lets the
 * attributes override them and hands it to set(), which replaces, adds or deletes.
 * cookie_header_for() first drops expired entries from m_cookies, then selects by domain, path and
 * the secure flag. The list is mutable, so even this const method changes it.
 */
#include "net/cookie_jar.h"
#include "core/ascii.h"

#include "net/ip_address.h"
#include "net/url_components.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

namespace tallywick::net {

namespace {

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

struct RequestTarget {
    std::string scheme;
    std::string host;
    std::string path;
    bool host_is_address { false };
};

std::optional<RequestTarget> target_of(std::string_view url)
{
    auto split = split_url(url);
    if (!split.components)
        return std::nullopt;
    RequestTarget target;
    target.scheme = split.scheme;
    target.host = core::ascii_lower(split.components->host);
    // "example.com." and "example.com" name the same host; dropping the dots lets them share
    // cookies and lets the address test see the bare text.
    while (!target.host.empty() && target.host.back() == '.')
        target.host.pop_back();
    target.host_is_address = IpAddress::parse(target.host).has_value();
    target.path = split.components->path;
    return target;
}

// A parent domain matches only at a label boundary. For host "shop.example.com" (16) and domain
// "example.com" (11) the suffix starts at 5 and the character at 4 is a dot, so it matches;
// "badexample.com" has a "d" there and does not. Addresses have no parent domains and must be
// equal.
bool domain_matches(std::string const& host, std::string const& domain, bool host_is_address)
{
    if (host == domain)
        return true;
    if (host_is_address || host.size() <= domain.size())
        return false;
    return host.compare(host.size() - domain.size(), domain.size(), domain) == 0 && host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(std::string const& request_path, std::string const& cookie_path)
{
    if (request_path == cookie_path)
        return true;
    if (request_path.rfind(cookie_path, 0) != 0)
        return false;
    // The request path is longer than the cookie path here, so the index is in range. "/docs"
    // covers "/docs/a" but not "/docsets", while "/docs/" already ends at a boundary.
    return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

// Cuts at the last slash: "/a/b" gives "/a", and "/a" gives "/".
std::string default_path(std::string const& request_path)
{
    if (request_path.empty() || request_path.front() != '/')
        return "/";
    auto last = request_path.rfind('/');
    return last == 0 ? "/" : request_path.substr(0, last);
}

// The clock counts nanoseconds and spans 1677 to 2262: expiry times beyond a century
// ("Expires" in 9999, huge Max-Age values) are held at a century rather than
// overflowing into a wrong date.
constexpr std::chrono::seconds longest_lifetime { std::chrono::hours(24 * 366 * 100) };

// Clamps before the addition, in both directions. The limit is 878,400 hours or 3,162,240,000
// seconds, so a Max-Age of 9999999999 is held at that value.
std::chrono::system_clock::time_point expiry_after(std::chrono::system_clock::time_point now, long long seconds)
{
    if (seconds > longest_lifetime.count())
        return now + longest_lifetime;
    if (seconds < -longest_lifetime.count())
        return now - longest_lifetime;
    return now + std::chrono::seconds(seconds);
}

// A cookie without an expiry time never expires here; one whose time equals now already has.
bool is_expired(Cookie const& cookie, std::chrono::system_clock::time_point now)
{
    return cookie.expires && *cookie.expires <= now;
}

}

void CookieJar::set(Cookie cookie)
{
    // Name, domain and path together identify a cookie, so the list holds at most one entry for
    // each combination.
    auto same = [&](Cookie const& c) { return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path; };
    auto it = std::find_if(m_cookies.begin(), m_cookies.end(), same);
    // An expired cookie is a deletion request: it removes its stored twin and is not kept itself.
    if (is_expired(cookie, std::chrono::system_clock::now())) {
        if (it != m_cookies.end())
            m_cookies.erase(it);
        return;
    }
    // Overwriting in place keeps the cookie's position, which decides the header order among paths
    // of equal length.
    if (it != m_cookies.end())
        *it = std::move(cookie);
    else
        m_cookies.push_back(std::move(cookie));
}

void CookieJar::store_from_response(std::string_view request_url, std::vector<std::string> const& set_cookie_headers)
{
    auto target = target_of(request_url);
    if (!target || target->host.empty())
        return;
    auto now = std::chrono::system_clock::now();
    for (auto const& header : set_cookie_headers) {
        std::string_view rest = header;
        auto semicolon = rest.find(';');
        std::string_view pair = trim(rest.substr(0, semicolon));
        rest = semicolon == std::string_view::npos ? std::string_view {} : rest.substr(semicolon + 1);
        // Only the first "=" separates, so "a=b=c" gives name "a" and value "b=c". A pair without
        // "=" or with an empty name is skipped, and the next header is still read.
        auto equals = pair.find('=');
        if (equals == std::string_view::npos)
            continue;
        Cookie cookie;
        cookie.name = std::string(trim(pair.substr(0, equals)));
        cookie.value = std::string(trim(pair.substr(equals + 1)));
        if (cookie.name.empty())
            continue;
        // Without a usable Domain attribute the cookie stays tied to this exact host, since
        // host_only starts out true.
        cookie.domain = target->host;
        cookie.path = default_path(target->path);
        std::optional<std::chrono::system_clock::time_point> max_age_expiry;
        std::optional<std::chrono::system_clock::time_point> expires;
        bool domain_refused = false;
        // Each round cuts one attribute off the front of rest. A repeated attribute overrides the
        // earlier one, except that a refused Domain is final.
        while (!rest.empty()) {
            semicolon = rest.find(';');
            std::string_view attribute = trim(rest.substr(0, semicolon));
            rest = semicolon == std::string_view::npos ? std::string_view {} : rest.substr(semicolon + 1);
            auto eq = attribute.find('=');
            std::string name = core::ascii_lower(trim(attribute.substr(0, eq)));
            std::string value(eq == std::string_view::npos ? std::string_view {} : trim(attribute.substr(eq + 1)));
            if (name == "domain" && !value.empty()) {
                std::string domain = core::ascii_lower(value);
                // Leading dots carry no meaning: ".Example.com" is stored as "example.com", the
                // form domain_matches() needs.
                while (!domain.empty() && domain.front() == '.')
                    domain.erase(domain.begin());
                while (!domain.empty() && domain.back() == '.')
                    domain.pop_back();
                // Without a public suffix list a domain must at least have an inner dot.
                if (domain.empty() || (domain != target->host && domain.find('.') == std::string::npos)
                    || !domain_matches(target->host, domain, target->host_is_address)) {
                    domain_refused = true;
                } else {
                    cookie.domain = domain;
                    cookie.host_only = false;
                }
            } else if (name == "path") {
                cookie.path = !value.empty() && value.front() == '/' ? value : default_path(target->path);
            } else if (name == "secure") {
                cookie.secure = true;
            } else if (name == "max-age") {
                long long seconds = 0;
                // The whole value must be a number in range. "10x" or an overflowing value leaves
                // max_age_expiry unset, so Expires still counts; zero or less gives the earliest
                // time, which makes set() delete the cookie.
                auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
                if (error == std::errc() && end == value.data() + value.size())
                    max_age_expiry = seconds <= 0 ? std::chrono::system_clock::time_point::min() : expiry_after(now, seconds);
            } else if (name == "expires") {
                // curl_getdate() returns -1 for a date it can't read, and the attribute is then
                // ignored. Otherwise the distance from now goes through expiry_after() for its
                // clamp; a date 60 seconds ago gives -60 and thus a deletion.
                time_t when = curl_getdate(value.c_str(), nullptr);
                if (when != -1) {
                    auto now_seconds = std::chrono::system_clock::to_time_t(now);
                    expires = expiry_after(now, static_cast<long long>(when) - static_cast<long long>(now_seconds));
                }
            }
        }
        // A refused Domain drops the whole cookie; storing it for the request host alone would
        // give it a scope the server did not ask for.
        if (domain_refused)
            continue;
        // Max-Age wins over Expires whichever came first, which is why the two are collected
        // separately.
        cookie.expires = max_age_expiry ? max_age_expiry : expires;
        set(std::move(cookie));
    }
}

void CookieJar::remove_expired() const
{
    auto now = std::chrono::system_clock::now();
    std::erase_if(m_cookies, [&](Cookie const& c) { return is_expired(c, now); });
}

std::string CookieJar::cookie_header_for(std::string_view url) const
{
    // Must come before the pointers are gathered: erasing from the vector later would leave them
    // dangling.
    remove_expired();
    auto target = target_of(url);
    if (!target)
        return {};
    std::vector<Cookie const*> matching;
    for (auto const& cookie : m_cookies) {
        bool domain_ok = cookie.host_only ? cookie.domain == target->host : domain_matches(target->host, cookie.domain, target->host_is_address);
        if (!domain_ok || !path_matches(target->path, cookie.path) || (cookie.secure && target->scheme != "https"))
            continue;
        matching.push_back(&cookie);
    }
    // Longer paths go first, and the stable sort keeps list order among equals. With "sid=1" on
    // "/" and "sid=2" on "/app", a request for "/app/x" sends "sid=2; sid=1".
    std::stable_sort(matching.begin(), matching.end(), [](Cookie const* a, Cookie const* b) { return a->path.size() > b->path.size(); });
    std::string header;
    for (auto const* cookie : matching) {
        if (!header.empty())
            header += "; ";
        header += cookie->name + "=" + cookie->value;
    }
    return header;
}

}
