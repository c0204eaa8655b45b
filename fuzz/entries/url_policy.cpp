#include "fuzz/fuzz_entries.h"
#include "net/address_classifier.h"
#include "net/ip_address.h"
#include "net/public_url_policy.h"
#include "net/url_parts.h"

#include <string>
#include <string_view>
#include <vector>

namespace tallywick::fuzz {

namespace {

// Host names resolve without the network, to a mix of public and non-public
// addresses chosen by the name, so both verdicts are reached.
std::vector<std::string> offline_answer(std::string const& host, int)
{
    static std::vector<std::vector<std::string>> const answers {
        { "93.184.216.34" },
        { "10.0.0.1" },
        { "2606:2800:220:1:248:1893:25c8:1946", "127.0.0.1" },
        {},
        { "::ffff:8.8.8.8" },
        { "not an address" },
    };
    return answers[std::hash<std::string> {}(host) % answers.size()];
}

net::PublicUrlPolicy const& offline_policy()
{
    static net::PublicUrlPolicy const policy = [] {
        net::PublicUrlPolicyOptions options;
        options.system_resolver = offline_answer;
        options.public_resolver = offline_answer;
        options.proxy = net::ProxySpecification::none();
        options.proxy_bypass = [](std::string const&) { return false; };
        return net::PublicUrlPolicy(std::move(options));
    }();
    return policy;
}

void read_address(std::string_view text)
{
    auto address = net::IpAddress::parse_cutting_zone(text);
    if (!address)
        return;
    net::is_public_unicast(*address);
    // The canonical text reads back as the same address.
    auto again = net::IpAddress::parse(address->to_string());
    if (!again || !(*again == *address))
        __builtin_trap();
}

}

// The first line is a URL from a mail, the rest a redirect's location: split, checked
// and classified as the policy does before anything is fetched.
int url_policy(std::uint8_t const* data, std::size_t size)
{
    std::string_view input { reinterpret_cast<char const*>(data), size };
    size_t newline = input.find('\n');
    std::string_view url = input.substr(0, newline);
    std::string_view location = newline == std::string_view::npos ? std::string_view {} : input.substr(newline + 1);

    read_address(url);
    if (auto parts = net::url_parts::split(url)) {
        net::url_parts::idna_host(parts->host);
        read_address(parts->host);
        net::url_parts::query_pairs(parts->query);
    }
    net::url_parts::raw_authority(url);
    net::url_parts::percent_decode(url, true);
    net::PublicUrlPolicy::sanitize(url);
    try {
        net::ValidatedPublicUrl validated = offline_policy().validate(url);
        offline_policy().resolve_redirect(validated, location);
    } catch (net::PublicUrlPolicyError const&) {
    }
    return 0;
}

}
