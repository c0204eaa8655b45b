// The local source addresses a direct fallback may bind to, when a proxy fails.

#include "net/pinned_http_transport.h"

#include "net/address_classifier.h"
#include "net/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace tallywick::net {

// Keeps the private IPv4 addresses among values, drops duplicates by canonical text, and orders
// them by range. Text that does not parse and IPv6 addresses are skipped, so the result may be
// empty.
std::vector<std::string> eligible_direct_source_addresses(std::vector<std::string> const& values)
{
    std::vector<std::string> eligible;
    for (auto const& value : values) {
        auto address = IpAddress::parse(value);
        if (!address || !address->is_v4() || !is_private_ipv4(*address))
            continue;
        std::uint32_t v = address->v4_value();
        bool loopback = (v >> 24) == 127;
        bool link_local = (v >> 16) == 0xa9fe;
        bool unspecified = v == 0;
        // A /15 range: dropping 17 bits leaves the lowest bit of the second octet out, so
        // 198.18.x.x and 198.19.x.x both match.
        bool benchmarking = (v >> 17) == (0xc612u >> 1);
        if (loopback || link_local || unspecified || benchmarking)
            continue;
        auto text = address->to_string();
        if (std::find(eligible.begin(), eligible.end(), text) == eligible.end())
            eligible.push_back(std::move(text));
    }
    auto group = [](std::string const& text) {
        // The dereference relies on text having come from to_string of a parsed IPv4 address.
        auto v = IpAddress::parse(text)->v4_value();
        if ((v >> 16) == 0xc0a8)
            return 0;
        if ((v >> 24) == 10)
            return 1;
        return 2;
    };
    std::stable_sort(eligible.begin(), eligible.end(), [&](std::string const& a, std::string const& b) {
        int ga = group(a), gb = group(b);
        return ga != gb ? ga < gb : a < b;
    });
    return eligible;
}

std::vector<std::string> host_ipv4_addresses()
{
    // Zero-filled and passed one byte short, so the name stays terminated even if it is cut.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return {};
    // The set removes repeated addresses and fixes a text order, whatever order the resolver
    // answers in.
    std::set<std::string> addresses;
    for (auto* item = found; item; item = item->ai_next) {
        char text[INET_ADDRSTRLEN];
        // The cast holds because the hints ask for AF_INET only.
        auto const* v4 = reinterpret_cast<sockaddr_in const*>(item->ai_addr);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text))
            addresses.insert(text);
    }
    freeaddrinfo(found);
    return { addresses.begin(), addresses.end() };
}

}
