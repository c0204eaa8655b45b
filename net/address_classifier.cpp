#include "net/address_classifier.h"

#include <array>
#include <cstdint>

namespace tallywick::net {

namespace {

enum class Reach {
    NotGlobal,
    Global,
    Embedded4, // the last 32 bits carry an IPv4 address that decides
    SixToFour, // 2002:AABB:CCDD::/48 carries AA.BB.CC.DD
    Teredo,    // server IPv4 in bits 32-63, client IPv4 inverted in the last 32 bits
};

struct Block4 {
    std::uint32_t prefix;
    int length;
    Reach reach;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// IANA IPv4 Special-Purpose Address Registry (plus multicast). The most specific
// matching block decides; an address in no block is globally reachable.
constexpr Block4 ipv4_blocks[] = {
    { v4(0, 0, 0, 0), 8, Reach::NotGlobal },          // "this network"
    { v4(10, 0, 0, 0), 8, Reach::NotGlobal },         // private use
    { v4(100, 64, 0, 0), 10, Reach::NotGlobal },      // shared address space
    { v4(127, 0, 0, 0), 8, Reach::NotGlobal },        // loopback
    { v4(169, 254, 0, 0), 16, Reach::NotGlobal },     // link local
    { v4(172, 16, 0, 0), 12, Reach::NotGlobal },      // private use
    { v4(192, 0, 0, 0), 24, Reach::NotGlobal },       // IETF protocol assignments
    { v4(192, 0, 0, 0), 29, Reach::NotGlobal },       // DS-Lite
    { v4(192, 0, 0, 8), 32, Reach::NotGlobal },       // IPv4 dummy address
    { v4(192, 0, 0, 9), 32, Reach::Global },          // port control protocol anycast
    { v4(192, 0, 0, 10), 32, Reach::Global },         // TURN anycast
    { v4(192, 0, 0, 170), 32, Reach::NotGlobal },     // NAT64/DNS64 discovery
    { v4(192, 0, 0, 171), 32, Reach::NotGlobal },     // NAT64/DNS64 discovery
    { v4(192, 0, 2, 0), 24, Reach::NotGlobal },       // documentation TEST-NET-1
    { v4(192, 31, 196, 0), 24, Reach::Global },       // AS112-v4
    { v4(192, 52, 193, 0), 24, Reach::Global },       // AMT
    { v4(192, 88, 99, 0), 24, Reach::NotGlobal },     // deprecated 6to4 relay anycast
    { v4(192, 168, 0, 0), 16, Reach::NotGlobal },     // private use
    { v4(192, 175, 48, 0), 24, Reach::Global },       // direct delegation AS112
    { v4(198, 18, 0, 0), 15, Reach::NotGlobal },      // benchmarking
    { v4(198, 51, 100, 0), 24, Reach::NotGlobal },    // documentation TEST-NET-2
    { v4(203, 0, 113, 0), 24, Reach::NotGlobal },     // documentation TEST-NET-3
    { v4(224, 0, 0, 0), 4, Reach::NotGlobal },        // multicast
    { v4(240, 0, 0, 0), 4, Reach::NotGlobal },        // reserved
    { v4(255, 255, 255, 255), 32, Reach::NotGlobal }, // limited broadcast
};

struct Block6 {
    std::array<std::uint16_t, 8> prefix;
    int length;
    Reach reach;
};

// IANA IPv6 Special-Purpose Address Registry. 2000::/3 is the only space allocated for
// global unicast; an address in no block is not public.
Block6 const ipv6_blocks[] = {
    { { 0, 0, 0, 0, 0, 0, 0, 0 }, 128, Reach::NotGlobal },             // unspecified
    { { 0, 0, 0, 0, 0, 0, 0, 1 }, 128, Reach::NotGlobal },             // loopback
    { { 0, 0, 0, 0, 0, 0, 0, 0 }, 96, Reach::NotGlobal },              // IPv4-compatible: deprecated, never routed
    { { 0, 0, 0, 0, 0, 0xffff, 0, 0 }, 96, Reach::Embedded4 },         // IPv4-mapped
    { { 0x64, 0xff9b, 0, 0, 0, 0, 0, 0 }, 96, Reach::Embedded4 },      // NAT64 well-known prefix
    { { 0x64, 0xff9b, 1, 0, 0, 0, 0, 0 }, 48, Reach::NotGlobal },      // local-use IPv4/IPv6 translation
    { { 0x100, 0, 0, 0, 0, 0, 0, 0 }, 64, Reach::NotGlobal },          // discard-only
    { { 0x100, 0, 0, 1, 0, 0, 0, 0 }, 64, Reach::NotGlobal },          // dummy prefix
    { { 0x2000, 0, 0, 0, 0, 0, 0, 0 }, 3, Reach::Global },             // global unicast
    { { 0x2001, 0, 0, 0, 0, 0, 0, 0 }, 23, Reach::NotGlobal },         // IETF protocol assignments
    { { 0x2001, 0, 0, 0, 0, 0, 0, 0 }, 32, Reach::Teredo },            // Teredo
    { { 0x2001, 1, 0, 0, 0, 0, 0, 1 }, 128, Reach::Global },           // port control protocol anycast
    { { 0x2001, 1, 0, 0, 0, 0, 0, 2 }, 128, Reach::Global },           // TURN anycast
    { { 0x2001, 1, 0, 0, 0, 0, 0, 3 }, 128, Reach::Global },           // DNS-SD service registration anycast
    { { 0x2001, 2, 0, 0, 0, 0, 0, 0 }, 48, Reach::NotGlobal },         // benchmarking
    { { 0x2001, 3, 0, 0, 0, 0, 0, 0 }, 32, Reach::Global },            // AMT
    { { 0x2001, 4, 0x112, 0, 0, 0, 0, 0 }, 48, Reach::Global },        // AS112-v6
    { { 0x2001, 0x10, 0, 0, 0, 0, 0, 0 }, 28, Reach::NotGlobal },      // deprecated ORCHID
    { { 0x2001, 0x20, 0, 0, 0, 0, 0, 0 }, 28, Reach::Global },         // ORCHIDv2
    { { 0x2001, 0x30, 0, 0, 0, 0, 0, 0 }, 28, Reach::Global },         // drone remote ID
    { { 0x2001, 0xdb8, 0, 0, 0, 0, 0, 0 }, 32, Reach::NotGlobal },     // documentation
    { { 0x2002, 0, 0, 0, 0, 0, 0, 0 }, 16, Reach::SixToFour },         // 6to4
    { { 0x2620, 0x4f, 0x8000, 0, 0, 0, 0, 0 }, 48, Reach::Global },    // direct delegation AS112
    { { 0x3fff, 0, 0, 0, 0, 0, 0, 0 }, 20, Reach::NotGlobal },         // documentation
    { { 0x5f00, 0, 0, 0, 0, 0, 0, 0 }, 16, Reach::NotGlobal },         // segment routing SIDs
    { { 0xfc00, 0, 0, 0, 0, 0, 0, 0 }, 7, Reach::NotGlobal },          // unique local
    { { 0xfe80, 0, 0, 0, 0, 0, 0, 0 }, 10, Reach::NotGlobal },         // link-local unicast
    { { 0xff00, 0, 0, 0, 0, 0, 0, 0 }, 8, Reach::NotGlobal },          // multicast
};

bool in_block4(std::uint32_t value, Block4 const& block)
{
    if (block.length == 0)
        return true;
    std::uint32_t mask = block.length == 32 ? 0xffffffffu : ~(0xffffffffu >> block.length);
    return (value & mask) == (block.prefix & mask);
}

bool in_block6(std::array<std::uint8_t, 16> const& bytes, Block6 const& block)
{
    int remaining = block.length;
    for (int group = 0; group < 8 && remaining > 0; ++group) {
        std::uint16_t value = static_cast<std::uint16_t>((bytes[2 * group] << 8) | bytes[2 * group + 1]);
        int bits = remaining >= 16 ? 16 : remaining;
        std::uint16_t mask = static_cast<std::uint16_t>(0xffffu << (16 - bits));
        if ((value & mask) != (block.prefix[group] & mask))
            return false;
        remaining -= bits;
    }
    return true;
}

bool ipv4_is_public(std::uint32_t value)
{
    Block4 const* best = nullptr;
    for (auto const& block : ipv4_blocks) {
        if (in_block4(value, block) && (!best || block.length > best->length))
            best = &block;
    }
    return !best || best->reach == Reach::Global;
}

std::uint32_t read32(std::array<std::uint8_t, 16> const& b, int offset)
{
    return (std::uint32_t(b[offset]) << 24) | (std::uint32_t(b[offset + 1]) << 16)
        | (std::uint32_t(b[offset + 2]) << 8) | std::uint32_t(b[offset + 3]);
}

bool ipv6_is_public(std::array<std::uint8_t, 16> const& bytes)
{
    Block6 const* best = nullptr;
    for (auto const& block : ipv6_blocks) {
        if (in_block6(bytes, block) && (!best || block.length > best->length))
            best = &block;
    }
    if (!best)
        return false;
    switch (best->reach) {
    case Reach::Global:
        return true;
    case Reach::NotGlobal:
        return false;
    case Reach::Embedded4:
        return ipv4_is_public(read32(bytes, 12));
    case Reach::SixToFour:
        return ipv4_is_public(read32(bytes, 2));
    case Reach::Teredo:
        return ipv4_is_public(read32(bytes, 4)) && ipv4_is_public(~read32(bytes, 12));
    }
    return false;
}

}

bool IanaAddressClassifier::is_public_unicast(IpAddress const& address) const
{
    return address.is_v4() ? ipv4_is_public(address.v4_value()) : ipv6_is_public(address.v6_bytes());
}

std::shared_ptr<AddressClassifier const> default_address_classifier()
{
    static auto const instance = std::make_shared<IanaAddressClassifier const>();
    return instance;
}

bool is_public_unicast(IpAddress const& address)
{
    return IanaAddressClassifier {}.is_public_unicast(address);
}

bool is_private_ipv4(IpAddress const& address)
{
    if (!address.is_v4())
        return false;
    static constexpr Block4 private_blocks[] = {
        { v4(0, 0, 0, 0), 8, Reach::NotGlobal },
        { v4(10, 0, 0, 0), 8, Reach::NotGlobal },
        { v4(127, 0, 0, 0), 8, Reach::NotGlobal },
        { v4(169, 254, 0, 0), 16, Reach::NotGlobal },
        { v4(172, 16, 0, 0), 12, Reach::NotGlobal },
        { v4(192, 0, 0, 0), 29, Reach::NotGlobal },
        { v4(192, 0, 0, 170), 31, Reach::NotGlobal },
        { v4(192, 0, 2, 0), 24, Reach::NotGlobal },
        { v4(192, 168, 0, 0), 16, Reach::NotGlobal },
        { v4(198, 18, 0, 0), 15, Reach::NotGlobal },
        { v4(198, 51, 100, 0), 24, Reach::NotGlobal },
        { v4(203, 0, 113, 0), 24, Reach::NotGlobal },
        { v4(240, 0, 0, 0), 4, Reach::NotGlobal },
        { v4(255, 255, 255, 255), 32, Reach::NotGlobal },
    };
    for (auto const& block : private_blocks) {
        if (in_block4(address.v4_value(), block))
            return true;
    }
    return false;
}

}
