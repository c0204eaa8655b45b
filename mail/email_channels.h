#pragma once

#include <optional>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::mail {

// The IMAP endpoint of a supported mail service, keyed by the address's domain.
struct EmailChannel {
    std::string_view domain;
    std::string_view imap_host;
    int imap_port;
    bool requires_id_cmd;
    std::string_view display;
};

// The registry, in table order; the first row (QQ) is the default channel.
inline constexpr std::array<EmailChannel, 2> EMAIL_CHANNELS { {
    { "qq.com", "imap.qq.com", 993, false, "QQ 邮箱" },
    { "163.com", "imap.163.com", 993, true, "163 邮箱" },
} };

// Text after the last at-sign, lower-cased (ASCII); empty without an at-sign.
std::string email_domain(std::string_view address);

// The domain's channel, else the default (QQ) channel.
EmailChannel const& resolve_channel(std::string_view address);

std::vector<std::string> supported_domains();
bool is_supported_email(std::string_view address);

// Where a run or a connection test logs in. A configured host (the `imap_host`
// setting) replaces the channel's host and brings its own port; the ID command still
// follows the address's channel.
struct ImapEndpoint {
    std::string host;
    int port { 993 };
    bool requires_id_cmd { false };
    std::string channel_display;
};

// Texts shown when an address cannot be served (see resolve_imap_endpoint).
inline constexpr std::string_view IMAP_HOST_REQUIRED_MESSAGE
    = "该邮箱不是 QQ 或 163 邮箱，请在设置中填写 IMAP 服务器地址（imap_host）和端口后重试。";

// The endpoint for an address, or none when the address is outside the registry and
// no host is configured: sending another provider's authorisation code to the
// default channel's server would leak it, so such an address is refused.
// A port outside 1..65535 falls back to 993.
std::optional<ImapEndpoint> resolve_imap_endpoint(std::string_view address, std::string_view configured_host = {},
    int configured_port = 993);

}
