/*
 * Turns address text into sixteen stored bytes and an IPv6 flag, and turns those back into one
 * canonical spelling. Both parse functions end in inet_pton, while from_v4 and from_v6 build the
 * same form from binary values, so an address compares equal whichever way it came in.
 * canonical_address_text joins the two directions, so that different spellings of one address can
 * be compared as plain strings.
 */
#include "net/ip_address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace tallywick::net {

std::optional<IpAddress> IpAddress::parse(std::string_view text)
{
    // inet_pton needs a terminated string and must not see embedded NULs.
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string owned(text);
    IpAddress address;
    if (owned.find(':') == std::string::npos) {
        // glibc's inet_pton accepts only four decimal parts without leading zeros.
        in_addr v4 {};
        if (inet_pton(AF_INET, owned.c_str(), &v4) != 1)
            return std::nullopt;
        // inet_pton writes network byte order, so the first octet lands in m_bytes[0], as in
        // from_v4. The other twelve bytes stay zero, which the defaulted equality relies on
        // because it compares all sixteen.
        std::memcpy(address.m_bytes.data(), &v4, 4);
        return address;
    }
    in6_addr v6 {};
    if (inet_pton(AF_INET6, owned.c_str(), &v6) != 1)
        return std::nullopt;
    address.m_v6 = true;
    std::memcpy(address.m_bytes.data(), &v6, 16);
    return address;
}

std::optional<IpAddress> IpAddress::parse_cutting_zone(std::string_view text)
{
    auto percent = text.find('%');
    if (percent != std::string_view::npos)
        text = text.substr(0, percent);
    return parse(text);
}

IpAddress IpAddress::from_v4(std::uint32_t value)
{
    IpAddress address;
    // The value has its first octet on top: 0x01020304 is stored as 1, 2, 3, 4, and v4_value gives
    // the same number back.
    address.m_bytes[0] = static_cast<std::uint8_t>(value >> 24);
    address.m_bytes[1] = static_cast<std::uint8_t>(value >> 16);
    address.m_bytes[2] = static_cast<std::uint8_t>(value >> 8);
    address.m_bytes[3] = static_cast<std::uint8_t>(value);
    return address;
}

IpAddress IpAddress::from_v6(std::array<std::uint8_t, 16> const& bytes)
{
    IpAddress address;
    address.m_v6 = true;
    address.m_bytes = bytes;
    return address;
}

std::uint32_t IpAddress::v4_value() const
{
    return (std::uint32_t(m_bytes[0]) << 24) | (std::uint32_t(m_bytes[1]) << 16)
        | (std::uint32_t(m_bytes[2]) << 8) | std::uint32_t(m_bytes[3]);
}

static std::string dotted_quad(std::uint8_t const* b)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buffer;
}

std::string IpAddress::to_string() const
{
    if (!m_v6)
        return dotted_quad(m_bytes.data());

    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>((m_bytes[2 * i] << 8) | m_bytes[2 * i + 1]);

    bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0
        && groups[4] == 0 && groups[5] == 0xffff;
    // A mapped address keeps its last 32 bits out of the group loops, since they are printed as a
    // dotted quad.
    int hex_groups = mapped ? 6 : 8;

    // The longest run of two or more zero groups is compressed; the first one wins a tie.
    int best_start = -1, best_length = 0;
    for (int i = 0; i < hex_groups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < hex_groups && groups[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    // A single zero group is written as 0, not compressed.
    if (best_length < 2)
        best_start = -1;

    std::string out;
    for (int i = 0; i < hex_groups;) {
        if (i == best_start) {
            out += "::";
            i += best_length;
            continue;
        }
        // A "::" already ends in a colon, so no separator follows it: groups 1 0 0 2 0 0 3 4 give
        // 1::2:0:0:3:4, with the second zero run written out.
        if (!out.empty() && out.back() != ':')
            out += ':';
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
        out += buffer;
        ++i;
    }
    if (mapped) {
        if (out.back() != ':')
            out += ':';
        out += dotted_quad(m_bytes.data() + 12);
    }
    return out;
}

std::string IpAddress::to_url_host() const
{
    return m_v6 ? "[" + to_string() + "]" : to_string();
}

std::optional<std::string> canonical_address_text(std::string_view text)
{
    auto address = IpAddress::parse_cutting_zone(text);
    if (!address)
        return std::nullopt;
    return address->to_string();
}

}
