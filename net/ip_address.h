#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallywick::net {

// An IPv4 or IPv6 address parsed from its strict text form. IPv4 must be a canonical
// dotted quad (four decimal parts, no leading zeros); numeric spellings that some
// resolvers accept ("0x7f.1", "2130706433", "0177.0.0.1") are not addresses here.
class IpAddress {
public:
    // Strict parse; no brackets, no zone suffix.
    static std::optional<IpAddress> parse(std::string_view text);
    // Cuts any zone suffix (from the first "%") before parsing; for resolver answers
    // and peers, never for URL hosts.
    static std::optional<IpAddress> parse_cutting_zone(std::string_view text);

    static IpAddress from_v4(std::uint32_t value);
    static IpAddress from_v6(std::array<std::uint8_t, 16> const& bytes);

    bool is_v4() const { return !m_v6; }
    bool is_v6() const { return m_v6; }
    std::uint32_t v4_value() const; // valid for IPv4 only
    std::array<std::uint8_t, 16> const& v6_bytes() const { return m_bytes; } // IPv6 only

    // Canonical text: dotted decimal, or RFC 5952 (lower case, longest zero run
    // compressed, IPv4-mapped addresses in mixed notation); never bracketed.
    std::string to_string() const;
    // The text as it goes into a URL authority: IPv6 in square brackets.
    std::string to_url_host() const;

    bool operator==(IpAddress const& other) const = default;

private:
    bool m_v6 { false };
    std::array<std::uint8_t, 16> m_bytes {}; // IPv4 in the first four bytes
};

// Canonical text of an address text (zone cut off), or nothing when it is no address.
std::optional<std::string> canonical_address_text(std::string_view text);

}
