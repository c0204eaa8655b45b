#pragma once

#include "net/ip_address.h"

#include <memory>

namespace tallywick::net {

// Decides whether an address may be the destination of a fetch that a stranger's
// mail asked for. The policy, the DNS-over-HTTPS resolver, the transport and the peer
// checks all ask the same classifier.
class AddressClassifier {
public:
    virtual ~AddressClassifier() = default;
    virtual bool is_public_unicast(IpAddress const& address) const = 0;
};

// The production classifier: the IANA special-purpose address registries for IPv4 and
// IPv6, where only blocks marked globally reachable count as public, plus multicast
// and the IPv6 space outside 2000::/3. Addresses that embed an IPv4 address
// (IPv4-mapped, IPv4-compatible, NAT64 64:ff9b::/96, 6to4, Teredo) are public only when
// the embedded IPv4 address is.
class IanaAddressClassifier final : public AddressClassifier {
public:
    bool is_public_unicast(IpAddress const& address) const override;
};

// The shared production instance.
std::shared_ptr<AddressClassifier const> default_address_classifier();

// Shorthand for the production table.
bool is_public_unicast(IpAddress const& address);

// IPv4 addresses that the platform counts as private (the non-global IPv4 blocks
// apart from shared address space 100.64.0.0/10 and multicast).
bool is_private_ipv4(IpAddress const& address);

}
