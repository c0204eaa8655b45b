/*
 * Maps a mail address to its IMAP login settings through the channel table, matching the whole
 * domain. find_channel() reports a miss as null; resolve_channel() hides it behind the first row,
 * so code that must tell the two apart asks is_supported_email().
 */
#include "mail/email_channels.h"

#include "core/ascii.h"

#include <algorithm>

namespace tallywick::mail {

std::string email_domain(std::string_view address)
{
    auto at = address.rfind('@');
    if (at == std::string_view::npos)
        return {};
    return core::ascii_lower(address.substr(at + 1));
}

// The pointer refers to the constant table, so it never dangles.
static EmailChannel const* find_channel(std::string_view address)
{
    std::string domain = email_domain(address);
    for (auto const& channel : EMAIL_CHANNELS) {
        if (channel.domain == domain)
            return &channel;
    }
    return nullptr;
}

EmailChannel const& resolve_channel(std::string_view address)
{
    if (auto const* channel = find_channel(address))
        return *channel;
    return EMAIL_CHANNELS.front();
}

std::vector<std::string> supported_domains()
{
    std::vector<std::string> out;
    for (auto const& channel : EMAIL_CHANNELS)
        out.emplace_back(channel.domain);
    return out;
}

bool is_supported_email(std::string_view address)
{
    return find_channel(address) != nullptr;
}

static std::string_view trim_ascii(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::optional<ImapEndpoint> resolve_imap_endpoint(std::string_view address, std::string_view configured_host,
    int configured_port)
{
    auto const& channel = resolve_channel(address);
    std::string_view host = trim_ascii(configured_host);
    ImapEndpoint endpoint;
    endpoint.requires_id_cmd = channel.requires_id_cmd;
    endpoint.channel_display = channel.display;
    // A host of only spaces or tabs counts as unset. A set host wins even for a registered domain;
    // port 0 or 70000 then becomes 993.
    if (!host.empty()) {
        endpoint.host = host;
        endpoint.port = (configured_port >= 1 && configured_port <= 65535) ? configured_port : 993;
        return endpoint;
    }
    // Tested here because resolve_channel() has already returned the first row for an unknown
    // domain. From here on configured_port is ignored.
    if (!is_supported_email(address))
        return std::nullopt;
    endpoint.host = channel.imap_host;
    endpoint.port = channel.imap_port;
    return endpoint;
}

}
